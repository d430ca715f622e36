#include "console/streams/streams.hpp"

namespace console {

constinit TextStream INPUT{};
constinit TextStream OUTPUT{};
constinit TextStream STDOUT{};
constinit std::uint16_t INOUTRES = 0;

namespace {

// Sets the stream up on the handle as a new one is, in place: a new stream
// made apart and copied in would cost the start a copy of its 256 bytes,
// three times over.
void open_stream(TextStream& stream, os::Handle handle, bool flush_at_line_end) {
  stream = TextStream{.handle = handle, .flush_at_line_end = flush_at_line_end};
}

}  // namespace

void open_streams() {
  const os::Handle input = os::standard_handle(os::StandardHandle::input);
  const os::Handle output = os::standard_handle(os::StandardHandle::output);
  // Both output streams share the handle, so one look tells whether it is a
  // console.
  const bool output_is_console = os::is_character_device(output);
  open_stream(INPUT, input, false);
  INPUT.empty_read_ends = os::empty_read_ends_input(input);
  open_stream(OUTPUT, output, output_is_console);
  open_stream(STDOUT, output, output_is_console);
  INOUTRES = 0;
}

}  // namespace console
