// The range scan: every number whose four decimal parts add up to a target.
//
// The parts of n are n / 1000 (the thousands part, which has two digits from
// 10000 on), then the hundreds, tens and ones digits, all truncated toward
// zero, so a negative number has the negated parts of its magnitude.
#pragma once

#include <algorithm>
#include <cstdint>

namespace search {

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

// Within a block of a hundred magnitudes only the tens and ones change, so
// every magnitude 100 * block + 10 * tens + ones whose tens + ones makes up
// the rest of the target is a match, and nothing else needs looking at.
template <class OnMatch>
void scan_positive_blocks(std::int32_t first, std::int32_t last, std::int32_t target,
                          OnMatch& on_match) {
  for (std::int32_t block = first / 100; block <= last / 100; ++block) {
    const std::int32_t rest = target - (block / 10 + block % 10);
    if (rest < 0 || rest > 18) {
      continue;
    }
    for (std::int32_t tens = std::max(0, rest - 9); tens <= std::min(9, rest); ++tens) {
      const std::int32_t number = 100 * block + 10 * tens + (rest - tens);
      if (number >= first && number <= last) {
        on_match(number);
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
  for (std::int32_t block = largest / 100; block >= smallest / 100; --block) {
    const std::int32_t rest = -target - (block / 10 + block % 10);
    if (rest < 0 || rest > 18) {
      continue;
    }
    for (std::int32_t tens = std::min(9, rest); tens >= std::max(0, rest - 9); --tens) {
      const std::int32_t magnitude = 100 * block + 10 * tens + (rest - tens);
      if (magnitude >= smallest && magnitude <= largest) {
        on_match(-magnitude);
      }
    }
  }
}

}  // namespace detail

// Calls on_match(number) for each number from lower to upper inclusive, in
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
