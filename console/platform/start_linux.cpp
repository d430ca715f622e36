// The program's start on Linux without a C library. The kernel maps the
// executable at a random address and jumps to _start with the stack as it
// built it: argc, argv, the environment and the auxiliary vector, none of
// which the program reads.
//
// The executable is a position-independent one without a dynamic section,
// so nothing but this file prepares it: it applies the executable's own
// relocations (the pointer through which the I/O checks reach the error stop
// is one), tells the error stop where the stack ends, and runs the program.
#include <cstdint>

#include "console/platform/arch.hpp"
#include "console/platform/code_location.hpp"
#include "console/platform/os.hpp"
#include "console/platform/start.hpp"

namespace {

// An entry of .rela.dyn (Elf64_Rela).
struct Relocation {
  std::uint64_t offset;
  std::uint64_t info;
  std::int64_t addend;
};

// The only kind a static link leaves: the link-time address plus the load
// address, numbered by each processor its own way. The linker may pad the
// table with entries that do nothing, kind 0 on every processor.
constexpr std::uint64_t kNone = 0;
constexpr std::uint64_t kRelative = console::arch::kRelativeRelocation;
constexpr std::uint32_t kUnknownRelocation = 127;

}  // namespace

// Provided by the linker: the executable's first byte, and the bounds of its
// relocations (cmake/freestanding-linux.ld). Hidden, so their addresses are
// taken relative to the code and need no relocation themselves.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" __attribute__((visibility("hidden"))) const char __executable_start[];
extern "C" __attribute__((visibility("hidden"))) const Relocation __digitsum_relocations_start[];
extern "C" __attribute__((visibility("hidden"))) const Relocation __digitsum_relocations_end[];
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

void apply_relocations() {
  const auto load_address = reinterpret_cast<std::uintptr_t>(__executable_start);
  for (const Relocation* relocation = __digitsum_relocations_start;
       relocation != __digitsum_relocations_end; ++relocation) {
    const std::uint64_t kind = relocation->info & 0xFFFFFFFFU;
    if (kind == kNone) {
      continue;
    }
    if (kind != kRelative) {
      console::os::exit_process(kUnknownRelocation);
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the place is told as an offset
    *reinterpret_cast<std::uintptr_t*>(load_address + relocation->offset) =
        load_address + static_cast<std::uintptr_t>(relocation->addend);
  }
}

}  // namespace

// Called from _start with the stack pointer the kernel handed over.
extern "C" [[noreturn]] void digitsum_start(const std::uintptr_t* stack);
extern "C" [[noreturn]] __attribute__((used)) void digitsum_start(const std::uintptr_t* stack) {
  apply_relocations();
  // Every frame of the program lies below argc, the kernel's first word.
  console::code::set_stack_top(reinterpret_cast<std::uintptr_t>(stack));
  console::start::program();
}

// The process's first instructions, the processor's own: they end the error
// stop's walk of the caller chain with a zero frame pointer and call
// digitsum_start with the stack pointer the kernel handed over. Written at
// file scope, as not every compiler takes a naked function on every
// processor.
asm(".pushsection .text._start, \"ax\", %progbits\n\t"
    ".globl _start\n\t"
    ".type _start, %function\n"
    "_start:\n\t" DIGITSUM_START_INSTRUCTIONS
    ".size _start, . - _start\n\t"
    ".popsection");
