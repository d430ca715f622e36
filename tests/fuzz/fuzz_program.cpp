// The whole program over the fake standard handles, with arbitrary input and
// an arbitrary schedule of failed and short reads and writes. It must always
// end, through finish or the error stop. The error number of a stop must be
// one that the schedule and input allow, the exit code its low 8 bits (255
// for a multiple of 256), and once the report has begun nothing but the
// report may follow. A run without a stop exits with 0, or with 101 when a
// write was set to fail.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/run_end/error_stop.hpp"
#include "search/search.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/unit/fake_os.hpp"

namespace {

constexpr std::array<std::uint32_t, 10> kSystemCodes{5, 6, 19, 31, 32, 109, 112, 145, 256, 995};

struct Schedule {
  bool output_is_console;
  std::uint16_t failing_reads;   // bit n: read call n fails
  std::uint16_t failing_writes;  // bit n: write call n fails or is short
  std::uint32_t system_code;
  bool short_writes;
  std::size_t piece;
};

constexpr std::size_t kScheduleSize = 7;

Schedule schedule_of(const std::uint8_t* data) {
  return Schedule{(data[0] & 1U) != 0,
                  static_cast<std::uint16_t>(data[1] | (data[2] << 8U)),
                  static_cast<std::uint16_t>(data[3] | (data[4] << 8U)),
                  kSystemCodes[data[5] % kSystemCodes.size()],
                  (data[5] & 0x80U) != 0,
                  static_cast<std::size_t>(data[6] % 64U) + 1U};
}

// Queues the input and the schedule's failures; true at each read call that
// fails.
std::vector<bool> queue(const Schedule& schedule, const std::string& input) {
  std::vector<bool> failing_read_calls;
  std::size_t read_call = 0;
  for (std::size_t at = 0; at < input.size(); at += schedule.piece, ++read_call) {
    while (read_call < 16 && (schedule.failing_reads >> read_call & 1U) != 0) {
      fake::system().reads.push_back(fake::Read{"", schedule.system_code});
      failing_read_calls.push_back(true);
      ++read_call;
    }
    fake::system().reads.push_back(fake::Read{input.substr(at, schedule.piece)});
    failing_read_calls.push_back(false);
  }
  for (std::size_t write_call = 0; write_call < 16; ++write_call) {
    fake::Write plan;
    if ((schedule.failing_writes >> write_call & 1U) != 0) {
      plan = schedule.short_writes ? fake::Write{0, 1} : fake::Write{schedule.system_code, {}};
    }
    fake::system().writes.push_back(plan);
  }
  return failing_read_calls;
}

// The error number of a failed read, by its system code as the console's
// table gives it (0: the end of the input, or for 995, a read cut short that
// is made again), written out here on its own.
std::uint32_t error_of_failed_read(std::uint32_t system_code) {
  if (system_code == 109 || system_code == 995) {
    return 0;
  }
  if (system_code >= 19 && system_code <= 31) {
    return system_code + 131;
  }
  if (system_code == 32 || system_code == 145 || system_code == 183) {
    return 5;
  }
  return system_code & 0xFFFFU;
}

std::uint32_t exit_code_of(std::uint32_t error_number) {
  return error_number % 256 == 0 ? 255 : error_number % 256;
}

// Reads a report from the start, or as much of one as a failed write left.
class ReportReader {
 public:
  explicit ReportReader(std::string_view text) : rest_(text) {}

  // Each step holds when the text goes on as it says, or ends within it.
  bool literal(std::string_view expected) {
    const std::size_t count = std::min(expected.size(), rest_.size());
    if (rest_.substr(0, count) != expected.substr(0, count)) {
      return false;
    }
    rest_.remove_prefix(count);
    return true;
  }
  bool run_of(std::string_view allowed, std::size_t least, std::size_t most) {
    std::size_t count = 0;
    while (count < most && count < rest_.size() &&
           allowed.find(rest_[count]) != std::string_view::npos) {
      ++count;
    }
    const bool holds = count >= least || count == rest_.size();
    rest_.remove_prefix(count);
    return holds;
  }
  bool next_is(char byte) const { return !rest_.empty() && rest_.front() == byte; }
  bool ended() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool location(ReportReader& reader) { return reader.run_of(kHexDigits, 8, 8); }

// The report's first line, its location lines and the empty line, and
// nothing after them: a report, or its start cut short.
bool report_or_its_start(std::string_view text) {
  ReportReader reader(text);
  if (!(reader.literal("Runtime error ") && reader.run_of(kDecimalDigits, 1, 5) &&
        reader.literal(" at $") && location(reader) && reader.literal("\r\n"))) {
    return false;
  }
  while (reader.next_is(' ')) {
    if (!(reader.literal("  $") && location(reader) && reader.literal("\r\n"))) {
      return false;
    }
  }
  return reader.literal("\r\n") && reader.ended();
}

bool any_of_first(const std::vector<bool>& calls, std::size_t count) {
  for (std::size_t call = 0; call < count && call < calls.size(); ++call) {
    if (calls[call]) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kScheduleSize) {
    return 0;
  }
  const Schedule schedule = schedule_of(data);
  fake::reset();
  fake::system().output_is_console = schedule.output_is_console;
  const std::vector<bool> failing_read_calls =
      queue(schedule,
            std::string(reinterpret_cast<const char*>(data) + kScheduleSize, size - kScheduleSize));
  console::ERRORCODE = 0;
  console::ERRORADDR = 0;
  const fake::Outcome outcome = fake::run_to_exit([] { search::run(); });
  FUZZ_CHECK(outcome.exited);  // the program must end the process
  // A write set to be short fails only when it hands over more than a byte.
  std::vector<bool> failing_write_calls;
  for (std::size_t call = 0; call < 16 && call < outcome.written.size(); ++call) {
    failing_write_calls.push_back((schedule.failing_writes >> call & 1U) != 0 &&
                                  (!schedule.short_writes || outcome.written[call].size() > 1));
  }
  const bool read_failed = any_of_first(failing_read_calls, outcome.read_calls);
  const bool write_failed = any_of_first(failing_write_calls, outcome.written.size());
  const std::string& output = outcome.output;
  const std::size_t report = output.find("Runtime error ");
  if (console::ERRORADDR != 0) {
    // An error stop, for a bad token, a failed write or a failed read.
    const std::uint32_t error = console::ERRORCODE;
    FUZZ_CHECK(error == 106 || (error == 101 && write_failed) ||
               (read_failed && error != 0 && error == error_of_failed_read(schedule.system_code)));
    FUZZ_CHECK(outcome.exit_code == exit_code_of(error));
    FUZZ_CHECK(report == std::string::npos || report_or_its_start(output.substr(report)));
    if (report != std::string::npos && output.find("\r\n\r\n", report) != std::string::npos) {
      // A whole report names the stop's own number.
      FUZZ_CHECK(output.compare(report, 14 + std::to_string(error).size() + 1,
                                "Runtime error " + std::to_string(error) + " ") == 0);
    }
  } else {
    // A normal end: success, or a final flush that failed.
    FUZZ_CHECK(report == std::string::npos);
    FUZZ_CHECK(outcome.exit_code == (write_failed ? 101U : 0U));
  }
  return 0;
}
