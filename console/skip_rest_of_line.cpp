#include "console/input_buffer.hpp"

namespace console {

void skip_rest_of_line(TextStream& stream) {
  if (INOUTRES != 0) {
    return;
  }
  if (!more_input(stream)) {
    return;
  }
  for (;;) {
    const unsigned char consumed = stream.buffer[stream.position++];
    if (consumed == kLineFeed || !more_input(stream)) {
      return;
    }
    if (consumed == kCarriageReturn) {
      // A lone CR ends the line too; the byte after it stays.
      if (stream.buffer[stream.position] == kLineFeed) {
        ++stream.position;
      }
      return;
    }
  }
}

}  // namespace console
