// Buffered text streams over the standard handles.
//
// Every operation first looks at INOUTRES and does nothing while it holds an
// error; a failing operation stores its error number there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/os.hpp"

namespace console {

inline constexpr std::size_t kBufferSize = 256;
inline constexpr unsigned char kCarriageReturn = 13;
inline constexpr unsigned char kLineFeed = 10;
inline constexpr unsigned char kCtrlZ = 26;
inline constexpr std::string_view kLineEnd = "\r\n";

// Byte 26 marks the end of the input; it is never consumed.
inline constexpr bool CTRLZMARKSEOF = true;

// Error numbers the streams set.
inline constexpr std::uint16_t kErrorWriteFailed = 101;

enum class Direction : std::uint8_t { input, output };

struct TextStream {
  os::Handle handle = 0;
  Direction direction = Direction::output;
  bool flush_at_line_end = false;
  std::uint16_t position = 0;    // index of the next byte in the buffer
  std::uint16_t fill_count = 0;  // bytes held, input only
  // Input only: a fill delivered no bytes. A console delivers nothing once
  // for Ctrl-Z Enter (Ctrl-D on Linux) and would wait again if asked, so the
  // end is kept and the stream is never filled again.
  bool ended = false;
  std::array<unsigned char, kBufferSize> buffer{};
};

extern TextStream INPUT;
extern TextStream OUTPUT;
extern TextStream STDOUT;  // a second stream on standard output

// The pending I/O error number; 0 means none.
extern std::uint16_t INOUTRES;

// Takes the standard handles, opens the three streams and clears INOUTRES.
void open_streams();

void write_text(TextStream& stream, std::string_view text);
void write_number(TextStream& stream, std::int32_t value);
void end_line(TextStream& stream);
void flush(TextStream& stream);
void skip_rest_of_line(TextStream& stream);

// Flushes OUTPUT, then STDOUT, and ends the process.
[[noreturn]] void finish(std::uint32_t exit_code);

// The steps the operations above are built from.
void write_out(TextStream& stream);
void fill(TextStream& stream);
void make_input_available(TextStream& stream);

// Turns the system code of a failed read into an error number; 0 means the
// failure is just the end of the input.
std::uint16_t error_number_for_system_code(std::uint32_t system_code);

}  // namespace console
