#include "console/output/output.hpp"

#include <algorithm>

namespace console {
namespace {

// Hands the buffered bytes to the system and empties the buffer.
void write_out(TextStream& stream) {
  if (stream.position == 0) {
    return;
  }
  std::uint32_t written = 0;
  const bool succeeded = os::write(stream.handle, stream.buffer.data(), stream.position, written);
  if (!succeeded || written != stream.position) {
    INOUTRES = kErrorWriteFailed;
  }
  // The bytes are gone either way: a failed stream must not repeat them.
  stream.position = 0;
}

}  // namespace

namespace output_detail {

void write_text_through(TextStream& stream, std::string_view text) {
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

}  // namespace output_detail

void flush(TextStream& stream) {
  if (INOUTRES != 0) {
    return;
  }
  write_out(stream);
}

}  // namespace console
