// 64-bit POWER, little-endian (ELFv2, POWER8 and later): Linux's system
// calls and start, and the frames of its calls.
#pragma once

#include <cstdint>

namespace console::arch {

// Every frame begins at the stack pointer with its back chain, the caller's
// stack pointer, and the frame pointer (r31) points there too. A function
// that calls saves its return address (the link register) in its caller's
// frame, 16 bytes above the caller's back chain: so the return address lies
// in the frame the chain leads to, not beside the chain's word.
constexpr std::intptr_t kCallerFrameOffset = 0;
constexpr std::intptr_t kReturnAddressOffset = 16;
constexpr bool kReturnAddressInCallerFrame = true;

// Return addresses are stored as they are.
inline std::uintptr_t code_address(std::uintptr_t return_address) { return return_address; }

// The kernel's calling convention: the number in r0, arguments in r3 to r7,
// the result in r3. A failure sets the summary overflow bit of cr0 and
// leaves the positive errno in r3, which is negated here, so that a result
// from -4095 to -1 is a negated errno as on the other processors. The
// kernel may change r0 and r4 to r12, cr0, ctr and xer.
static inline long system_call(long number, long first = 0, long second = 0, long third = 0,
                               long fourth = 0, long fifth = 0) {
  register long number_register asm("r0") = number;
  register long first_register asm("r3") = first;
  register long second_register asm("r4") = second;
  register long third_register asm("r5") = third;
  register long fourth_register asm("r6") = fourth;
  register long fifth_register asm("r7") = fifth;
  asm volatile(
      "sc\n\t"
      "bns+ 1f\n\t"
      "neg %1, %1\n"
      "1:"
      : "+r"(number_register), "+r"(first_register), "+r"(second_register), "+r"(third_register),
        "+r"(fourth_register), "+r"(fifth_register)
      :
      : "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
  return first_register;
}

// R_PPC64_RELATIVE: the load address plus the addend.
constexpr std::uint64_t kRelativeRelocation = 22;

#if defined(__linux__)
// Linux: code built with the stack protector reads the guard 0x7010 bytes
// below the thread pointer (r13), where the thread's control block keeps
// it; the start sets r13 itself, which takes no system call.
#define DIGITSUM_GUARD_IN_THREAD_BLOCK 1
constexpr std::intptr_t kThreadGuardOffset = -0x7010;

static inline bool set_thread_pointer(std::uintptr_t thread_pointer) {
  asm volatile("mr 13, %0" : : "r"(thread_pointer));
  return true;
}
#endif

}  // namespace console::arch

// The process's first instructions. The TOC pointer (r2) comes first, as
// all code reaches its data relative to it: the kernel's r12 need not hold
// the entry's address, so the start finds its own address with a branch
// and link (the form that leaves the return predictor alone) and adds the
// distance to .TOC. that the linker fills in. Then the stack pointer the
// kernel handed over goes to digitsum_start in r3, on a stack aligned to 16
// bytes with a minimal frame of zeros below it: a zero back chain that ends
// the chain, and a zero in the slot where digitsum_start saves the link
// register, which is zero too. digitsum_start never returns.
#define DIGITSUM_START_INSTRUCTIONS  \
  "bcl 20, 31, 1f\n"                 \
  "1:\n\t"                           \
  "mflr 12\n\t"                      \
  "addis 2, 12, (.TOC. - 1b)@ha\n\t" \
  "addi 2, 2, (.TOC. - 1b)@l\n\t"    \
  "mr 3, 1\n\t"                      \
  "clrrdi 1, 1, 4\n\t"               \
  "li 0, 0\n\t"                      \
  "stdu 0, -32(1)\n\t"               \
  "std 0, 8(1)\n\t"                  \
  "std 0, 16(1)\n\t"                 \
  "std 0, 24(1)\n\t"                 \
  "mtlr 0\n\t"                       \
  "b digitsum_start\n\t"
