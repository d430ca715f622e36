/*
 * Ends a line and, on streams marked for it, flushes at once.
 */
#include "console/stream.hpp"

namespace console {

void end_line(TextStream& stream) {
  write_text(stream, kLineEnd);
  if (stream.flush_at_line_end) {
    flush(stream);
  }
}

}  // namespace console
