// The standard handles on Linux: file descriptors 0 and 1 over read(2),
// write(2) and fstat(2). Failures are told as the Windows error code of the
// same meaning, so that one failure gives one error number on both builds.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include "console/platform/os.hpp"

namespace console::os {
namespace {

std::uint32_t g_last_error = 0;

struct ErrnoCode {
  int errno_value;
  std::uint32_t windows_code;
};

// Anything not listed is ERROR_GEN_FAILURE (31).
constexpr std::uint32_t kGeneralFailure = 31;
constexpr std::array kErrnoCodes{
    ErrnoCode{EPERM, 5},        // ERROR_ACCESS_DENIED
    ErrnoCode{EACCES, 5},       // ERROR_ACCESS_DENIED
    ErrnoCode{EISDIR, 5},       // a directory opened as a file is access denied
    ErrnoCode{EBADF, 6},        // ERROR_INVALID_HANDLE
    ErrnoCode{ENOMEM, 8},       // ERROR_NOT_ENOUGH_MEMORY
    ErrnoCode{EROFS, 19},       // ERROR_WRITE_PROTECT
    ErrnoCode{ENXIO, 55},       // ERROR_DEV_NOT_EXIST
    ErrnoCode{ENODEV, 55},      // ERROR_DEV_NOT_EXIST
    ErrnoCode{ECONNRESET, 64},  // ERROR_NETNAME_DELETED
    ErrnoCode{EINVAL, 87},      // ERROR_INVALID_PARAMETER
    ErrnoCode{EPIPE, 109},      // ERROR_BROKEN_PIPE: the other end has gone
    ErrnoCode{ENOSPC, 112},     // ERROR_DISK_FULL
    ErrnoCode{EFBIG, 223},      // ERROR_FILE_TOO_LARGE
    ErrnoCode{EFAULT, 487},     // ERROR_INVALID_ADDRESS
    ErrnoCode{EIO, 1117},       // ERROR_IO_DEVICE
    ErrnoCode{EDQUOT, 1295},    // ERROR_DISK_QUOTA_EXCEEDED
};

std::uint32_t windows_code_for(int errno_value) {
  const auto* entry = std::find_if(
      kErrnoCodes.begin(), kErrnoCodes.end(),
      [errno_value](const ErrnoCode& code) { return code.errno_value == errno_value; });
  return entry != kErrnoCodes.end() ? entry->windows_code : kGeneralFailure;
}

int descriptor(Handle handle) { return static_cast<int>(handle); }

// Whether a failed call is made again: an interrupted call always is, and a
// handle left non-blocking by whoever started us is waited on, not failed.
bool retry_after(int error, int fd, short event) {
  if (error == EINTR) {
    return true;
  }
  if (error != EAGAIN && error != EWOULDBLOCK) {
    return false;
  }
  pollfd waited{fd, event, 0};
  return poll(&waited, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

Handle standard_handle(StandardHandle which) {
  // A write to a pipe whose reader has gone must fail, not end the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return which == StandardHandle::input ? STDIN_FILENO : STDOUT_FILENO;
}

bool read(Handle handle, unsigned char* buffer, std::uint32_t capacity, std::uint32_t& delivered) {
  delivered = 0;
  for (;;) {
    const ssize_t got = ::read(descriptor(handle), buffer, capacity);
    if (got >= 0) {
      delivered = static_cast<std::uint32_t>(got);
      return true;
    }
    const int error = errno;
    if (!retry_after(error, descriptor(handle), POLLIN)) {
      g_last_error = windows_code_for(error);
      return false;
    }
  }
}

bool write(Handle handle, const unsigned char* bytes, std::uint32_t count, std::uint32_t& written) {
  // Like WriteFile on a blocking handle: all of it, or a failure.
  written = 0;
  while (written < count) {
    const ssize_t put = ::write(descriptor(handle), bytes + written, count - written);
    if (put > 0) {
      written += static_cast<std::uint32_t>(put);
      continue;
    }
    const int error = put == 0 ? EIO : errno;
    if (!retry_after(error, descriptor(handle), POLLOUT)) {
      g_last_error = windows_code_for(error);
      return false;
    }
  }
  return true;
}

bool is_character_device(Handle handle) {
  struct stat status {};
  return fstat(descriptor(handle), &status) == 0 && S_ISCHR(status.st_mode);
}

std::uint32_t last_error() { return g_last_error; }

void exit_process(std::uint32_t exit_code) { _exit(static_cast<int>(exit_code & 0xFFU)); }

}  // namespace console::os
