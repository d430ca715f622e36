// x86-64: Linux's system calls and start, and the frame record of its calls
// (Windows x64 lays it out the same way).
#pragma once

#include <cstdint>

namespace console::arch {

// The frame pointer (rbp) points at the record: the caller's rbp, then the
// return address. On Windows only in code without unwind tables, or in a
// function that takes its own frame address (DIGITSUM_KEEP_FRAME_RECORD).
constexpr std::intptr_t kCallerFrameOffset = 0;
constexpr std::intptr_t kReturnAddressOffset = 8;
constexpr bool kReturnAddressInCallerFrame = false;

// Return addresses are stored as they are.
inline std::uintptr_t code_address(std::uintptr_t return_address) { return return_address; }

// The kernel's calling convention: the number in rax, arguments in rdi, rsi,
// rdx, r10 and r8; rcx and r11 are clobbered. A result from -4095 to -1 is a
// negated errno.
static inline long system_call(long number, long first = 0, long second = 0, long third = 0,
                               long fourth = 0, long fifth = 0) {
  long result = number;
  register long fourth_register asm("r10") = fourth;
  register long fifth_register asm("r8") = fifth;
  asm volatile("syscall"
               : "+a"(result)
               : "D"(first), "S"(second), "d"(third), "r"(fourth_register), "r"(fifth_register)
               : "rcx", "r11", "memory");
  return result;
}

// R_X86_64_RELATIVE: the load address plus the addend.
constexpr std::uint64_t kRelativeRelocation = 8;

#if defined(__linux__)
// Linux: code built with the stack protector reads the guard at %fs:0x28,
// in the thread's control block, which the start gives the process
// (console/platform/guard.cpp); arch_prctl(ARCH_SET_FS) points %fs at it.
#define DIGITSUM_GUARD_IN_THREAD_BLOCK 1
constexpr std::intptr_t kThreadGuardOffset = 0x28;

static inline bool set_thread_pointer(std::uintptr_t block) {
  constexpr long kArchPrctl = 158;
  constexpr long kArchSetFs = 0x1002;
  return system_call(kArchPrctl, kArchSetFs, static_cast<long>(block)) == 0;
}
#endif

}  // namespace console::arch

// The process's first instructions: a landing pad for indirect branch
// tracking (a no-op on a processor without it), then the stack pointer the
// kernel handed over goes to digitsum_start, which never returns, entered
// with a zero frame pointer and a zero return address pushed in place of a
// call's. The stack is aligned to 16 bytes, so the push leaves it as a call
// would.
#define DIGITSUM_START_INSTRUCTIONS \
  "endbr64\n\t"                     \
  "xor %ebp, %ebp\n\t"              \
  "mov %rsp, %rdi\n\t"              \
  "push $0\n\t"                     \
  "jmp digitsum_start\n\t"
