#include <algorithm>

#include "console/stream.hpp"

namespace console {

void write_text(TextStream& stream, std::string_view text) {
  if (INOUTRES != 0) {
    return;
  }
  for (;;) {
    const std::size_t room = kBufferSize - stream.position;
    const std::size_t taken = std::min(room, text.size());
    std::copy_n(text.begin(), taken, stream.buffer.begin() + stream.position);
    stream.position = static_cast<std::uint16_t>(stream.position + taken);
    text.remove_prefix(taken);
    // A text that just fills the buffer stays there until more follows.
    if (text.empty()) {
      return;
    }
    write_out(stream);
    if (INOUTRES != 0) {
      return;
    }
  }
}

}  // namespace console
