#include "console/streams/streams.hpp"

namespace console {

constinit TextStream INPUT{};
constinit TextStream OUTPUT{};
constinit TextStream STDOUT{};
constinit std::uint16_t INOUTRES = 0;

namespace {

TextStream opened(os::Handle handle, bool flush_at_line_end) {
  TextStream stream;
  stream.handle = handle;
  stream.flush_at_line_end = flush_at_line_end;
  return stream;
}

}  // namespace

void open_streams() {
  const os::Handle input = os::standard_handle(os::StandardHandle::input);
  const os::Handle output = os::standard_handle(os::StandardHandle::output);
  // Both output streams share the handle, so one look tells whether it is a
  // console.
  const bool output_is_console = os::is_character_device(output);
  INPUT = opened(input, false);
  INPUT.empty_read_ends = os::empty_read_ends_input(input);
  OUTPUT = opened(output, output_is_console);
  STDOUT = opened(output, output_is_console);
  INOUTRES = 0;
}

}  // namespace console
