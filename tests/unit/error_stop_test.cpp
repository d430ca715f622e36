// The I/O check and the error stop over the fake standard handles: the
// report, the caller chain's limits, and exit codes.
#include "console/run_end/error_stop.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "console/output/output.hpp"
#include "console/platform/code_location.hpp"
#include "console/streams/streams.hpp"
#include "search/search.hpp"
#include "tests/unit/fake_os.hpp"

#ifndef _WIN32
// The end of the executable's code, from the linker.
extern "C" const char etext[];
#endif

namespace {

const std::string kPrompts = "Please input number!\r\ne.g. 1 2009 18\r\n";
const std::regex kReport(
    "Runtime error ([0-9]+) at \\$([0-9A-F]{8})\r\n  \\$\\2\r\n(  \\$[0-9A-F]{8}\r\n)*\r\n");

using fake::Outcome;

class ErrorStop : public testing::Test {
 protected:
  void SetUp() override { clear(); }

  static void clear() {
    fake::reset();
    console::ERRORCODE = 0;
    console::ERRORADDR = 0;
  }

  template <class Program>
  static Outcome run(Program program) {
    Outcome outcome = fake::run_to_exit(program);
    EXPECT_TRUE(outcome.exited) << "the program did not end";
    return outcome;
  }

  static Outcome run_search(const std::string& input) {
    fake::queue_input(input);
    return run([] { search::run(); });
  }
};

std::size_t location_lines(const std::string& output) {
  std::size_t lines = 0;
  for (std::size_t at = output.find("  $"); at != std::string::npos;
       at = output.find("  $", at + 1)) {
    ++lines;
  }
  return lines;
}

// Fails a statement `depth` calls below the test, so that the chain is long.
[[gnu::noinline]] int fail_below(int depth) {
  if (depth == 0) {
    console::INOUTRES = 5;
    CHECKED_IO(console::flush(console::OUTPUT));
    return 0;
  }
  const int below = fail_below(depth - 1);
  // Keeps the call from becoming a jump, which would leave no frame.
  asm volatile("" ::: "memory");
  return below + 1;
}

// Two checks whose statements flow on into the same code: were it not for
// the check's own marker, an optimiser could make their two calls one.
[[gnu::noinline]] void fail_in_branch(bool first, std::int32_t value) {
  console::INOUTRES = 5;
  if (first) {
    CHECKED_IO(console::write_number(console::OUTPUT, value));
  } else {
    CHECKED_IO(console::write_number(console::OUTPUT, value + 1));
  }
  console::flush(console::OUTPUT);
}

// Redirected, the prompts wait in OUTPUT's buffer while the report goes to
// STDOUT; the finish flushes OUTPUT first, so the report follows them. A
// report longer than a buffer is written out by whole buffers as it grows,
// before the prompts: here the caller chain holds the test runner's frames
// too, which in an unoptimised build on a processor whose libraries keep
// frame records make it so long.
TEST_F(ErrorStop, MalformedNumberStopsAfterThePromptsWithTheReport) {
  for (const char* input : {"abc 1 2\r\n\r\n", "1 2009 x\r\n"}) {
    clear();
    const Outcome outcome = run_search(input);
    const std::size_t prompts_at = outcome.output.find(kPrompts);
    ASSERT_NE(prompts_at, std::string::npos) << input;
    EXPECT_EQ(prompts_at % console::kBufferSize, 0U) << input;
    const std::string report =
        outcome.output.substr(0, prompts_at) + outcome.output.substr(prompts_at + kPrompts.size());
    EXPECT_LE(prompts_at, report.size()) << input;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(report, parts, kReport)) << report;
    EXPECT_EQ(parts[1], "106") << input;
    EXPECT_EQ(outcome.exit_code, 106U) << input;
    EXPECT_EQ(console::ERRORCODE, 106) << input;
    EXPECT_EQ(console::ERRORADDR, std::stoul(parts[2], nullptr, 16)) << input;
    EXPECT_NE(console::ERRORADDR, 0U) << input;
    // The stop clears the pending error, and nothing more was read.
    EXPECT_EQ(console::INOUTRES, 0) << input;
    EXPECT_EQ(fake::system().read_calls, 1U) << input;
  }
}

TEST_F(ErrorStop, EachReadStopsAtItsOwnLocation) {
  std::vector<std::uint32_t> locations;
  for (const char* input : {"x", "1 x", "1 2 x"}) {
    fake::reset();
    const Outcome outcome = run_search(input);
    EXPECT_EQ(outcome.exit_code, 106U) << input;
    EXPECT_EQ(outcome.output.find("number:"), std::string::npos) << input;
    locations.push_back(console::ERRORADDR);
  }
  // Distinct; their order in the code is the optimiser's (the end-to-end
  // test maps them to the routine's lines).
  EXPECT_NE(locations[0], 0U);
  EXPECT_NE(locations[0], locations[1]);
  EXPECT_NE(locations[1], locations[2]);
  EXPECT_NE(locations[0], locations[2]);
}

TEST_F(ErrorStop, ChecksThatFlowIntoTheSameCodeStopAtLocationsOfTheirOwn) {
  std::vector<std::uint32_t> locations;
  for (const bool first : {true, false}) {
    clear();
    const Outcome outcome = run([first] { fail_in_branch(first, 7); });
    EXPECT_EQ(outcome.exit_code, 5U);
    locations.push_back(console::ERRORADDR);
  }
  EXPECT_NE(locations[0], 0U);
  EXPECT_NE(locations[0], locations[1]);
}

TEST_F(ErrorStop, ExitCodeIsTheLowEightBitsOr255ForAMultipleOf256) {
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> cases{
      {106, 106},
      {101, 101},
      {5, 5},
      {255, 255},
      {995, 227},
      {1117, 93},
      {65535, 255},
      // A multiple of 256 must not exit with the code of success.
      {256, 255},
      {512, 255}};
  for (const auto& [error_number, exit_code] : cases) {
    EXPECT_EQ(console::exit_code_for(error_number), exit_code) << error_number;
  }
}

TEST_F(ErrorStop, FailedWriteOnAConsoleStopsAtThatLineEnd) {
  fake::system().output_is_console = true;
  fake::system().writes.push_back(fake::Write{112, {}});
  fake::queue_input("1 2009 18\r\n\r\n");
  const Outcome outcome = run([] { search::run(); });
  EXPECT_EQ(outcome.exit_code, 101U);
  // The first prompt is lost; the report follows on the next writes.
  ASSERT_EQ(outcome.output.rfind("Runtime error 101 at $", 0), 0U) << outcome.output;
  EXPECT_EQ(fake::system().read_calls, 0U);
}

TEST_F(ErrorStop, OutputLostAtTheLastFlushIsNoSuccess) {
  fake::system().writes.push_back(fake::Write{112, {}});
  fake::queue_input("5 5 5\r\n\r\n");
  const Outcome outcome = run([] { search::run(); });
  EXPECT_EQ(outcome.exit_code, 101U);
  EXPECT_EQ(outcome.output, "");
}

TEST_F(ErrorStop, ReportWritesAtMostNineLocationLinesOnAConsole) {
  fake::system().output_is_console = true;
  const Outcome outcome = run([] { fail_below(300); });
  EXPECT_EQ(outcome.exit_code, 5U);
  EXPECT_TRUE(std::regex_match(outcome.output, kReport)) << outcome.output;
  EXPECT_EQ(location_lines(outcome.output), 9U);
}

TEST_F(ErrorStop, ReportWritesAtMost257LocationLinesRedirected) {
  const Outcome outcome = run([] { fail_below(300); });
  EXPECT_TRUE(std::regex_match(outcome.output, kReport));
  EXPECT_EQ(location_lines(outcome.output), 257U);
}

// The walk stops where the chain of frame records breaks, long before its
// limit: here inside the test framework, whose code keeps no frame records.
TEST_F(ErrorStop, ShortChainStopsWhereTheFrameRecordsEnd) {
  const Outcome outcome = run([] { fail_below(3); });
  EXPECT_TRUE(std::regex_match(outcome.output, kReport));
  // The statement, its own line, the three calls below the test, and the
  // test's own frames up to the framework.
  EXPECT_GE(location_lines(outcome.output), 5U);
  EXPECT_LT(location_lines(outcome.output), 257U);
}

// Data of the program: it lies after the code, in the ELF layout as in the PE.
constinit int g_program_data = 0;

// Where the program's code ends, the locations end: an address after it,
// however near, is no location.
TEST(CodeLocation, CoversTheProgramsCodeAndNothingAfterIt) {
  std::uint32_t location = 0;
  EXPECT_TRUE(console::code::location_of(reinterpret_cast<std::uintptr_t>(&fail_below), location));
  EXPECT_FALSE(
      console::code::location_of(reinterpret_cast<std::uintptr_t>(&g_program_data), location));
  int on_the_stack = 0;
  EXPECT_FALSE(
      console::code::location_of(reinterpret_cast<std::uintptr_t>(&on_the_stack), location));
#ifndef _WIN32
  const auto end = reinterpret_cast<std::uintptr_t>(etext);
  EXPECT_TRUE(console::code::location_of(end - 1, location));
  EXPECT_FALSE(console::code::location_of(end, location));
#endif
}

}  // namespace
