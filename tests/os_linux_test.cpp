// The Linux layer under the streams, on real descriptors: interrupted and
// non-blocking reads are waited out, failures come back as the Windows code
// of the same meaning. A read is watched from another thread through /proc,
// so that a test acts while it is known to block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
    close(ends.at(end));
    ends.at(end) = -1;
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

// A system call that a thread sleeps in: its number and its arguments.
struct SleepingCall {
  long number = -1;
  std::vector<unsigned long> arguments;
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
    call.arguments.push_back(std::stoul(argument, nullptr, 16));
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
    (void)::read(end, &byte, 1);
  });
}

long shown_poll_number() {
  return shown_number_of([](int end) {
    pollfd waited{end, POLLIN, 0};
    (void)::poll(&waited, 1, -1);
  });
}

std::atomic<int> g_signals_handled{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");

extern "C" void count_signal(int /*signal*/) { g_signals_handled.fetch_add(1); }

// Counts SIGUSR1 while it lives, without SA_RESTART, so that a blocked
// read(2) it interrupts fails with EINTR instead of going on in the kernel.
class CountedSignal {
 public:
  CountedSignal() {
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

// Runs a read of the pipe on a thread of its own, so that this thread can
// watch it block.
class Reader {
 public:
  explicit Reader(const Pipe& pipe)
      : thread_([this, &pipe] {
          id_ = gettid();
          bytes_ = read_all(pipe.reader(), succeeded_);
        }) {}
  ~Reader() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The thread's id once it runs; 0 before.
  pid_t id() const { return id_; }
  pthread_t handle() { return thread_.native_handle(); }
  // Waits for the read to return; then what it delivered.
  std::string bytes(bool& succeeded) {
    thread_.join();
    succeeded = succeeded_;
    return bytes_;
  }

 private:
  std::atomic<pid_t> id_{0};
  std::string bytes_;
  bool succeeded_ = false;
  std::thread thread_;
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
  EXPECT_TRUE(poll_until([&reader, poll_number] {
    const auto call = reader.id() != 0 ? sleeping_call(reader.id()) : std::nullopt;
    return call && call->number == poll_number && call->arguments.size() > 1 &&
           call->arguments[1] == 1;
  })) << "the read did not wait in poll(2)";
  const std::string bytes = "late";
  EXPECT_EQ(::write(pipe.ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  pipe.close_end(1);
  bool succeeded = false;
  EXPECT_EQ(reader.bytes(succeeded), bytes);
  EXPECT_TRUE(succeeded);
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
