// The program's start on Linux without a C library. The kernel maps the
// executable at a random address and jumps to _start with the stack as it
// built it: argc, argv, the environment and the auxiliary vector. The
// program reads none of the first three; the start reads the auxiliary
// vector for the size of a page and the kernel's random bytes.
//
// The executable is a position-independent one that no loader reads (its
// dynamic section only marks it for the tools that check it), so nothing
// but this file prepares it, as a loader would: it applies the executable's
// own relocations (the pointer through which the I/O checks reach the error
// stop is one), makes the data they relocated read-only, tells the error
// stop where the stack ends, and runs the program. Before all that it sets
// the stack guard from the kernel's random bytes; the guard lies with the
// data made read-only. The start is built without the stack protector: it
// runs before there is a guard.
//
// What the start cannot do, the link refuses (cmake/freestanding-linux.ld.in):
// ifuncs, thread-local storage, static constructors and destructors.
#include <asm/unistd.h>
#include <linux/auxvec.h>
#include <linux/elf.h>

#include <cstdint>

#include "console/platform/arch.hpp"
#include "console/platform/code_location.hpp"
#include "console/platform/guard.hpp"
#include "console/platform/relocations.hpp"
#include "console/platform/start.hpp"
#include "console/platform/start_calls.hpp"

namespace {

// The plain table's entries are ELF's of the processor's word size. Where
// the processor's ABI keeps the addend in the relocated word itself (REL,
// .rel.dyn: 32-bit ARM and x86), an entry is the word's offset and its
// kind; elsewhere (RELA, .rela.dyn) it holds the addend too. The only kind
// a static link leaves in it is the relative one, the link-time address
// plus the load address, numbered by each processor its own way.
#if __SIZEOF_POINTER__ == 8
using PlainRelocationWithAddend = Elf64_Rela;
using PlainRelocationInPlace = Elf64_Rel;
#else
using PlainRelocationWithAddend = Elf32_Rela;
using PlainRelocationInPlace = Elf32_Rel;
#endif
#if defined(DIGITSUM_ADDENDS_IN_PLACE)
using PlainRelocation = PlainRelocationInPlace;
#else
using PlainRelocation = PlainRelocationWithAddend;
#endif
static_assert(sizeof PlainRelocation::r_offset == sizeof(std::uintptr_t));

// A packed table's entries are words of the processor's width.
using PackedRelocation = std::uintptr_t;

// The exit code of a start that cannot prepare the process (EX_SOFTWARE of
// sysexits.h). Not 127, which shells take for "command not found", and not
// the low byte of an error number the program stops with on Linux.
constexpr std::uint32_t kStartFailed = 70;

// Ends the process with one line on standard error, before the program has
// run: nothing else is ready to report. The line is one write, made here
// rather than by the layer: the layer's code compares the stack guard, which
// it reaches, on some processors, through a relocated pointer that this
// start may not have relocated yet. What the system does not take of it is
// lost.
template <std::uint32_t Size>
[[noreturn]] void give_up(const char (&line)[Size]) {
  constexpr long kStandardError = 2;
  (void)console::arch::system_call(__NR_write, kStandardError, reinterpret_cast<long>(line),
                                   Size - 1);
  (void)console::arch::system_call(__NR_exit_group, kStartFailed);
  __builtin_unreachable();
}

}  // namespace

// Provided by the linker: the executable's first byte, the bounds of its
// two relocation tables and those of the data made read-only after the
// start (cmake/freestanding-linux.ld.in). Hidden, so their addresses are
// taken relative to the code and need no relocation themselves.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" __attribute__((visibility("hidden"))) const char __executable_start[];
extern "C" __attribute__((visibility("hidden")))
const PlainRelocation __digitsum_relocations_start[];
extern "C" __attribute__((visibility("hidden"))) const PlainRelocation __digitsum_relocations_end[];
extern "C" __attribute__((visibility("hidden")))
const PackedRelocation __digitsum_packed_relocations_start[];
extern "C" __attribute__((visibility("hidden")))
const PackedRelocation __digitsum_packed_relocations_end[];
extern "C" __attribute__((visibility("hidden"))) const char __digitsum_relro_start[];
extern "C" __attribute__((visibility("hidden"))) const char __digitsum_relro_end[];
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Both tables, the plain one first, as a loader applies them.
void apply_relocations(std::uintptr_t load_address) {
  using console::relocations::Outcome;
  const Outcome plain =
      console::relocations::apply_plain(__digitsum_relocations_start, __digitsum_relocations_end,
                                        load_address, console::arch::kRelativeRelocation);
  if (plain != Outcome::applied) {
    give_up("digitsum: the executable holds a relocation of a kind its start does not apply\r\n");
  }
  const Outcome packed = console::relocations::apply_packed(
      __digitsum_packed_relocations_start, __digitsum_packed_relocations_end, load_address);
  if (packed != Outcome::applied) {
    give_up("digitsum: the executable's packed relocations begin with a bitmap\r\n");
  }
}

// What the kernel tells the start in the auxiliary vector.
struct ProcessFacts {
  std::uintptr_t page_size = 0;
  const unsigned char* random_bytes = nullptr;  // 16 of them
};

// The auxiliary vector follows argc, the arguments and the environment,
// each list ended by a zero word; it is pairs of a key and a value, up to
// the key AT_NULL.
ProcessFacts facts_from(const std::uintptr_t* stack) {
  const std::uintptr_t argument_count = *stack;
  const std::uintptr_t* word = stack + 1 + argument_count + 1;
  while (*word != 0) {
    ++word;
  }
  ProcessFacts facts;
  for (const std::uintptr_t* pair = word + 1; pair[0] != AT_NULL; pair += 2) {
    if (pair[0] == AT_PAGESZ) {
      facts.page_size = pair[1];
    } else if (pair[0] == AT_RANDOM) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel tells an address
      facts.random_bytes = reinterpret_cast<const unsigned char*>(pair[1]);
    }
  }
  return facts;
}

// Sets the stack guard from the first of the kernel's random bytes, which
// need not lie at a word's alignment. First of all, so that the program's
// code may compare it whatever the start does next.
void guard_the_stack(const ProcessFacts& facts) {
  std::uintptr_t random_word = 0;
  if (facts.random_bytes != nullptr) {
    __builtin_memcpy(&random_word, facts.random_bytes, sizeof random_word);
  }
  if (!console::guard::set_stack_guard(console::guard::stack_guard_from(random_word))) {
    give_up("digitsum: the start could not set up the stack guard\r\n");
  }
  if (facts.random_bytes == nullptr) {
    give_up("digitsum: the kernel gave no random bytes for the stack guard\r\n");
  }
}

// Makes the data that holds relocated pointers and is not written after
// the start (the segment GNU_RELRO: the relocation tables, .data.rel.ro,
// .got, ...) read-only, as a loader does. Its bounds come from the link
// script rather than the program headers, whose page the run then never
// touches. Only whole pages inside it are protected: the linker ends it at
// a page boundary of its common page size, so with a larger page the last
// part stays writable rather than making data beyond it read-only.
void protect_relocated_data(std::uintptr_t page_size) {
  if (page_size == 0) {
    give_up("digitsum: the start could not make the relocated data read-only\r\n");
  }
  const std::uintptr_t page_mask = ~(page_size - 1);
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(__digitsum_relro_start) & page_mask;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(__digitsum_relro_end) & page_mask;
  if (start < end && !console::os::protect_read_only(start, end - start)) {
    give_up("digitsum: the start could not make the relocated data read-only\r\n");
  }
}

}  // namespace

// Called from _start with the stack pointer the kernel handed over.
extern "C" [[noreturn]] void digitsum_start(const std::uintptr_t* stack);
extern "C" [[noreturn]] __attribute__((used)) void digitsum_start(const std::uintptr_t* stack) {
  const ProcessFacts facts = facts_from(stack);
  guard_the_stack(facts);
  const auto load_address = reinterpret_cast<std::uintptr_t>(__executable_start);
  apply_relocations(load_address);
  protect_relocated_data(facts.page_size);
  // Every frame of the program lies below argc, the kernel's first word.
  console::code::set_stack_top(reinterpret_cast<std::uintptr_t>(stack));
  console::start::program();
}

// The process's first instructions, the processor's own: they enter
// digitsum_start as if called from nowhere, with a zero frame pointer and a
// zero return address. Its frame record is then the chain's last, and the
// error stop's walk ends at the call in digitsum_start on every processor.
DIGITSUM_ENTRY_POINT;
