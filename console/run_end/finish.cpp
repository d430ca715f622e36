// The normal end of a run, which the error stop ends with too.
#include "console/output/output.hpp"
#include "console/platform/os.hpp"
#include "console/run_end/error_stop.hpp"
#include "console/streams/streams.hpp"

namespace console {

void finish(std::uint32_t exit_code) {
  flush(OUTPUT);
  flush(STDOUT);
  // Output lost at the last flush must not end in the code of success.
  if (exit_code == 0 && INOUTRES != 0) {
    exit_code = exit_code_for(INOUTRES);
  }
  os::exit_process(exit_code);
}

}  // namespace console
