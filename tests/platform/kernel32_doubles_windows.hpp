// Doubles of the kernel32 calls under the Windows layer's reads, which play
// what wine cannot make a console do: a read that Ctrl-C cuts short.
//
// A build of console/platform/os_windows.cpp that includes this header
// first (-include) calls them in place of kernel32's: the layer makes its
// calls by their plain names from inside namespace console::os, where these
// are declared, and a name found there hides the one of the same name
// outside. Its other calls still reach kernel32, and the shipped layer is
// compiled as it stands.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <deque>
#include <optional>
#include <string>

namespace console::os {

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD capacity, LPDWORD delivered,
              LPOVERLAPPED overlapped);
DWORD GetLastError();
// A null handle fails with ERROR_INVALID_HANDLE, as kernel32's does.
DWORD GetFileType(HANDLE file);

}  // namespace console::os

namespace doubles {

// How one ReadFile call completes: its result, the bytes it delivers, and
// the last error it leaves. A read that succeeds need not set the last
// error; without one here the error stays what it was.
struct Read {
  bool succeeds = true;
  std::string bytes;
  std::optional<DWORD> leaves_error;
};

struct Kernel32 {
  std::deque<Read> reads;  // each read takes the first; none left fails the test
  DWORD last_error = 0;
  DWORD file_type = FILE_TYPE_CHAR;  // what every handle but a null one is
};

// The doubles' state, the same for every call.
Kernel32& kernel32();

}  // namespace doubles
