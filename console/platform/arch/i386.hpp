// 32-bit x86: the frame record of its calls (32-bit Windows and Linux), and
// Linux's system calls and start.
#pragma once

#include <cstdint>

#if defined(__linux__)
#include <asm/ldt.h>
#include <asm/unistd.h>
#endif

namespace console::arch {

// The frame pointer (ebp) points at the record: the caller's ebp, then the
// return address.
constexpr std::intptr_t kCallerFrameOffset = 0;
constexpr std::intptr_t kReturnAddressOffset = 4;
constexpr bool kReturnAddressInCallerFrame = false;

// Return addresses are stored as they are.
inline std::uintptr_t code_address(std::uintptr_t return_address) { return return_address; }

#if defined(__linux__)
// The kernel's calling convention through `int $0x80`: the number in eax,
// arguments in ebx, ecx, edx, esi and edi, the result in eax. A result from
// -4095 to -1 is a negated errno.
//
// Not the vDSO's __kernel_vsyscall (AT_SYSINFO), which would enter the
// kernel by sysenter where the processor has it: the program makes a dozen
// calls in a run, so the faster entry saves nothing measurable, and the
// instruction needs neither the auxiliary vector read before the first call
// nor a pointer into memory that the kernel maps.
static inline long system_call(long number, long first = 0, long second = 0, long third = 0,
                               long fourth = 0, long fifth = 0) {
  long result = number;
  asm volatile("int $0x80"
               : "+a"(result)
               : "b"(first), "c"(second), "d"(third), "S"(fourth), "D"(fifth)
               : "memory");
  return result;
}

// R_386_RELATIVE: the load address plus the addend, which the relocated
// word holds (REL, .rel.dyn).
constexpr std::uint64_t kRelativeRelocation = 8;
#define DIGITSUM_ADDENDS_IN_PLACE 1

// Code built with the stack protector reads the guard at %gs:0x14, in the
// thread's control block, which the start gives the process
// (console/platform/guard.cpp), as it does on x86-64: so any build's flags
// work, whereas the global guard would need -mstack-protector-guard=global
// in every object. set_thread_area puts the block in a segment of the
// thread's own, which %gs then selects.
#define DIGITSUM_GUARD_IN_THREAD_BLOCK 1
constexpr std::intptr_t kThreadGuardOffset = 0x14;

static inline bool set_thread_pointer(std::uintptr_t block) {
  // A 4 GiB data segment at the block, in a slot that the kernel chooses
  // (entry -1) and tells back.
  user_desc segment{};
  segment.entry_number = ~0U;
  segment.base_addr = static_cast<unsigned int>(block);
  segment.limit = 0xFFFFF;
  segment.seg_32bit = 1;
  segment.limit_in_pages = 1;
  segment.useable = 1;
  if (system_call(__NR_set_thread_area, reinterpret_cast<long>(&segment)) != 0) {
    return false;
  }
  // The selector of that slot in the global descriptor table, at user
  // privilege (3).
  const auto selector = static_cast<std::uint16_t>(segment.entry_number * 8 + 3);
  asm volatile("movw %0, %%gs" : : "r"(selector) : "memory");
  return true;
}
#endif

}  // namespace console::arch

// The process's first instructions: the stack pointer the kernel handed
// over goes to digitsum_start, which never returns, as its argument on the
// stack, entered with a zero frame pointer and a zero return address pushed
// in place of a call's. The C++ code is built, as GCC assumes for the i386
// System V ABI, for a stack aligned to 16 bytes at each call: the stack is
// aligned so, the argument padded to 16 bytes below it, and the return
// address then leaves it as a call would.
#define DIGITSUM_START_INSTRUCTIONS \
  "xor %ebp, %ebp\n\t"              \
  "mov %esp, %eax\n\t"              \
  "and $-16, %esp\n\t"              \
  "sub $12, %esp\n\t"               \
  "push %eax\n\t"                   \
  "push $0\n\t"                     \
  "jmp digitsum_start\n\t"
