/*
 * Tests the special system codes first; a code none of them claims keeps its low 16 bits.
 */
#include "console/stream.hpp"

namespace console {

std::uint16_t error_number_for_system_code(std::uint32_t system_code) {
  constexpr std::uint32_t kBrokenPipe = 109;
  constexpr std::uint16_t kAccessDenied = 5;
  if (system_code == kBrokenPipe) {
    return 0;
  }
  // The range moves up as a block: 19 gives 150, 31 gives 162.
  if (system_code >= 19 && system_code <= 31) {
    return static_cast<std::uint16_t>(system_code + 131);
  }
  if (system_code == 32 || system_code == 145 || system_code == 183) {
    return kAccessDenied;
  }
  return static_cast<std::uint16_t>(system_code & 0xFFFFU);
}

}  // namespace console
