// What the program's own start on Linux (start_linux.cpp) asks of the
// system beside the standard handles, made by the layer's system calls
// (os_linux.cpp).
#pragma once

#include <cstdint>

namespace console::os {

// Makes the pages from `start` for `size` bytes read-only. Both are
// multiples of the page size. False when the kernel refuses.
bool protect_read_only(std::uintptr_t start, std::uintptr_t size);

// Writes `size` bytes to standard error, as `write` writes a buffer out:
// for the one line the start writes before it gives up, when nothing else
// could report.
void write_to_standard_error(const char* text, std::uint32_t size);

}  // namespace console::os
