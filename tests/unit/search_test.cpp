// The search routine in process, over the fake standard handles.
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/run_end/error_stop.hpp"
#include "tests/unit/fake_os.hpp"

namespace {

using fake::Outcome;

// Runs the search over these read calls, in order.
Outcome run_over(const std::vector<fake::Read>& reads) {
  fake::reset();
  console::ERRORADDR = 0;
  fake::system().reads.assign(reads.begin(), reads.end());
  Outcome run = fake::run_to_exit([] { search::run(); });
  EXPECT_TRUE(run.exited);
  return run;
}

// Runs the search with one read call delivering each piece.
Outcome run_search(const std::vector<std::string>& pieces) {
  std::vector<fake::Read> reads;
  reads.reserve(pieces.size());
  for (const std::string& piece : pieces) {
    reads.push_back(fake::Read{piece});
  }
  return run_over(reads);
}

const std::string kPrompts = "Please input number!\r\ne.g. 1 2009 18\r\n";

TEST(KeepLow16Bits, WrapsModulo65536) {
  EXPECT_EQ(search::keep_low_16_bits(40000), -25536);
  EXPECT_EQ(search::keep_low_16_bits(65553), 17);
  EXPECT_EQ(search::keep_low_16_bits(70000), 4464);
  EXPECT_EQ(search::keep_low_16_bits(-32769), 32767);
  EXPECT_EQ(search::keep_low_16_bits(INT32_MIN), 0);
  EXPECT_EQ(search::keep_low_16_bits(-1), -1);
}

TEST(SearchRun, ListsTheMatchesThenWaitsForOneMoreLine) {
  const Outcome run = run_search({"0 9 0\r\n", "\r\n"});
  EXPECT_EQ(run.output, kPrompts + "number:\r\n\r\n0\r\ntotal:1\r\n");
  EXPECT_EQ(run.exit_code, 0U);
  EXPECT_EQ(run.read_calls, 2U);
  // No error stop happened.
  EXPECT_EQ(console::ERRORADDR, 0U);
}

TEST(SearchRun, BoundsThatMakeNoRangeListNothingButStillWait) {
  for (const char* line : {"5 5 5\r\n", "10 1 1\r\n"}) {
    const Outcome run = run_search({line, "\r\n"});
    EXPECT_EQ(run.output, kPrompts) << line;
    EXPECT_EQ(run.exit_code, 0U) << line;
    EXPECT_EQ(run.read_calls, 2U) << line;
  }
}

TEST(SearchRun, NumbersOnThreeLinesSkipTheRestOfTheThird) {
  const Outcome run = run_search({"-20\r\n", "-1\r\n", "-3 junk\r\n", "\r\n"});
  EXPECT_EQ(run.output, kPrompts + "number:\r\n\r\n-12\r\n-3\r\ntotal:2\r\n");
  EXPECT_EQ(run.read_calls, 4U);
}

TEST(SearchRun, CtrlZInPlaceOfTheNumbersEndsEveryRead) {
  const Outcome run = run_search({"\x1a\r\n", "never read\r\n"});
  EXPECT_EQ(run.output, kPrompts);
  EXPECT_EQ(run.exit_code, 0U);
  EXPECT_EQ(run.read_calls, 1U);
}

// A console's empty read (Ctrl-Z Enter, Ctrl-D) ends the input for good: the
// lines typed after it are never asked for.
TEST(SearchRun, EmptyReadAtTheFirstPromptEndsTheRunAsAnEmptyFileDoes) {
  const Outcome run = run_search({"", "1 2009 18\r\n", "\r\n"});
  EXPECT_EQ(run.output, kPrompts);
  EXPECT_EQ(run.exit_code, 0U);
  EXPECT_EQ(run.read_calls, 1U);
}

TEST(SearchRun, EmptyReadAfterAnUnendedLineListsAndSkipsTheFinalWait) {
  // Ctrl-D after "1 30 3" hands the line over without a line end; the
  // second Ctrl-D ends the input.
  const Outcome run = run_search({"1 30 3", "", "\r\n"});
  EXPECT_EQ(run.output, kPrompts + "number:\r\n\r\n3\r\n12\r\n21\r\n30\r\ntotal:4\r\n");
  EXPECT_EQ(run.exit_code, 0U);
  EXPECT_EQ(run.read_calls, 2U);
}

// A broken pipe (system code 109) on the first read is the end of the input,
// as if there had been none.
TEST(SearchRun, InputThatEndsAtOnceWritesOnlyThePrompts) {
  const std::vector<std::vector<fake::Read>> inputs{{}, {fake::Read{"", 109}}};
  for (const std::vector<fake::Read>& reads : inputs) {
    const Outcome run = run_over(reads);
    EXPECT_EQ(run.output, kPrompts) << reads.size();
    EXPECT_EQ(run.exit_code, 0U) << reads.size();
  }
}

}  // namespace
