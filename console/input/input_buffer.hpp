// The input buffer's steps, shared by the line skip and the number reader.
#pragma once

#include <cstdint>

#include "console/streams/streams.hpp"

namespace console {

inline constexpr unsigned char kCtrlZ = 26;

// Reads what the system delivers, up to a buffer's worth, in place of the
// buffer's contents. A failed read delivers nothing and sets INOUTRES. Reads
// that bring nothing but are not the end are made again: an empty write or
// message on a Windows pipe, a console read cut short by Ctrl-C.
void fill(TextStream& stream);

// Fills once if every buffered byte has been consumed, unless the input has
// ended.
void make_input_available(TextStream& stream);

inline bool buffer_used_up(const TextStream& stream) {
  return stream.position == stream.fill_count;
}

// Makes input available and tells whether a byte other than the end mark is
// next. Fills at most once, so a console is waited on once.
inline bool more_input(TextStream& stream) {
  make_input_available(stream);
  return !buffer_used_up(stream) && !(CTRLZMARKSEOF && stream.buffer[stream.position] == kCtrlZ);
}

// Turns the system code of a failed read into an error number; 0 means the
// failure is just the end of the input.
std::uint16_t error_number_for_system_code(std::uint32_t system_code);

}  // namespace console
