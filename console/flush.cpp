/*
 * Writes out buffered bytes, unless a pending error in INOUTRES holds them back.
 */
#include "console/stream.hpp"

namespace console {

void flush(TextStream& stream) {
  if (INOUTRES != 0) {
    return;
  }
  write_out(stream);
}

}  // namespace console
