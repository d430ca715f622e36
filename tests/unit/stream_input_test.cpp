// Input: the line skip and the number reader over chosen fill boundaries.
#include <string>
#include <vector>

#include "console/number/number_input.hpp"
#include "tests/unit/console_fixture.hpp"

namespace {

using console::INOUTRES;
using console::INPUT;

void queue_pieces(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    fake::system().reads.push_back(fake::Read{piece});
  }
}

struct SkipCase {
  std::string name;
  std::vector<std::string> pieces;  // one per read; a long piece spans reads
  std::string left;                 // what the skip leaves unread
};

void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

class SkipRestOfLine : public ConsoleTest, public testing::WithParamInterface<SkipCase> {};

TEST_P(SkipRestOfLine, ConsumesExactlyTheLine) {
  queue_pieces(GetParam().pieces);
  console::skip_rest_of_line(INPUT);
  EXPECT_EQ(unread_input(), GetParam().left);
  EXPECT_EQ(INOUTRES, 0);
}

const std::string kLong(1000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, SkipRestOfLine,
    testing::Values(SkipCase{"CrLf", {"abc\r\nxyz"}, "xyz"},
                    SkipCase{"LoneCrLeavesNextByte", {"abc\rxyz"}, "xyz"},
                    SkipCase{"Lf", {"abc\nxyz"}, "xyz"}, SkipCase{"LfCr", {"abc\n\rxyz"}, "\rxyz"},
                    SkipCase{"EmptyLine", {"\r\nxyz"}, "xyz"},
                    SkipCase{"CtrlZStopsInFront", {"ab\x1a\r\nxyz"}, "\x1a\r\nxyz"},
                    SkipCase{"CtrlZFirst",
                             {"\x1a"
                              "abc\n"},
                             "\x1a"
                             "abc\n"},
                    SkipCase{"CtrlZAfterCr", {"ab\r\x1a"}, "\x1a"},
                    SkipCase{
                        "NulAndHighBytesAreOrdinary", {std::string("a\0\xff\n", 4) + "x"}, "x"},
                    SkipCase{"LongLine", {kLong + "\r\nnext"}, "next"},
                    SkipCase{"CrEndsOneFillLfStartsNext", {"abc\r", "\nxyz"}, "xyz"},
                    SkipCase{"CrEndsOneFillOtherByteNext", {"abc\r", "xyz"}, "xyz"},
                    SkipCase{"CrAtEndOfInput", {"abc\r"}, ""},
                    SkipCase{"EndOfInputMidLine", {"abc"}, ""}, SkipCase{"EmptyInput", {}, ""}),
    [](const testing::TestParamInfo<SkipCase>& case_info) { return case_info.param.name; });

using LineSkip = ConsoleTest;

TEST_F(LineSkip, LongLineIsSkippedWholeRefillingAsOftenAsNeeded) {
  fake::queue_input(std::string(5000, 'q') + "\nafter", 100);
  console::skip_rest_of_line(INPUT);
  EXPECT_EQ(unread_input(), "after");
  EXPECT_EQ(fake::system().read_calls, 51U);
}

TEST_F(LineSkip, AtTheEndOfInputEverySkipReturnsWithoutAnotherRead) {
  fake::queue_input("x\n");
  console::skip_rest_of_line(INPUT);
  // The fill that finds the end is the last one.
  for (std::size_t skip = 1; skip <= 3; ++skip) {
    console::skip_rest_of_line(INPUT);
    EXPECT_EQ(fake::system().read_calls, 2U);
  }
}

TEST_F(LineSkip, WithNothingBufferedTheSkipWaitsForTheNextFill) {
  fake::queue_input("1\r\n");
  EXPECT_EQ(console::read_number(INPUT), 1);
  console::skip_rest_of_line(INPUT);
  EXPECT_EQ(fake::system().read_calls, 1U);
  fake::queue_input("\r\n");
  console::skip_rest_of_line(INPUT);
  EXPECT_EQ(fake::system().read_calls, 2U);
  EXPECT_EQ(unread_input(), "");
}

struct ReadCase {
  std::string name;
  std::vector<std::string> pieces;
  std::vector<std::int32_t> values;  // what successive reads give
  std::uint16_t error = 0;           // INOUTRES after them
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadNumbers : public ConsoleTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadNumbers, GiveTheseValues) {
  queue_pieces(GetParam().pieces);
  std::vector<std::int32_t> values;
  for (std::size_t read = 0; read < GetParam().values.size(); ++read) {
    values.push_back(console::read_number(INPUT));
  }
  EXPECT_EQ(values, GetParam().values);
  EXPECT_EQ(INOUTRES, GetParam().error);
}

const std::string k255Zeros(255, '0');

INSTANTIATE_TEST_SUITE_P(
    Tokens, ReadNumbers,
    testing::Values(ReadCase{"BlanksAcrossLines", {" \r\n\t-42"}, {-42, 0}},
                    ReadCase{"ThreeOnOneLine", {"1 2009 18\r\n"}, {1, 2009, 18, 0}},
                    ReadCase{"ThreeOnThreeLines", {"1\r\n", "2009\r\n", "18\r\n"}, {1, 2009, 18}},
                    // Each of NUL, 1 and 31 ends a token and is skipped before the next;
                    // 127 is a token byte.
                    ReadCase{"ControlBytesAndNulAreBlanks",
                             {std::string("\x01"
                                          "7\x1f"
                                          "8\0"
                                          "9 \x7f",
                                          8)},
                             {7, 8, 9, 0},
                             106},
                    ReadCase{"TokenSplitAcrossFills", {"12", "34", " 5"}, {1234, 5}},
                    ReadCase{"InputEndsMidToken", {"12"}, {12, 0, 0}},
                    ReadCase{"CtrlZEndsTokenAndInput", {"12\x1a 5"}, {12, 0, 0}},
                    ReadCase{"CtrlZBeforeAnyToken",
                             {"\x1a"
                              "1 2 3"},
                             {0, 0, 0}},
                    ReadCase{"CtrlZAfterBlanks",
                             {"  \x1a"
                              "7"},
                             {0, 0}},
                    ReadCase{"EmptyInput", {}, {0, 0, 0}},
                    ReadCase{"OnlyBlanks", {"  \r\n  "}, {0}},
                    ReadCase{"Token255Zeros", {k255Zeros + "7"}, {0, 7}},
                    ReadCase{"Token255ZerosAcrossFills",
                             {k255Zeros.substr(0, 100), k255Zeros.substr(100) + "7"},
                             {0, 7}},
                    ReadCase{"Token255BytesThenBlank", {k255Zeros + " 7"}, {0, 7}},
                    ReadCase{"Token256OnesOverflows", {std::string(256, '1')}, {0}, 106},
                    ReadCase{"HighBytesAreTokenBytes", {"\x80\xff 5"}, {0}, 106},
                    ReadCase{"HexAfterNumbers", {"$FF -%11 &7 0x10"}, {255, -3, 7, 16}}),
    [](const testing::TestParamInfo<ReadCase>& case_info) { return case_info.param.name; });

using ReadNumber = ConsoleTest;

TEST_F(ReadNumber, LeavesTheByteThatEndsTheToken) {
  fake::queue_input("12\r\nnext");
  EXPECT_EQ(console::read_number(INPUT), 12);
  EXPECT_EQ(unread_input(), "\r\nnext");
}

// With the error dealt with, the next read starts after the bad token.
TEST_F(ReadNumber, MalformedTokenIsConsumedAndOnlyItself) {
  fake::queue_input("1x2 5");
  EXPECT_EQ(console::read_number(INPUT), 0);
  EXPECT_EQ(INOUTRES, 106);
  EXPECT_EQ(unread_input(), " 5");
  INOUTRES = 0;
  EXPECT_EQ(console::read_number(INPUT), 5);
  EXPECT_EQ(INOUTRES, 0);
}

TEST_F(ReadNumber, TokenNeverEndsMidAFillBoundaryItCannotSee) {
  // The reader must refill to learn whether a token ends with its piece.
  fake::queue_input("123", 1);
  EXPECT_EQ(console::read_number(INPUT), 123);
  EXPECT_EQ(fake::system().read_calls, 4U);
}

// A console ends the input with one empty read (Ctrl-Z Enter, Ctrl-D) and
// would deliver more lines if asked again: the end must last.
struct EndCase {
  std::string name;
  std::vector<fake::Read> reads;  // the empty read, then data never asked for
  std::vector<std::int32_t> values;
  std::size_t read_calls;
  std::uint16_t error = 0;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndOfInputStays : public ConsoleTest, public testing::WithParamInterface<EndCase> {};

TEST_P(EndOfInputStays, NoLaterReadOrSkipAsksForMore) {
  fake::system().reads.assign(GetParam().reads.begin(), GetParam().reads.end());
  const std::string never_asked_for = "1 2 3\r\n";
  fake::queue_input(never_asked_for);
  std::vector<std::int32_t> values;
  for (std::size_t read = 0; read < GetParam().values.size(); ++read) {
    values.push_back(console::read_number(INPUT));
  }
  EXPECT_EQ(values, GetParam().values);
  EXPECT_EQ(INOUTRES, GetParam().error);
  // Even once the error is dealt with, the input stays ended.
  INOUTRES = 0;
  console::skip_rest_of_line(INPUT);
  console::skip_rest_of_line(INPUT);
  EXPECT_EQ(console::read_number(INPUT), 0);
  EXPECT_EQ(INOUTRES, 0);
  EXPECT_EQ(fake::system().read_calls, GetParam().read_calls);
  EXPECT_EQ(unread_input(), never_asked_for);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndOfInputStays,
    testing::Values(
        EndCase{"EmptyFillFirst", {fake::Read{""}}, {0, 0, 0}, 1},
        EndCase{"EmptyFillEndsAToken", {fake::Read{"12"}, fake::Read{""}}, {12, 0, 0}, 2},
        EndCase{"EmptyFillAfterALine", {fake::Read{"7\r\n"}, fake::Read{""}}, {7, 0, 0}, 2},
        EndCase{"BrokenPipe", {fake::Read{"", 109}}, {0, 0}, 1},
        EndCase{"FailedRead", {fake::Read{"", 5}}, {0}, 1, 5}),
    [](const testing::TestParamInfo<EndCase>& case_info) { return case_info.param.name; });

// Opening the streams again leaves nothing of their last use: not the bytes
// read, left unread or written, not the end of the input, not the console's
// flush at every line end, though the buffers keep their old bytes.
using StreamReopen = ConsoleTest;

TEST_F(StreamReopen, StreamsOpenedAgainStartAfresh) {
  struct LastUse {
    std::string input;
    std::vector<std::int32_t> values;  // read before the streams open again
  };
  const std::vector<LastUse> uses{{"12 34", {12, 34, 0}},   // to the end of the input
                                  {"12 34 99\r\n", {12}}};  // with bytes left unread
  for (const LastUse& use : uses) {
    open(/*output_is_console=*/true);
    fake::queue_input(use.input);
    for (const std::int32_t value : use.values) {
      ASSERT_EQ(console::read_number(INPUT), value) << use.input;
    }
    console::write_text(console::OUTPUT, "line");
    console::end_line(console::OUTPUT);
    ASSERT_EQ(fake::system().output, "line\r\n");
    console::write_text(console::OUTPUT, "left over");
    console::write_text(console::STDOUT, "left over");

    open(/*output_is_console=*/false);
    fake::queue_input("56\r\nrest");
    EXPECT_EQ(console::read_number(INPUT), 56) << use.input;
    console::skip_rest_of_line(INPUT);
    EXPECT_EQ(unread_input(), "rest") << use.input;
    console::write_text(console::OUTPUT, "new");
    console::end_line(console::OUTPUT);
    EXPECT_TRUE(fake::system().written.empty()) << use.input;
    console::flush(console::STDOUT);
    console::flush(console::OUTPUT);
    EXPECT_EQ(fake::system().output, "new\r\n") << use.input;
  }
}

}  // namespace
