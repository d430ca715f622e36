// How failed reads and writes become INOUTRES, the exit code a failed read
// ends with, and how a pending error silences every later operation.
#include <string>
#include <vector>

#include "console/number/number_input.hpp"
#include "console/run_end/error_stop.hpp"
#include "search/search.hpp"
#include "tests/unit/console_fixture.hpp"

namespace {

using console::INOUTRES;
using console::OUTPUT;

using StreamFailure = ConsoleTest;

// A failed read's system code and the error number it becomes (0: no
// error, the input has ended). The exit code follows from the error number
// as the error stop's table says.
struct ReadFailure {
  std::uint32_t system_code;
  std::uint16_t error_number;
};

TEST_F(StreamFailure, FailedReadBecomesAnErrorNumberByItsSystemCode) {
  const std::vector<ReadFailure> cases{
      {109, 0},    {18, 18}, {19, 150}, {25, 156}, {31, 162},  {32, 5},    {33, 33},
      {145, 5},    {183, 5}, {5, 5},    {6, 6},    {256, 256}, {998, 998}, {0x12345678, 0x5678},
      {1117, 1117}};
  for (const auto& [system_code, error_number] : cases) {
    open();
    fake::system().reads.push_back(fake::Read{"", system_code});
    fake::queue_input("5 6 ");
    console::ERRORCODE = 0;
    std::int32_t first = -1;
    std::int32_t second = -1;
    // The reads as statements of the program: the I/O check after each takes
    // the error number from INOUTRES into ERRORCODE and stops.
    const fake::Outcome outcome = fake::run_to_exit([&first, &second] {
      CHECKED_IO(first = console::read_number(console::INPUT));
      CHECKED_IO(second = console::read_number(console::INPUT));
      console::finish(0);
    });
    EXPECT_EQ(first, 0) << system_code;
    EXPECT_EQ(console::ERRORCODE, error_number) << system_code;
    EXPECT_EQ(outcome.exit_code, console::exit_code_for(error_number)) << system_code;
    const std::string report = "Runtime error " + std::to_string(error_number) + " at $";
    EXPECT_EQ(outcome.output.rfind(report, 0) == 0, error_number != 0) << outcome.output;
    // Without an error the input has ended: the next read gives 0 too and
    // asks the system for nothing more.
    if (error_number == 0) {
      EXPECT_EQ(second, 0) << system_code;
      EXPECT_EQ(outcome.read_calls, 1U) << system_code;
      EXPECT_EQ(outcome.exit_code, 0U) << system_code;
    }
  }
}

// A read that fails inside a token is why the token is short: its own error
// number is the one reported, not 106, and a token that converts still gives
// its value.
TEST_F(StreamFailure, ReadFailureInsideATokenKeepsItsOwnNumber) {
  struct Case {
    const char* before_failure;
    std::uint32_t system_code;
    std::int32_t value;
    std::uint16_t error_number;
  };
  const std::vector<Case> cases{
      {"$", 5, 0, 5}, {"-", 6, 0, 6}, {"0x", 19, 0, 150}, {"12", 5, 12, 5}, {"-7", 32, -7, 5}};
  for (const Case& c : cases) {
    open();
    fake::queue_input(c.before_failure);
    fake::system().reads.push_back(fake::Read{"", c.system_code});
    fake::queue_input("34");
    EXPECT_EQ(console::read_number(console::INPUT), c.value) << c.before_failure;
    EXPECT_EQ(INOUTRES, c.error_number) << c.before_failure;
    EXPECT_EQ(unread_input(), "34") << c.before_failure;
  }
}

TEST_F(StreamFailure, ReadFailureInsideATokenStopsTheProgramWithItsOwnNumber) {
  fake::queue_input("$");
  fake::system().reads.push_back(fake::Read{"", 5});
  const fake::Outcome outcome = fake::run_to_exit([] { search::run(); });
  EXPECT_EQ(outcome.exit_code, 5U);
  EXPECT_NE(outcome.output.find("Runtime error 5 at $"), std::string::npos) << outcome.output;
}

// The bytes of a failed write are gone: once the error is dealt with, the
// next flush writes only what came after them.
TEST_F(StreamFailure, FailedOrShortWriteGives101AndEmptiesTheBuffer) {
  const std::vector<fake::Write> plans{fake::Write{5, {}}, fake::Write{112, {}},
                                       fake::Write{109, {}}, fake::Write{0, 3}, fake::Write{0, 0}};
  for (const fake::Write& plan : plans) {
    open();
    fake::system().writes.push_back(plan);
    console::write_text(OUTPUT, "hello");
    console::flush(OUTPUT);
    EXPECT_EQ(INOUTRES, 101) << plan.error;
    INOUTRES = 0;
    console::write_text(OUTPUT, "!");
    console::flush(OUTPUT);
    EXPECT_EQ(fake::system().output,
              std::string("hello").substr(0, plan.accepted.value_or(0)) + "!")
        << plan.error;
  }
}

TEST_F(StreamFailure, PendingErrorSilencesEveryOperation) {
  fake::queue_input("abc 7\r\nrest\r\n");
  EXPECT_EQ(console::read_number(console::INPUT), 0);
  ASSERT_EQ(INOUTRES, 106);
  const std::string left = unread_input();
  const std::size_t reads = fake::system().read_calls;

  EXPECT_EQ(console::read_number(console::INPUT), 0);
  console::skip_rest_of_line(console::INPUT);
  console::write_text(OUTPUT, std::string(300, 'x'));
  console::write_text(OUTPUT, "short");
  console::write_number(OUTPUT, 5);
  const console::LeadingDigits leading{};
  console::write_decimal(OUTPUT, {leading, 0, 5});
  console::end_line(OUTPUT);
  console::flush(OUTPUT);

  EXPECT_EQ(unread_input(), left);
  EXPECT_EQ(fake::system().read_calls, reads);
  EXPECT_TRUE(fake::system().written.empty());
  EXPECT_EQ(INOUTRES, 106);
  // Nor did any of them leave bytes in the buffer for a later flush.
  INOUTRES = 0;
  console::flush(OUTPUT);
  EXPECT_EQ(fake::system().output, "");
}

TEST_F(StreamFailure, WriteFailureInsideALongTextStopsTheText) {
  fake::system().writes.push_back(fake::Write{5, {}});
  console::write_text(OUTPUT, std::string(600, 'x'));
  EXPECT_EQ(fake::system().written.size(), 1U);
  EXPECT_EQ(INOUTRES, 101);
}

TEST_F(StreamFailure, FinishEndsTheProcessWithItsCodeAfterFlushingBothStreams) {
  console::write_text(OUTPUT, "a");
  console::write_text(console::STDOUT, "b");
  try {
    console::finish(3);
    FAIL() << "finish returned";
  } catch (const fake::ProcessExit& exit) {
    EXPECT_EQ(exit.code, 3U);
  }
  EXPECT_EQ(fake::system().output, "ab");
}

}  // namespace
