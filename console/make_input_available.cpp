/*
 * Refills a used-up buffer, at most once per call and not after the end.
 */
#include "console/stream.hpp"

namespace console {

void make_input_available(TextStream& stream) {
  if (stream.position == stream.fill_count && !stream.ended) {
    fill(stream);
  }
}

}  // namespace console
