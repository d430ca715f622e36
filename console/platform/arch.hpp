// What differs between the processors the program runs on, one file each
// (arch/*.hpp), picked here by the compiler's own definitions. Each file holds
// the same few things and nothing else:
//
// - where the two words of a function's frame record lie (the caller's
//   frame address and the return address into the caller), from the frame
//   address that __builtin_frame_address(0) gives, and how a return address
//   read from it becomes a plain code address (the error stop's caller
//   walk, on every system);
// - for Linux without a C library: the system call instruction and its
//   registers (`system_call`), the instructions of the process's entry
//   (`DIGITSUM_START_INSTRUCTIONS`), the kind of relative relocation the
//   start applies (`kRelativeRelocation`) and, where the processor's ABI
//   keeps its addend in the relocated word (REL rather than RELA),
//   `DIGITSUM_ADDENDS_IN_PLACE`; where the compiled code reads the stack
//   guard through the thread pointer (`DIGITSUM_GUARD_IN_THREAD_BLOCK`), the
//   guard's offset from it and how the start sets it.
//
// What the start calls before the stack guard is set and the relocations are
// applied (`system_call`, `set_thread_pointer`) has internal linkage: each
// object file keeps its own copy, built with its own options, so the start's
// copy stays unchecked whichever copy of an inline function the linker
// would otherwise keep.
//
// A new processor is a new file of these, named here; the Linux layer, the
// start and the caller walk are shared.
#pragma once

#if defined(__x86_64__)
#include "console/platform/arch/x86_64.hpp"
#elif defined(__aarch64__)
#include "console/platform/arch/aarch64.hpp"
#elif defined(__riscv) && __riscv_xlen == 64
#include "console/platform/arch/riscv64.hpp"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__) && _CALL_ELF == 2
#include "console/platform/arch/ppc64le.hpp"
#elif defined(__s390x__)
#include "console/platform/arch/s390x.hpp"
#elif defined(__i386__)
#include "console/platform/arch/i386.hpp"
#elif defined(__arm__)
#include "console/platform/arch/arm.hpp"
#else
#error \
    "digitsum knows the frame records and system calls of x86, x86-64, 32-bit ARM, AArch64, RISC-V 64, 64-bit little-endian POWER and s390x only"
#endif

// Linux without a C library: the process's entry point, _start, made of the
// processor's first instructions, which hand the stack pointer the kernel
// set up to digitsum_start. Written at file scope, as not every compiler
// takes a naked function on every processor.
#define DIGITSUM_ENTRY_POINT                             \
  asm(".pushsection .text._start, \"ax\", %progbits\n\t" \
      ".globl _start\n\t"                                \
      ".type _start, %function\n"                        \
      "_start:\n\t" DIGITSUM_START_INSTRUCTIONS          \
      ".size _start, . - _start\n\t"                     \
      ".popsection")
