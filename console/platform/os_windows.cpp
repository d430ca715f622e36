// The standard handles on Windows, over kernel32.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "console/platform/os.hpp"

namespace console::os {
namespace {

HANDLE native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// WriteFile on a pipe without a reader already fails; there is no signal.
void ignore_broken_pipe_signal() {}

Handle standard_handle(StandardHandle which) {
  const DWORD id = which == StandardHandle::input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE;
  return reinterpret_cast<Handle>(GetStdHandle(id));
}

bool read(Handle handle, unsigned char* buffer, std::uint32_t capacity, std::uint32_t& delivered) {
  DWORD got = 0;
  const BOOL succeeded = ReadFile(native(handle), buffer, capacity, &got, nullptr);
  delivered = succeeded ? got : 0;
  return succeeded != FALSE;
}

bool write(Handle handle, const unsigned char* bytes, std::uint32_t count, std::uint32_t& written) {
  DWORD put = 0;
  const BOOL succeeded = WriteFile(native(handle), bytes, count, &put, nullptr);
  written = put;
  return succeeded != FALSE;
}

bool is_character_device(Handle handle) { return GetFileType(native(handle)) == FILE_TYPE_CHAR; }

std::uint32_t last_error() { return GetLastError(); }

void exit_process(std::uint32_t exit_code) { ExitProcess(exit_code); }

}  // namespace console::os
