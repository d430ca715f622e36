// A program on the start alone, for the checks that the compiler and the
// C++ library build into the program. The first byte of its standard input
// tells it what to do:
//   s  write 64 bytes into a local array of 16, past the stack guard beside
//      it (the stack protector must stop the run on the function's return);
//   i  read element 4 of a std::array of 4 (the library's assertions, on in
//      this build, must stop the run);
//   l  call the library's assertion handler with a function name longer
//      than the handler's line (the line must be cut where it is full);
//   g  write the stack guard, as the compiled code reads it, in hex, and
//      on Linux a line of the kernel's random bytes that it comes from;
//   b  call a function one instruction past its landing pad (AArch64: where
//      branch targets are enforced, the call must fault).
// It exits with 0 after "g", and with 1 where a check let the fault pass.
#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <linux/auxvec.h>
#endif

#include "console/platform/arch.hpp"
#include "console/platform/code_location.hpp"
#include "console/platform/os.hpp"
#include "console/platform/start.hpp"
#include "tests/freestanding/asked_for.hpp"

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" std::uintptr_t __stack_chk_guard;

namespace {

// A value the optimiser cannot know, so that it neither sees the fault
// coming nor drops it.
template <typename Value>
Value unknown_to_the_compiler(Value value) {
  asm volatile("" : "+r"(value));
  return value;
}

__attribute__((noinline)) void overflow_a_local_array(std::uint32_t count) {
  char local[16];
  char* place = unknown_to_the_compiler(&local[0]);
  for (std::uint32_t at = 0; at < count; ++at) {
    place[at] = 'x';
  }
  asm volatile("" ::"r"(place) : "memory");
}

__attribute__((noinline)) int read_past_the_end(std::size_t index) {
  const std::array<int, 4> values{1, 2, 3, 4};
  return values[index];
}

// A function name of 600 letters, as no line of the handler's holds. The
// handler is what the library's checks call (declared by the library, whose
// assertions this build has on), and the runtime gives it (guard.cpp).
[[noreturn]] void fail_with_a_long_function_name() {
  std::array<char, 601> function{};
  function.fill('f');
  function.back() = '\0';
  std::__glibcxx_assert_fail("long", 1, unknown_to_the_compiler(function.data()), "cut");
}

#if defined(__aarch64__)
// A function whose landing pad (bti c) is followed by an instruction that
// is none: a call to that instruction is what branch target identification
// stops. Written out, so that the instructions are known.
extern "C" int digitsum_past_the_landing_pad();
asm(".pushsection .text.digitsum_past_the_landing_pad, \"ax\", %progbits\n\t"
    ".hidden digitsum_past_the_landing_pad\n\t"
    ".type digitsum_past_the_landing_pad, %function\n"
    "digitsum_landing_pad:\n\t"
    "hint #34\n"  // bti c
    "digitsum_past_the_landing_pad:\n\t"
    "mov w0, #7\n\t"
    "ret\n\t"
    ".size digitsum_past_the_landing_pad, . - digitsum_past_the_landing_pad\n\t"
    ".popsection");

void call_past_a_landing_pad() {
  // The address straight from the code, not through the global offset
  // table, whose entry the linker may point at the function's start.
  int (*function)() = nullptr;
  asm volatile("adr %0, digitsum_past_the_landing_pad" : "=r"(function));
  (void)function();
}
#else
void call_past_a_landing_pad() {}
#endif

// The guard where the processor's ABI has the compiled code read it: each
// place written here as the ABI's own number, not as the start's constant,
// so that a start that set the guard elsewhere is seen.
std::uintptr_t stack_guard() {
#if defined(__x86_64__) && defined(__linux__)
  std::uintptr_t guard = 0;
  asm volatile("mov %%fs:0x28, %0" : "=r"(guard));
  return guard;
#elif defined(__i386__) && defined(__linux__)
  std::uintptr_t guard = 0;
  asm volatile("mov %%gs:0x14, %0" : "=r"(guard));
  return guard;
#elif defined(__powerpc64__) && defined(__linux__)
  std::uintptr_t guard = 0;
  asm volatile("ld %0, -0x7010(13)" : "=r"(guard));
  return guard;
#elif defined(__s390x__) && defined(__linux__)
  const auto thread_pointer = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
  // NOLINTNEXTLINE(performance-no-int-to-ptr): where the compiled code reads the guard
  return *reinterpret_cast<const std::uintptr_t*>(thread_pointer + 0x28);
#else
  return __stack_chk_guard;
#endif
}

// The digits through a relocated pointer: every program on the start has
// at least one relocated word, as the program has the error stop's pointer,
// and GNU ld (2.40) complains of a program laid out by the start's link
// script that has none.
constinit const char* const kDigits = "0123456789abcdef";

void write_line(const unsigned char* bytes, std::size_t count) {
  std::uint32_t written = 0;
  (void)console::os::write(console::os::standard_handle(console::os::StandardHandle::output), bytes,
                           static_cast<std::uint32_t>(count), written);
}

void write_in_hex(std::uintptr_t value) {
  std::array<unsigned char, sizeof value * 2 + 2> text{};
  for (std::size_t digit = 0; digit < sizeof value * 2; ++digit) {
    const auto nibble = static_cast<unsigned>(value >> (4 * (sizeof value * 2 - 1 - digit))) & 0xFU;
    text[digit] = static_cast<unsigned char>((*unknown_to_the_compiler(&kDigits))[nibble]);
  }
  text[text.size() - 2] = '\r';
  text[text.size() - 1] = '\n';
  write_line(text.data(), text.size());
}

#if defined(__linux__)
// The kernel's 16 random bytes (AT_RANDOM), in hex in the order they lie
// in memory, found as the start finds them: in the auxiliary vector, past
// argc, the arguments and the environment that begin at the stack's top.
void write_kernel_random_bytes() {
  constexpr std::size_t kRandomBytes = 16;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the start tells an address
  const auto* word = reinterpret_cast<const std::uintptr_t*>(console::code::stack_top());
  word += 1 + word[0] + 1;
  while (*word != 0) {
    ++word;
  }
  const unsigned char* bytes = nullptr;
  for (++word; word[0] != AT_NULL; word += 2) {
    if (word[0] == AT_RANDOM) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel tells an address
      bytes = reinterpret_cast<const unsigned char*>(word[1]);
    }
  }
  std::array<unsigned char, 2 * kRandomBytes + 2> text{};
  for (std::size_t at = 0; bytes != nullptr && at < kRandomBytes; ++at) {
    text[2 * at] =
        static_cast<unsigned char>((*unknown_to_the_compiler(&kDigits))[bytes[at] >> 4U]);
    text[2 * at + 1] =
        static_cast<unsigned char>((*unknown_to_the_compiler(&kDigits))[bytes[at] & 0xFU]);
  }
  text[text.size() - 2] = '\r';
  text[text.size() - 1] = '\n';
  write_line(text.data(), bytes != nullptr ? text.size() : 2);
}
#else
void write_kernel_random_bytes() {}
#endif

}  // namespace

void console::start::program() {
  switch (probe::asked_for()) {
    case 's':
      overflow_a_local_array(unknown_to_the_compiler(std::uint32_t{64}));
      break;
    case 'i':
      (void)read_past_the_end(unknown_to_the_compiler(std::size_t{4}));
      break;
    case 'l':
      fail_with_a_long_function_name();
    case 'b':
      call_past_a_landing_pad();
      break;
    case 'g':
      write_in_hex(stack_guard());
      write_kernel_random_bytes();
      console::os::exit_process(0);
    default:
      break;
  }
  console::os::exit_process(1);
}
