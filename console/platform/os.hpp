// The thin layer over the operating system's standard handles.
//
// The streams reach the system only through these calls. Each platform has its
// own file (os_linux.cpp, os_windows.cpp); the tests link a fake that delivers
// chosen bytes and failures instead.
#pragma once

#include <cstdint>

namespace console::os {

// An open standard handle: a file descriptor on Linux, a HANDLE on Windows.
using Handle = std::uintptr_t;

enum class StandardHandle : std::uint8_t { input, output };

// A start-up step, once before the streams open: a write to a pipe whose
// reader has gone must fail (error 101), not end the process by a signal.
void ignore_broken_pipe_signal();

Handle standard_handle(StandardHandle which);

// Reads up to `capacity` bytes; `delivered` is how many the system gave.
// Success with none is the end of the input where empty_read_ends_input()
// says so; elsewhere nothing came this time. On failure last_error() tells
// why, and `delivered` still counts: a message longer than `capacity` fails
// with ERROR_MORE_DATA (234) after delivering `capacity` bytes, and its rest
// comes with the next read. A console read that Ctrl-C or Ctrl-Break cuts
// short fails with ERROR_OPERATION_ABORTED (995).
bool read(Handle handle, unsigned char* buffer, std::uint32_t capacity, std::uint32_t& delivered);

// Whether a read that succeeds with no bytes is the end of the input, as at a
// console's Ctrl-Z Enter (Ctrl-D on Linux) or a file's end. A Windows pipe
// gives such a read for each empty write or empty message, and tells its end
// by a failure, ERROR_BROKEN_PIPE.
bool empty_read_ends_input(Handle handle);

// Writes `count` bytes. `written` is how many the system took, also on failure.
bool write(Handle handle, const unsigned char* bytes, std::uint32_t count, std::uint32_t& written);

// True when the handle is a character device, that is a console or terminal.
bool is_character_device(Handle handle);

// The system error code of the last failed read or write, as a Windows error
// code on every platform.
std::uint32_t last_error();

[[noreturn]] void exit_process(std::uint32_t exit_code);

}  // namespace console::os
