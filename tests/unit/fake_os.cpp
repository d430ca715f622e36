/*
 * Implements the program's console::os calls over one shared state, g_system, so a test scripts
 * input and output and then inspects what happened. Reads and writes each consume a queue from the
 * front, and a failing call leaves its code for last_error. A test resets first, since queues and
 * records otherwise carry over, then fills the queues before running the program.
 */
#include "tests/unit/fake_os.hpp"

#include <algorithm>
#include <cstring>

#include "console/platform/os.hpp"

namespace fake {
namespace {

constexpr console::os::Handle kInputHandle = 10;
constexpr console::os::Handle kOutputHandle = 11;
constexpr std::uint32_t kBrokenPipe = 109;
constexpr std::uint32_t kMoreData = 234;

System g_system;

}  // namespace

System& system() { return g_system; }

void reset() { g_system = System{}; }

void queue_input(const std::string& bytes, std::size_t piece) {
  // The piece size must be above zero, or the loop never advances. Twelve bytes in pieces of 5
  // queue 5, 5 and 2.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    g_system.reads.push_back(Read{bytes.substr(at, piece)});
  }
}

}  // namespace fake

namespace console::os {

using fake::g_system;

Handle standard_handle(StandardHandle which) {
  return which == StandardHandle::input ? fake::kInputHandle : fake::kOutputHandle;
}

bool read(Handle handle, unsigned char* buffer, std::uint32_t capacity, std::uint32_t& delivered) {
  delivered = 0;
  ++g_system.read_calls;
  const console::TextStream& waiting = console::OUTPUT;
  // Recorded before any return, so failed reads have an entry too and indexes match the order of
  // calls.
  g_system.output_at_read.push_back(
      g_system.output +
      std::string(reinterpret_cast<const char*>(waiting.buffer.data()), waiting.position));
  if (handle != fake::kInputHandle) {
    g_system.last_error = 6;
    return false;
  }
  if (g_system.reads.empty()) {
    if (g_system.input == fake::Input::file) {
      return true;
    }
    g_system.last_error = fake::kBrokenPipe;
    return false;
  }
  fake::Read& next = g_system.reads.front();
  if (next.error != 0) {
    g_system.last_error = next.error;
    g_system.reads.pop_front();
    return false;
  }
  delivered = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, next.bytes.size()));
  std::memcpy(buffer, next.bytes.data(), delivered);
  next.bytes.erase(0, delivered);
  if (next.bytes.empty()) {
    g_system.reads.pop_front();
  } else if (g_system.input == fake::Input::message_pipe) {
    // This failure still delivers bytes: a 300-byte message read with room for 256 gives 256 here,
    // and the next read succeeds with the remaining 44.
    g_system.last_error = fake::kMoreData;
    return false;
  }
  return true;
}

bool empty_read_ends_input(Handle /*handle*/) { return g_system.input == fake::Input::file; }

bool write(Handle handle, const unsigned char* bytes, std::uint32_t count, std::uint32_t& written) {
  written = 0;
  if (handle != fake::kOutputHandle) {
    g_system.last_error = 6;
    return false;
  }
  const std::string handed(reinterpret_cast<const char*>(bytes), count);
  // Kept before the plan is applied, so refused and short writes show their full bytes.
  g_system.written.push_back(handed);
  fake::Write plan;
  if (!g_system.writes.empty()) {
    plan = g_system.writes.front();
    g_system.writes.pop_front();
  }
  if (plan.error != 0) {
    g_system.last_error = plan.error;
    return false;
  }
  // A short write still returns true; only the count reveals it.
  written = std::min(count, plan.accepted.value_or(count));
  g_system.output += handed.substr(0, written);
  return true;
}

bool is_character_device(Handle handle) {
  return handle == fake::kOutputHandle && g_system.output_is_console;
}

std::uint32_t last_error() { return g_system.last_error; }

void exit_process(std::uint32_t exit_code) { throw fake::ProcessExit{exit_code}; }

}  // namespace console::os
