// The Windows layer's reads over doubles of ReadFile, GetLastError and
// GetFileType (kernel32_doubles_windows.hpp), for what wine cannot make a
// console do: a read that Ctrl-C cuts short succeeds with no bytes and
// leaves ERROR_OPERATION_ABORTED, or fails with it, and must not be taken
// for the end of the input; an abort that an earlier call left must not
// make the real end look cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/input/input_buffer.hpp"
#include "console/platform/os.hpp"
#include "tests/platform/kernel32_doubles_windows.hpp"

doubles::Kernel32& doubles::kernel32() {
  static Kernel32 state;
  return state;
}

BOOL console::os::ReadFile(HANDLE /*file*/, LPVOID buffer, DWORD capacity, LPDWORD delivered,
                           LPOVERLAPPED /*overlapped*/) {
  doubles::Kernel32& system = doubles::kernel32();
  if (system.reads.empty()) {
    ADD_FAILURE() << "a read the case does not expect";
    *delivered = 0;
    system.last_error = ERROR_INVALID_FUNCTION;
    return FALSE;
  }
  const doubles::Read read = system.reads.front();
  system.reads.pop_front();
  EXPECT_LE(read.bytes.size(), capacity) << "a case that gives more than the room";
  std::memcpy(buffer, read.bytes.data(), read.bytes.size());
  *delivered = static_cast<DWORD>(read.bytes.size());
  if (read.leaves_error) {
    system.last_error = *read.leaves_error;
  }
  return read.succeeds ? TRUE : FALSE;
}

DWORD console::os::GetLastError() { return doubles::kernel32().last_error; }

DWORD console::os::GetFileType(HANDLE file) {
  if (file == nullptr) {
    doubles::kernel32().last_error = ERROR_INVALID_HANDLE;
    return FILE_TYPE_UNKNOWN;
  }
  return doubles::kernel32().file_type;
}

namespace {

// A handle of the console that the doubles play.
constexpr console::os::Handle kConsole = 0x1234;
constexpr std::uint32_t kRoom = 256;

doubles::Read succeeds(std::string bytes) { return doubles::Read{true, std::move(bytes), {}}; }
doubles::Read succeeds_leaving(std::string bytes, DWORD error) {
  return doubles::Read{true, std::move(bytes), error};
}
doubles::Read fails_with(DWORD error, std::string bytes = "") {
  return doubles::Read{false, std::move(bytes), error};
}

// Every case starts from a console with `error_before` as the last error.
void play(DWORD error_before, const std::vector<doubles::Read>& reads) {
  doubles::kernel32() = doubles::Kernel32{};
  doubles::kernel32().last_error = error_before;
  doubles::kernel32().reads.assign(reads.begin(), reads.end());
}

struct ReadCase {
  std::string name;
  DWORD error_before;
  doubles::Read read;
  bool succeeds;       // what the layer's read tells
  std::string bytes;   // what it delivers
  std::uint32_t code;  // last_error() after a failure
};

void PrintTo(const ReadCase& read_case, std::ostream* out) { *out << read_case.name; }

class WindowsLayerRead : public testing::TestWithParam<ReadCase> {};

TEST_P(WindowsLayerRead, TellsWhatTheSystemDid) {
  const ReadCase& read_case = GetParam();
  play(read_case.error_before, {read_case.read});
  std::string buffer(kRoom, '\0');
  std::uint32_t delivered = 0;
  const bool succeeded = console::os::read(
      kConsole, reinterpret_cast<unsigned char*>(buffer.data()), kRoom, delivered);
  buffer.resize(delivered);
  EXPECT_EQ(succeeded, read_case.succeeds);
  EXPECT_EQ(buffer, read_case.bytes);
  if (!succeeded) {
    EXPECT_EQ(console::os::last_error(), read_case.code);
  }
}

const std::string kFullRoom(kRoom, 'a');

INSTANTIATE_TEST_SUITE_P(
    Console, WindowsLayerRead,
    testing::Values(
        // Cut short by Ctrl-C: a failure, which the input reads again.
        ReadCase{"CutShortWithNoBytes", 0, succeeds_leaving("", ERROR_OPERATION_ABORTED), false, "",
                 ERROR_OPERATION_ABORTED},
        ReadCase{"CutShortAndFailed", 0, fails_with(ERROR_OPERATION_ABORTED), false, "",
                 ERROR_OPERATION_ABORTED},
        // An abort an earlier call left is not this read's.
        ReadCase{"TheEndAfterAnEarlierAbort", ERROR_OPERATION_ABORTED, succeeds(""), true, "", 0},
        ReadCase{"BytesAfterAnEarlierAbort", ERROR_OPERATION_ABORTED, succeeds("7\r\n"), true,
                 "7\r\n", 0},
        ReadCase{"TheEndAfterAnotherFailure", ERROR_INVALID_HANDLE, succeeds(""), true, "", 0},
        // Bytes that came count, whatever the last error says.
        ReadCase{"BytesLeavingAnAbort", 0, succeeds_leaving("7\r\n", ERROR_OPERATION_ABORTED), true,
                 "7\r\n", 0},
        ReadCase{"MoreDataThanTheRoom", 0, fails_with(ERROR_MORE_DATA, kFullRoom), false, kFullRoom,
                 ERROR_MORE_DATA}),
    [](const testing::TestParamInfo<ReadCase>& case_info) { return case_info.param.name; });

struct FillCase {
  std::string name;
  DWORD error_before;
  std::vector<doubles::Read> reads;  // every one of them is made
  std::string bytes;                 // what the fill leaves in the buffer
  bool ended;                        // whether the input has ended
};

void PrintTo(const FillCase& fill_case, std::ostream* out) { *out << fill_case.name; }

class WindowsLayerUnderTheInput : public testing::TestWithParam<FillCase> {};

TEST_P(WindowsLayerUnderTheInput, FillsAsTheConsoleDelivers) {
  const FillCase& fill_case = GetParam();
  play(fill_case.error_before, fill_case.reads);
  console::INOUTRES = 0;
  console::TextStream stream;
  stream.handle = kConsole;
  stream.empty_read_ends = console::os::empty_read_ends_input(kConsole);
  console::fill(stream);
  EXPECT_EQ(std::string(stream.buffer.begin(), stream.buffer.begin() + stream.fill_count),
            fill_case.bytes);
  EXPECT_EQ(stream.ended, fill_case.ended);
  EXPECT_EQ(console::INOUTRES, 0);
  EXPECT_TRUE(doubles::kernel32().reads.empty()) << "reads the fill did not make";
}

INSTANTIATE_TEST_SUITE_P(
    Console, WindowsLayerUnderTheInput,
    testing::Values(FillCase{"ReadsOnAfterACutWithNoBytes",
                             0,
                             {succeeds_leaving("", ERROR_OPERATION_ABORTED), succeeds("7\r\n")},
                             "7\r\n",
                             false},
                    FillCase{"ReadsOnAfterAFailedCut",
                             0,
                             {fails_with(ERROR_OPERATION_ABORTED), succeeds("7\r\n")},
                             "7\r\n",
                             false},
                    FillCase{"EndsAfterACutAtTheEnd",
                             0,
                             {succeeds_leaving("", ERROR_OPERATION_ABORTED), succeeds("")},
                             "",
                             true},
                    FillCase{"EndsAtAnEmptyReadAfterAnEarlierAbort",
                             ERROR_OPERATION_ABORTED,
                             {succeeds("")},
                             "",
                             true}),
    [](const testing::TestParamInfo<FillCase>& case_info) { return case_info.param.name; });

}  // namespace
