// The stack guard and the handlers of failed checks (guard.hpp). Built
// without the stack protector, as the rest of the runtime is: these run
// where a guard may not yet hold its value, or has just been found
// overwritten.
#include "console/platform/guard.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/decimal/decimal_text.hpp"
#include "console/platform/arch.hpp"
#include "console/platform/start_calls.hpp"

namespace {

void write_text(std::string_view text) {
  console::os::write_to_standard_error(text.data(), static_cast<std::uint32_t>(text.size()));
}

// A failed check's line, put together whole and written in one write, so
// that another writer on the same standard error cannot split it. It lies
// in the handler's own frame, since nothing may be allocated where memory
// has been found overwritten, and it is at most 512 bytes, what any pipe
// takes in one piece (POSIX's least PIPE_BUF): what does not fit is cut,
// and the line still ends.
class FailedCheckLine {
 public:
  void append(std::string_view text) {
    for (const char byte : text) {
      if (size_ == kRoom) {
        return;
      }
      bytes_[size_++] = byte;
    }
  }

  // A text that ends at its first zero byte; none at all for a null one.
  void append(const char* text) { append(text == nullptr ? std::string_view{} : text); }

  void write_with_line_end() {
    bytes_[size_++] = '\r';
    bytes_[size_++] = '\n';
    write_text({bytes_, size_});
  }

 private:
  static constexpr std::size_t kSize = 512;
  static constexpr std::size_t kRoom = kSize - 2;  // the line end's room kept
  // A plain array: with the library's assertions on, a checked index here
  // would call the handler that is writing the line.
  char bytes_[kSize]{};
  std::size_t size_ = 0;
};

}  // namespace

// Where code built with the global guard reads it: on every processor but
// x86 and x86-64 Linux, and on those in a build that asks for the global
// guard (-mstack-protector-guard=global). Set once by the start; on Linux it
// lies with the data made read-only after the start. The compiler reaches
// __stack_chk_guard through the global offset table, whose entries hold
// their addresses only once the start has applied the relocations, so the
// start sets it through a hidden name of its own, which the code reaches
// directly.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
#if defined(__ELF__)
__attribute__((section(".data.rel.ro.stack_guard"), visibility("hidden")))
#endif
constinit std::uintptr_t digitsum_stack_guard = 0;
extern std::uintptr_t __stack_chk_guard __attribute__((alias("digitsum_stack_guard")));
}

#if defined(DIGITSUM_GUARD_IN_THREAD_BLOCK)
namespace {

// What code built with the thread's guard reads through the thread pointer
// (%fs on x86-64, %gs on x86, a0:a1 on s390x, r13 on POWER): the guard, at
// the processor's offset from where the thread pointer points. The program
// has one thread and no thread-local data, so the block holds nothing else;
// it lies with the read-only data too. Where the guard lies above the thread
// pointer, the pointer points at the block's first word, which points at
// itself, as the processors' thread ABIs lay the block out; where it lies
// below (POWER, whose thread pointer points 0x7000 past the end of the
// thread's control block), the block is the guard alone, and nothing is
// read where the thread pointer points.
constexpr std::intptr_t kGuardOffset = console::arch::kThreadGuardOffset;
constexpr std::size_t kGuardIndex = kGuardOffset > 0 ? static_cast<std::size_t>(kGuardOffset) /
                                                           sizeof(std::uintptr_t)
                                                     : 0;
static_assert(kGuardOffset <= 0 ||
              kGuardOffset % static_cast<std::intptr_t>(sizeof(std::uintptr_t)) == 0);

struct alignas(64) ThreadBlock {
  std::uintptr_t words[kGuardIndex + 1];
};

__attribute__((section(".data.rel.ro.stack_guard"))) constinit ThreadBlock g_thread_block{};

}  // namespace
#endif

bool console::guard::set_stack_guard(std::uintptr_t guard) {
  digitsum_stack_guard = guard;
#if defined(DIGITSUM_GUARD_IN_THREAD_BLOCK)
  g_thread_block.words[kGuardIndex] = guard;
  const auto guard_place = reinterpret_cast<std::uintptr_t>(&g_thread_block.words[kGuardIndex]);
  const std::uintptr_t thread_pointer = guard_place - static_cast<std::uintptr_t>(kGuardOffset);
  if constexpr (kGuardOffset >= 0) {
    g_thread_block.words[0] = thread_pointer;
  }
  return arch::set_thread_pointer(thread_pointer);
#else
  return true;
#endif
}

// Called by a protected function whose guard no longer holds its value: its
// frame has been written past its end, and the return address beside the
// guard may be a stranger's.
extern "C" [[noreturn]] void __stack_chk_fail();
extern "C" [[noreturn]] void __stack_chk_fail() {
  write_text("digitsum: stack smashing detected\r\n");
  console::os::end_at_failed_check();
}

#if defined(__ELF__) && defined(__i386__)
// What position-independent code for 32-bit x86 calls instead: a hidden
// name, so that the call needs neither a PLT nor the global offset table's
// address in ebx. A C library gives it in the part that every program links
// statically.
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void __stack_chk_fail_local();
extern "C" [[noreturn]] void __stack_chk_fail_local() { __stack_chk_fail(); }
#endif

// Called by the C++ library's own checks (an index past the end of a
// std::array, say) in a build with _GLIBCXX_ASSERTIONS; the line names the
// check as the library's own handler does. The library declares it and
// leaves its definition to the library's runtime, which this is.
namespace std {  // NOLINT(cert-dcl58-cpp): the library's own hook
[[noreturn]] void __glibcxx_assert_fail(const char* file, int line, const char* function,
                                        const char* condition) noexcept;
}  // namespace std

[[noreturn]] void std::__glibcxx_assert_fail(const char* file, int line, const char* function,
                                             const char* condition) noexcept {
  FailedCheckLine text;
  text.append("digitsum: ");
  text.append(file);
  text.append(":");
  text.append(console::NumberText(line).text());
  text.append(": ");
  text.append(function);
  text.append(": Assertion '");
  text.append(condition);
  text.append("' failed.");
  text.write_with_line_end();
  console::os::end_at_failed_check();
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
