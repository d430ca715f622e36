// The two tables of relative relocations that a static position-independent
// executable holds, as the Linux start applies them (start_linux.cpp). Apart
// from the start so that the tests can run them on tables of their own.
//
// Every function here has internal linkage: the start runs them before the
// stack guard is set, so its copies must be built as the start is, without
// the checks, whatever copy another object file would give the linker.
#pragma once

#include <cstdint>

namespace console::relocations {

// What went wrong with a table, where something did.
enum class Outcome : std::uint8_t { applied, unknown_kind, leading_bitmap };

// Adds the load address to the word at `place`, which holds the link-time
// address of what it points to. The word is read and written a byte at a
// time where the processor needs that for an address that is not a
// multiple of the word: a plain load there may, on ARMv5, return a rotated
// word, and a plain store write to the address rounded down.
static inline void add_load_address(std::uintptr_t place, std::uintptr_t load_address) {
  std::uintptr_t word = 0;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the place is told as an address
  __builtin_memcpy(&word, reinterpret_cast<const void*>(place), sizeof word);
  word += load_address;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the place is told as an address
  __builtin_memcpy(reinterpret_cast<void*>(place), &word, sizeof word);
}

// Sets the word at `place`, at any alignment, to `value`.
static inline void set_word(std::uintptr_t place, std::uintptr_t value) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the place is told as an address
  __builtin_memcpy(reinterpret_cast<void*>(place), &value, sizeof value);
}

// An entry's kind: the low byte of a 32-bit entry's info, the low half of a
// 64-bit one's (ELF32_R_TYPE, ELF64_R_TYPE).
template <typename Info>
static constexpr std::uint64_t kind_of(Info info) {
  constexpr std::uint64_t kKindMask = sizeof(Info) == 8 ? 0xFFFFFFFFU : 0xFFU;
  return static_cast<std::uint64_t>(info) & kKindMask;
}

// The plain table (.rel.dyn or .rela.dyn, ELF's Elf32_Rel, Elf64_Rela, ...):
// one entry per word, of the kind `relative_kind`, or of kind 0, which does
// nothing and pads the table. The word gets the load address added to the
// addend that the entry holds (RELA) or that the word holds (REL).
template <typename Relocation>
static inline Outcome apply_plain(const Relocation* begin, const Relocation* end,
                                  std::uintptr_t load_address, std::uint64_t relative_kind) {
  constexpr std::uint64_t kNone = 0;
  for (const Relocation* relocation = begin; relocation != end; ++relocation) {
    const std::uint64_t kind = kind_of(relocation->r_info);
    if (kind == kNone) {
      continue;
    }
    if (kind != relative_kind) {
      return Outcome::unknown_kind;
    }
    const std::uintptr_t place = load_address + relocation->r_offset;
    if constexpr (requires { relocation->r_addend; }) {
      set_word(place, load_address + static_cast<std::uintptr_t>(relocation->r_addend));
    } else {
      add_load_address(place, load_address);
    }
  }
  return Outcome::applied;
}

// The packed table (.relr.dyn) holds relative relocations only, each word
// already holding its link-time value. Its entries are words: an even one
// is the offset of a word to relocate; an odd one is a bitmap of the words
// that follow the last word relocated or covered, one fewer than a word has
// bits (63, or 31 on a 32-bit processor): bit n, counted from 1, stands for
// the word n - 1 places on. A table begins with an offset; one that does
// not is not applied.
static inline Outcome apply_packed(const std::uintptr_t* begin, const std::uintptr_t* end,
                                   std::uintptr_t load_address) {
  constexpr std::uintptr_t kWord = sizeof(std::uintptr_t);
  constexpr std::uintptr_t kWordsPerBitmap = 8 * sizeof(std::uintptr_t) - 1;
  std::uintptr_t next_place = 0;
  for (const std::uintptr_t* entry = begin; entry != end; ++entry) {
    if ((*entry & 1U) == 0) {
      const std::uintptr_t place = load_address + *entry;
      add_load_address(place, load_address);
      next_place = place + kWord;
      continue;
    }
    if (next_place == 0) {
      return Outcome::leading_bitmap;
    }
    std::uintptr_t place = next_place;
    for (std::uintptr_t bits = *entry >> 1U; bits != 0; bits >>= 1U, place += kWord) {
      if ((bits & 1U) != 0) {
        add_load_address(place, load_address);
      }
    }
    next_place += kWordsPerBitmap * kWord;
  }
  return Outcome::applied;
}

}  // namespace console::relocations
