#include "console/input/input.hpp"

#include "console/input/input_buffer.hpp"

namespace console {
namespace {

constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kLineFeed = 10;

}  // namespace

std::uint16_t error_number_for_system_code(std::uint32_t system_code) {
  constexpr std::uint32_t kBrokenPipe = 109;
  constexpr std::uint16_t kAccessDenied = 5;
  if (system_code == kBrokenPipe) {
    return 0;
  }
  if (system_code >= 19 && system_code <= 31) {
    return static_cast<std::uint16_t>(system_code + 131);
  }
  if (system_code == 32 || system_code == 145 || system_code == 183) {
    return kAccessDenied;
  }
  return static_cast<std::uint16_t>(system_code & 0xFFFFU);
}

void fill(TextStream& stream) {
  std::uint32_t delivered = 0;
  if (!os::read(stream.handle, stream.buffer.data(), kBufferSize, delivered)) {
    delivered = 0;
    const std::uint16_t error = error_number_for_system_code(os::last_error());
    if (error != 0) {
      INOUTRES = error;
    }
  }
  // A layer that claims more than it was given room for is not believed.
  if (delivered > kBufferSize) {
    delivered = kBufferSize;
  }
  stream.position = 0;
  stream.fill_count = static_cast<std::uint16_t>(delivered);
  // A failed read ends the input too; its error silences the stream anyway.
  if (delivered == 0) {
    stream.ended = true;
  }
}

void make_input_available(TextStream& stream) {
  if (buffer_used_up(stream) && !stream.ended) {
    fill(stream);
  }
}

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
