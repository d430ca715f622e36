// AArch64: Linux's system calls and start, and the frame record of its calls.
#pragma once

#include <cstdint>

namespace console::arch {

// The frame pointer (x29) points at the record: the caller's x29, then the
// return address (x30 as the call left it).
constexpr std::intptr_t kCallerFrameOffset = 0;
constexpr std::intptr_t kReturnAddressOffset = 8;
constexpr bool kReturnAddressInCallerFrame = false;

// With pointer authentication (-mbranch-protection=standard, as some
// distributions build) a saved return address carries a signature in its
// upper bits. xpaclri takes it off x30; it is in the hint space, so a
// processor without pointer authentication runs it as a no-op and the
// address stays as it is.
inline std::uintptr_t code_address(std::uintptr_t return_address) {
  std::uintptr_t address = 0;
  asm("mov x30, %1\n\t"
      "hint #7\n\t"  // xpaclri
      "mov %0, x30"
      : "=r"(address)
      : "r"(return_address)
      : "x30");
  return address;
}

// The kernel's calling convention: the number in x8, arguments in x0 to x4,
// the result in x0. A result from -4095 to -1 is a negated errno.
static inline long system_call(long number, long first = 0, long second = 0, long third = 0,
                               long fourth = 0, long fifth = 0) {
  register long number_register asm("x8") = number;
  register long first_register asm("x0") = first;
  register long second_register asm("x1") = second;
  register long third_register asm("x2") = third;
  register long fourth_register asm("x3") = fourth;
  register long fifth_register asm("x4") = fifth;
  asm volatile("svc #0"
               : "+r"(first_register)
               : "r"(number_register), "r"(second_register), "r"(third_register),
                 "r"(fourth_register), "r"(fifth_register)
               : "memory");
  return first_register;
}

// R_AARCH64_RELATIVE: the load address plus the addend.
constexpr std::uint64_t kRelativeRelocation = 1027;

}  // namespace console::arch

// The process's first instructions: a landing pad for branch target
// identification (a no-op elsewhere), then the stack pointer the kernel
// handed over goes to digitsum_start, which never returns, entered with a
// zero frame pointer and a zero link register. The stack is aligned to 16
// bytes, as the C++ code expects.
#define DIGITSUM_START_INSTRUCTIONS \
  "hint #34\n\t" /* bti c */        \
  "mov x29, #0\n\t"                 \
  "mov x30, #0\n\t"                 \
  "mov x0, sp\n\t"                  \
  "b digitsum_start\n\t"
