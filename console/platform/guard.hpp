// The checks that the compiler and the C++ library build into the program,
// as a C library's start would set them up: the stack guard that every
// function with a local array keeps beside its return address
// (-fstack-protector-strong), and what a failed check does
// (__stack_chk_fail, and std::__glibcxx_assert_fail for a build with
// _GLIBCXX_ASSERTIONS). Part of the program's own runtime; a program under a
// C library has the library's.
//
// A failed check writes one line on standard error and ends the process as
// a C library does: by SIGABRT on Linux, with STATUS_STACK_BUFFER_OVERRUN on
// Windows, by the system's fail-fast where it has one. It never writes
// through the program's streams, whose state may be what the fault has
// overwritten.
#pragma once

#include <cstdint>

namespace console::guard {

// The guard's value, from the system's random bytes: its first byte in
// memory is zero (the lowest on a little-endian processor, the highest on a
// big-endian one), so that a string copied over the guard ends before it
// can rewrite it whole. The starts compute it before the guard is set, so
// each keeps a copy of its own (internal linkage), unchecked as it is.
static constexpr std::uintptr_t stack_guard_from(std::uintptr_t random_word) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  constexpr std::uintptr_t kFirstByte = std::uintptr_t{0xFF} << (8 * (sizeof(std::uintptr_t) - 1));
#else
  constexpr std::uintptr_t kFirstByte = 0xFF;
#endif
  return random_word & ~kFirstByte;
}

// Sets the guard that protected functions compare on their return. The start
// calls it once, before any protected function runs: the start itself is
// built without the checks. False when the system refuses what the guard
// needs (the thread pointer on x86-64 Linux).
bool set_stack_guard(std::uintptr_t guard);

}  // namespace console::guard
