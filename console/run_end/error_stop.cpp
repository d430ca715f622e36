#include "console/run_end/error_stop.hpp"

#include <array>

#include "console/output/output.hpp"
#include "console/platform/code_location.hpp"
#include "console/run_end/caller_walk.hpp"

namespace console {

constinit std::uint16_t ERRORCODE = 0;
constinit std::uint32_t ERRORADDR = 0;

namespace {

void write_hex8(TextStream& stream, std::uint32_t value) {
  // The digits' bytes, without a pointer to them: at -O0 GCC for POWER and
  // s390x keeps a local string_view as a copy in the writable data, whose
  // pointer would be a relocated word the start cannot make read-only.
  constexpr char kDigits[] = "0123456789ABCDEF";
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

// Writes the report with this location and the callers from the frame that
// the frame pointer `frame` holds outward, then finishes with the exit code of `error_number`.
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
  // The chain lies between this frame's own record and the top of the
  // stack. The record, not the frame address, is the bound: where the frame
  // pointer holds the stack pointer at entry (RISC-V), a caller's record may
  // start right at this frame's pointer, once this code is inlined into its
  // caller.
  const walk::StackRange stack{
      walk::record_address(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))),
      code::stack_top()};
  walk::CallerWalk callers(frame, stack, limit, code::location_of);
  std::uint32_t caller = 0;
  while (callers.next(caller)) {
    write_location_line(caller);
  }
  end_line(STDOUT);
  finish(exit_code_for(error_number));
}

// Reached only through stop_at_statement, so that each check has a call of
// its own (see CHECKED_IO).
[[noreturn]] void stop_at_this_statement() {
  // This frame's record holds the return address into the statement, and
  // the frame of the routine holding it.
  const walk::FrameRecord record =
      walk::read_frame_record(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  // Outside the program's code (it cannot be), the location stays 0.
  std::uint32_t location = 0;
  (void)walk::call_location(code::location_of, record.return_address, location);
  const std::uint16_t error_number = INOUTRES;
  INOUTRES = 0;
  error_stop(error_number, location, record.caller_frame);
}

}  // namespace

// Relocated at start-up, then never written again: so it is placed with the
// data that is made read-only once relocated, as a plain const would be. A
// volatile object GCC would otherwise keep with the writable data. On
// Windows that is .rdata, which the loader relocates before it is read-only.
#if defined(__ELF__)
__attribute__((section(".data.rel.ro.stop_at_statement")))
#elif defined(_WIN32)
__attribute__((section(".rdata$stop_at_statement")))
#endif
constinit const volatile StatementStop stop_at_statement = &stop_at_this_statement;

std::uint32_t exit_code_for(std::uint16_t error_number) {
  const std::uint32_t low_bits = error_number & 0xFFU;
  return low_bits != 0 || error_number == 0 ? low_bits : 255;
}

}  // namespace console
