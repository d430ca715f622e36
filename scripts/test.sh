#!/bin/bash
# Builds both programs and runs every test suite: the Linux build, then the
# 32-bit Windows build under wine.
# DIGITSUM_WERROR=ON turns compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test windows

werror="${DIGITSUM_WERROR:-OFF}"
jobs="$(nproc)"

# Builds a preset and runs its tests, showing why any test was skipped.
build_and_test() {
  local preset="$1"
  shift
  echo "== ${preset}: build"
  cmake --preset "$preset" -DDIGITSUM_TESTS=ON -DDIGITSUM_WERROR="$werror" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs"
  grep -h "^skipped:" "build/${preset}/Testing/Temporary/LastTest.log" || true
}

build_and_test default
build_and_test windows
