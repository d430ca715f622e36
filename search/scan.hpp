// The range scan: every number whose four decimal parts add up to a target.
//
// The parts of n are n / 1000 (the thousands part, which has two digits from
// 10000 on), then the hundreds, tens and ones digits, all truncated toward
// zero, so a negative number has the negated parts of its magnitude.
#pragma once

#include <algorithm>
#include <cstdint>

#include "console/decimal/decimal_text.hpp"

namespace search {

// A number the scan found, with its decimal text. The scan holds each
// match's digits already (the block's parts, the tens and the ones), so it
// puts the text together from them, and the listing writes it without a
// division per digit. The text refers to the scan's own digits of the
// block, so it holds only during the call it is handed to.
struct Match {
  std::int32_t number;
  console::DecimalText decimal;
};

// Widens to 32 bits before any arithmetic, so no sum can overflow.
constexpr std::int32_t parts_sum(std::int16_t number) {
  const std::int32_t current = number;
  const std::int32_t thousands = current / 1000;
  const std::int32_t hundreds = (current - 1000 * thousands) / 100;
  const std::int32_t tens = (current - 1000 * thousands - 100 * hundreds) / 10;
  const std::int32_t ones = current % 10;
  return thousands + hundreds + tens + ones;
}

namespace detail {

// What every number of a thousand begins with: the sign, then the thousands
// part (0 to 32) without leading zeros. Made once per thousand.
inline console::LeadingDigits thousands_text(bool negative, std::int32_t thousands) {
  console::LeadingDigits text;
  if (negative) {
    text.append_sign();
  }
  text.append_digit(0, thousands / 10);
  text.append_digit(thousands / 10, thousands % 10);
  return text;
}

// Within a block of a hundred magnitudes, those with the same thousands part
// and hundreds digit, only the tens and ones change, so every magnitude
// 100 * block + 10 * tens + ones whose tens + ones makes up the rest of the
// target is a match, and nothing else needs looking at. The loops run over
// the thousands and the hundreds, so a block's parts and text come without a
// division.
template <class OnMatch>
void scan_positive_blocks(std::int32_t first, std::int32_t last, std::int32_t target,
                          OnMatch& on_match) {
  for (std::int32_t thousands = first / 1000; thousands <= last / 1000; ++thousands) {
    const console::LeadingDigits thousand_text = thousands_text(false, thousands);
    const std::int32_t lowest = std::max(0, first / 100 - 10 * thousands);
    const std::int32_t highest = std::min(9, last / 100 - 10 * thousands);
    for (std::int32_t hundreds = lowest; hundreds <= highest; ++hundreds) {
      const std::int32_t rest = target - (thousands + hundreds);
      if (rest < 0 || rest > 18) {
        continue;
      }
      const std::int32_t block = 10 * thousands + hundreds;
      console::LeadingDigits block_text = thousand_text;
      block_text.append_digit(thousands, hundreds);
      // Only a block at an end of the range holds numbers outside it.
      const bool inside = 100 * block >= first && 100 * block + 99 <= last;
      for (std::int32_t tens = std::max(0, rest - 9); tens <= std::min(9, rest); ++tens) {
        const std::int32_t ones = rest - tens;
        const std::int32_t number = 100 * block + 10 * tens + ones;
        if (inside || (number >= first && number <= last)) {
          on_match(Match{number, {block_text, tens, ones}});
        }
      }
    }
  }
}

// The same for negative numbers, whose parts are those of the magnitude
// negated; ascending numbers are descending magnitudes.
template <class OnMatch>
void scan_negative_blocks(std::int32_t first, std::int32_t last, std::int32_t target,
                          OnMatch& on_match) {
  const std::int32_t largest = -first;
  const std::int32_t smallest = -last;
  for (std::int32_t thousands = largest / 1000; thousands >= smallest / 1000; --thousands) {
    const console::LeadingDigits thousand_text = thousands_text(true, thousands);
    const std::int32_t highest = std::min(9, largest / 100 - 10 * thousands);
    const std::int32_t lowest = std::max(0, smallest / 100 - 10 * thousands);
    for (std::int32_t hundreds = highest; hundreds >= lowest; --hundreds) {
      const std::int32_t rest = -target - (thousands + hundreds);
      if (rest < 0 || rest > 18) {
        continue;
      }
      const std::int32_t block = 10 * thousands + hundreds;
      console::LeadingDigits block_text = thousand_text;
      block_text.append_digit(thousands, hundreds);
      const bool inside = 100 * block >= smallest && 100 * block + 99 <= largest;
      for (std::int32_t tens = std::min(9, rest); tens >= std::max(0, rest - 9); --tens) {
        const std::int32_t ones = rest - tens;
        const std::int32_t magnitude = 100 * block + 10 * tens + ones;
        if (inside || (magnitude >= smallest && magnitude <= largest)) {
          on_match(Match{-magnitude, {block_text, tens, ones}});
        }
      }
    }
  }
}

}  // namespace detail

// Calls on_match(Match) for each number from lower to upper inclusive, in
// ascending order, whose parts add up to target. The cost follows the
// matches: at most 656 blocks are looked at, whatever the range.
template <class OnMatch>
void scan(std::int16_t lower, std::int16_t upper, std::int16_t target, OnMatch on_match) {
  const std::int32_t first = lower;
  const std::int32_t last = upper;
  if (first > last) {
    return;
  }
  if (first < 0) {
    detail::scan_negative_blocks(first, std::min(last, -1), target, on_match);
  }
  if (last >= 0) {
    detail::scan_positive_blocks(std::max(first, 0), last, target, on_match);
  }
}

}  // namespace search
