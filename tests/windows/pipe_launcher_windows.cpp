// Starts a program with its standard input on a pipe and feeds the input in
// the pieces given, one WriteFile each, then closes the pipe and waits for
// the program. The program writes to the launcher's own standard output; the
// launcher ends with the program's exit code.
//
// Usage: pipe_launcher MODE PROGRAM PIECE...
//   MODE   byte (an anonymous pipe) or message (a named pipe read in
//          message mode, where each piece is one message)
//   PIECE  x and the piece's bytes in hexadecimal; x alone is an empty
//          write, or an empty message
//
// Before each piece the launcher waits until the program has taken every
// byte written so far, so that each piece meets a read of its own. Whatever
// goes wrong on the launcher's side is told on standard error, with exit
// code 250.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr int kLauncherFailed = 250;
constexpr DWORD kWaitForReaderMilliseconds = 20000;
constexpr DWORD kWaitForExitMilliseconds = 60000;

void tell(const std::wstring& what) {
  const std::string text = "pipe_launcher: " + std::string(what.begin(), what.end()) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

[[noreturn]] void fail(const std::wstring& what) {
  tell(what + L" (error " + std::to_wstring(GetLastError()) + L")");
  ExitProcess(kLauncherFailed);
}

int hex_digit(wchar_t digit) {
  if (digit >= L'0' && digit <= L'9') {
    return digit - L'0';
  }
  if (digit >= L'a' && digit <= L'f') {
    return digit - L'a' + 10;
  }
  if (digit >= L'A' && digit <= L'F') {
    return digit - L'A' + 10;
  }
  fail(L"not a hexadecimal digit in a piece");
}

std::string piece_bytes(const std::wstring& argument) {
  if (argument.empty() || argument[0] != L'x' || argument.size() % 2 == 0) {
    fail(L"a piece is x and pairs of hexadecimal digits: " + argument);
  }
  std::string bytes;
  for (std::size_t at = 1; at < argument.size(); at += 2) {
    bytes.push_back(static_cast<char>(hex_digit(argument[at]) * 16 + hex_digit(argument[at + 1])));
  }
  return bytes;
}

struct Pipe {
  HANDLE read_end = nullptr;  // the program's standard input; the launcher peeks at it
  HANDLE write_end = nullptr;
};

Pipe byte_pipe() {
  Pipe pipe;
  if (CreatePipe(&pipe.read_end, &pipe.write_end, nullptr, 0) == FALSE) {
    fail(L"CreatePipe failed");
  }
  return pipe;
}

Pipe message_pipe() {
  const std::wstring name =
      L"\\\\.\\pipe\\digitsum-launcher-" + std::to_wstring(GetCurrentProcessId());
  Pipe pipe;
  pipe.read_end = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                   4096, 0, nullptr);
  if (pipe.read_end == INVALID_HANDLE_VALUE) {
    fail(L"CreateNamedPipe failed");
  }
  pipe.write_end = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (pipe.write_end == INVALID_HANDLE_VALUE) {
    fail(L"the message pipe could not be opened for writing");
  }
  return pipe;
}

HANDLE inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS) == FALSE) {
    fail(L"DuplicateHandle failed");
  }
  return copy;
}

// Only the read end goes to the program: a write end held there would keep
// the pipe from ever breaking.
HANDLE start(const std::wstring& program, HANDLE input) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable_copy(input);
  startup.hStdOutput = inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE));
  startup.hStdError = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
  std::wstring command_line = L"\"" + program + L"\"";
  PROCESS_INFORMATION started{};
  if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     nullptr, &startup, &started) == FALSE) {
    fail(L"the program could not be started: " + program);
  }
  CloseHandle(startup.hStdInput);
  CloseHandle(startup.hStdOutput);
  CloseHandle(startup.hStdError);
  CloseHandle(started.hThread);
  return started.hProcess;
}

// Until the pipe holds nothing: the program has read every byte so far.
void wait_until_taken(const Pipe& pipe, HANDLE program) {
  const ULONGLONG deadline = GetTickCount64() + kWaitForReaderMilliseconds;
  for (;;) {
    DWORD available = 0;
    if (PeekNamedPipe(pipe.read_end, nullptr, 0, nullptr, &available, nullptr) == FALSE) {
      fail(L"PeekNamedPipe failed");
    }
    if (available == 0 || WaitForSingleObject(program, 0) == WAIT_OBJECT_0) {
      return;
    }
    if (GetTickCount64() > deadline) {
      fail(L"the program did not read what was written");
    }
    Sleep(1);
  }
}

void feed(const Pipe& pipe, HANDLE program, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    wait_until_taken(pipe, program);
    DWORD written = 0;
    if (WriteFile(pipe.write_end, piece.data(), static_cast<DWORD>(piece.size()), &written,
                  nullptr) == FALSE ||
        written != piece.size()) {
      fail(L"a piece could not be written");
    }
  }
}

}  // namespace

// The entry of a -municode program, which the C runtime calls.
int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    fail(L"usage: pipe_launcher byte|message PROGRAM PIECE...");
  }
  const std::wstring mode = argv[1];
  std::vector<std::string> pieces;
  for (int at = 3; at < argc; ++at) {
    pieces.push_back(piece_bytes(argv[at]));
  }
  Pipe pipe;
  if (mode == L"byte") {
    pipe = byte_pipe();
  } else if (mode == L"message") {
    pipe = message_pipe();
  } else {
    fail(L"the mode is byte or message, not " + mode);
  }
  const HANDLE program = start(argv[2], pipe.read_end);
  feed(pipe, program, pieces);
  // The writer has gone: the program's next read finds a broken pipe.
  CloseHandle(pipe.write_end);
  if (WaitForSingleObject(program, kWaitForExitMilliseconds) != WAIT_OBJECT_0) {
    TerminateProcess(program, kLauncherFailed);
    fail(L"the program did not end after the pipe was closed");
  }
  DWORD exit_code = 0;
  GetExitCodeProcess(program, &exit_code);
  CloseHandle(pipe.read_end);
  return static_cast<int>(exit_code);
}
