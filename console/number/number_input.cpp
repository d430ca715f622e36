/*
 * Takes one token from the stream and turns it into a 32-bit number. read_number skips blanks,
 * gathers bytes up to the next blank or the end of the input, and hands them to convert_token,
 * which removes sign, base mark and leading zeros, in that order, before adding up the digits.
 * Errors are left in INOUTRES, so a returned 0 alone does not tell a real zero from a failure.
 */
#include "console/number/number_input.hpp"

#include <array>

#include "console/input/input_buffer.hpp"
#include "console/number/convert_token.hpp"

namespace console {
namespace {

// Above every base, so the check against the base rejects it.
constexpr std::uint32_t kNotADigit = 255;

std::uint32_t digit_value(char byte) {
  if (byte >= '0' && byte <= '9') {
    return static_cast<std::uint32_t>(byte - '0');
  }
  if (byte >= 'A' && byte <= 'F') {
    return static_cast<std::uint32_t>(byte - 'A' + 10);
  }
  if (byte >= 'a' && byte <= 'f') {
    return static_cast<std::uint32_t>(byte - 'a' + 10);
  }
  return kNotADigit;
}

// Reads the base mark at the front of `rest` and removes it.
std::uint32_t take_base(std::string_view& rest) {
  if (rest.empty()) {
    return 10;
  }
  switch (rest.front()) {
    case '$':
    case 'x':
    case 'X':
      rest.remove_prefix(1);
      return 16;
    case '%':
      rest.remove_prefix(1);
      return 2;
    case '&':
      rest.remove_prefix(1);
      return 8;
    default:
      break;
  }
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    rest.remove_prefix(2);
    return 16;
  }
  return 10;
}

// Control characters and line ends count as blanks too, so a number may stand on a later line.
constexpr unsigned char kLastBlank = 32;

// Skips blanks up to the token; false when the input ends first.
bool skip_blanks(TextStream& stream) {
  if (!more_input(stream)) {
    return false;
  }
  while (stream.buffer[stream.position] <= kLastBlank) {
    ++stream.position;
    if (!more_input(stream)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Conversion convert_token(std::string_view token) {
  std::string_view rest = token;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    rest.remove_prefix(1);
  }
  const std::uint32_t base = take_base(rest);
  // Keeps the last zero, so "000" converts to 0, while a bare "-" or "$" leaves nothing and is
  // invalid.
  while (rest.size() > 1 && rest.front() == '0') {
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    return {};
  }
  std::uint32_t limit = 0xFFFFFFFFU;
  if (base == 10) {
    limit = negative ? 2147483648U : 2147483647U;
  }
  std::uint32_t magnitude = 0;
  for (const char byte : rest) {
    const std::uint32_t digit = digit_value(byte);
    // The division test comes before the product so that it cannot wrap. For "2147483648" the last
    // step compares 2147483640 with 2147483647 - 8 and rejects it; with a minus sign the limit is
    // one higher and it passes.
    if (digit >= base || magnitude > 0xFFFFFFFFU / base || magnitude * base > limit - digit) {
      return {};
    }
    magnitude = magnitude * base + digit;
  }
  if (negative) {
    // Negates modulo 2^32, so "-$FFFFFFFF" gives 1.
    magnitude = 0U - magnitude;
  }
  return {true, static_cast<std::int32_t>(magnitude)};
}

std::int32_t read_number(TextStream& stream) {
  if (INOUTRES != 0 || !skip_blanks(stream)) {
    return 0;
  }
  std::array<char, kMaxTokenLength> token{};
  std::size_t length = 0;
  // A longer run of token bytes is left for the next read.
  while (length < token.size()) {
    // Refills in mid-token, so a token may span two reads.
    make_input_available(stream);
    if (buffer_used_up(stream) || stream.buffer[stream.position] <= kLastBlank) {
      break;
    }
    token[length++] = static_cast<char>(stream.buffer[stream.position++]);
  }
  const Conversion conversion = convert_token(std::string_view(token.data(), length));
  if (conversion.valid) {
    return conversion.value;
  }
  // When a failed read cut the token short, that failure is the one to report.
  if (INOUTRES == 0) {
    INOUTRES = kErrorInvalidNumber;
  }
  return 0;
}

}  // namespace console
