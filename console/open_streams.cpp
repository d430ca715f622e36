/*
 * Binds the three console streams to the standard handles and clears INOUTRES. OUTPUT and STDOUT
 * share a handle but keep separate positions, so their text comes out in the order of flushing.
 */
#include "console/stream.hpp"

namespace console {
namespace {

TextStream opened(os::Handle handle, Direction direction) {
  TextStream stream;
  stream.handle = handle;
  stream.direction = direction;
  // Redirected output is not flushed at each line end.
  stream.flush_at_line_end = direction == Direction::output && os::is_character_device(handle);
  return stream;
}

}  // namespace

void open_streams() {
  const os::Handle input = os::standard_handle(os::StandardHandle::input);
  const os::Handle output = os::standard_handle(os::StandardHandle::output);
  INPUT = opened(input, Direction::input);
  OUTPUT = opened(output, Direction::output);
  STDOUT = opened(output, Direction::output);
  INOUTRES = 0;
}

}  // namespace console
