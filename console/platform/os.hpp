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

// Reads up to `capacity` bytes. On success `delivered` is the number of bytes
// read, 0 at the end of the input. On failure it is 0 and last_error() tells
// why.
bool read(Handle handle, unsigned char* buffer, std::uint32_t capacity, std::uint32_t& delivered);

// Writes `count` bytes. `written` is how many the system took, also on failure.
bool write(Handle handle, const unsigned char* bytes, std::uint32_t count, std::uint32_t& written);

// True when the handle is a character device, that is a console or terminal.
bool is_character_device(Handle handle);

// The system error code of the last failed read or write, as a Windows error
// code on every platform.
std::uint32_t last_error();

[[noreturn]] void exit_process(std::uint32_t exit_code);

}  // namespace console::os
