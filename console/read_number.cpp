#include <array>

#include "console/input_buffer.hpp"
#include "console/number_input.hpp"

namespace console {
namespace {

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

std::int32_t read_number(TextStream& stream) {
  if (INOUTRES != 0 || !skip_blanks(stream)) {
    return 0;
  }
  std::array<char, kMaxTokenLength> token{};
  std::size_t length = 0;
  // A longer run of token bytes is left for the next read.
  while (length < token.size()) {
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
