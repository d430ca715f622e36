// The digit-sum search: prompts, reads the range and the target, lists the
// matches and their count, then waits for one more line.
#pragma once

#include <cstdint>

namespace search {

// Keeps the low 16 bits of a read value, as a signed number.
constexpr std::int16_t keep_low_16_bits(std::int32_t read_value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(read_value & 0xFFFF));
}

// Runs the search once on the open streams and ends the process.
[[noreturn]] void run();

}  // namespace search
