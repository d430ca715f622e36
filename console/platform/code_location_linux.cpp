#include "console/platform/code_location.hpp"

// Provided by the linker: the start of the executable and the end of its
// code. Hidden, so their addresses are taken relative to the code and need
// no relocation.
extern "C" __attribute__((visibility("hidden"))) const char
    __executable_start[];  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" __attribute__((visibility("hidden"))) const char etext[];

#ifndef DIGITSUM_FREESTANDING
// Started by glibc, which keeps the top of the stack at start-up.
extern "C" void*
    __libc_stack_end;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

namespace console::code {

bool location_of(std::uintptr_t code_address, std::uint32_t& location) {
  const auto start = reinterpret_cast<std::uintptr_t>(__executable_start);
  const auto end = reinterpret_cast<std::uintptr_t>(etext);
  if (code_address < start || code_address >= end) {
    return false;
  }
  // Offsets from the load address do not change with address-space
  // randomisation.
  const std::uintptr_t offset = code_address - start;
  if (offset > UINT32_MAX) {
    return false;
  }
  location = static_cast<std::uint32_t>(offset);
  return true;
}

#ifdef DIGITSUM_FREESTANDING
namespace {

constinit std::uintptr_t g_stack_top = 0;

}  // namespace

void set_stack_top(std::uintptr_t top) { g_stack_top = top; }

std::uintptr_t stack_top() { return g_stack_top; }
#else
std::uintptr_t stack_top() { return reinterpret_cast<std::uintptr_t>(__libc_stack_end); }
#endif

}  // namespace console::code
