// The Linux layer under the streams, on real descriptors: interrupted and
// non-blocking reads are waited out, failures come back as the Windows code
// of the same meaning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>
#include <thread>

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

void write_later(int descriptor, const std::string& bytes) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string read_all(Handle handle, bool& succeeded) {
  std::array<unsigned char, 256> buffer{};
  std::uint32_t delivered = 0;
  succeeded = console::os::read(handle, buffer.data(), buffer.size(), delivered);
  return std::string(reinterpret_cast<const char*>(buffer.data()), delivered);
}

extern "C" void on_alarm(int /*signal*/) {}

TEST(OsLinux, ReadInterruptedByASignalIsRetried) {
  struct sigaction action {};
  action.sa_handler = on_alarm;  // no SA_RESTART: read(2) fails with EINTR
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  Pipe pipe;
  const pthread_t reader = pthread_self();
  std::thread writer([&pipe, reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reader, SIGALRM);
    write_later(pipe.ends[1], "after the signal");
  });
  bool succeeded = false;
  EXPECT_EQ(read_all(pipe.reader(), succeeded), "after the signal");
  EXPECT_TRUE(succeeded);
  writer.join();
  (void)signal(SIGALRM, SIG_DFL);
}

TEST(OsLinux, NonBlockingInputIsWaitedFor) {
  Pipe pipe;
  ASSERT_EQ(fcntl(pipe.ends[0], F_SETFL, O_NONBLOCK), 0);
  std::thread writer(write_later, pipe.ends[1], "late");
  bool succeeded = false;
  EXPECT_EQ(read_all(pipe.reader(), succeeded), "late");
  EXPECT_TRUE(succeeded);
  writer.join();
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
  EXPECT_TRUE(console::os::is_character_device(static_cast<Handle>(null_device)));
  close(null_device);
  Pipe pipe;
  EXPECT_FALSE(console::os::is_character_device(pipe.writer()));
  EXPECT_FALSE(console::os::is_character_device(static_cast<Handle>(1000)));
}

}  // namespace
