// Fault injection: a normal run repeated once per I/O call with that call
// failing, and again with every later call failing too. Each run must stop
// at the failing statement with the failure's number, keeping exactly the
// output written before it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "console/output/output.hpp"
#include "console/run_end/error_stop.hpp"
#include "search/search.hpp"
#include "tests/unit/fake_os.hpp"

namespace {

const std::string kInput = "1 2009 18 and the rest\r\nfinal line\r\n";
constexpr std::size_t kPiece = 5;  // many reads, each within one fill

using fake::Outcome;

struct Mode {
  bool output_is_console;
  bool later_calls_fail_too;
};

std::string PrintMode(const testing::TestParamInfo<Mode>& mode) {
  return std::string(mode.param.output_is_console ? "Console" : "Redirected") +
         (mode.param.later_calls_fail_too ? "AllLaterFail" : "OneFails");
}

class FaultInjection : public testing::TestWithParam<Mode> {
 protected:
  // Runs the search; `prepare` sets up the fake after the input is queued.
  template <class Prepare>
  static Outcome run(Prepare prepare) {
    fake::reset();
    fake::system().output_is_console = GetParam().output_is_console;
    fake::queue_input(kInput, kPiece);
    prepare(fake::system());
    Outcome outcome = fake::run_to_exit([] { search::run(); });
    EXPECT_TRUE(outcome.exited);
    return outcome;
  }

  static Outcome baseline() {
    return run([](fake::System&) {});
  }

  // The run's output is `before` and then, unless every later write failed,
  // a report of `error`.
  static void expect_output(const Outcome& outcome, const std::string& before, std::uint16_t error,
                            bool report_expected) {
    ASSERT_EQ(outcome.output.substr(0, before.size()), before);
    const std::string after = outcome.output.substr(before.size());
    if (!report_expected) {
      EXPECT_EQ(after, "");
      return;
    }
    const std::regex report("Runtime error " + std::to_string(error) +
                            " at \\$([0-9A-F]{8})\r\n  \\$\\1\r\n(  \\$[0-9A-F]{8}\r\n)*\r\n");
    EXPECT_TRUE(std::regex_match(after, report)) << after;
  }
};

// The statement that makes each read call of the normal run: kInput in
// pieces of kPiece bytes gives the bounds' reads their own calls (the
// target's token lies whole in the upper bound's piece), then the skip of
// the rest of the numbers' line and the final wait take three calls each.
enum class Statement : std::uint8_t { lower_bound, upper_bound, line_skip, final_wait };
const std::vector<Statement> kStatementOfRead{
    Statement::lower_bound, Statement::upper_bound, Statement::line_skip,  Statement::line_skip,
    Statement::line_skip,   Statement::final_wait,  Statement::final_wait, Statement::final_wait};

// Where a malformed token stops each read of a bound.
std::uint32_t location_of_bad_token(const std::string& input) {
  fake::reset();
  fake::queue_input(input);
  const Outcome outcome = fake::run_to_exit([] { search::run(); });
  EXPECT_EQ(outcome.exit_code, 106U) << input;
  return console::ERRORADDR;
}

TEST_P(FaultInjection, EachFailedReadStopsAtItsStatement) {
  const Outcome normal = baseline();
  ASSERT_EQ(normal.exit_code, 0U);
  ASSERT_EQ(normal.read_calls, kStatementOfRead.size());
  std::map<Statement, std::uint32_t> locations{
      {Statement::lower_bound, location_of_bad_token("x")},
      {Statement::upper_bound, location_of_bad_token("1 x")}};
  for (std::size_t failing = 0; failing < normal.read_calls; ++failing) {
    SCOPED_TRACE("read " + std::to_string(failing));
    const Outcome outcome = run([failing](fake::System& system) {
      const auto at = system.reads.begin() + static_cast<std::ptrdiff_t>(failing);
      if (GetParam().later_calls_fail_too) {
        system.reads.erase(at, system.reads.end());
        system.reads.insert(system.reads.end(), 3, fake::Read{"", 5});
      } else {
        system.reads.insert(at, fake::Read{"", 5});
      }
    });
    EXPECT_EQ(outcome.exit_code, 5U);
    EXPECT_EQ(outcome.read_calls, failing + 1);
    // Whatever the program had written by that read, buffered or not, comes
    // out before the report.
    expect_output(outcome, normal.output_at_read[failing], 5, true);
    // Every read of one statement stops at that statement's location, which
    // no other statement has.
    const auto [known, first_of_its_statement] =
        locations.try_emplace(kStatementOfRead[failing], console::ERRORADDR);
    EXPECT_EQ(console::ERRORADDR, known->second);
    if (first_of_its_statement) {
      for (const auto& [statement, location] : locations) {
        EXPECT_TRUE(statement == known->first || location != console::ERRORADDR)
            << "two statements stop at " << location;
      }
    }
  }
}

TEST_P(FaultInjection, EachFailedOrShortWriteStopsWith101) {
  const Outcome normal = baseline();
  ASSERT_GT(normal.written.size(), 2U);
  for (const fake::Write failure : {fake::Write{112, {}}, fake::Write{0, 1}}) {
    for (std::size_t failing = 0; failing < normal.written.size(); ++failing) {
      SCOPED_TRACE("write " + std::to_string(failing) + " short " +
                   std::to_string(failure.accepted.has_value()));
      const Outcome outcome = run([&](fake::System& system) {
        system.writes.assign(failing, fake::Write{});
        system.writes.push_back(failure);
        if (GetParam().later_calls_fail_too) {
          system.writes.insert(system.writes.end(), 50, fake::Write{112, {}});
        }
      });
      EXPECT_EQ(outcome.exit_code, 101U);
      std::string before;
      for (std::size_t piece = 0; piece < failing; ++piece) {
        before += normal.written[piece];
      }
      before += outcome.written[failing].substr(0, failure.accepted.value_or(0));
      // A write lost at the final flush ends the run with no report to give.
      const bool at_finish = failing + 1 == normal.written.size() && !GetParam().output_is_console;
      expect_output(outcome, before, 101, !GetParam().later_calls_fail_too && !at_finish);
      // The failing write handed over exactly what the normal run wrote.
      EXPECT_EQ(outcome.written[failing], normal.written[failing]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultInjection,
                         testing::Values(Mode{false, false}, Mode{false, true}, Mode{true, false},
                                         Mode{true, true}),
                         PrintMode);

}  // namespace
