// Input that arrives in reads which are not all data: empty reads on a pipe,
// messages longer than the buffer, reads cut short by Ctrl-C.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "console/number/number_input.hpp"
#include "tests/unit/console_fixture.hpp"

namespace {

using console::INOUTRES;
using console::INPUT;

constexpr std::uint32_t kBrokenPipe = 109;
constexpr std::uint32_t kOperationAborted = 995;
const fake::Read kAborted{"", kOperationAborted};

void open_input(fake::Input input) {
  fake::reset();
  fake::system().input = input;
  console::open_streams();
}

std::vector<std::int32_t> read_numbers(std::size_t count) {
  std::vector<std::int32_t> values;
  for (std::size_t read = 0; read < count; ++read) {
    values.push_back(console::read_number(INPUT));
  }
  return values;
}

struct PieceCase {
  std::string name;
  fake::Input input;
  std::vector<fake::Read> reads;
  std::vector<std::int32_t> values;  // what three reads give
  std::string left;                  // what stays unread after them
};

void PrintTo(const PieceCase& c, std::ostream* out) { *out << c.name; }

class InputPieces : public ConsoleTest, public testing::WithParamInterface<PieceCase> {};

TEST_P(InputPieces, GiveTheseNumbers) {
  open_input(GetParam().input);
  fake::system().reads.assign(GetParam().reads.begin(), GetParam().reads.end());
  EXPECT_EQ(read_numbers(3), GetParam().values);
  EXPECT_EQ(INOUTRES, 0);
  EXPECT_EQ(unread_input(), GetParam().left);
}

using fake::Input;
using fake::Read;

const std::string k300ByteLine = "1 2009 18" + std::string(289, ' ') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Reads, InputPieces,
    testing::Values(
        // A console or a file ends at an empty read, and the end stays.
        PieceCase{"FileEndsAtAnEmptyRead",
                  Input::file,
                  {Read{"1 "}, Read{""}, Read{"2009 18\r\n"}},
                  {1, 0, 0},
                  "2009 18\r\n"},
        PieceCase{"BytePipeEmptyWriteIsNotTheEnd",
                  Input::byte_pipe,
                  {Read{"1 "}, Read{""}, Read{"2009 18\r\n"}},
                  {1, 2009, 18},
                  "\r\n"},
        PieceCase{"MessagePipeEmptyMessageIsNotTheEnd",
                  Input::message_pipe,
                  {Read{"1 "}, Read{""}, Read{"2009 18\r\n"}},
                  {1, 2009, 18},
                  "\r\n"},
        PieceCase{"EmptyMessagesInsideAToken",
                  Input::message_pipe,
                  {Read{"20"}, Read{""}, Read{""}, Read{"09 1"}, Read{""}, Read{"8\r\n"}},
                  {2009, 18, 0},
                  ""},
        // The broken pipe after the last piece ends the input.
        PieceCase{"BytePipeEndsAtTheBrokenPipe", Input::byte_pipe, {Read{"7"}}, {7, 0, 0}, ""},
        PieceCase{"MessagePipeEndsAtTheBrokenPipeAfterEmptyMessages",
                  Input::message_pipe,
                  {Read{"7 "}, Read{""}, Read{""}},
                  {7, 0, 0},
                  ""},
        // 256 bytes with ERROR_MORE_DATA, then the rest of the message.
        PieceCase{"MessageLongerThanTheBuffer",
                  Input::message_pipe,
                  {Read{k300ByteLine}},
                  {1, 2009, 18},
                  std::string(289, ' ') + "\r\n"},
        PieceCase{"MessageLongerThanTheBufferSplitsAToken",
                  Input::message_pipe,
                  {Read{std::string(253, ' ') + "1 2009 18\r\n"}},
                  {1, 2009, 18},
                  "\r\n"},
        PieceCase{"MessageOfThreeBuffers",
                  Input::message_pipe,
                  {Read{std::string(600, ' ') + "-5 5 7"}},
                  {-5, 5, 7},
                  ""},
        // Ctrl-C cut a read short: it is read again, on any handle.
        PieceCase{"AbortedReadOfAConsole",
                  Input::file,
                  {Read{"1 "}, kAborted, Read{"2009 18\r\n"}},
                  {1, 2009, 18},
                  "\r\n"},
        PieceCase{"AbortedReadsFirst",
                  Input::file,
                  {kAborted, kAborted, Read{"1 2009 18\r\n"}},
                  {1, 2009, 18},
                  "\r\n"},
        PieceCase{"AbortedReadOfAPipe",
                  Input::byte_pipe,
                  {Read{"1 2009"}, kAborted, Read{" 18\r\n"}},
                  {1, 2009, 18},
                  "\r\n"}),
    [](const testing::TestParamInfo<PieceCase>& case_info) { return case_info.param.name; });

using PipeInput = ConsoleTest;

TEST_F(PipeInput, TheEndAtTheBrokenPipeStays) {
  open_input(Input::byte_pipe);
  fake::queue_input("5");
  EXPECT_EQ(read_numbers(3), (std::vector<std::int32_t>{5, 0, 0}));
  console::skip_rest_of_line(INPUT);
  EXPECT_EQ(INOUTRES, 0);
  // The read of "5" and the one that found the pipe broken.
  EXPECT_EQ(fake::system().read_calls, 2U);
}

TEST_F(PipeInput, AFailedReadStillFails) {
  open_input(Input::message_pipe);
  fake::system().reads = {Read{"1 "}, Read{""}, Read{"", 5}};
  EXPECT_EQ(read_numbers(2), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(INOUTRES, 5);
}

TEST_F(PipeInput, ABrokenPipeAmongEmptyReadsEndsTheInput) {
  open_input(Input::byte_pipe);
  fake::system().reads = {Read{""}, Read{"", kBrokenPipe}, Read{"1 2 3"}};
  EXPECT_EQ(read_numbers(1), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(INOUTRES, 0);
  EXPECT_EQ(unread_input(), "1 2 3");
}

// A fill's reads are bounded: a pipe whose end shows as endless empty reads
// (a Unix pipe under wine), or a console that fails every read at once as
// cut short, would otherwise keep the program reading forever.
constexpr std::size_t kReadLimit = 1U << 16U;

struct LimitCase {
  std::string name;
  fake::Input input;
  fake::Read idle;         // the read that brings nothing, again and again
  std::size_t idle_reads;  // how many of them before "42\r\n"
  std::int32_t value;
  std::uint16_t error;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class ReadLimit : public ConsoleTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(ReadLimit, OneFillMakesAtMostSoManyReads) {
  open_input(GetParam().input);
  fake::system().reads.assign(GetParam().idle_reads, GetParam().idle);
  fake::queue_input("42\r\n");
  EXPECT_EQ(console::read_number(INPUT), GetParam().value);
  EXPECT_EQ(INOUTRES, GetParam().error);
  EXPECT_EQ(fake::system().read_calls, std::min(GetParam().idle_reads + 1, kReadLimit));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadLimit,
    testing::Values(
        LimitCase{"EmptyReadsBelowTheLimit", Input::byte_pipe, Read{""}, kReadLimit - 1, 42, 0},
        LimitCase{"EmptyReadsUpToTheLimitAreTheEnd", Input::byte_pipe, Read{""}, kReadLimit, 0, 0},
        LimitCase{"AbortedReadsBelowTheLimit", Input::file, kAborted, kReadLimit - 1, 42, 0},
        LimitCase{"AbortedReadsUpToTheLimitFail", Input::file, kAborted, kReadLimit, 0,
                  kOperationAborted}),
    [](const testing::TestParamInfo<LimitCase>& case_info) { return case_info.param.name; });

TEST_F(PipeInput, TheLimitCountsTheReadsOfOneFill) {
  open_input(Input::message_pipe);
  std::deque<Read>& reads = fake::system().reads;
  reads.assign(kReadLimit - 1, Read{""});
  reads.push_back(Read{"1 "});
  reads.insert(reads.end(), kReadLimit - 1, Read{""});
  reads.push_back(Read{"2 3\r\n"});
  EXPECT_EQ(read_numbers(3), (std::vector<std::int32_t>{1, 2, 3}));
}

}  // namespace
