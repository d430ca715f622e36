// A program on the Linux start alone, whose relocated pointers lie in every
// pattern the start decodes: a long run of neighbouring words, words with
// short and long gaps between them, and (but on POWER) one word at an odd
// address, which only the plain table can hold. It checks each pointer
// against the address the code computes itself, and exits with
//   0  every pointer relocated,
//   1  a pointer of the read-only table wrong,
//   2  a pointer of the writable table wrong,
//   3  the pointer at the odd address wrong,
//   4  a write to the read-only table went through,
//   5  the stack not aligned at the call of the program as the processor's
//      calling convention asks, which the start's entry must give.
// The write is tried when standard input begins with "w"; it is meant to
// fault.
#include <array>
#include <cstddef>
#include <cstdint>

#include "console/platform/os.hpp"
#include "console/platform/start.hpp"
#include "console/run_end/caller_walk.hpp"

namespace {

constexpr std::size_t kSlots = 600;

// Whether slot `index` holds a pointer: all of the first 150 (a packed
// table's bitmaps), every third up to 300 (bitmaps with holes), then every
// 97th (each one an entry of its own, past a bitmap's reach).
constexpr bool holds_pointer(std::size_t index) {
  return index < 150 || (index < 300 && index % 3 == 0) || index % 97 == 0;
}

// The targets: slot i points at targets[i].
constinit std::array<char, kSlots> targets{};

constexpr std::array<const char*, kSlots> pointers() {
  std::array<const char*, kSlots> table{};
  for (std::size_t index = 0; index < kSlots; ++index) {
    table[index] = holds_pointer(index) ? &targets[index] : nullptr;
  }
  return table;
}

// Relocated at start-up and read-only after it (.data.rel.ro).
constinit const std::array<const char*, kSlots> read_only_table = pointers();
// Relocated at start-up and writable (.data).
constinit std::array<const char*, kSlots> writable_table = pointers();

// A pointer at an odd address, which a packed table cannot name. Not on
// POWER, where the linker cannot make one a relative relocation at all: it
// leaves R_PPC64_UADDR64 against a section's symbol, which the start does
// not apply (doc/porting.md).
#if !defined(__powerpc64__)
#define DIGITSUM_ODD_POINTER 1
struct __attribute__((packed)) OddPlace {
  char before;
  const char* pointer;
};
constinit OddPlace odd_place{'x', &targets[1]};
#endif

// The address of `object`, hidden from the optimiser, which would otherwise
// take the tables' values from their initialisers rather than read them.
template <typename Object>
const Object* unknown_to_the_compiler(const Object* object) {
  asm volatile("" : "+r"(object));
  return object;
}

bool each_slot_relocated(const std::array<const char*, kSlots>& table) {
  const auto* slots = unknown_to_the_compiler(&table);
  for (std::size_t index = 0; index < kSlots; ++index) {
    const char* expected = holds_pointer(index) ? &targets[index] : nullptr;
    if ((*slots)[index] != expected) {
      return false;
    }
  }
  return true;
}

bool asked_to_write() {
  unsigned char first = 0;
  std::uint32_t delivered = 0;
  const console::os::Handle input =
      console::os::standard_handle(console::os::StandardHandle::input);
  return console::os::read(input, &first, 1, delivered) && delivered == 1 && first == 'w';
}

// A store the compiler cannot see to be into a const object; the start has
// made its page read-only, so the store faults.
void write_into_read_only_table() {
  auto place = reinterpret_cast<std::uintptr_t>(&read_only_table);
  asm volatile("" : "+r"(place));
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the compiler must not know
  *reinterpret_cast<volatile std::uintptr_t*>(place) = 0;
}

// The stack's alignment at a call: 8 bytes on 32-bit ARM, 16 elsewhere.
#if defined(__arm__)
constexpr std::uintptr_t kCallAlignment = 8;
#else
constexpr std::uintptr_t kCallAlignment = 16;
#endif

// Whether the stack was aligned at the call of the function whose frame
// pointer `frame` is. The record lies just below the stack pointer of the
// call on every processor but AArch64, which keeps it at the frame's
// bottom, and whose stack pointer is always aligned, or its loads fault.
bool aligned_at_the_call(std::uintptr_t frame) {
#if defined(__aarch64__)
  (void)frame;
  return true;
#else
  const std::uintptr_t record = console::walk::record_address(frame);
  return (record + sizeof(console::walk::FrameRecord)) % kCallAlignment == 0;
#endif
}

}  // namespace

void console::start::program() {
  if (!aligned_at_the_call(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)))) {
    console::os::exit_process(5);
  }
  if (!each_slot_relocated(read_only_table)) {
    console::os::exit_process(1);
  }
  if (!each_slot_relocated(writable_table)) {
    console::os::exit_process(2);
  }
#if defined(DIGITSUM_ODD_POINTER)
  if (unknown_to_the_compiler(&odd_place)->pointer != &targets[1]) {
    console::os::exit_process(3);
  }
#endif
  if (asked_to_write()) {
    write_into_read_only_table();
    console::os::exit_process(4);
  }
  console::os::exit_process(0);
}
