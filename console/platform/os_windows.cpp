// The standard handles on Windows, over kernel32, and the end at a failed
// check.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

#include "console/platform/failed_check_windows.hpp"
#include "console/platform/os.hpp"
#include "console/platform/start_calls.hpp"

namespace console::os {
namespace {

HANDLE native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// A read that succeeds need not set the last error, so an abort that an
// earlier read left there would make a later empty read look cut short too.
// GetFileType replaces it: on a null handle it fails with
// ERROR_INVALID_HANDLE.
void forget_an_earlier_abort() {
  if (GetLastError() == ERROR_OPERATION_ABORTED) {
    (void)GetFileType(nullptr);
  }
}

}  // namespace

// WriteFile on a pipe without a reader already fails; there is no signal.
void ignore_broken_pipe_signal() {}

Handle standard_handle(StandardHandle which) {
  const DWORD id = which == StandardHandle::input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE;
  return reinterpret_cast<Handle>(GetStdHandle(id));
}

// A console read that Ctrl-C cuts short succeeds with no bytes and leaves
// ERROR_OPERATION_ABORTED as the last error, as ReadFile's documentation
// says; it is told as the failure it is, so that it is not taken for the end
// of the input. On ERROR_MORE_DATA the bytes delivered count.
bool read(Handle handle, unsigned char* buffer, std::uint32_t capacity, std::uint32_t& delivered) {
  forget_an_earlier_abort();
  DWORD got = 0;
  const BOOL succeeded = ReadFile(native(handle), buffer, capacity, &got, nullptr);
  delivered = got;
  if (succeeded != FALSE && got == 0 && GetLastError() == ERROR_OPERATION_ABORTED) {
    return false;
  }
  return succeeded != FALSE;
}

bool empty_read_ends_input(Handle handle) { return GetFileType(native(handle)) != FILE_TYPE_PIPE; }

bool write(Handle handle, const unsigned char* bytes, std::uint32_t count, std::uint32_t& written) {
  DWORD put = 0;
  const BOOL succeeded = WriteFile(native(handle), bytes, count, &put, nullptr);
  written = put;
  return succeeded != FALSE;
}

bool is_character_device(Handle handle) { return GetFileType(native(handle)) == FILE_TYPE_CHAR; }

std::uint32_t last_error() { return GetLastError(); }

void exit_process(std::uint32_t exit_code) { ExitProcess(exit_code); }

void write_to_standard_error(const char* text, std::uint32_t size) {
  // What the system does not take is lost: nothing is left to report it.
  DWORD put = 0;
  (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, size, &put, nullptr);
}

const volatile unsigned char* processor_features() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page lies where the system maps it
  return reinterpret_cast<const volatile unsigned char*>(kSharedUserData +
                                                         kProcessorFeaturesOffset);
}

// The fail-fast ends the process in the system, without a return to any
// code of a process whose memory has just been found overwritten: no
// exception handler, no DLL's detach notification or TLS callback runs, and
// a debugger or Windows Error Reporting is told the reason. Before Windows 8
// int 0x29 is no such call, and ExitProcess ends the process instead, after
// those notifications. The call follows the int 0x29 too, which never
// returns where the table says that the system has it.
void end_at_failed_check(const volatile unsigned char* features) {
  constexpr UINT kStackBufferOverrun = 0xC0000409U;  // STATUS_STACK_BUFFER_OVERRUN
  if (features[PF_FASTFAIL_AVAILABLE] != 0) {
    const std::uintptr_t reason = FAST_FAIL_STACK_COOKIE_CHECK_FAILURE;
    asm volatile("int $0x29" : : "c"(reason) : "memory");
  }
  ExitProcess(kStackBufferOverrun);
}

// As the code of Microsoft's /GS check ends it, after the system's table.
void end_at_failed_check() { end_at_failed_check(processor_features()); }

}  // namespace console::os
