#include "console/stream.hpp"

namespace console {

void finish(std::uint32_t exit_code) {
  flush(OUTPUT);
  flush(STDOUT);
  os::exit_process(exit_code);
}

}  // namespace console
