// Writing to an output stream: texts, decimal numbers and line ends, held in
// the stream's buffer until it overflows, a line ends on a console, or a
// flush.
//
// What fits the room left in the buffer is put there inline, at the caller,
// always: the listing writes a number and a line end per match, and a call
// per piece would cost more than the piece. Everything else (an error pending, a text
// that crosses the end of the buffer) takes the out-of-line path, which
// writes the buffer out as it fills.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/output/decimal_text.hpp"
#include "console/streams/streams.hpp"

namespace console {

// Error number of a write-out that failed or wrote fewer bytes than buffered.
inline constexpr std::uint16_t kErrorWriteFailed = 101;

namespace output_detail {

// "00" to "99": the decimal number is written two digits per step.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t value = 0; value < 100; ++value) {
    pairs[2 * value] = static_cast<char>('0' + value / 10);
    pairs[2 * value + 1] = static_cast<char>('0' + value % 10);
  }
  return pairs;
}();

// Where the digits are put first: they are written backward, from the end of
// a fixed field, so their count need not be known beforehand, and the field
// is copied whole, in a few wide moves, wherever they go.
struct DecimalForm {
  static constexpr std::size_t kField = 16;
  std::array<unsigned char, 2 * kField> bytes;  // the form ends at kField
  std::size_t start;                            // its first byte

  const unsigned char* begin() const { return bytes.data() + start; }
  std::size_t size() const { return kField - start; }
};

[[gnu::always_inline]] inline void put_pair(unsigned char* at, std::uint32_t value) {
  __builtin_memcpy(at, &kDigitPairs[2 * std::size_t{value}], 2);
}

[[gnu::always_inline]] inline DecimalForm decimal_form(std::int32_t value) {
  DecimalForm form;  // left uninitialised: only the form's own bytes are read as text
  std::size_t at = DecimalForm::kField;
  const bool negative = value < 0;
  // The magnitude of the most negative value only fits unsigned.
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (negative) {
    magnitude = 0U - magnitude;
  }
  while (magnitude >= 100) {
    const std::uint32_t rest = magnitude / 100;
    at -= 2;
    put_pair(form.bytes.data() + at, magnitude - 100 * rest);
    magnitude = rest;
  }
  if (magnitude >= 10) {
    at -= 2;
    put_pair(form.bytes.data() + at, magnitude);
  } else {
    form.bytes[--at] = static_cast<unsigned char>('0' + magnitude);
  }
  if (negative) {
    form.bytes[--at] = '-';
  }
  form.start = at;
  return form;
}

// The room left in the buffer. The position never passes the buffer's end;
// were it to, there is no room, rather than room past the end.
[[gnu::always_inline]] inline std::size_t room_left(const TextStream& stream) {
  return kBufferSize - std::min<std::size_t>(stream.position, kBufferSize);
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
[[gnu::always_inline]] inline void write_number(TextStream& stream, std::int32_t value) {
  using output_detail::DecimalForm;
  if (INOUTRES != 0) {
    return;
  }
  const DecimalForm form = output_detail::decimal_form(value);
  if (output_detail::room_left(stream) >= DecimalForm::kField) {
    // The whole field, though only the form counts: the bytes past it lie
    // beyond the stream's position, where nothing is read.
    __builtin_memcpy(stream.buffer.data() + stream.position, form.begin(), DecimalForm::kField);
    stream.position = static_cast<std::uint16_t>(stream.position + form.size());
    return;
  }
  write_text(stream, std::string_view(reinterpret_cast<const char*>(form.begin()), form.size()));
}

// Writes a decimal text its caller has put together: the same bytes as
// write_number gives for that number, without working out the digits again.
[[gnu::always_inline]] inline void write_decimal(TextStream& stream, const DecimalText& text) {
  const LeadingDigits& leading = text.leading;
  if (INOUTRES == 0 && output_detail::room_left(stream) >= LeadingDigits::kField) {
    // The leading digits' whole field, as write_number does with its own;
    // the last digits land over its unused bytes.
    unsigned char* const start = stream.buffer.data() + stream.position;
    __builtin_memcpy(start, leading.bytes.data(), LeadingDigits::kField);
    unsigned char* to = start + leading.size;
    if (leading.has_digits || text.tens != 0) {
      *to++ = static_cast<unsigned char>('0' + text.tens);
    }
    *to++ = static_cast<unsigned char>('0' + text.ones);
    stream.position = static_cast<std::uint16_t>(stream.position + (to - start));
    return;
  }
  output_detail::write_decimal_through(stream, leading, text.tens, text.ones);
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
