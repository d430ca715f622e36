// The whole program over the fake standard handles, with arbitrary input and
// an arbitrary schedule of failed and short reads and writes. It must always
// end, through finish or the error stop, with the exit code its error
// implies, and write nothing but the report once the report has begun.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/run_end/error_stop.hpp"
#include "search/search.hpp"
#include "tests/fake_os.hpp"
#include "tests/fuzz/fuzz_check.hpp"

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

void queue(const Schedule& schedule, const std::string& input) {
  std::size_t read_call = 0;
  for (std::size_t at = 0; at < input.size(); at += schedule.piece, ++read_call) {
    while (read_call < 16 && (schedule.failing_reads >> read_call & 1U) != 0) {
      fake::system().reads.push_back(fake::Read{"", schedule.system_code});
      ++read_call;
    }
    fake::system().reads.push_back(fake::Read{input.substr(at, schedule.piece)});
  }
  for (std::size_t write_call = 0; write_call < 16; ++write_call) {
    fake::Write plan;
    if ((schedule.failing_writes >> write_call & 1U) != 0) {
      plan = schedule.short_writes ? fake::Write{0, 1} : fake::Write{schedule.system_code, {}};
    }
    fake::system().writes.push_back(plan);
  }
}

// Bytes a report can hold: its words, decimal and hexadecimal digits, line ends.
bool only_report_bytes(std::string_view text) {
  constexpr std::string_view kReportBytes = "Runtime error at$0123456789ABCDEF\r\n";
  return text.find_first_not_of(kReportBytes) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kScheduleSize) {
    return 0;
  }
  const Schedule schedule = schedule_of(data);
  fake::reset();
  fake::system().output_is_console = schedule.output_is_console;
  queue(schedule,
        std::string(reinterpret_cast<const char*>(data) + kScheduleSize, size - kScheduleSize));
  console::ERRORCODE = 0;
  console::ERRORADDR = 0;
  const fake::Outcome outcome = fake::run_to_exit([] { search::run(); });
  FUZZ_CHECK(outcome.exited);  // the program must end the process
  const std::uint32_t exit_code = outcome.exit_code;
  const std::string& output = outcome.output;
  const std::size_t report = output.find("Runtime error ");
  if (console::ERRORADDR != 0) {
    // An error stop: its number decides the exit code, whatever the report met.
    FUZZ_CHECK(console::ERRORCODE != 0);
    FUZZ_CHECK(exit_code == console::exit_code_for(console::ERRORCODE));
    FUZZ_CHECK(report == std::string::npos || only_report_bytes(output.substr(report)));
  } else {
    // A normal end: success, or a final flush that failed.
    FUZZ_CHECK(report == std::string::npos);
    FUZZ_CHECK(exit_code == 0 || exit_code == 101);
  }
  return 0;
}
