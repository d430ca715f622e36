// The memory and string functions that the compiler calls on its own, for copies and
// fills it does not write out inline, given by the program because it has no
// C library. Built without the compiler's knowledge of them (-ffreestanding,
// and no loop-to-call rewriting), so that no loop here turns back into a call
// of itself, and kept out of link-time optimisation: the calls are made only
// by the code generator, after the optimiser has looked for their users.
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && !defined(__clang__)
// GCC turns copy and fill loops into calls of these very functions even
// with -ffreestanding; Clang leaves them alone under -ffreestanding.
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t count);
void* memmove(void* destination, const void* source, std::size_t count);
void* memset(void* destination, int value, std::size_t count);
std::size_t strlen(const char* text);

__attribute__((used)) void* memcpy(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  for (std::size_t at = 0; at < count; ++at) {
    to[at] = from[at];
  }
  return destination;
}

__attribute__((used)) void* memmove(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  // Front to back unless the destination starts inside the source.
  if (reinterpret_cast<std::uintptr_t>(to) < reinterpret_cast<std::uintptr_t>(from)) {
    for (std::size_t at = 0; at < count; ++at) {
      to[at] = from[at];
    }
  } else {
    for (std::size_t at = count; at-- > 0;) {
      to[at] = from[at];
    }
  }
  return destination;
}

__attribute__((used)) void* memset(void* destination, int value, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  for (std::size_t at = 0; at < count; ++at) {
    to[at] = static_cast<unsigned char>(value);
  }
  return destination;
}

// An unoptimised build measures string literals at run time.
__attribute__((used)) std::size_t strlen(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  return length;
}

}  // extern "C"
