// Writing to an output stream: texts, decimal numbers and line ends, held in
// the stream's buffer until it overflows, a line ends on a console, or a
// flush.
//
// What fits the room left in the buffer is put there inline, at the caller,
// always: the listing writes a number and a line end per match, and a call
// per piece would cost more than the piece. Everything else (an error
// pending, a text that crosses the end of the buffer) takes the out-of-line
// path, which writes the buffer out as it fills.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/output/decimal_text.hpp"
#include "console/streams/streams.hpp"

namespace console {

// Error number of a write-out that failed or wrote fewer bytes than buffered.
inline constexpr std::uint16_t kErrorWriteFailed = 101;

namespace output_detail {

// The room left in the buffer. The position never passes the buffer's end;
// were it to, there is no room, rather than room past the end.
[[gnu::always_inline]] inline std::size_t room_left(const TextStream& stream) {
  return kBufferSize - std::min<std::size_t>(stream.position, kBufferSize);
}

// Puts the text at `to`, as the leading digits' whole field followed by the
// last digits over its unused bytes, and gives the end of the text. Room for
// the whole field must be there.
[[gnu::always_inline]] inline unsigned char* put_decimal(unsigned char* to,
                                                         const DecimalText& text) {
  __builtin_memcpy(to, text.leading.bytes.data(), LeadingDigits::kField);
  to += text.leading.size;
  if (text.leading.has_digits || text.tens != 0) {
    *to++ = static_cast<unsigned char>('0' + text.tens);
  }
  *to++ = static_cast<unsigned char>('0' + text.ones);
  return to;
}

// The out-of-line paths.
void write_text_through(TextStream& stream, std::string_view text);
void write_decimal_through(TextStream& stream, const LeadingDigits& leading, std::int32_t tens,
                           std::int32_t ones);

}  // namespace output_detail

// Appends the text (0 to 255 bytes). When it does not fit, the buffer is
// filled up, written out and emptied, and the rest continues the same way; a
// text that just fills the buffer stays there until more follows.
[[gnu::always_inline]] inline void write_text(TextStream& stream, std::string_view text) {
  if (INOUTRES == 0 && text.size() <= output_detail::room_left(stream)) {
    unsigned char* to = stream.buffer.data() + stream.position;
    for (const char byte : text) {
      *to++ = static_cast<unsigned char>(byte);
    }
    stream.position = static_cast<std::uint16_t>(stream.position + text.size());
    return;
  }
  output_detail::write_text_through(stream, text);
}

// Writes the decimal form as a text: a leading "-" for negatives, no leading
// zeros, no spaces.
void write_number(TextStream& stream, std::int32_t value);

// Writes a decimal text its caller has put together: the same bytes as
// write_number gives for that number, without working out the digits again.
[[gnu::always_inline]] inline void write_decimal(TextStream& stream, const DecimalText& text) {
  if (INOUTRES == 0 && output_detail::room_left(stream) >= LeadingDigits::kField) {
    unsigned char* const start = stream.buffer.data() + stream.position;
    const unsigned char* const end = output_detail::put_decimal(start, text);
    stream.position = static_cast<std::uint16_t>(stream.position + (end - start));
    return;
  }
  output_detail::write_decimal_through(stream, text.leading, text.tens, text.ones);
}

void flush(TextStream& stream);

// Writes CR LF, and writes the buffer out when the stream is a console.
[[gnu::always_inline]] inline void end_line(TextStream& stream) {
  write_text(stream, std::string_view("\r\n", 2));
  if (stream.flush_at_line_end) {
    flush(stream);
  }
}

}  // namespace console
