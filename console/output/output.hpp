// Writing to an output stream: texts, decimal numbers and line ends, held in
// the stream's buffer until it overflows, a line ends on a console, or a
// flush.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/streams/streams.hpp"

namespace console {

// Error number of a write-out that failed or wrote fewer bytes than buffered.
inline constexpr std::uint16_t kErrorWriteFailed = 101;

void write_text(TextStream& stream, std::string_view text);
void write_number(TextStream& stream, std::int32_t value);

// Writes CR LF, and writes the buffer out when the stream is a console.
void end_line(TextStream& stream);

void flush(TextStream& stream);

}  // namespace console
