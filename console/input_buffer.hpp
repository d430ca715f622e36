// Looking at the next input byte, shared by the line skip and the number reader.
#pragma once

#include "console/stream.hpp"

namespace console {

inline bool buffer_used_up(const TextStream& stream) {
  return stream.position == stream.fill_count;
}

// Makes input available and tells whether a byte other than the end mark is
// next. Fills at most once, so a console is waited on once.
inline bool more_input(TextStream& stream) {
  make_input_available(stream);
  return !buffer_used_up(stream) && !(CTRLZMARKSEOF && stream.buffer[stream.position] == kCtrlZ);
}

}  // namespace console
