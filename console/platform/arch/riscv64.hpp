// RISC-V 64: Linux's system calls and start, and the frame record of its
// calls.
#pragma once

#include <cstdint>

namespace console::arch {

// The frame pointer (s0) holds the stack pointer at the function's entry;
// the return address lies just below it, and the caller's frame pointer
// below that. So the record, the caller's s0 and then the return address,
// starts two words below the frame pointer.
constexpr std::intptr_t kCallerFrameOffset = -16;
constexpr std::intptr_t kReturnAddressOffset = -8;
constexpr bool kReturnAddressInCallerFrame = false;

// Return addresses are stored as they are.
inline std::uintptr_t code_address(std::uintptr_t return_address) { return return_address; }

// The kernel's calling convention: the number in a7, arguments in a0 to a4,
// the result in a0. A result from -4095 to -1 is a negated errno.
static inline long system_call(long number, long first = 0, long second = 0, long third = 0,
                               long fourth = 0, long fifth = 0) {
  register long number_register asm("a7") = number;
  register long first_register asm("a0") = first;
  register long second_register asm("a1") = second;
  register long third_register asm("a2") = third;
  register long fourth_register asm("a3") = fourth;
  register long fifth_register asm("a4") = fifth;
  asm volatile("ecall"
               : "+r"(first_register)
               : "r"(number_register), "r"(second_register), "r"(third_register),
                 "r"(fourth_register), "r"(fifth_register)
               : "memory");
  return first_register;
}

// R_RISCV_RELATIVE: the load address plus the addend.
constexpr std::uint64_t kRelativeRelocation = 3;

}  // namespace console::arch

// The process's first instructions. The global pointer comes first: the
// linker may have relaxed accesses near it into gp-relative ones anywhere
// in the program, so it must hold __global_pointer$ before any such code
// runs; relaxation is off for its own load, which the linker would otherwise
// turn into a move from gp itself. Then the stack pointer the kernel handed
// over goes to digitsum_start, which never returns, entered with a zero
// frame pointer and a zero return address. The stack is aligned to 16
// bytes, as the C++ code expects.
#define DIGITSUM_START_INSTRUCTIONS \
  ".option push\n\t"                \
  ".option norelax\n\t"             \
  "lla gp, __global_pointer$\n\t"   \
  ".option pop\n\t"                 \
  "li s0, 0\n\t"                    \
  "li ra, 0\n\t"                    \
  "mv a0, sp\n\t"                   \
  "tail digitsum_start\n\t"
