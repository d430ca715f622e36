// The standard handles on Linux: file descriptors 0 and 1, reached by system
// calls made here directly, so that the program needs no C library. The
// kernel tells a failure as a negative errno; it is told on as the Windows
// error code of the same meaning, so that one failure gives one error number
// on both builds.
//
// The same file serves the program, which has no C library, and the tests,
// which run under one: both make the same calls. What differs between
// processors, the system call instruction and the kernel's structures, comes
// from console/platform/arch.hpp and the kernel's own headers for that
// processor.
#include <asm-generic/mman-common.h>
#include <asm/signal.h>
#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/poll.h>
#include <linux/stat.h>

#include <array>

#include "console/platform/arch.hpp"
#include "console/platform/os.hpp"
#include "console/platform/start_calls.hpp"

namespace console::os {
namespace {

using arch::system_call;

constinit std::uint32_t g_last_error = 0;

long address(const void* pointer) { return reinterpret_cast<long>(pointer); }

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

// `failure` is a system call's negative result.
std::uint32_t windows_code_for(long failure) {
  const long errno_value = -failure;
  // A loop, not std::find_if: <algorithm> brings in the C library's types,
  // which clash with the kernel's headers above.
  for (const ErrnoCode& code : kErrnoCodes) {
    // cppcheck-suppress useStlAlgorithm
    if (code.errno_value == errno_value) {
      return code.windows_code;
    }
  }
  return kGeneralFailure;
}

long descriptor(Handle handle) { return static_cast<long>(handle); }

// The kernel's set of its 64 signals, as rt_sigaction and rt_sigprocmask
// take it: words of the processor's width, signal n at bit n - 1 counted
// from the first word.
struct SignalSet {
  static constexpr std::size_t kWordBits = 8 * sizeof(unsigned long);
  std::array<unsigned long, 64 / kWordBits> words{};

  static constexpr SignalSet of(int signal) {
    SignalSet set;
    const auto bit = static_cast<std::size_t>(signal - 1);
    set.words[bit / kWordBits] = 1UL << (bit % kWordBits);
    return set;
  }
};

// The action rt_sigaction takes, laid out as the kernel's struct sigaction
// of that call on every processor the program runs on: the handler, the
// flags, the restorer where the processor has one (SA_RESTORER), the set.
// Not <asm/signal.h>'s own: on 32-bit ARM and x86 that is the struct of the
// older sigaction call, whose set is one 32-bit word and comes second.
// The kernel reads every member; the program sets only the handler.
struct SignalAction {
  __sighandler_t handler;
  // cppcheck-suppress unusedStructMember
  unsigned long flags;
#if defined(SA_RESTORER)
  // cppcheck-suppress unusedStructMember
  __sigrestore_t restorer;
#endif
  SignalSet blocked;
};

// Sets the action of `signal` to `handler` (SIG_IGN or SIG_DFL), blocking
// nothing more while it runs.
void set_signal_action(int signal, __sighandler_t handler) {
  SignalAction action{};
  action.handler = handler;
  (void)system_call(__NR_rt_sigaction, signal, address(&action), 0, sizeof action.blocked);
}

// The kernel's struct stat of fstat: on a 32-bit processor fstat64's, as
// plain fstat there fails with EOVERFLOW on a file whose size or inode
// number does not fit in 32 bits.
#if defined(__NR_fstat64)
using FileStatus = struct stat64;
constexpr long kFileStatusCall = __NR_fstat64;
#else
using FileStatus = struct stat;
constexpr long kFileStatusCall = __NR_fstat;
#endif

// Waits, without a time limit, until the one descriptor is ready.
long wait_until_ready(pollfd& waited) {
#ifdef __NR_poll
  return system_call(__NR_poll, address(&waited), 1, -1);
#else
  // The kernel's generic table has only ppoll: no time limit, and the
  // signal mask left as it is.
  return system_call(__NR_ppoll, address(&waited), 1, 0, 0, 0);
#endif
}

// Whether a failed call is made again: an interrupted call always is, and a
// handle left non-blocking by whoever started us is waited on, not failed.
// When the wait itself fails, its failure is the one told.
bool retry_after(long& failure, long fd, short event) {
  if (failure == -EINTR) {
    return true;
  }
  if (failure != -EAGAIN && failure != -EWOULDBLOCK) {
    return false;
  }
  pollfd waited{static_cast<int>(fd), event, 0};
  const long ready = wait_until_ready(waited);
  if (ready >= 0 || ready == -EINTR) {
    return true;
  }
  failure = ready;
  return false;
}

}  // namespace

void ignore_broken_pipe_signal() {
  // Ignored, SIGPIPE no longer ends the process: the write fails with EPIPE
  // and the write-out reports error 101 as for any other failed write.
  set_signal_action(SIGPIPE, SIG_IGN);
}

Handle standard_handle(StandardHandle which) { return which == StandardHandle::input ? 0 : 1; }

bool read(Handle handle, unsigned char* buffer, std::uint32_t capacity, std::uint32_t& delivered) {
  delivered = 0;
  for (;;) {
    long got =
        system_call(__NR_read, descriptor(handle), address(buffer), static_cast<long>(capacity));
    if (got >= 0) {
      delivered = static_cast<std::uint32_t>(got);
      return true;
    }
    if (!retry_after(got, descriptor(handle), POLLIN)) {
      g_last_error = windows_code_for(got);
      return false;
    }
  }
}

bool write(Handle handle, const unsigned char* bytes, std::uint32_t count, std::uint32_t& written) {
  // Like WriteFile on a blocking handle: all of it, or a failure.
  written = 0;
  while (written < count) {
    const long put = system_call(__NR_write, descriptor(handle), address(bytes + written),
                                 static_cast<long>(count - written));
    if (put > 0) {
      written += static_cast<std::uint32_t>(put);
      continue;
    }
    long failure = put == 0 ? -EIO : put;
    if (!retry_after(failure, descriptor(handle), POLLOUT)) {
      g_last_error = windows_code_for(failure);
      return false;
    }
  }
  return true;
}

// read(2) gives no bytes only at the end: a file's end, a terminal's Ctrl-D,
// a pipe or socket whose writers have all gone.
bool empty_read_ends_input(Handle /*handle*/) { return true; }

bool is_character_device(Handle handle) {
  FileStatus status{};
  return system_call(kFileStatusCall, descriptor(handle), address(&status), 0) == 0 &&
         S_ISCHR(status.st_mode);
}

std::uint32_t last_error() { return g_last_error; }

bool protect_read_only(std::uintptr_t start, std::uintptr_t size) {
  return system_call(__NR_mprotect, static_cast<long>(start), static_cast<long>(size), PROT_READ) ==
         0;
}

void write_to_standard_error(const char* text, std::uint32_t size) {
  constexpr Handle kStandardError = 2;
  // What the system does not take is lost: nothing is left to report it.
  std::uint32_t written = 0;
  (void)write(kStandardError, reinterpret_cast<const unsigned char*>(text), size, written);
}

void end_at_failed_check() {
  // The default action, unblocked: the process ends by the signal, and a
  // parent sees it killed by SIGABRT, whatever it had inherited.
  set_signal_action(SIGABRT, SIG_DFL);
  const SignalSet abort_signal = SignalSet::of(SIGABRT);
  (void)system_call(__NR_rt_sigprocmask, SIG_UNBLOCK, address(&abort_signal), 0,
                    sizeof abort_signal);
  (void)system_call(__NR_kill, system_call(__NR_getpid), SIGABRT);
  // Only a tracer could hold the signal back; the run ends all the same.
  exit_process(127);
}

void exit_process(std::uint32_t exit_code) {
  (void)system_call(__NR_exit_group, static_cast<long>(exit_code & 0xFFU), 0, 0);
  __builtin_unreachable();
}

}  // namespace console::os
