// How a run ends: normally through finish, or at a failed console statement
// through the I/O check after it and the error stop it leads to, a "Runtime
// error" report on STDOUT and an exit with the error number. Both flush the
// streams and end the process.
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

// The normal end of a run, and the last step of the error stop: flushes
// OUTPUT, then STDOUT, and ends the process. Output lost at those flushes
// turns the exit code 0 into that of the error.
[[noreturn]] void finish(std::uint32_t exit_code);

// The process exit code for an error number: its low 8 bits, except that a
// multiple of 256 exits with 255 rather than with the code of success.
std::uint32_t exit_code_for(std::uint16_t error_number);

// Takes the error from INOUTRES, clears it and makes the error stop at the
// statement it is called from; the call never returns. The checks call it
// through this pointer, for the reason told at CHECKED_IO.
using StatementStop = void (*)();
extern const volatile StatementStop stop_at_statement;

}  // namespace console

// Runs one console statement, then the I/O check. A macro so that the check's
// call stands on the statement's own source line, which the report names.
//
// The report tells the statements apart by the return address of that call,
// so each check must have a call of its own. The pointer to the stop is read
// at the call (it is volatile), so the compiler can know neither where the
// call goes nor that it does not return. The call stands between two markers
// that are the check's own: empty assembly statements with a number no other
// check has, which the compiler may neither drop, nor share, nor move across
// the call. No two checks' calls are preceded or followed by the same code,
// so no optimiser can make them one call, whatever it sees of the program;
// and no check's call can become a jump, since something follows it. The
// functions on the way to a check are built without sibling calls
// (cmake/options.cmake), so that none of them drops out of the caller chain.
#define CHECKED_IO(statement) DIGITSUM_CHECKED_IO_AT(statement, __COUNTER__)

#define DIGITSUM_CHECKED_IO_AT(statement, site)  \
  do {                                           \
    statement;                                   \
    if (::console::INOUTRES != 0) [[unlikely]] { \
      DIGITSUM_KEEP_FRAME_RECORD();              \
      asm volatile("" ::"n"(site));              \
      ::console::stop_at_statement();            \
      asm volatile("" ::"n"(site));              \
    }                                            \
  } while (false)

// With unwind tables, GCC for 64-bit Windows sets the frame pointer below
// the registers it saves, or into the middle of a large frame, where the
// frame record is not; in a function that takes its own frame address it
// keeps the frame pointer at the record. So a function that holds a check
// takes it, and stays a link of the chain however it is built. (The program
// itself is built without unwind tables, cmake/options.cmake; the tests need
// them for their exceptions.)
#if defined(_WIN64)
#define DIGITSUM_KEEP_FRAME_RECORD() asm volatile("" ::"r"(__builtin_frame_address(0)))
#else
#define DIGITSUM_KEEP_FRAME_RECORD() \
  do {                               \
  } while (false)
#endif
