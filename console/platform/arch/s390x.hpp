// IBM Z, 64-bit (s390x), big-endian: Linux's system calls and start, and
// the frames of its calls.
#pragma once

#include <cstdint>

namespace console::arch {

// In a function, __builtin_frame_address(0) is the stack pointer at its
// entry, where its caller's frame begins. That frame's first word is its
// back chain, the caller's own frame address (code built with -mbackchain,
// cmake/options.cmake); the function saved its return address (r14) in the
// register save area of the same frame, at 112, before it made its own.
constexpr std::intptr_t kCallerFrameOffset = 0;
constexpr std::intptr_t kReturnAddressOffset = 112;
constexpr bool kReturnAddressInCallerFrame = false;

// Return addresses are stored as they are.
inline std::uintptr_t code_address(std::uintptr_t return_address) { return return_address; }

// The kernel's calling convention: the number in r1, arguments in r2 to r6,
// the result in r2. A result from -4095 to -1 is a negated errno.
static inline long system_call(long number, long first = 0, long second = 0, long third = 0,
                               long fourth = 0, long fifth = 0) {
  register long number_register asm("r1") = number;
  register long first_register asm("r2") = first;
  register long second_register asm("r3") = second;
  register long third_register asm("r4") = third;
  register long fourth_register asm("r5") = fourth;
  register long fifth_register asm("r6") = fifth;
  asm volatile("svc 0"
               : "+d"(first_register)
               : "d"(number_register), "d"(second_register), "d"(third_register),
                 "d"(fourth_register), "d"(fifth_register)
               : "memory");
  return first_register;
}

// R_390_RELATIVE: the load address plus the addend.
constexpr std::uint64_t kRelativeRelocation = 12;

#if defined(__linux__)
// Linux: code built with the stack protector reads the guard at 0x28 in the
// thread's control block, which the thread pointer in the access registers
// a0 (its high half) and a1 (its low half) points at. The start sets them
// itself, which takes no system call.
#define DIGITSUM_GUARD_IN_THREAD_BLOCK 1
constexpr std::intptr_t kThreadGuardOffset = 0x28;

static inline bool set_thread_pointer(std::uintptr_t thread_pointer) {
  asm volatile(
      "sar %%a1, %0\n\t"
      "srlg %0, %0, 32\n\t"
      "sar %%a0, %0"
      : "+d"(thread_pointer));
  return true;
}
#endif

}  // namespace console::arch

// The process's first instructions: the stack pointer the kernel handed
// over goes to digitsum_start in r2, on a stack aligned to 8 bytes, as the
// ABI asks, below a frame of the ABI's minimal 160 bytes, all zeros: its
// back chain ends the chain, and its register save area, where
// digitsum_start saves r14, holds zero in r14's slot whatever
// digitsum_start saves. r14, its return address, is zero too.
// digitsum_start never returns.
#define DIGITSUM_START_INSTRUCTIONS \
  "lgr %r2, %r15\n\t"               \
  "nill %r15, 0xfff8\n\t"           \
  "aghi %r15, -160\n\t"             \
  "xc 0(160, %r15), 0(%r15)\n\t"    \
  "lghi %r14, 0\n\t"                \
  "jg digitsum_start\n\t"
