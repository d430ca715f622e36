// The Windows layer on real handles: pipes in byte and message mode, and a
// file; and the system's table of processor features, as the layer reads it.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "console/platform/failed_check_windows.hpp"
#include "console/platform/os.hpp"

namespace {

using console::os::Handle;

constexpr std::uint32_t kRoom = 256;

Handle handle_of(HANDLE native) { return reinterpret_cast<Handle>(native); }

// Both ends of a pipe, closed at the end of the test.
class Pipe {
 public:
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_writer();
    CloseHandle(reader_);
  }

  static Pipe bytes() {
    Pipe pipe;
    EXPECT_NE(CreatePipe(&pipe.reader_, &pipe.writer_, nullptr, 0), FALSE);
    return pipe;
  }

  // A named pipe that its reader reads in message mode.
  static Pipe messages() {
    static int made = 0;
    const std::string name = "\\\\.\\pipe\\digitsum-layer-test-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made);
    Pipe pipe;
    pipe.reader_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                    4096, 0, nullptr);
    EXPECT_NE(pipe.reader_, INVALID_HANDLE_VALUE);
    pipe.writer_ = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(pipe.writer_, INVALID_HANDLE_VALUE);
    return pipe;
  }

  void write(const std::string& bytes) const {
    DWORD written = 0;
    EXPECT_NE(WriteFile(writer_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr),
              FALSE);
    EXPECT_EQ(written, bytes.size());
  }

  void close_writer() {
    if (writer_ != nullptr) {
      CloseHandle(writer_);
      writer_ = nullptr;
    }
  }

  Handle reader() const { return handle_of(reader_); }

 private:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept : reader_(other.reader_), writer_(other.writer_) {
    other.reader_ = nullptr;
    other.writer_ = nullptr;
  }

  HANDLE reader_ = nullptr;
  HANDLE writer_ = nullptr;
};

struct Read {
  bool succeeded;
  std::string bytes;
  std::uint32_t error;  // last_error() after a failure
};

Read read_from(Handle handle) {
  std::string buffer(kRoom, '\0');
  std::uint32_t delivered = 0;
  const bool succeeded =
      console::os::read(handle, reinterpret_cast<unsigned char*>(buffer.data()), kRoom, delivered);
  buffer.resize(delivered);
  return Read{succeeded, buffer, succeeded ? 0 : console::os::last_error()};
}

TEST(WindowsLayer, AMessageLongerThanTheRoomComesInParts) {
  Pipe pipe = Pipe::messages();
  const std::string message = std::string(kRoom, 'a') + std::string(44, 'b');
  pipe.write(message);
  const Read first = read_from(pipe.reader());
  EXPECT_FALSE(first.succeeded);
  EXPECT_EQ(first.error, static_cast<std::uint32_t>(ERROR_MORE_DATA));
  EXPECT_EQ(first.bytes, message.substr(0, kRoom));
  const Read rest = read_from(pipe.reader());
  EXPECT_TRUE(rest.succeeded);
  EXPECT_EQ(rest.bytes, message.substr(kRoom));
}

TEST(WindowsLayer, AnEmptyMessageIsAnEmptyReadThatIsNotTheEnd) {
  Pipe pipe = Pipe::messages();
  pipe.write("");
  pipe.write("7");
  EXPECT_FALSE(console::os::empty_read_ends_input(pipe.reader()));
  const Read empty = read_from(pipe.reader());
  EXPECT_TRUE(empty.succeeded);
  EXPECT_EQ(empty.bytes, "");
  EXPECT_EQ(read_from(pipe.reader()).bytes, "7");
}

TEST(WindowsLayer, APipeWhoseWriterHasGoneIsBroken) {
  for (const bool message_mode : {false, true}) {
    Pipe pipe = message_mode ? Pipe::messages() : Pipe::bytes();
    EXPECT_FALSE(console::os::empty_read_ends_input(pipe.reader()));
    pipe.write("last");
    pipe.close_writer();
    EXPECT_EQ(read_from(pipe.reader()).bytes, "last") << message_mode;
    const Read after = read_from(pipe.reader());
    EXPECT_FALSE(after.succeeded) << message_mode;
    EXPECT_EQ(after.error, static_cast<std::uint32_t>(ERROR_BROKEN_PIPE)) << message_mode;
  }
}

// A file deleted when the test closes it.
class ScratchFile : public testing::Test {
 protected:
  void SetUp() override {
    char folder[MAX_PATH];
    char path[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0U);
    ASSERT_NE(GetTempFileNameA(folder, "dgs", 0, path), 0U);
    file_ = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(file_); }

  HANDLE file_ = INVALID_HANDLE_VALUE;
};

using WindowsLayerOnAFile = ScratchFile;

TEST_F(WindowsLayerOnAFile, TheEndIsAnEmptyReadThatEnds) {
  EXPECT_TRUE(console::os::empty_read_ends_input(handle_of(file_)));
  const Read end = read_from(handle_of(file_));
  EXPECT_TRUE(end.succeeded);
  EXPECT_EQ(end.bytes, "");
}

// A read that succeeds leaves the last error as it was; an abort that an
// earlier call left there must not make the end look like a read that
// Ctrl-C cut short.
TEST_F(WindowsLayerOnAFile, AnEarlierAbortIsNotTakenForCtrlC) {
  SetLastError(ERROR_OPERATION_ABORTED);
  const Read end = read_from(handle_of(file_));
  EXPECT_TRUE(end.succeeded);
  EXPECT_EQ(end.bytes, "");
}

// The layer reads the table without IsProcessorFeaturePresent, which would
// be a further import; where it reads, it must find what that call tells,
// feature by feature. A table read a byte or more off would disagree: the
// system has some features and lacks others.
TEST(WindowsLayer, ReadsTheProcessorFeaturesThatTheSystemTells) {
  const volatile unsigned char* features = console::os::processor_features();
  std::string read;
  std::string told;
  for (DWORD feature = 0; feature < console::os::kProcessorFeatureCount; ++feature) {
    read += features[feature] != 0 ? '1' : '0';
    told += IsProcessorFeaturePresent(feature) != FALSE ? '1' : '0';
  }
  EXPECT_EQ(read, told);
  EXPECT_NE(told.find('1'), std::string::npos);
  EXPECT_NE(told.find('0'), std::string::npos);
}

}  // namespace
