#include "console/output/output.hpp"

#include <algorithm>
#include <array>

namespace console {
namespace {

// The room left in the buffer. The position never passes the buffer's end;
// were it to, there is no room, rather than room past the end.
std::size_t room_left(const TextStream& stream) {
  return kBufferSize - std::min<std::size_t>(stream.position, kBufferSize);
}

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
    const std::size_t room = room_left(stream);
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

// Near the end of the buffer: the text put together whole, then written as
// any text is, so that it fills, writes out and fails the same way.
void write_decimal_through(TextStream& stream, const LeadingDigits& leading, std::int32_t tens,
                           std::int32_t ones) {
  std::array<unsigned char, LeadingDigits::kField + 2> whole{};
  const std::size_t size = put_decimal(whole.data(), {leading, tens, ones});
  write_text(stream, std::string_view(reinterpret_cast<const char*>(whole.data()), size));
}

}  // namespace output_detail

void write_number(TextStream& stream, std::int32_t value) {
  write_text(stream, NumberText(value).text());
}

void flush(TextStream& stream) {
  if (INOUTRES != 0) {
    return;
  }
  write_out(stream);
}

}  // namespace console
