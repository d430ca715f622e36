// The program's start on Windows without a C runtime: the image's entry
// point. The loader has mapped the image, applied its relocations and opened
// the standard handles; the program needs nothing more.
#include "console/platform/start.hpp"

#if defined(__x86_64__)

// Called by the entry below, as any function is.
extern "C" [[noreturn]] void digitsum_enter();
extern "C" [[noreturn]] __attribute__((used)) void digitsum_enter() { console::start::program(); }

// The loader calls the entry with the alignment the calling convention
// promises, but with whatever its own code left in rbp. A zero frame pointer
// ends the error stop's walk of the caller chain here, not somewhere in the
// loader's frames. The 40 bytes are the callee's 32 bytes of home space and
// the 8 that align the stack to 16 at the call.
extern "C" [[noreturn]] void digitsum_start();
extern "C" __attribute__((used, naked)) void digitsum_start() {
  asm("xor %ebp, %ebp\n\t"
      "sub $40, %rsp\n\t"
      "call digitsum_enter\n\t"
      "ud2");
}

#elif defined(__i386__)

// The entry is reached with the stack aligned to 4 bytes only; the code the
// compiler writes for the program may count on 16.
extern "C" [[noreturn]] void digitsum_start();
extern "C" [[noreturn]] __attribute__((used, force_align_arg_pointer)) void digitsum_start() {
  console::start::program();
}

#else
#error "the Windows start is written for x86 and x86-64"
#endif
