// The program's start on Windows without a C runtime: the image's entry
// point. The loader has mapped the image, applied its relocations and opened
// the standard handles; the program needs nothing more.
#include "console/platform/start.hpp"

// The entry is reached with the stack aligned to 4 bytes only; the code the
// compiler writes for the program may count on 16.
extern "C" [[noreturn]] void digitsum_start();
extern "C" [[noreturn]] __attribute__((used, force_align_arg_pointer)) void digitsum_start() {
  console::start::program();
}
