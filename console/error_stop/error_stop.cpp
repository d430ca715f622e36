#include "console/error_stop/error_stop.hpp"

#include <array>

#include "console/output/output.hpp"
#include "console/platform/code_location.hpp"

namespace console {

constinit std::uint16_t ERRORCODE = 0;
constinit std::uint32_t ERRORADDR = 0;

namespace {

// A frame as the frame pointer chain lays it out: the caller's frame pointer,
// then the return address into the caller.
struct FrameRecord {
  std::uintptr_t caller_frame;
  std::uintptr_t return_address;
};

// Reads the frame record at `frame`, which lies on this thread's stack. A
// broken chain can point anywhere in the stack, also into the guard zones
// that a sanitizer keeps around other frames' locals; the frame record itself
// was laid down by the calls, not by the language, so the read is left
// unchecked.
__attribute__((no_sanitize("address", "undefined"))) FrameRecord read_frame_record(
    std::uintptr_t frame) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a frame address is only a number
  const auto* words = reinterpret_cast<const volatile std::uintptr_t*>(frame);
  return FrameRecord{words[0], words[1]};
}

// The location of the call that a return address returns from: the byte
// before the return address is still the call, so the tools name its line.
bool call_location(std::uintptr_t return_address, std::uint32_t& location) {
  return return_address != 0 && code::location_of(return_address - 1, location);
}

// Walks the frame pointer chain from a frame outward. It reads only records
// that lie on this thread's stack, each above the one before.
class CallerWalk {
 public:
  // `lowest` is an address in the newest frame: every record of the chain
  // lies above it.
  CallerWalk(std::uintptr_t frame, const void* lowest)
      : frame_(frame), lowest_(reinterpret_cast<std::uintptr_t>(lowest)), top_(code::stack_top()) {}

  // The location of the next call in the chain; false where the chain ends.
  bool next(std::uint32_t& location) {
    if (frame_ <= lowest_ || frame_ >= top_ || top_ - frame_ < sizeof(FrameRecord) ||
        frame_ % alignof(FrameRecord) != 0) {
      return false;
    }
    const FrameRecord record = read_frame_record(frame_);
    if (!call_location(record.return_address, location)) {
      return false;
    }
    frame_ = record.caller_frame > frame_ ? record.caller_frame : 0;
    return true;
  }

 private:
  std::uintptr_t frame_;
  std::uintptr_t lowest_;
  std::uintptr_t top_;
};

void write_hex8(TextStream& stream, std::uint32_t value) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::array<char, 8> text{};
  for (std::size_t at = text.size(); at-- > 0; value >>= 4U) {
    text[at] = kDigits[value & 0xFU];
  }
  write_text(stream, std::string_view(text.data(), text.size()));
}

void write_location_line(std::uint32_t location) {
  write_text(STDOUT, "  $");
  write_hex8(STDOUT, location);
  end_line(STDOUT);
}

// Writes the report with this location and the callers from the frame at
// address `frame` outward, then finishes with the exit code of `error_number`.
[[noreturn]] void error_stop(std::uint16_t error_number, std::uint32_t location,
                             std::uintptr_t frame) {
  ERRORCODE = error_number;
  ERRORADDR = location;
  write_text(STDOUT, "Runtime error ");
  write_number(STDOUT, ERRORCODE);
  write_text(STDOUT, " at $");
  write_hex8(STDOUT, ERRORADDR);
  end_line(STDOUT);
  write_location_line(ERRORADDR);

  const std::uint32_t limit = STDOUT.flush_at_line_end ? MAX_FRAME_DUMP : kMaxFrameDumpRedirected;
  CallerWalk callers(frame, __builtin_frame_address(0));
  std::uint32_t caller = 0;
  for (std::uint32_t lines = 1; lines <= limit && callers.next(caller); ++lines) {
    write_location_line(caller);
  }
  end_line(STDOUT);
  finish(exit_code_for(error_number));
}

}  // namespace

std::uint32_t exit_code_for(std::uint16_t error_number) {
  const std::uint32_t low_bits = error_number & 0xFFU;
  return low_bits != 0 || error_number == 0 ? low_bits : 255;
}

void stop_at_statement() {
  // This frame's record holds the return address into the statement, and
  // the frame of the routine holding it.
  const FrameRecord record =
      read_frame_record(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  // Outside the program's code (it cannot be), the location stays 0.
  std::uint32_t location = 0;
  (void)call_location(record.return_address, location);
  const std::uint16_t error_number = INOUTRES;
  INOUTRES = 0;
  error_stop(error_number, location, record.caller_frame);
}

}  // namespace console
