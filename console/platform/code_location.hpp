// Where the program's code and stack lie, for the error stop's caller chain.
// One file per platform.
#pragma once

#include <cstdint>

namespace console::code {

// The location shown for an address in the program's code: the address as
// the executable's tools number it, the same in every run. False when the
// address lies outside the executable's code.
bool location_of(std::uintptr_t code_address, std::uint32_t& location);

// The end of the thread's stack: every frame of the program lies below it,
// and all from the newest frame up to it is readable.
std::uintptr_t stack_top();

// Linux without a C library: the program's start tells where the kernel put
// the stack, once, before the program runs. Started by a C library, the
// program asks it instead; on Windows the thread's own block tells.
void set_stack_top(std::uintptr_t top);

}  // namespace console::code
