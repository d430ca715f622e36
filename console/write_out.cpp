#include "console/stream.hpp"

namespace console {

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

}  // namespace console
