#include "console/input/input.hpp"

#include "console/input/input_buffer.hpp"

namespace console {
namespace {

constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kLineFeed = 10;

// A message longer than the room: the bytes delivered stand, and the rest of
// the message comes with the next read.
constexpr std::uint32_t kMoreData = 234;

// Ctrl-C or Ctrl-Break cut a console read short. The system's handler ends
// the process on a thread of its own meanwhile, so the read is made again
// rather than taken as the end or a failure; where Ctrl-C is ignored, the
// new read waits for the user as before.
constexpr std::uint32_t kOperationAborted = 995;

// The reads one fill makes at most. A read that brings nothing but is not
// the end, an empty write or message on a pipe or a read cut short, is made
// again; a pipe whose end shows as endless empty reads, as a Unix pipe does
// under wine or a socket does, must still end the input, and a console whose
// reads fail at once forever must still stop. Past the limit an empty read
// is the end and a read cut short a failure.
constexpr std::uint32_t kReadLimit = 1U << 16U;

enum class ReadStep : std::uint8_t { done, again };

// One read into the buffer, the fill's `reads`-th. On a failure `delivered`
// becomes 0 and the error, if the failure is not just the end, is left in
// INOUTRES.
ReadStep read_once(TextStream& stream, std::uint32_t& delivered, std::uint32_t reads) {
  const bool may_read_again = reads < kReadLimit;
  if (os::read(stream.handle, stream.buffer.data(), kBufferSize, delivered) ||
      os::last_error() == kMoreData) {
    // No bytes from a Windows pipe are an empty write or message, not the end.
    const bool read_again = delivered == 0 && !stream.empty_read_ends && may_read_again;
    return read_again ? ReadStep::again : ReadStep::done;
  }
  delivered = 0;
  const std::uint32_t system_code = os::last_error();
  if (system_code == kOperationAborted && may_read_again) {
    return ReadStep::again;
  }
  const std::uint16_t error = error_number_for_system_code(system_code);
  if (error != 0) {
    INOUTRES = error;
  }
  return ReadStep::done;
}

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
  std::uint32_t reads = 1;
  while (read_once(stream, delivered, reads) == ReadStep::again) {
    ++reads;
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
