// Runs a program as its debugger and tells what a debugger sees of how it
// ends: the exceptions it raises and its exit status. The program has the
// launcher's standard handles.
//
// Usage: debug_launcher PROGRAM
//
// Writes on standard output, one line each:
//   fail-fast present|absent   whether the system says it has fail-fast
//                              (IsProcessorFeaturePresent)
//   exception CODE first|second continuable|noncontinuable RVA PARAMETER...
//                              each exception the program raises, where RVA
//                              is its address less the program's load
//                              address; not the breakpoint at which the
//                              system hands a new process to its debugger
//   exit CODE                  the program's exit status, last
// with each number in hexadecimal. Every exception is passed back to the
// program unhandled. Whatever goes wrong on the launcher's side is told on
// standard error, with exit code 250; it exits with 0 after the exit line.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr int kLauncherFailed = 250;
constexpr DWORD kDeadlineMilliseconds = 60000;
// The breakpoint of the 32-bit system inside 64-bit Windows, which may hand
// over a 32-bit process with it.
constexpr DWORD kWx86Breakpoint = 0x4000001F;

void put(HANDLE handle, const std::string& text) {
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void tell(const std::string& line) { put(GetStdHandle(STD_OUTPUT_HANDLE), line + "\n"); }

[[noreturn]] void fail(const std::string& what) {
  put(GetStdHandle(STD_ERROR_HANDLE),
      "debug_launcher: " + what + " (error " + std::to_string(GetLastError()) + ")\n");
  ExitProcess(kLauncherFailed);
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(value));
  return text;
}

// The launcher's standard handles, made inheritable, as the program's.
STARTUPINFOW startup_with_own_handles() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return startup;
}

std::string exception_line(const EXCEPTION_DEBUG_INFO& exception, std::uintptr_t image) {
  const EXCEPTION_RECORD& record = exception.ExceptionRecord;
  std::string line = "exception ";
  line += hex(record.ExceptionCode);
  line += exception.dwFirstChance != 0 ? " first" : " second";
  line +=
      (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0 ? " noncontinuable" : " continuable";
  line += ' ';
  line += hex(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress) - image);
  for (DWORD index = 0; index < record.NumberParameters && index < EXCEPTION_MAXIMUM_PARAMETERS;
       ++index) {
    line += ' ';
    line += hex(record.ExceptionInformation[index]);
  }
  return line;
}

}  // namespace

// The entry of a -municode program, which the C runtime calls.
int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fail("usage: debug_launcher PROGRAM");
  }
  tell(IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE) != FALSE ? "fail-fast present"
                                                                 : "fail-fast absent");
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW startup = startup_with_own_handles();
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
                     nullptr, nullptr, &startup, &process) == FALSE) {
    fail("CreateProcess failed");
  }
  std::uintptr_t image = 0;
  bool handed_over = false;
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMilliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    DEBUG_EVENT event{};
    if (now >= deadline || WaitForDebugEvent(&event, static_cast<DWORD>(deadline - now)) == FALSE) {
      TerminateProcess(process.hProcess, kLauncherFailed);
      fail("the program did not end in time");
    }
    DWORD continuation = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        image = reinterpret_cast<std::uintptr_t>(event.u.CreateProcessInfo.lpBaseOfImage);
        if (event.u.CreateProcessInfo.hFile != nullptr) {
          CloseHandle(event.u.CreateProcessInfo.hFile);
        }
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) {
          CloseHandle(event.u.LoadDll.hFile);
        }
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
        if (!handed_over && event.u.Exception.dwFirstChance != 0 &&
            (code == EXCEPTION_BREAKPOINT || code == kWx86Breakpoint)) {
          handed_over = true;
          break;
        }
        tell(exception_line(event.u.Exception, image));
        continuation = DBG_EXCEPTION_NOT_HANDLED;
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        tell("exit " + hex(event.u.ExitProcess.dwExitCode));
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return 0;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
  }
}
