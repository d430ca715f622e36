// A program on the Windows start alone, whose first function looks at how
// the entry called it. Built with DIGITSUM_BUSY_LOADER (x86-64), the
// image's entry is a stand-in for a loader that leaves a frame pointer of
// its own in rbp, as Windows' may; wine's enters with rbp zero. It exits
// with
//   0  called as the program's code counts on,
//   1  the stack not aligned to 16 bytes at the call,
//   2  the return address not in the program's code (its frame record
//      misread),
//   3  the frame chain going on past the start: on x86-64 a frame pointer
//      other than zero saved by the call, on x86 a frame above the start's
//      whose return address lies in the program's code.
#include <cstdint>

#include "console/platform/code_location.hpp"
#include "console/platform/os.hpp"
#include "console/platform/start.hpp"
#include "console/run_end/caller_walk.hpp"

namespace {

enum Finding : std::uint32_t {
  kAsTheCodeCountsOn = 0,
  kMisaligned = 1,
  kReturnOutsideTheCode = 2,
  kChainGoesOnPastTheStart = 3,
};

// The calling conventions of both (the Windows x64 one, and GCC's for x86)
// align the stack to 16 bytes at a call, before the call pushes its return
// address; the record lies just below that address.
constexpr std::uintptr_t kCallAlignment = 16;

bool aligned_at_the_call(std::uintptr_t record) {
  return (record + sizeof(console::walk::FrameRecord)) % kCallAlignment == 0;
}

// Whether the error stop's walk would go on from the frame that called the
// program's first function.
bool chain_goes_on(std::uintptr_t record, std::uintptr_t caller_frame) {
#if defined(__x86_64__)
  // The entry clears the frame pointer, so the walk never reads the
  // loader's frames.
  (void)record;
  return caller_frame != 0;
#else
  // The loader's frame pointer stays; the start's own record, above the
  // call, holds the loader's return address, where the walk ends.
  console::walk::CallerWalk callers(caller_frame,
                                    console::walk::StackRange{record, console::code::stack_top()},
                                    1, console::code::location_of);
  std::uint32_t location = 0;
  return callers.next(location);
#endif
}

Finding finding_for(std::uintptr_t frame) {
  const std::uintptr_t record = console::walk::record_address(frame);
  if (!aligned_at_the_call(record)) {
    return kMisaligned;
  }
  const console::walk::FrameRecord called_from = console::walk::read_frame_record(frame);
  std::uint32_t location = 0;
  if (!console::walk::call_location(console::code::location_of, called_from.return_address,
                                    location)) {
    return kReturnOutsideTheCode;
  }
  if (chain_goes_on(record, called_from.caller_frame)) {
    return kChainGoesOnPastTheStart;
  }
  return kAsTheCodeCountsOn;
}

// Ends the process from a stack aligned afresh: the system's code may count
// on the alignment that the entry was found not to keep.
[[noreturn]] __attribute__((noinline, force_align_arg_pointer)) void report(Finding finding) {
  console::os::exit_process(finding);
}

}  // namespace

#if defined(DIGITSUM_BUSY_LOADER)
// Calls the start as the loader does, at a call aligned as the convention
// demands, with rbp holding the frame pointer of a frame of its own.
extern "C" [[noreturn]] void digitsum_start();
extern "C" void digitsum_busy_loader();
extern "C" __attribute__((used, naked)) void digitsum_busy_loader() {
  asm("push %rbp\n\t"
      "mov %rsp, %rbp\n\t"
      "sub $32, %rsp\n\t"
      "call digitsum_start\n\t"
      "ud2");
}
#endif

// Taking its own frame address keeps this function's frame pointer at its
// frame record, the one the entry's call laid down.
void console::start::program() {
  report(finding_for(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))));
}
