// What the program's own runtime asks of the system beside the standard
// handles: the start on Linux (start_linux.cpp) and the handlers of failed
// checks (guard.cpp), made by the layer's calls (os_linux.cpp,
// os_windows.cpp).
#pragma once

#include <cstdint>

namespace console::os {

// Linux: makes the pages from `start` for `size` bytes read-only. Both are
// multiples of the page size. False when the kernel refuses.
bool protect_read_only(std::uintptr_t start, std::uintptr_t size);

// Writes `size` bytes to standard error, as `write` writes a buffer out:
// for the line of a failed check, which nothing else could report.
void write_to_standard_error(const char* text, std::uint32_t size);

// Ends the process as a C library ends it at a failed check: by SIGABRT on
// Linux (its default action, whatever the process inherited); on Windows
// with STATUS_STACK_BUFFER_OVERRUN, by the system's fail-fast where it has
// one (failed_check_windows.hpp).
[[noreturn]] void end_at_failed_check();

}  // namespace console::os
