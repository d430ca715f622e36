// A stand-in for the standard handles: delivers chosen input pieces and
// failures, takes output with chosen short writes and failures, and turns the
// end of the process into an exception the test can catch.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "console/streams/streams.hpp"

namespace fake {

// One read call: a failure with `error` as system code, or the bytes (a
// piece larger than the reader's room is handed over across several reads).
struct Read {
  std::string bytes;
  std::uint32_t error = 0;
};

// What the input handle is. A file stands for a console too: a read of no
// bytes is the end. On a pipe it is an empty write or message, and once the
// pieces are used up the writer has gone: reads fail with a broken pipe
// (109). On a message pipe each piece is a message, and one longer than the
// reader's room comes in parts, each but the last failing with
// ERROR_MORE_DATA (234).
enum class Input : std::uint8_t { file, byte_pipe, message_pipe };

// One write call: fails with `error`, or takes only `accepted` bytes.
struct Write {
  std::uint32_t error = 0;
  std::optional<std::uint32_t> accepted;
};

struct ProcessExit {
  std::uint32_t code;
};

struct System {
  std::deque<Read> reads;    // once used up, the end of the input (see Input)
  std::deque<Write> writes;  // once used up, every write takes all
  bool output_is_console = false;
  Input input = Input::file;

  std::string output;                // every byte the system took
  std::vector<std::string> written;  // what each write call handed over
  std::size_t read_calls = 0;
  // At each read call, what the program had written by then: the bytes the
  // system took and those waiting in OUTPUT's buffer.
  std::vector<std::string> output_at_read;
  std::uint32_t last_error = 0;
};

// The fake's state, cleared by reset().
System& system();
void reset();

// Queues `bytes` to be read in pieces of at most `piece` bytes.
void queue_input(const std::string& bytes, std::size_t piece = 256);

// How a run over the fake ended, and what the system saw of it.
struct Outcome {
  bool exited = false;  // false: the program returned without ending the process
  std::uint32_t exit_code = 0;
  std::string output;
  std::vector<std::string> written;
  std::size_t read_calls = 0;
  std::vector<std::string> output_at_read;
};

// Opens the streams over the fake as it is set up and runs `program` until
// it ends the process.
template <class Program>
Outcome run_to_exit(Program program) {
  console::open_streams();
  Outcome outcome;
  try {
    program();
  } catch (const ProcessExit& exit) {
    outcome.exited = true;
    outcome.exit_code = exit.code;
  }
  outcome.output = system().output;
  outcome.written = system().written;
  outcome.read_calls = system().read_calls;
  outcome.output_at_read = system().output_at_read;
  return outcome;
}

}  // namespace fake
