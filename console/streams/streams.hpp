// The three text streams over the standard handles, the pending I/O error
// number, and the start of their life: opened at start-up. They are flushed,
// not closed, at the end of the run (console/run_end/error_stop.hpp).
//
// Every stream operation first looks at INOUTRES and does nothing while it
// holds an error; a failing operation stores its error number there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "console/platform/os.hpp"

namespace console {

inline constexpr std::size_t kBufferSize = 256;

// Byte 26 marks the end of the input; it is never consumed.
inline constexpr bool CTRLZMARKSEOF = true;

struct TextStream {
  os::Handle handle = 0;
  bool flush_at_line_end = false;
  std::uint16_t position = 0;    // index of the next byte in the buffer
  std::uint16_t fill_count = 0;  // bytes held, input only
  // Input only: a read that delivers no bytes is the end of the input; on a
  // Windows pipe it is not, and the fill reads again.
  bool empty_read_ends = true;
  // Input only: the input has ended. A console delivers nothing once for
  // Ctrl-Z Enter (Ctrl-D on Linux) and would wait again if asked, so the end
  // is kept and the stream is never filled again.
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

}  // namespace console
