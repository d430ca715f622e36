// digitsum: lists the numbers of a range whose four decimal parts add up to a
// target. Command-line arguments are ignored.
#include "console/platform/os.hpp"
#include "console/platform/start.hpp"
#include "console/streams/streams.hpp"
#include "search/search.hpp"

void console::start::program() {
  console::os::ignore_broken_pipe_signal();
  console::open_streams();
  search::run();
}
