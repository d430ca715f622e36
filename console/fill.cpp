#include "console/stream.hpp"

namespace console {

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

}  // namespace console
