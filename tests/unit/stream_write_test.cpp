// Output streams: buffering in 256-byte pieces, the line-end flush rule, and
// the number form.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/unit/console_fixture.hpp"

namespace {

using console::OUTPUT;

// One entry per write, in order, so a test can compare where the pieces were cut as well as the
// bytes they add up to. Opening the streams again empties the list, so sizes needed later must be
// taken before the next open().
std::vector<std::size_t> write_sizes() {
  std::vector<std::size_t> sizes;
  for (const std::string& piece : fake::system().written) {
    sizes.push_back(piece.size());
  }
  return sizes;
}

using StreamWrite = ConsoleTest;

// Ten lines of 8 bytes and ninety of 9, line ends included, make 890 bytes: three pieces of 256 go
// out during the loop and 122 bytes wait for the flush.
TEST_F(StreamWrite, RedirectedOutputGoesOutIn256BytePiecesAndTheRestAtFlush) {
  std::string expected;
  for (int line = 0; line < 100; ++line) {
    const std::string text = "line " + std::to_string(line);
    console::write_text(OUTPUT, text);
    console::end_line(OUTPUT);
    expected += text + "\r\n";
  }
  const std::size_t full_pieces = expected.size() / 256;
  // Parentheses matter here: full_pieces entries of 256 each, where braces would make a list of
  // two sizes.
  EXPECT_EQ(write_sizes(), std::vector<std::size_t>(full_pieces, 256));
  console::flush(OUTPUT);
  EXPECT_EQ(fake::system().output, expected);
  // Holds only while the total is no multiple of 256; otherwise the last piece would be a full one
  // and the remainder 0.
  EXPECT_EQ(fake::system().written.back().size(), expected.size() % 256);
}

// 200 + 56 bytes fill the buffer to its last byte, yet the write comes only when one more byte
// needs room.
TEST_F(StreamWrite, TextThatExactlyFillsTheBufferIsNotWrittenYet) {
  console::write_text(OUTPUT, std::string(200, 'a'));
  console::write_text(OUTPUT, std::string(56, 'b'));
  EXPECT_TRUE(fake::system().written.empty());
  console::write_text(OUTPUT, "c");
  EXPECT_EQ(write_sizes(), std::vector<std::size_t>{256});
  console::flush(OUTPUT);
  EXPECT_EQ(fake::system().output, std::string(200, 'a') + std::string(56, 'b') + "c");
}

TEST_F(StreamWrite, TextLongerThanTheBufferIsSplitAcrossPieces) {
  const std::string text(700, 'z');
  console::write_text(OUTPUT, text);
  // 700 = 256 + 256 + 188: the last 188 bytes stay buffered until the flush.
  EXPECT_EQ(write_sizes(), (std::vector<std::size_t>{256, 256}));
  console::flush(OUTPUT);
  EXPECT_EQ(fake::system().output, text);
}

TEST_F(StreamWrite, ConsoleOutputGoesOutAtEveryLineEnd) {
  open(/*output_is_console=*/true);
  console::write_text(OUTPUT, "Please");
  EXPECT_TRUE(fake::system().written.empty());
  console::end_line(OUTPUT);
  console::end_line(OUTPUT);
  // The second line end has no text before it and still goes out as a write of its own.
  EXPECT_EQ(fake::system().written, (std::vector<std::string>{"Please\r\n", "\r\n"}));
}

TEST_F(StreamWrite, FlushOfAnEmptyBufferWritesNothing) {
  console::flush(OUTPUT);
  // Looks at the list of writes because a write of no bytes would not show in the output.
  EXPECT_TRUE(fake::system().written.empty());
}

TEST_F(StreamWrite, TheTwoOutputStreamsBufferSeparately) {
  console::write_text(OUTPUT, "own");
  console::write_text(console::STDOUT, "report");
  console::flush(console::STDOUT);
  console::flush(OUTPUT);
  // The order follows the flushes, not the writes: OUTPUT was written first but flushed last.
  EXPECT_EQ(fake::system().output, "reportown");
}

TEST_F(StreamWrite, NumbersAreDecimalWithOnlyAMinusSign) {
  // INT32_MIN is the edge case: its magnitude does not fit in a std::int32_t, so it cannot simply
  // be negated.
  const std::vector<std::pair<std::int32_t, std::string>> cases{{0, "0"},
                                                                {7, "7"},
                                                                {-7, "-7"},
                                                                {10, "10"},
                                                                {-100, "-100"},
                                                                {32767, "32767"},
                                                                {-32768, "-32768"},
                                                                {INT32_MAX, "2147483647"},
                                                                {INT32_MIN, "-2147483648"}};
  for (const auto& [value, text] : cases) {
    open();
    console::write_number(OUTPUT, value);
    console::flush(OUTPUT);
    EXPECT_EQ(fake::system().output, text) << value;
  }
}

// The scan's texts are written in two pieces with a whole field copied; at
// every offset near the buffer's end they must give write_number's bytes and
// the same 256-byte pieces.
TEST_F(StreamWrite, DecimalTextsMatchWriteNumberAtEveryOffsetNearTheBufferEnd) {
  // The number is cut before its last two digits: -32768 is "-327", 6 and 8. A zero in the tens
  // shows only when digits stand above it, as in 105 but not in 7.
  struct Case {
    std::int32_t number;
    std::string leading;
    std::int32_t tens;
    std::int32_t ones;
  };
  const std::vector<Case> cases{{0, "", 0, 0},        {7, "", 0, 7},        {-7, "-", 0, 7},
                                {40, "", 4, 0},       {-40, "-", 4, 0},     {105, "1", 0, 5},
                                {-1000, "-10", 0, 0}, {32767, "327", 6, 7}, {-32768, "-327", 6, 8}};
  for (const Case& entry : cases) {
    console::LeadingDigits leading;
    for (const char byte : entry.leading) {
      if (byte == '-') {
        leading.append_sign();
      } else {
        // A digit of a number with digits above it, as the scan's are.
        leading.append_digit(1, byte - '0');
      }
    }
    // The longest text with its line end, "-32768\r\n", takes 8 bytes: it ends inside the buffer
    // at 240, fills it exactly at 248 and is split from 249 on. At 256 the buffer is already full
    // when the number starts.
    for (std::size_t filler = 240; filler <= 256; ++filler) {
      const std::string before(filler, 'f');
      open();
      console::write_text(OUTPUT, before);
      console::write_number(OUTPUT, entry.number);
      console::end_line(OUTPUT);
      console::flush(OUTPUT);
      const std::vector<std::size_t> expected_sizes = write_sizes();
      const std::string expected = fake::system().output;
      // Checks the reference pass against std::to_string, so that the two writers cannot pass by
      // sharing the same mistake.
      ASSERT_EQ(expected, before + std::to_string(entry.number) + "\r\n");

      open();
      console::write_text(OUTPUT, before);
      console::write_decimal(OUTPUT, {leading, entry.tens, entry.ones});
      console::end_line(OUTPUT);
      console::flush(OUTPUT);
      EXPECT_EQ(fake::system().output, expected) << entry.number << " after " << filler;
      EXPECT_EQ(write_sizes(), expected_sizes) << entry.number << " after " << filler;
    }
  }
}

// A literal is copied in words, its tail in smaller ones, and near the
// buffer's end through a copy of its own. At every offset there, each size
// that splits differently must give the bytes, the 256-byte pieces and the
// position that its text as a string_view gives; one with a zero inside ends
// at the zero, as its string_view does.
TEST_F(StreamWrite, LiteralsWriteAsTheirTextsAtEveryOffsetNearTheBufferEnd) {
  // std::tie keeps references to the arrays, so each literal reaches write_text with its size in
  // its type; copies would decay to plain pointers.
  const auto literals =
      std::tie("", "a", "ab", "abc", "abcd", "abcde", "abcdefg", "abcdefgh", "abcdefghi",
               "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopqrstuvwxyz0123456",
               "Please input number!", "\r\n", "ab\0cd");
  const auto expect_as_text = [](const auto& literal) {
    // Built from a pointer, the view ends at the first zero: "ab\0cd" gives "ab".
    const std::string_view text(literal);
    // The longest literal has 33 bytes, so it fits whole at 220, ends exactly at the buffer's end
    // at 223 and crosses it from 224 on.
    for (std::size_t filler = 220; filler <= 256; ++filler) {
      const std::string before(filler, 'f');
      open();
      console::write_text(OUTPUT, before);
      console::write_text(OUTPUT, text);
      // The mark shows the position the text left behind: one that is off would misplace this
      // byte.
      console::write_text(OUTPUT, std::string_view("|"));
      console::flush(OUTPUT);
      const std::vector<std::size_t> expected_sizes = write_sizes();
      // A failure here leaves only this call of the lambda; the remaining literals are still
      // tried.
      ASSERT_EQ(fake::system().output, before + std::string(text) + "|");

      open();
      console::write_text(OUTPUT, before);
      console::write_text(OUTPUT, literal);
      console::write_text(OUTPUT, std::string_view("|"));
      console::flush(OUTPUT);
      EXPECT_EQ(fake::system().output, before + std::string(text) + "|")
          << '"' << text << "\" after " << filler;
      EXPECT_EQ(write_sizes(), expected_sizes) << '"' << text << "\" after " << filler;
    }
  };
  // The fold calls the lambda once per literal, from left to right, with a separate instantiation
  // for each array size.
  std::apply([&](const auto&... literal) { (expect_as_text(literal), ...); }, literals);
}

}  // namespace
