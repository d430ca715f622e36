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

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/decimal/decimal_text.hpp"
#include "console/streams/streams.hpp"

namespace console {

// Error number of a write-out that failed or wrote fewer bytes than buffered.
inline constexpr std::uint16_t kErrorWriteFailed = 101;

namespace output_detail {

// Whether `size` more bytes fit the buffer. The position never passes the
// buffer's end; were it to, nothing fits, rather than room past the end.
[[gnu::always_inline]] inline bool fits(const TextStream& stream, std::size_t size) {
  return stream.position + size <= kBufferSize;
}

// One word of a text, moved through a register. The empty assembly
// statement hides the word's value, so that the compiler stores it as it is
// and does not gather the words of a literal into a vector constant, which it
// would load from the read-only data.
template <class Word>
[[gnu::always_inline]] inline void put_word(unsigned char* to, const char* from) {
  Word word;
  __builtin_memcpy(&word, from, sizeof word);
  asm("" : "+r"(word));
  __builtin_memcpy(to, &word, sizeof word);
}

// Copies a text of a size known at compile time in words, largest first.
// From a literal the compiler takes each word's bytes into the instruction
// that stores it: the program's own texts come with its code, and writing
// them reads no page of read-only data, the first touch of which would cost
// the run a page fault.
template <std::size_t Size>
[[gnu::always_inline]] inline void put_known_text(unsigned char* to, const char* from) {
  constexpr std::size_t kWord = sizeof(std::uintptr_t);
  if constexpr (Size >= kWord) {
    put_word<std::uintptr_t>(to, from);
    put_known_text<Size - kWord>(to + kWord, from + kWord);
  } else if constexpr (Size >= 4) {
    put_word<std::uint32_t>(to, from);
    put_known_text<Size - 4>(to + 4, from + 4);
  } else if constexpr (Size >= 2) {
    put_word<std::uint16_t>(to, from);
    put_known_text<Size - 2>(to + 2, from + 2);
  } else if constexpr (Size == 1) {
    *to = static_cast<unsigned char>(*from);
  }
}

// Puts the text at `to`, as the leading digits' whole field followed by the
// last digits over its unused bytes, and gives the text's size. Room for the
// whole field must be there. What the text holds is read before the first
// byte is stored, as a store of a byte may, for all the compiler knows,
// change it.
[[gnu::always_inline]] inline std::size_t put_decimal(unsigned char* to, const DecimalText& text) {
  const std::array<unsigned char, LeadingDigits::kField> field = text.leading.bytes;
  std::size_t size = text.leading.size;
  const bool tens_shown = text.leading.has_digits || text.tens != 0;
  const auto tens = static_cast<unsigned char>('0' + text.tens);
  const auto ones = static_cast<unsigned char>('0' + text.ones);
  __builtin_memcpy(to, field.data(), field.size());
  if (tens_shown) {
    to[size++] = tens;
  }
  to[size++] = ones;
  return size;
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
  if (INOUTRES == 0 && output_detail::fits(stream, text.size())) [[likely]] {
    unsigned char* to = stream.buffer.data() + stream.position;
    for (const char byte : text) {
      *to++ = static_cast<unsigned char>(byte);
    }
    stream.position = static_cast<std::uint16_t>(stream.position + text.size());
    return;
  }
  output_detail::write_text_through(stream, text);
}

// The same for a literal: the text up to its terminating zero. When that is
// all of it, as for every literal without a zero inside, it is copied as a
// text of known size, and near the buffer's end such a copy on the stack is
// written as any text is: either way no byte of it is read from the
// literal.
template <std::size_t Size>
[[gnu::always_inline]] inline void write_text(TextStream& stream, const char (&text)[Size]) {
  constexpr std::size_t kSize = Size - 1;
  if (std::char_traits<char>::length(text) != kSize) {
    write_text(stream, std::string_view(text));
    return;
  }
  if (INOUTRES == 0 && output_detail::fits(stream, kSize)) [[likely]] {
    output_detail::put_known_text<kSize>(stream.buffer.data() + stream.position, text);
    stream.position = static_cast<std::uint16_t>(stream.position + kSize);
    return;
  }
  std::array<unsigned char, kSize> copy;
  output_detail::put_known_text<kSize>(copy.data(), text);
  output_detail::write_text_through(
      stream, std::string_view(reinterpret_cast<const char*>(copy.data()), kSize));
}

// Writes the decimal form as a text: a leading "-" for negatives, no leading
// zeros, no spaces.
void write_number(TextStream& stream, std::int32_t value);

// Writes a decimal text its caller has put together: the same bytes as
// write_number gives for that number, without working out the digits again.
[[gnu::always_inline]] inline void write_decimal(TextStream& stream, const DecimalText& text) {
  if (INOUTRES == 0 && output_detail::fits(stream, LeadingDigits::kField)) [[likely]] {
    const std::size_t size =
        output_detail::put_decimal(stream.buffer.data() + stream.position, text);
    stream.position = static_cast<std::uint16_t>(stream.position + size);
    return;
  }
  output_detail::write_decimal_through(stream, text.leading, text.tens, text.ones);
}

void flush(TextStream& stream);

// Writes CR LF, and writes the buffer out when the stream is a console.
[[gnu::always_inline]] inline void end_line(TextStream& stream) {
  write_text(stream, "\r\n");
  if (stream.flush_at_line_end) {
    flush(stream);
  }
}

}  // namespace console
