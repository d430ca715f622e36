#!/bin/bash
# Builds everything and runs every suite: the Linux build, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, the 32-bit Windows build
# under wine, the fuzz targets for a bounded time, and the static checks.
# DIGITSUM_WERROR=ON turns compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test windows analysis bench

export DIGITSUM_WERROR="${DIGITSUM_WERROR:-OFF}"
jobs="$(nproc)"

# Builds a preset and runs its tests, showing why any test was skipped.
build_and_test() {
  local preset="$1"
  echo "== ${preset}: build"
  cmake --preset "$preset" -DDIGITSUM_TESTS=ON -DDIGITSUM_WERROR="$DIGITSUM_WERROR" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs" | tee "build/${preset}/ctest.log"
  grep -h "^skipped:" "build/${preset}/Testing/Temporary/LastTest.log" || true
  local ran not_run
  ran="$(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "build/${preset}/ctest.log")"
  not_run="$(grep -c '(Skipped)$' "build/${preset}/ctest.log" || true)"
  passed=$((passed + ran - not_run))
  skipped=$((skipped + not_run))
}
passed=0
skipped=0

build_and_test default
build_and_test asan
build_and_test lto-gcc -R 'ErrorStop|CallerWalk|e2e.error'
build_and_test lto-clang -R 'ErrorStop|CallerWalk|e2e.error'
build_and_test windows
echo "== fuzz"
scripts/fuzz.sh
echo "== lint"
scripts/lint.sh
# The benchmarks only print figures (bench/run.sh); here they are built so
# that they keep building.
echo "== bench: build"
cmake --preset release -DDIGITSUM_TESTS=OFF -DDIGITSUM_WERROR="$DIGITSUM_WERROR" >/dev/null
cmake --build --preset release -j "$jobs"

# Every ctest above passed, or the script would have stopped.
echo "summary: ${passed} passed, 0 failed, ${skipped} skipped"
