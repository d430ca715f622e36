// The floor the program's wall time is measured against: a program that
// makes the system calls the program makes for the benchmark's worst case,
// in the same order and with the same sizes, but computes nothing. Its
// output is made at the build by the baseline (bench/CMakeLists.txt) and
// lies in the executable as it is. Its start makes the program's start-up
// calls (the thread pointer on x86-64, a page made read-only, SIGPIPE
// ignored, standard output looked at), each on something of its own: what
// the program spends beyond it is its search, its buffering, its
// relocations and the pages they touch.
//
// The program reads a buffer's worth, writes its output in 256-byte pieces
// as each fills, and reads again for the line it waits for only when the
// first read did not bring it; the last piece is written by the final
// flush, after that wait. This does the same for the benchmark's input.
#include <cstdint>

#include "console/platform/arch.hpp"

#if !defined(__linux__)
#error "the reference program is for Linux"
#endif

#include <asm-generic/mman-common.h>
#include <asm/signal.h>
#include <asm/stat.h>
#include <asm/unistd.h>

// The file of the output, which the build names; the name here is for the
// tools that read the source alone.
#if !defined(DIGITSUM_REFERENCE_OUTPUT)
#define DIGITSUM_REFERENCE_OUTPUT "worst_case_output.bin"
#endif

extern "C" const unsigned char digitsum_reference_output[];
extern "C" const unsigned char digitsum_reference_output_end[];

asm(".pushsection .rodata.digitsum_reference_output, \"a\"\n\t"
    ".globl digitsum_reference_output\n\t"
    ".globl digitsum_reference_output_end\n"
    "digitsum_reference_output:\n\t"
    ".incbin \"" DIGITSUM_REFERENCE_OUTPUT
    "\"\n"
    "digitsum_reference_output_end:\n\t"
    ".popsection");

namespace {

constexpr long kPiece = 256;

long address(const void* pointer) { return reinterpret_cast<long>(pointer); }

long read_piece(unsigned char* buffer) {
  return console::arch::system_call(__NR_read, 0, address(buffer), kPiece);
}

void write_piece(const unsigned char* bytes, long size) {
  (void)console::arch::system_call(__NR_write, 1, address(bytes), size);
}

// The page the start makes read-only, as the program's start makes its
// relocated data read-only: a page of the writable data, so that the
// mapping splits as the program's does.
alignas(4096) unsigned char g_read_only_page[4096] = {1};

// The program's start-up calls, in its order.
void start_up() {
#if defined(__x86_64__)
  constexpr long kArchPrctl = 158;
  constexpr long kArchSetFs = 0x1002;
  (void)console::arch::system_call(kArchPrctl, kArchSetFs, address(g_read_only_page));
#endif
  (void)console::arch::system_call(__NR_mprotect, address(g_read_only_page),
                                   sizeof g_read_only_page, PROT_READ);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)console::arch::system_call(__NR_rt_sigaction, SIGPIPE, address(&ignore), 0,
                                   sizeof ignore.sa_mask);
  struct stat status {};
  (void)console::arch::system_call(__NR_fstat, 1, address(&status));
}

long line_ends_in(const unsigned char* bytes, long size) {
  long line_ends = 0;
  for (long at = 0; at < size; ++at) {
    line_ends += bytes[at] == '\n' ? 1 : 0;
  }
  return line_ends;
}

}  // namespace

// The name the processor's entry instructions jump to.
extern "C" [[noreturn]] void digitsum_start(const std::uintptr_t* stack);
extern "C" [[noreturn]] __attribute__((used)) void digitsum_start(const std::uintptr_t* /*stack*/) {
  start_up();
  unsigned char input[kPiece]{};
  long got = read_piece(input);
  // The numbers' line, and the line waited for if it came with it.
  long line_ends = got > 0 ? line_ends_in(input, got) : 0;
  const unsigned char* next = digitsum_reference_output;
  const long size = digitsum_reference_output_end - digitsum_reference_output;
  // A piece that just fills the buffer stays there until more follows.
  for (; digitsum_reference_output_end - next > kPiece; next += kPiece) {
    write_piece(next, kPiece);
  }
  while (line_ends < 2 && got > 0) {
    got = read_piece(input);
    line_ends += got > 0 ? line_ends_in(input, got) : 0;
  }
  if (size > 0) {
    write_piece(next, digitsum_reference_output_end - next);
  }
  (void)console::arch::system_call(__NR_exit_group, 0);
  __builtin_unreachable();
}

// The program's own entry instructions, which enter digitsum_start above.
DIGITSUM_ENTRY_POINT;
