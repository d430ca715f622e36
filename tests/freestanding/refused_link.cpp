// A program on the program's own start that needs one thing the start does
// not prepare, chosen by a definition; its link must fail and say why.
//   DIGITSUM_NEEDS_CONSTRUCTOR     a static object with a constructor
//   DIGITSUM_NEEDS_CTORS_ENTRY     a pointer in .ctors, as older compilers
//                                  and mingw-w64 lay out constructors
//   DIGITSUM_NEEDS_THREAD_LOCAL    a thread_local variable
//   DIGITSUM_NEEDS_DESTRUCTOR      a function in .fini_array (Linux)
//   DIGITSUM_NEEDS_DTORS_ENTRY     a pointer in .dtors, as older compilers
//                                  lay out destructors (Linux)
//   DIGITSUM_NEEDS_IFUNC           a function chosen by a resolver, called
//                                  (Linux)
//   DIGITSUM_NEEDS_IFUNC_ADDRESS   the same, only taken by address (Linux)
//   DIGITSUM_NEEDS_CRT_INITIALISER a pointer in .CRT$XCU (Windows)
//   DIGITSUM_NEEDS_TLS_SECTION     data in .tls, as native Windows
//                                  thread-local storage lays it out
#include <cstdint>

#include "console/platform/os.hpp"
#include "console/platform/start.hpp"

namespace fixture {

// Uses what the start does not prepare; its value is the exit code.
std::uint32_t needed();

}  // namespace fixture

namespace {

// A value the compiler cannot fold, so that what uses it stays.
std::uint32_t unknown_value() {
  std::uint32_t value = 1;
  asm volatile("" : "+r"(value));
  return value;
}

[[maybe_unused]] std::uint32_t g_initialised = 0;

[[maybe_unused]] void initialise() { g_initialised = unknown_value(); }

}  // namespace

#if defined(DIGITSUM_NEEDS_CONSTRUCTOR)
namespace {
struct Initialised {
  std::uint32_t value = unknown_value();
};
Initialised g_object;
}  // namespace
std::uint32_t fixture::needed() { return g_object.value; }
#elif defined(DIGITSUM_NEEDS_CTORS_ENTRY)
__attribute__((section(".ctors"), used)) void (*const g_constructor)() = initialise;
std::uint32_t fixture::needed() { return g_initialised; }
#elif defined(DIGITSUM_NEEDS_CRT_INITIALISER)
__attribute__((section(".CRT$XCU"), used)) void (*const g_initialiser)() = initialise;
std::uint32_t fixture::needed() { return g_initialised; }
#elif defined(DIGITSUM_NEEDS_THREAD_LOCAL)
thread_local std::uint32_t g_per_thread = 3;
std::uint32_t fixture::needed() { return ++g_per_thread; }
#elif defined(DIGITSUM_NEEDS_TLS_SECTION)
__attribute__((section(".tls$"), used)) std::uint32_t g_per_thread = 1;
std::uint32_t fixture::needed() { return g_per_thread; }
#elif defined(DIGITSUM_NEEDS_DESTRUCTOR)
namespace {
__attribute__((destructor)) void finalise() { g_initialised = unknown_value(); }
}  // namespace
std::uint32_t fixture::needed() { return unknown_value(); }
#elif defined(DIGITSUM_NEEDS_DTORS_ENTRY)
__attribute__((section(".dtors"), used)) void (*const g_destructor)() = initialise;
std::uint32_t fixture::needed() { return g_initialised; }
#elif defined(DIGITSUM_NEEDS_IFUNC) || defined(DIGITSUM_NEEDS_IFUNC_ADDRESS)
// External names: the ifunc names its resolver by its symbol, which clang's
// link-time optimisation does not see as a use, so the resolver is kept.
using Answer = std::uint32_t (*)();
extern "C" std::uint32_t digitsum_answer_plain();
extern "C" Answer digitsum_resolve_answer();
extern "C" std::uint32_t digitsum_answer_plain() { return unknown_value(); }
extern "C" __attribute__((used)) Answer digitsum_resolve_answer() { return digitsum_answer_plain; }
extern "C" std::uint32_t digitsum_answer() __attribute__((ifunc("digitsum_resolve_answer")));
#if defined(DIGITSUM_NEEDS_IFUNC)
std::uint32_t fixture::needed() { return digitsum_answer(); }
#else
// Only the address: the linker resolves it through the global offset table,
// with an IRELATIVE relocation and no PLT.
Answer g_answer = digitsum_answer;
std::uint32_t fixture::needed() {
  Answer answer = g_answer;
  asm volatile("" : "+r"(answer));
  return answer == nullptr ? 0 : 1;
}
#endif
#else
#error "the fixture needs one DIGITSUM_NEEDS_ definition"
#endif

void console::start::program() { console::os::exit_process(fixture::needed()); }
