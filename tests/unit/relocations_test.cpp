// The start's two tables of relative relocations, applied to an image of the
// test's own: the words each entry names get the load address, whatever
// their alignment, and nothing else changes.
#include "console/platform/relocations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using console::relocations::Outcome;

// ELF's entry layouts, of the host's word size.
struct WithAddend {
  std::uintptr_t r_offset;
  std::uintptr_t r_info;
  std::intptr_t r_addend;
};
struct InPlace {
  std::uintptr_t r_offset;
  std::uintptr_t r_info;
};

constexpr std::uint64_t kRelative = 8;
constexpr std::size_t kWord = sizeof(std::uintptr_t);
// Room for two whole bitmaps after a first word.
constexpr std::size_t kImageWords = std::size_t{2} * 8 * kWord + 1;

// An image of words that holds each word's link-time value at chosen
// offsets: the address the image is loaded at is that of its bytes.
class Image {
 public:
  Image() { bytes_.fill(0xA5); }

  std::uintptr_t load_address() const { return reinterpret_cast<std::uintptr_t>(bytes_.data()); }

  void put(std::size_t offset, std::uintptr_t value) {
    std::memcpy(&bytes_.at(offset), &value, kWord);
  }
  std::uintptr_t at(std::size_t offset) const {
    std::uintptr_t value = 0;
    std::memcpy(&value, &bytes_.at(offset), kWord);
    return value;
  }
  const std::array<unsigned char, kImageWords * kWord>& bytes() const { return bytes_; }

 private:
  alignas(kWord) std::array<unsigned char, kImageWords * kWord> bytes_{};
};

// Each offset, aligned or not, relocated by either kind of plain entry; the
// bytes around them stay as they were.
TEST(Relocations, PlainEntriesRelocateTheirWordsAtAnyAlignment) {
  const std::vector<std::size_t> offsets = {0, kWord, 3, 2 * kWord + 1, 5 * kWord + kWord - 1};
  for (const std::size_t offset : offsets) {
    SCOPED_TRACE(offset);
    Image with_addend;
    const std::array<unsigned char, kImageWords* kWord> untouched = with_addend.bytes();
    const std::array<WithAddend, 2> entries = {{{offset, kRelative, 0x1230},  //
                                                {0, 0, 0}}};                  // padding
    ASSERT_EQ(console::relocations::apply_plain(entries.begin(), entries.end(),
                                                with_addend.load_address(), kRelative),
              Outcome::applied);
    EXPECT_EQ(with_addend.at(offset), with_addend.load_address() + 0x1230);

    Image in_place;
    in_place.put(offset, 0x1230);
    const std::array<InPlace, 1> plain = {{{offset, kRelative}}};
    ASSERT_EQ(console::relocations::apply_plain(plain.begin(), plain.end(), in_place.load_address(),
                                                kRelative),
              Outcome::applied);
    EXPECT_EQ(in_place.at(offset), in_place.load_address() + 0x1230);
    for (std::size_t at = 0; at < untouched.size(); ++at) {
      if (at < offset || at >= offset + kWord) {
        ASSERT_EQ(with_addend.bytes()[at], untouched[at]) << at;
        ASSERT_EQ(in_place.bytes()[at], untouched[at]) << at;
      }
    }
  }
}

// A kind the start does not apply stops the table where it stands.
TEST(Relocations, AForeignKindIsRefusedAfterTheEntriesBeforeIt) {
  Image image;
  image.put(0, 0x10);
  image.put(kWord, 0x20);
  constexpr std::uint64_t kCopy = 5;
  // The kind is the low half of a 64-bit info, the low byte of a 32-bit one:
  // bits above it name a symbol, and must not hide the kind.
  const std::uintptr_t symbol_bits = kWord == 8 ? std::uintptr_t{1} << 32U : 0x100U;
  const std::array<InPlace, 3> entries = {
      {{0, symbol_bits | kRelative}, {kWord, kCopy}, {kWord, kRelative}}};
  EXPECT_EQ(console::relocations::apply_plain(entries.begin(), entries.end(), image.load_address(),
                                              kRelative),
            Outcome::unknown_kind);
  EXPECT_EQ(image.at(0), image.load_address() + 0x10);
  EXPECT_EQ(image.at(kWord), 0x20U);
}

struct PackedCase {
  const char* name;
  std::vector<std::uintptr_t> table;
  std::vector<std::size_t> relocated_words;  // indexes into the image
};

// Offsets and bitmaps, as the linker packs them: a bitmap covers the words
// after the last one relocated or covered, one fewer than a word has bits.
TEST(Relocations, PackedTablesRelocateTheWordsTheirBitmapsName) {
  constexpr std::uintptr_t kBits = 8 * kWord - 1;  // words per bitmap
  const std::vector<PackedCase> cases = {
      {"offsets alone", {0, 3 * kWord}, {0, 3}},
      {"a bitmap after an offset", {kWord, 0b1011}, {1, 2, 4}},
      {"two bitmaps", {0, 1 | (std::uintptr_t{1} << kBits), 0b11}, {0, kBits, kBits + 1}},
      {"an offset after a bitmap", {0, 0b101, 20 * kWord, 0b11}, {0, 2, 20, 21}},
      {"an empty bitmap", {kWord, 1}, {1}},
  };
  for (const PackedCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Image image;
    for (std::size_t word = 0; word < kImageWords; ++word) {
      image.put(word * kWord, word);
    }
    ASSERT_EQ(console::relocations::apply_packed(test_case.table.data(),
                                                 test_case.table.data() + test_case.table.size(),
                                                 image.load_address()),
              Outcome::applied);
    for (std::size_t word = 0; word < kImageWords; ++word) {
      const bool relocated =
          std::find(test_case.relocated_words.begin(), test_case.relocated_words.end(), word) !=
          test_case.relocated_words.end();
      EXPECT_EQ(image.at(word * kWord), relocated ? image.load_address() + word : word) << word;
    }
  }
}

TEST(Relocations, APackedTableThatBeginsWithABitmapIsNotApplied) {
  Image image;
  const std::array<std::uintptr_t, 2> table = {0b11, 0};
  EXPECT_EQ(console::relocations::apply_packed(table.begin(), table.end(), image.load_address()),
            Outcome::leading_bitmap);
  EXPECT_EQ(image.at(0), Image().at(0));
}

}  // namespace
