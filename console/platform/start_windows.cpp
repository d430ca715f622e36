// The program's start on Windows without a C runtime: the image's entry
// point. The loader has mapped the image, applied its relocations and opened
// the standard handles; the start sets the stack guard, and the program
// needs nothing more. Built without the stack protector: it runs before
// there is a guard.
#include <cstdint>

#include "console/platform/guard.hpp"
#include "console/platform/start.hpp"

// The image's first byte, where the loader put it (the linker's symbol).
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char __ImageBase[];

namespace {

// The guard, in the spirit of the cookie of /GS, from what the process has
// without a further import: the time-stamp counter, the address the loader
// chose for the image and the one the system chose for the stack, each
// random or changing from run to run. A multiply-xorshift mix spreads every
// bit of them over the whole word.
std::uintptr_t guard_for(std::uintptr_t stack_address) {
  std::uint64_t mixed = __builtin_ia32_rdtsc();
  mixed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(__ImageBase)) << 16U;
  mixed ^= (static_cast<std::uint64_t>(stack_address) << 32U) | stack_address;
  mixed ^= mixed >> 33U;
  mixed *= 0xFF51AFD7ED558CCDULL;
  mixed ^= mixed >> 33U;
  mixed *= 0xC4CEB9FE1A85EC53ULL;
  mixed ^= mixed >> 33U;
  return console::guard::stack_guard_from(static_cast<std::uintptr_t>(mixed));
}

// Sets the guard; the entry calls it before anything that compares it.
void set_guard(std::uintptr_t stack_address) {
  (void)console::guard::set_stack_guard(guard_for(stack_address));
}

}  // namespace

#if defined(__x86_64__)

// The guard, set from the entry below.
extern "C" void digitsum_set_guard(std::uintptr_t stack_address);
extern "C" __attribute__((used)) void digitsum_set_guard(std::uintptr_t stack_address) {
  set_guard(stack_address);
}

// The loader calls the entry with the alignment the calling convention
// promises, but with whatever its own code left in rbp. The entry calls the
// program itself, with a zero frame pointer: the program's first frame
// record then ends the error stop's walk of the caller chain at the entry,
// not somewhere in the loader's frames, and no function that the compiler
// may or may not give a frame of its own stands between them. The 40 bytes
// are the callees' 32 bytes of home space and the 8 that align the stack to
// 16 at each call.
extern "C" [[noreturn]] void digitsum_start();
extern "C" __attribute__((used, naked)) void digitsum_start() {
  asm("xor %ebp, %ebp\n\t"
      "sub $40, %rsp\n\t"
      "mov %rsp, %rcx\n\t"
      "call digitsum_set_guard\n\t"
      "call _ZN7console5start7programEv\n\t"  // console::start::program()
      "ud2");
}

#elif defined(__i386__)

// The entry is reached with the stack aligned to 4 bytes only; the code the
// compiler writes for the program may count on 16.
extern "C" [[noreturn]] void digitsum_start();
extern "C" [[noreturn]] __attribute__((used, force_align_arg_pointer)) void digitsum_start() {
  set_guard(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  console::start::program();
}

#else
#error "the Windows start is written for x86 and x86-64"
#endif
