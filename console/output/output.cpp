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
  // "-2147483648" is the longest form.
  std::array<char, 11> digits{};
  std::size_t start = digits.size();
  const bool negative = value < 0;
  // The magnitude of the most negative value only fits unsigned.
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (negative) {
    magnitude = 0U - magnitude;
  }
  do {
    digits[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) {
    digits[--start] = '-';
  }
  write_text(stream, std::string_view(digits.data() + start, digits.size() - start));
}

void flush(TextStream& stream) {
  if (INOUTRES != 0) {
    return;
  }
  write_out(stream);
}

}  // namespace console
