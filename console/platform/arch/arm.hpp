// 32-bit ARM (ARMv7 with hard float, and ARMv5TE with soft float, both
// EABI): Linux's system calls and start, and the frame record of its calls.
//
// The program's code is built in ARM mode (-marm, cmake/options.cmake),
// although Debian's compiler for armhf makes Thumb-2 by default. In Thumb
// code GCC's frame pointer, r7, is set after the frame's locals are
// allocated and points below them, at a distance that differs from function
// to function, so no walk can find the record {r7, lr} from it. In ARM code
// the frame pointer, r11, points at the saved return address, with the
// caller's r11 just below it, in every function that calls another.
#pragma once

#include <cstdint>

#if defined(__thumb__)
#error \
    "digitsum's 32-bit ARM code is built in ARM mode (-marm): a Thumb frame has no record to walk"
#endif

namespace console::arch {

// The frame pointer (r11) points at the saved link register; the caller's
// r11 lies one word below it.
constexpr std::intptr_t kCallerFrameOffset = -4;
constexpr std::intptr_t kReturnAddressOffset = 0;
constexpr bool kReturnAddressInCallerFrame = false;

// Return addresses are stored as they are. (One into Thumb code, which only
// the C library under the hosted tests has, carries the mode in bit 0; no
// location is told for it.)
inline std::uintptr_t code_address(std::uintptr_t return_address) { return return_address; }

// The kernel's calling convention (EABI): the number in r7, arguments in r0
// to r4, the result in r0. A result from -4095 to -1 is a negated errno.
static inline long system_call(long number, long first = 0, long second = 0, long third = 0,
                               long fourth = 0, long fifth = 0) {
  register long number_register asm("r7") = number;
  register long first_register asm("r0") = first;
  register long second_register asm("r1") = second;
  register long third_register asm("r2") = third;
  register long fourth_register asm("r3") = fourth;
  register long fifth_register asm("r4") = fifth;
  asm volatile("svc #0"
               : "+r"(first_register)
               : "r"(number_register), "r"(second_register), "r"(third_register),
                 "r"(fourth_register), "r"(fifth_register)
               : "memory");
  return first_register;
}

// R_ARM_RELATIVE: the load address plus the addend, which the relocated
// word holds (REL, .rel.dyn).
constexpr std::uint64_t kRelativeRelocation = 23;
#define DIGITSUM_ADDENDS_IN_PLACE 1

}  // namespace console::arch

// The process's first instructions: the stack pointer the kernel handed
// over goes to digitsum_start, which never returns, entered with a zero
// frame pointer and a zero link register. The stack is aligned to 16 bytes
// first, more than the 8 that the procedure call standard asks at a call.
#define DIGITSUM_START_INSTRUCTIONS \
  "mov fp, #0\n\t"                  \
  "mov lr, #0\n\t"                  \
  "mov r0, sp\n\t"                  \
  "bic sp, sp, #15\n\t"             \
  "b digitsum_start\n\t"
