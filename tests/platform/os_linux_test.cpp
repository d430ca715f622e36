// The Linux layer under the streams, on real descriptors: interrupted and
// non-blocking reads are waited out, failures come back as the Windows code
// of the same meaning. A read is watched from another thread through /proc,
// so that a test acts while it is known to block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/platform/os.hpp"

namespace {

using console::os::Handle;

struct Pipe {
  std::array<int, 2> ends{-1, -1};
  Pipe() { EXPECT_EQ(pipe(ends.data()), 0); }
  ~Pipe() {
    for (const int end : ends) {
      if (end >= 0) {
        close(end);
      }
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_end(std::size_t end) {
    if (ends.at(end) >= 0) {
      close(ends.at(end));
      ends.at(end) = -1;
    }
  }
  Handle reader() const { return static_cast<Handle>(ends[0]); }
  Handle writer() const { return static_cast<Handle>(ends[1]); }
};

std::string read_all(Handle handle, bool& succeeded) {
  std::array<unsigned char, 256> buffer{};
  std::uint32_t delivered = 0;
  succeeded = console::os::read(handle, buffer.data(), buffer.size(), delivered);
  return std::string(reinterpret_cast<const char*>(buffer.data()), delivered);
}

// Looks again and again, for at most ten seconds, until `holds` is true.
template <class Condition>
bool poll_until(Condition holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string task_file(pid_t thread, const char* name) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A system call that a thread sleeps in: its number and its arguments, in
// words of the kernel's width, which under an emulator is the host's.
struct SleepingCall {
  long number = -1;
  std::vector<std::uint64_t> arguments;
};

// The system call `thread` sleeps in, as /proc tells: the state in stat is S
// (sleeping), and syscall names the call and its arguments ("running" while
// the thread is on a processor).
std::optional<SleepingCall> sleeping_call(pid_t thread) {
  const std::string stat = task_file(thread, "stat");
  const std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string::npos || stat.compare(name_end + 2, 1, "S") != 0) {
    return std::nullopt;
  }
  std::istringstream syscall(task_file(thread, "syscall"));
  SleepingCall call;
  std::string argument;
  if (!(syscall >> call.number) || call.number < 0) {
    return std::nullopt;
  }
  while (syscall >> argument) {
    call.arguments.push_back(std::stoull(argument, nullptr, 16));
  }
  return call;
}

bool kernel_shows_system_calls() {
  return std::ifstream("/proc/self/task/" + std::to_string(gettid()) + "/syscall").good();
}

// The number that /proc shows for a thread blocked in the C library's `call`
// on a pipe of its own. On this processor's kernel it is the call's own
// number; under an emulator such as qemu-user, which makes each call as one
// of the host's, it is the host's number. -1 if the thread never blocked.
template <class Call>
long shown_number_of(Call call) {
  Pipe pipe;
  std::atomic<pid_t> id{0};
  std::thread blocked([&id, &pipe, &call] {
    id = gettid();
    call(pipe.ends[0]);
  });
  std::optional<SleepingCall> shown;
  (void)poll_until([&id, &shown] {
    shown = id != 0 ? sleeping_call(id) : std::nullopt;
    return shown.has_value();
  });
  pipe.close_end(1);  // ends the call
  blocked.join();
  return shown ? shown->number : -1;
}

long shown_read_number() {
  return shown_number_of([](int end) {
    char byte = 0;
    // Whatever it reads, the call has blocked; a cast to void does not
    // quiet the result check that _FORTIFY_SOURCE's declaration asks for.
    [[maybe_unused]] const ssize_t got = ::read(end, &byte, 1);
  });
}

long shown_poll_number() {
  return shown_number_of([](int end) {
    pollfd waited{end, POLLIN, 0};
    (void)::poll(&waited, 1, -1);
  });
}

std::atomic<int> g_signals_handled{0};
// Counted in a signal handler, so lock-free: known to the compiler on most
// processors; on ARMv5, whose atomics are the kernel's helpers, only at run
// time (CountedSignal checks it there).
#if ATOMIC_INT_LOCK_FREE == 2
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");
#endif

extern "C" void count_signal(int /*signal*/) { g_signals_handled.fetch_add(1); }

// Counts SIGUSR1 while it lives, without SA_RESTART, so that a blocked
// read(2) it interrupts fails with EINTR instead of going on in the kernel.
class CountedSignal {
 public:
  CountedSignal() {
#if ATOMIC_INT_LOCK_FREE != 2
    EXPECT_TRUE(g_signals_handled.is_lock_free());
#endif
    g_signals_handled = 0;
    struct sigaction action {};
    action.sa_handler = count_signal;
    EXPECT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
  }
  ~CountedSignal() { sigaction(SIGUSR1, &previous_, nullptr); }
  CountedSignal(const CountedSignal&) = delete;
  CountedSignal& operator=(const CountedSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// Runs a call of the layer on a thread of its own, so that this thread can
// watch it block. Before the thread is joined, `release` ends whatever the
// call may still wait for (closes the other end of its pipe): a failed
// assertion then leaves the test at once instead of joining a thread that
// waits forever.
class Worker {
 public:
  template <class Work, class Release>
  Worker(Work work, Release release)
      : release_(std::move(release)), thread_([this, work] {
          id_ = gettid();
          work();
        }) {}
  ~Worker() { finish(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The thread's id once it runs; 0 before.
  pid_t id() const { return id_; }
  pthread_t handle() { return thread_.native_handle(); }
  // Releases the call and waits for it to return.
  void finish() {
    if (thread_.joinable()) {
      release_();
      thread_.join();
    }
  }
  // Whether the thread sleeps in poll(2) on one descriptor, where /proc
  // shows poll(2) as `poll_number` (shown_poll_number).
  bool waits_in_poll(long poll_number) const {
    const auto call = id() != 0 ? sleeping_call(id()) : std::nullopt;
    return call && call->number == poll_number && call->arguments.size() > 1 &&
           call->arguments[1] == 1;
  }

 private:
  std::function<void()> release_;
  std::atomic<pid_t> id_{0};
  std::thread thread_;
};

// A read of the pipe on a thread of its own; closing the write end releases it.
class Reader {
 public:
  explicit Reader(Pipe& pipe)
      : worker_([this, &pipe] { bytes_ = read_all(pipe.reader(), succeeded_); },
                [&pipe] { pipe.close_end(1); }) {}

  pid_t id() const { return worker_.id(); }
  pthread_t handle() { return worker_.handle(); }
  bool waits_in_poll(long poll_number) const { return worker_.waits_in_poll(poll_number); }
  // Closes the write end, waits for the read to return; then what it delivered.
  std::string bytes(bool& succeeded) {
    worker_.finish();
    succeeded = succeeded_;
    return bytes_;
  }

 private:
  std::string bytes_;
  bool succeeded_ = false;
  Worker worker_;  // last: the thread starts once the rest is made
};

TEST(OsLinux, ReadInterruptedByASignalIsRetried) {
  if (!kernel_shows_system_calls()) {
    GTEST_SKIP() << "this kernel has no /proc/self/task/TID/syscall to see the read block";
  }
  const long read_number = shown_read_number();
  ASSERT_NE(read_number, -1) << "a read(2) of an empty pipe never blocked";
  const CountedSignal counted;
  Pipe pipe;
  Reader reader(pipe);
  const auto blocked_in_read = [&reader, &pipe, read_number] {
    const auto call = reader.id() != 0 ? sleeping_call(reader.id()) : std::nullopt;
    return call && call->number == read_number && !call->arguments.empty() &&
           call->arguments[0] == static_cast<unsigned long>(pipe.ends[0]);
  };
  const bool blocked = poll_until(blocked_in_read);
  EXPECT_TRUE(blocked) << "the read never blocked";
  if (blocked) {
    EXPECT_EQ(pthread_kill(reader.handle(), SIGUSR1), 0);
  }
  // The handler ran on the reader's way out of the blocked read, which then
  // failed with EINTR; the layer must call read(2) again, not return.
  EXPECT_TRUE(poll_until([] { return g_signals_handled == 1; })) << "no signal was handled";
  EXPECT_TRUE(poll_until(blocked_in_read)) << "the read was not made again";

  const std::string bytes = "after the signal";
  EXPECT_EQ(::write(pipe.ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  pipe.close_end(1);  // ends the read whatever happened above
  bool succeeded = false;
  EXPECT_EQ(reader.bytes(succeeded), bytes);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(g_signals_handled, 1);
}

TEST(OsLinux, NonBlockingInputIsWaitedFor) {
  if (!kernel_shows_system_calls()) {
    GTEST_SKIP() << "this kernel has no /proc/self/task/TID/syscall to see the wait";
  }
  const long poll_number = shown_poll_number();
  ASSERT_NE(poll_number, -1) << "a poll(2) of an empty pipe never blocked";
  Pipe pipe;
  ASSERT_EQ(fcntl(pipe.ends[0], F_SETFL, O_NONBLOCK), 0);
  Reader reader(pipe);
  // A non-blocking read fails at once with EAGAIN; the layer then waits in
  // poll(2), or ppoll(2) where there is no poll, on the one descriptor.
  EXPECT_TRUE(poll_until([&reader, poll_number] { return reader.waits_in_poll(poll_number); }))
      << "the read did not wait in poll(2)";
  const std::string bytes = "late";
  EXPECT_EQ(::write(pipe.ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  pipe.close_end(1);
  bool succeeded = false;
  EXPECT_EQ(reader.bytes(succeeded), bytes);
  EXPECT_TRUE(succeeded);
}

TEST(OsLinux, SignalDuringTheWaitForInputIsWaitedOut) {
  if (!kernel_shows_system_calls()) {
    GTEST_SKIP() << "this kernel has no /proc/self/task/TID/syscall to see the wait";
  }
  const long poll_number = shown_poll_number();
  ASSERT_NE(poll_number, -1) << "a poll(2) of an empty pipe never blocked";
  const CountedSignal counted;
  Pipe pipe;
  ASSERT_EQ(fcntl(pipe.ends[0], F_SETFL, O_NONBLOCK), 0);
  Reader reader(pipe);
  const auto waiting_in_poll = [&reader, poll_number] { return reader.waits_in_poll(poll_number); };
  const bool waiting = poll_until(waiting_in_poll);
  EXPECT_TRUE(waiting) << "the read did not wait in poll(2)";
  if (waiting) {
    EXPECT_EQ(pthread_kill(reader.handle(), SIGUSR1), 0);
  }
  // poll(2) is never restarted after a handler: it fails with EINTR, and the
  // layer must go back to waiting, not fail the read.
  EXPECT_TRUE(poll_until([] { return g_signals_handled == 1; })) << "no signal was handled";
  EXPECT_TRUE(poll_until(waiting_in_poll)) << "the wait was not made again";
  const std::string bytes = "after the signal";
  EXPECT_EQ(::write(pipe.ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  bool succeeded = false;
  EXPECT_EQ(reader.bytes(succeeded), bytes);
  EXPECT_TRUE(succeeded);
}

// A non-blocking pipe takes what fits of a write larger than it holds and
// returns short, then refuses more (EAGAIN) until it is read: the layer must
// wait until the pipe has room (POLLOUT) and write the rest, as WriteFile on
// a blocking handle does.
TEST(OsLinux, WriteTheSystemTakesInPartIsWrittenWhole) {
  if (!kernel_shows_system_calls()) {
    GTEST_SKIP() << "this kernel has no /proc/self/task/TID/syscall to see the wait";
  }
  const long poll_number = shown_poll_number();
  ASSERT_NE(poll_number, -1) << "a poll(2) of an empty pipe never blocked";
  console::os::ignore_broken_pipe_signal();  // so that the release below can fail the write
  Pipe pipe;
  // The smallest pipe there is, one page.
  ASSERT_GT(fcntl(pipe.ends[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = fcntl(pipe.ends[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_EQ(fcntl(pipe.ends[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(pipe.ends[0], F_SETFL, O_NONBLOCK), 0);
  std::string bytes;
  for (int at = 0; bytes.size() < 3 * static_cast<std::size_t>(capacity); ++at) {
    bytes += std::to_string(at) + ' ';
  }
  bool succeeded = false;
  std::uint32_t written = 0;
  Worker writer(
      [&pipe, &bytes, &succeeded, &written] {
        succeeded =
            console::os::write(pipe.writer(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<std::uint32_t>(bytes.size()), written);
      },
      // A writer waiting on the wrong event is woken by the reader's end
      // closing, and fails with EPIPE.
      [&pipe] { pipe.close_end(0); });
  EXPECT_TRUE(poll_until([&writer, poll_number] { return writer.waits_in_poll(poll_number); }))
      << "the write did not wait in poll(2) with the pipe full";
  std::string received;
  EXPECT_TRUE(poll_until([&pipe, &received, &bytes] {
    std::array<char, 1024> chunk{};
    const ssize_t got = ::read(pipe.ends[0], chunk.data(), chunk.size());
    if (got > 0) {
      received.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return received.size() >= bytes.size();
  })) << "received "
      << received.size() << " of " << bytes.size() << " bytes";
  writer.finish();
  EXPECT_EQ(received, bytes);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(written, bytes.size());
}

TEST(OsLinux, EndOfInputIsZeroBytes) {
  Pipe pipe;
  pipe.close_end(1);
  bool succeeded = false;
  EXPECT_EQ(read_all(pipe.reader(), succeeded), "");
  EXPECT_TRUE(succeeded);
}

TEST(OsLinux, FailuresBecomeWindowsCodes) {
  bool succeeded = true;
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  read_all(static_cast<Handle>(directory), succeeded);
  close(directory);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(console::os::last_error(), 5U);  // access denied

  const int closed = open("/dev/null", O_RDONLY);
  ASSERT_GE(closed, 0);
  close(closed);
  read_all(static_cast<Handle>(closed), succeeded);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(console::os::last_error(), 6U);  // invalid handle

  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  std::uint32_t written = 7;
  const unsigned char byte = 'x';
  EXPECT_FALSE(console::os::write(static_cast<Handle>(full), &byte, 1, written));
  close(full);
  EXPECT_EQ(written, 0U);
  EXPECT_EQ(console::os::last_error(), 112U);  // disk full
}

// A terminal whose other side has closed: the likeliest real read failure.
TEST(OsLinux, ReadOfATerminalWhoseOtherSideHasClosedIsAnIoDeviceError) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_GE(slave, 0);
  close(slave);
  bool succeeded = true;
  read_all(static_cast<Handle>(master), succeeded);
  close(master);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(console::os::last_error(), 1117U);  // ERROR_IO_DEVICE
}

constexpr std::uint32_t kNoFilter = 0xFFFFFFFFU;

// Makes `call` (read or write) on `fd` fail with `errno_value` from here on,
// by a seccomp filter: the layer makes its system calls itself, so this is
// the one way to hand it any failure from outside. False where the kernel
// (or an emulator) takes no filter.
bool fail_calls_on(long call, int fd, int errno_value) {
  // The number, then the low half of the first argument, which a filter
  // loads as a word of its own: the first half of the 64-bit argument on a
  // little-endian processor, the second on a big-endian one.
  constexpr auto kFirstArgumentLowHalf = static_cast<std::uint32_t>(
      offsetof(seccomp_data, args) + (std::endian::native == std::endian::big ? 4U : 0U));
  const std::array<sock_filter, 6> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgumentLowHalf),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(errno_value) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  sock_fprog filter{static_cast<unsigned short>(program.size()),
                    const_cast<sock_filter*>(program.data())};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The Windows code that the layer gives when `call` fails with
// `errno_value`, found in a child process that carries the filter;
// kNoFilter where no filter could be set.
std::uint32_t code_for_failed(long call, int errno_value) {
  Pipe target;
  Pipe answer;
  const pid_t child = fork();
  if (child == 0) {
    std::uint32_t code = kNoFilter;
    const int fd = call == SYS_read ? target.ends[0] : target.ends[1];
    if (call == SYS_read) {
      target.close_end(1);
    }
    if (fail_calls_on(call, fd, errno_value)) {
      std::array<unsigned char, 4> buffer{};
      std::uint32_t moved = 0;
      const bool succeeded =
          call == SYS_read ? console::os::read(static_cast<Handle>(fd), buffer.data(), 4, moved)
                           : console::os::write(static_cast<Handle>(fd), buffer.data(), 4, moved);
      code = succeeded ? 0 : console::os::last_error();
    }
    const ssize_t sent = ::write(answer.ends[1], &code, sizeof code);
    _exit(sent == sizeof code ? 0 : 1);
  }
  // With no writer left, a read that the filter lets through ends at once,
  // at the end of the input, and fails the case instead of waiting for ever.
  target.close_end(1);
  answer.close_end(1);
  std::uint32_t code = 0;
  const ssize_t got = ::read(answer.ends[0], &code, sizeof code);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof code)) << "the child sent no code";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
  return code;
}

TEST(OsLinux, EachErrnoOfAFailedCallBecomesItsWindowsCode) {
  if (code_for_failed(SYS_read, EIO) == kNoFilter) {
    GTEST_SKIP() << "no seccomp filter can be set here, to make a call fail with a chosen errno";
  }
  const std::vector<std::pair<int, std::uint32_t>> cases{{EPERM, 5},
                                                         {EACCES, 5},
                                                         {EISDIR, 5},
                                                         {EBADF, 6},
                                                         {ENOMEM, 8},
                                                         {EROFS, 19},
                                                         {ENXIO, 55},
                                                         {ENODEV, 55},
                                                         {ECONNRESET, 64},
                                                         {EINVAL, 87},
                                                         {EPIPE, 109},
                                                         {ENOSPC, 112},
                                                         {EFBIG, 223},
                                                         {EFAULT, 487},
                                                         {EIO, 1117},
                                                         {EDQUOT, 1295},
                                                         // Anything else is a general failure.
                                                         {ENOTCONN, 31},
                                                         {E2BIG, 31},
                                                         {ENOENT, 31}};
  for (const auto& [errno_value, windows_code] : cases) {
    EXPECT_EQ(code_for_failed(SYS_read, errno_value), windows_code)
        << "read, errno " << errno_value;
    EXPECT_EQ(code_for_failed(SYS_write, errno_value), windows_code)
        << "write, errno " << errno_value;
  }
}

TEST(OsLinux, WriteToAPipeWithoutReaderFailsInsteadOfKilling) {
  console::os::ignore_broken_pipe_signal();
  Pipe pipe;
  pipe.close_end(0);
  std::uint32_t written = 0;
  const unsigned char byte = 'x';
  EXPECT_FALSE(console::os::write(pipe.writer(), &byte, 1, written));
  EXPECT_EQ(console::os::last_error(), 109U);  // broken pipe
}

TEST(OsLinux, OnlyCharacterDevicesAreConsoles) {
  const int null_device = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_device, 0);
  EXPECT_TRUE(console::os::is_character_device(static_cast<Handle>(null_device)));
  close(null_device);
  Pipe pipe;
  EXPECT_FALSE(console::os::is_character_device(pipe.writer()));
  EXPECT_FALSE(console::os::is_character_device(static_cast<Handle>(1000)));
}

}  // namespace
