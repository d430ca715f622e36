// The scan against a plain definition of the four parts, over the whole
// 16-bit range for every reachable target and over random sub-ranges, and
// the decimal texts it puts together against a plain formatter.
#include "search/scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/console_fixture.hpp"

namespace {

// The thousands part is everything left of the last three digits, and every
// part carries the number's sign.
int plain_parts_sum(int number) {
  const int sign = number < 0 ? -1 : 1;
  const std::string digits = std::to_string(number < 0 ? -number : number);
  const std::size_t split = digits.size() > 3 ? digits.size() - 3 : 0;
  int sum = split > 0 ? std::stoi(digits.substr(0, split)) : 0;
  for (std::size_t at = split; at < digits.size(); ++at) {
    sum += digits[at] - '0';
  }
  return sign * sum;
}

std::vector<int> plain_matches(int lower, int upper, int target) {
  std::vector<int> matches;
  for (int number = lower; number <= upper; ++number) {
    if (plain_parts_sum(number) == target) {
      matches.push_back(number);
    }
  }
  return matches;
}

// The listing's lines as the scan's texts give them, written through the
// output stream as the search routine writes them.
std::string written_listing(int lower, int upper, int target) {
  search::scan(static_cast<std::int16_t>(lower), static_cast<std::int16_t>(upper),
               static_cast<std::int16_t>(target), [](const search::Match& match) {
                 console::write_decimal(console::OUTPUT, match.decimal);
                 console::end_line(console::OUTPUT);
               });
  console::flush(console::OUTPUT);
  return fake::system().output;
}

std::string plain_listing(const std::vector<int>& numbers) {
  std::string listing;
  for (const int number : numbers) {
    listing += std::to_string(number) + "\r\n";
  }
  return listing;
}

std::vector<int> scanned(int lower, int upper, int target) {
  std::vector<int> matches;
  search::scan(static_cast<std::int16_t>(lower), static_cast<std::int16_t>(upper),
               static_cast<std::int16_t>(target),
               [&matches](const search::Match& match) { matches.push_back(match.number); });
  return matches;
}

TEST(PartsSum, FollowsThePartRule) {
  const std::vector<std::pair<std::int16_t, std::int32_t>> cases{
      {0, 0},        {9, 9},      {99, 18},      {1980, 18},   {9999, 36}, {10000, 10},
      {12345, 24},   {32767, 52}, {-1234, -10},  {-105, -6},   {-3, -3},   {-12, -3},
      {-32768, -53}, {29999, 56}, {-29999, -56}, {-10000, -10}};
  for (const auto& [number, sum] : cases) {
    EXPECT_EQ(search::parts_sum(number), sum) << number;
    EXPECT_EQ(plain_parts_sum(number), sum) << number;
  }
}

TEST(Scan, WholeRangeMatchesThePlainDefinitionForEveryTarget) {
  for (int target = -60; target <= 60; ++target) {
    ASSERT_EQ(scanned(INT16_MIN, INT16_MAX, target), plain_matches(INT16_MIN, INT16_MAX, target))
        << target;
  }
}

using ScanText = ConsoleTest;

// Every number of the 16-bit range matches one of these targets, so each
// number's text is checked once, at whatever offset of the buffer it falls.
TEST_F(ScanText, WholeRangeTextsMatchAPlainFormatterForEveryTarget) {
  for (int target = -60; target <= 60; ++target) {
    open();
    ASSERT_EQ(written_listing(INT16_MIN, INT16_MAX, target),
              plain_listing(plain_matches(INT16_MIN, INT16_MAX, target)))
        << target;
  }
}

TEST(Scan, TargetsOutsideEveryReachableSumMatchNothing) {
  for (const int target : {-32768, -59, 59, 100, 32767}) {
    EXPECT_TRUE(scanned(INT16_MIN, INT16_MAX, target).empty()) << target;
  }
}

TEST(Scan, RandomSubRangesMatchThePlainDefinition) {
  // A fixed seed, so that a failure can be run again.
  std::mt19937 random(20091218);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::uniform_int_distribution<int> bound(INT16_MIN, INT16_MAX);
  std::uniform_int_distribution<int> width(0, 400);
  std::uniform_int_distribution<int> target(-60, 60);
  for (int trial = 0; trial < 4000; ++trial) {
    const int lower = bound(random);
    // Half the ranges are short, so that their ends fall inside blocks.
    const int upper = trial % 2 == 0 ? std::min(INT16_MAX, lower + width(random))
                                     : std::max(lower, bound(random));
    const int sum = target(random);
    ASSERT_EQ(scanned(lower, upper, sum), plain_matches(lower, upper, sum))
        << lower << ".." << upper << " target " << sum;
  }
}

// A block of a hundred that the range holds whole lists every match without
// a look at each; any other is cut at the range's end. So each block's first
// and last match are met by a range that begins one past or ends one short
// of it, on both sides of zero and at the ends of the 16-bit range.
TEST(Scan, RangesThatCutABlockOneNumberInsideItsFirstOrLastMatch) {
  for (const int base : {0, 100, 900, 1000, 9900, 10000, 32600, 32700}) {
    for (const int block_start : {base, -base - 99}) {
      const int block_end = std::min(block_start + 99, static_cast<int>(INT16_MAX));
      for (int target = -60; target <= 60; ++target) {
        const std::vector<int> in_block = plain_matches(block_start, block_end, target);
        if (in_block.empty()) {
          continue;
        }
        const int first = in_block.front();
        const int last = in_block.back();
        const int before = std::max(block_start - 100, static_cast<int>(INT16_MIN));
        const int after = std::min(block_end + 100, static_cast<int>(INT16_MAX));
        for (const auto& [lower, upper] :
             std::vector<std::pair<int, int>>{{first + 1, block_end},
                                              {first + 1, after},
                                              {block_start, last - 1},
                                              {before, last - 1},
                                              {first + 1, last - 1},
                                              {first, last},
                                              {block_start - 1, last},
                                              {first, block_end + 1}}) {
          if (lower < INT16_MIN || upper > INT16_MAX || lower > upper) {
            continue;
          }
          ASSERT_EQ(scanned(lower, upper, target), plain_matches(lower, upper, target))
              << lower << ".." << upper << " target " << target;
        }
      }
    }
  }
}

TEST(Scan, RangesAroundZeroAndTheEnds) {
  for (const auto& [lower, upper] : std::vector<std::pair<int, int>>{
           {-1, 0}, {0, 0}, {-9, 9}, {-100, 100}, {32700, 32767}, {-32768, -32700}, {5, 4}}) {
    for (int target = -20; target <= 20; ++target) {
      ASSERT_EQ(scanned(lower, upper, target), plain_matches(lower, upper, target))
          << lower << ".." << upper << " target " << target;
    }
  }
}

}  // namespace
