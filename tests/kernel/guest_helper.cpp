// Runs the program inside the booted test kernel on the handles that the
// guest's shell cannot make: a terminal, a pipe left non-blocking, a full
// non-blocking pipe, a pipe whose reader has gone, a pipe held open while
// /proc shows the program's mappings. Built static with the processor's own
// compiler, as the guest has no C library but what a program brings.
//
// Usage: digitsum_guest_helper SETUP PROGRAM [STEP...]
//   SETUP: terminal, nonblocking-input, held-input, nonblocking-output,
//   hung-up-terminal (input from a terminal whose other side has closed),
//   broken-pipe, or abort-blocked and abort-ignored (the helper's own input,
//   and SIGABRT handed on blocked or ignored, as a parent may leave it).
//   STEP: type:TEXT (to the program's input), await:TEXT (until its output
//   holds TEXT), blocked (until it waits in poll), running (it has not ended
//   half a second later), copy:FILE:DEST (/proc/PID/FILE to DEST).
//   TEXT takes \r, \n, \\ and \xHH.
// The program's output goes to standard output byte for byte; the exit code
// is the program's, or 128 plus the signal that ended it, as a shell tells.
// A step that does not come true within its deadline, or a failed call,
// ends the helper with a line on standard error and exit code 125.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kHelperFailed = 125;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kStillRunningMilliseconds = 500;
// How long one look at the output waits before the helper looks whether
// the program has ended.
constexpr int kLookMilliseconds = 50;
// How long the helper leaves the program before it looks again whether it
// has come to wait in poll.
constexpr int kLookAgainMilliseconds = 2;

[[noreturn]] void give_up(const std::string& why) {
  static_cast<void>(
      std::fprintf(stderr, "digitsum_guest_helper: %s (errno %d)\n", why.c_str(), errno));
  std::exit(kHelperFailed);
}

void check(bool holds, const std::string& what) {
  if (!holds) {
    give_up(what);
  }
}

std::string unescaped(std::string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      bytes += text[at];
      continue;
    }
    const char kind = text[++at];
    if (kind == 'r') {
      bytes += '\r';
    } else if (kind == 'n') {
      bytes += '\n';
    } else if (kind == 'x' && at + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
      at += 2;
    } else {
      bytes += kind;
    }
  }
  return bytes;
}

// The handles the program gets, and the ends of them the helper keeps.
struct Handles {
  int program_input = -1;
  int program_output = -1;
  int input = -1;             // where `type` writes
  int output = -1;            // what the helper reads and passes on
  std::size_t prefilled = 0;  // bytes of the helper's own ahead of the program's output
  bool abort_blocked = false;
  bool abort_ignored = false;
};

int opened_terminal(int* terminal_end) {
  int controller = -1;
  check(openpty(&controller, terminal_end, nullptr, nullptr, nullptr) == 0, "openpty");
  // Lines stay canonical, as typed; no echo and no output translation, so
  // that the output is exactly the program's bytes.
  termios attributes{};
  check(tcgetattr(*terminal_end, &attributes) == 0, "tcgetattr");
  attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  check(tcsetattr(*terminal_end, TCSANOW, &attributes) == 0, "tcsetattr");
  return controller;
}

void make_pipe(int ends[2]) { check(pipe2(ends, O_CLOEXEC) == 0, "pipe"); }

void set_nonblocking(int handle) {
  const int flags = fcntl(handle, F_GETFL);
  check(flags >= 0 && fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0, "O_NONBLOCK");
}

// Fills a non-blocking pipe to the last byte, so that the program's first
// write finds it full.
std::size_t filled(int handle) {
  const std::vector<char> chunk(4096, 'f');
  std::size_t total = 0;
  for (;;) {
    const ssize_t written = write(handle, chunk.data(), chunk.size());
    if (written < 0) {
      check(errno == EAGAIN, "fill the pipe");
      break;
    }
    total += static_cast<std::size_t>(written);
  }
  // A pipe takes a write of up to PIPE_BUF bytes whole or not at all: fill
  // what room is left byte by byte.
  while (write(handle, chunk.data(), 1) == 1) {
    ++total;
  }
  check(errno == EAGAIN, "fill the pipe's last bytes");
  return total;
}

Handles handles_for(std::string_view setup) {
  Handles handles;
  int ends[2];
  if (setup == "terminal") {
    handles.input = handles.output = opened_terminal(&handles.program_output);
    handles.program_input = handles.program_output;
  } else if (setup == "nonblocking-input" || setup == "held-input") {
    handles.output = opened_terminal(&handles.program_output);
    make_pipe(ends);
    if (setup == "nonblocking-input") {
      // On the file description the program shares with the pipe's end.
      set_nonblocking(ends[0]);
    }
    handles.program_input = ends[0];
    handles.input = ends[1];
  } else if (setup == "nonblocking-output") {
    make_pipe(ends);
    set_nonblocking(ends[1]);
    handles.prefilled = filled(ends[1]);
    handles.program_input = STDIN_FILENO;
    handles.program_output = ends[1];
    handles.output = ends[0];
  } else if (setup == "hung-up-terminal") {
    // The controlling side of a terminal whose other side has closed.
    int terminal_end = -1;
    handles.program_input = opened_terminal(&terminal_end);
    close(terminal_end);
    make_pipe(ends);
    handles.program_output = ends[1];
    handles.output = ends[0];
  } else if (setup == "broken-pipe") {
    make_pipe(ends);
    close(ends[0]);
    handles.program_input = STDIN_FILENO;
    handles.program_output = ends[1];
  } else if (setup == "abort-blocked" || setup == "abort-ignored") {
    make_pipe(ends);
    handles.program_input = STDIN_FILENO;
    handles.program_output = ends[1];
    handles.output = ends[0];
    handles.abort_blocked = setup == "abort-blocked";
    handles.abort_ignored = setup == "abort-ignored";
  } else {
    give_up("unknown setup " + std::string(setup));
  }
  return handles;
}

pid_t started(const char* program, const Handles& handles) {
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    // The program gets the broken-pipe signal's default action, as from a
    // shell, so that only its own ignoring keeps it alive.
    if (std::signal(SIGPIPE, SIG_DFL) == SIG_ERR || dup2(handles.program_input, STDIN_FILENO) < 0 ||
        dup2(handles.program_output, STDOUT_FILENO) < 0) {
      _exit(kHelperFailed);
    }
    // Both survive exec.
    sigset_t abort_signal;
    sigemptyset(&abort_signal);
    sigaddset(&abort_signal, SIGABRT);
    if ((handles.abort_blocked && sigprocmask(SIG_BLOCK, &abort_signal, nullptr) != 0) ||
        (handles.abort_ignored && std::signal(SIGABRT, SIG_IGN) == SIG_ERR)) {
      _exit(kHelperFailed);
    }
    char* const arguments[] = {const_cast<char*>(program), nullptr};
    execv(program, arguments);
    _exit(kHelperFailed);
  }
  if (handles.program_input != STDIN_FILENO) {
    close(handles.program_input);
  }
  if (handles.program_output != handles.program_input) {
    close(handles.program_output);
  }
  return pid;
}

using Clock = std::chrono::steady_clock;

void pause_for(int milliseconds) {
  pollfd none{-1, 0, 0};
  poll(&none, 1, milliseconds);
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what has come of the program's output within `wait_ms`; false at
// its end (a pipe's end of file, or a terminal that every writer has left).
bool read_some(int handle, std::string* output, int wait_ms) {
  pollfd ready{handle, POLLIN, 0};
  if (poll(&ready, 1, wait_ms) <= 0) {
    return true;
  }
  char buffer[4096];
  const ssize_t got = read(handle, buffer, sizeof buffer);
  if (got <= 0) {
    return false;
  }
  output->append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string proc_file(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether the program sleeps in poll(2) or ppoll(2), as /proc tells.
bool waits_in_poll(pid_t pid) {
  long number = -1;
  std::istringstream(proc_file(pid, "syscall")) >> number;
#ifdef SYS_poll
  if (number == SYS_poll) {
    return true;
  }
#endif
  return number == SYS_ppoll;
}

int status_as_a_shell_tells(int status) {
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

class Session {
 public:
  Session(pid_t pid, Handles handles) : pid_(pid), handles_(handles) {}

  void step(std::string_view step) {
    const auto deadline = Clock::now() + kDeadline;
    if (step.starts_with("type:")) {
      const std::string bytes = unescaped(step.substr(5));
      check(write(handles_.input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
            "type");
    } else if (step.starts_with("await:")) {
      const std::string expected = unescaped(step.substr(6));
      while (output_.find(expected) == std::string::npos && milliseconds_left(deadline) > 0) {
        check(read_some(handles_.output, &output_, milliseconds_left(deadline)),
              "the output ended before " + std::string(step));
      }
      check(output_.find(expected) != std::string::npos, "no " + std::string(step));
    } else if (step == "blocked") {
      while (!waits_in_poll(pid_) && milliseconds_left(deadline) > 0) {
        // The program is on its way to the wait: look again a little later,
        // leaving it the processor.
        pause_for(kLookAgainMilliseconds);
      }
      check(waits_in_poll(pid_), "the program never waited in poll");
    } else if (step == "running") {
      pause_for(kStillRunningMilliseconds);
      int status = 0;
      check(waitpid(pid_, &status, WNOHANG) == 0, "the program ended where it should wait");
    } else if (step.starts_with("copy:")) {
      const std::string_view what = step.substr(5);
      const std::size_t colon = what.find(':');
      check(colon != std::string_view::npos, "copy:FILE:DEST");
      std::ofstream(std::string(what.substr(colon + 1)))
          << proc_file(pid_, std::string(what.substr(0, colon)));
    } else {
      give_up("unknown step " + std::string(step));
    }
  }

  // Closes the input, reads the output to its end and waits for the
  // program; the output is passed on, the exit status returned.
  int finish() {
    if (handles_.input >= 0 && handles_.input != handles_.output) {
      close(handles_.input);
    }
    const auto deadline = Clock::now() + kDeadline;
    int status = 0;
    bool ended = false;
    bool output_open = handles_.output >= 0;
    while ((!ended || output_open) && milliseconds_left(deadline) > 0) {
      ended = ended || waitpid(pid_, &status, WNOHANG) == pid_;
      if (output_open) {
        output_open = read_some(handles_.output, &output_, kLookMilliseconds);
      } else if (!ended) {
        pause_for(kLookMilliseconds);
      }
    }
    check(ended, "the program did not end");
    check(!output_open, "the program's output did not end");
    check(output_.size() >= handles_.prefilled, "lost the pipe's own bytes");
    const std::string_view program_output = std::string_view(output_).substr(handles_.prefilled);
    check(write(STDOUT_FILENO, program_output.data(), program_output.size()) ==
              static_cast<ssize_t>(program_output.size()),
          "pass the output on");
    return status_as_a_shell_tells(status);
  }

 private:
  pid_t pid_;
  Handles handles_;
  std::string output_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    give_up("usage: digitsum_guest_helper SETUP PROGRAM [STEP...]");
  }
  // The helper survives its own write to a pipe that nobody reads; the
  // program gets the default back.
  check(std::signal(SIGPIPE, SIG_IGN) != SIG_ERR, "ignore SIGPIPE");
  const Handles handles = handles_for(argv[1]);
  Session session(started(argv[2], handles), handles);
  for (int at = 3; at < argc; ++at) {
    session.step(argv[at]);
  }
  return session.finish();
}
