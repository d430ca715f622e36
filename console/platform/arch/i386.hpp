// 32-bit x86, which the program runs on as 32-bit Windows only: the frame
// record of its calls. There is no Linux layer for it.
#pragma once

#include <cstdint>

namespace console::arch {

// The frame pointer (ebp) points at the record: the caller's ebp, then the
// return address.
constexpr std::intptr_t kCallerFrameOffset = 0;
constexpr std::intptr_t kReturnAddressOffset = 4;
constexpr bool kReturnAddressInCallerFrame = false;

// Return addresses are stored as they are.
inline std::uintptr_t code_address(std::uintptr_t return_address) { return return_address; }

}  // namespace console::arch
