// Microbenchmarks of token conversion and of the scan.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "console/number/convert_token.hpp"
#include "search/scan.hpp"

namespace {

// DoNotOptimize keeps the compiler from dropping a conversion whose result is otherwise unused.
void convert(benchmark::State& state, std::string_view token) {
  while (state.KeepRunning()) {
    benchmark::DoNotOptimize(console::convert_token(token));
  }
}
BENCHMARK_CAPTURE(convert, short_decimal, "18");
BENCHMARK_CAPTURE(convert, negative_decimal, "-32768");
BENCHMARK_CAPTURE(convert, largest_decimal, "2147483647");
// Without a decimal limit all 32 bits may be set, so this converts to -1.
BENCHMARK_CAPTURE(convert, hexadecimal, "$FFFFFFFF");
BENCHMARK_CAPTURE(convert, binary, "%11111111111111111111111111111111");
// Fails at the third byte: "a" has the digit value 10, which is not below base 10.
BENCHMARK_CAPTURE(convert, malformed, "12abc");

// The whole 16-bit range: the scan looks at blocks of a hundred, the plain
// loop at every number.
void scan_whole_range(benchmark::State& state) {
  const auto target = static_cast<std::int16_t>(state.range(0));
  while (state.KeepRunning()) {
    std::int32_t matches = 0;
    search::scan(INT16_MIN, INT16_MAX, target, [&matches](const search::Match&) { ++matches; });
    benchmark::DoNotOptimize(matches);
  }
}
// By the baseline's four-part formula, 1 matches four numbers (1, 10, 100 and 1000) and 58 only
// 31999, as 31 + 9 + 9 + 9.
BENCHMARK(scan_whole_range)->Arg(27)->Arg(1)->Arg(58);

void plain_loop_whole_range(benchmark::State& state) {
  const auto target = static_cast<std::int32_t>(state.range(0));
  while (state.KeepRunning()) {
    std::int32_t matches = 0;
    // The counter is wider than 16 bits so that it can pass INT16_MAX and end the loop.
    for (std::int32_t number = INT16_MIN; number <= INT16_MAX; ++number) {
      matches += search::parts_sum(static_cast<std::int16_t>(number)) == target ? 1 : 0;
    }
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(plain_loop_whole_range)->Arg(27);

}  // namespace
