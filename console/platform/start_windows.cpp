// The program's start on Windows without a C runtime: the image's entry
// point. The loader has mapped the image, applied its relocations and opened
// the standard handles; the program needs nothing more.
#include "console/platform/start.hpp"

// On 32-bit Windows the entry is reached with the stack aligned to 4 bytes
// only, and the code the compiler writes for the program may count on 16. On
// 64-bit Windows the entry is called as any function is, with the alignment
// the calling convention promises, so it needs nothing.
#if defined(__i386__)
#define DIGITSUM_ENTRY __attribute__((used, force_align_arg_pointer))
#else
#define DIGITSUM_ENTRY __attribute__((used))
#endif

extern "C" [[noreturn]] void digitsum_start();
extern "C" [[noreturn]] DIGITSUM_ENTRY void digitsum_start() { console::start::program(); }
