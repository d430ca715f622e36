// The I/O check after each console statement, and the error stop it leads
// to: a "Runtime error" report on STDOUT and an exit with the error number.
#pragma once

#include <cstdint>

#include "console/streams/streams.hpp"

namespace console {

// The error number and code location of the stop; ERRORADDR stays 0 until
// an error stop happens.
extern std::uint16_t ERRORCODE;
extern std::uint32_t ERRORADDR;

// How many location lines the report writes beyond the first on a console.
inline constexpr std::uint32_t MAX_FRAME_DUMP = 8;
inline constexpr std::uint32_t kMaxFrameDumpRedirected = 256;

// The process exit code for an error number: its low 8 bits, except that a
// multiple of 256 exits with 255 rather than with the code of success.
std::uint32_t exit_code_for(std::uint16_t error_number);

// Takes the error from INOUTRES, clears it and makes the error stop at the
// statement this is called from. It never returns, but is not declared so:
// the compiler could otherwise merge the calls of several statements into
// one, and they would no longer tell the statements apart.
void stop_at_statement();

}  // namespace console

// Runs one console statement, then the I/O check. A macro so that the check's
// call stands on the statement's own source line, which the report names.
#define CHECKED_IO(statement)                    \
  do {                                           \
    statement;                                   \
    if (::console::INOUTRES != 0) [[unlikely]] { \
      ::console::stop_at_statement();            \
    }                                            \
  } while (false)
