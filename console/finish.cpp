#include "console/error_stop.hpp"
#include "console/stream.hpp"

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
