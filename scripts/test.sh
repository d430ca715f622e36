#!/bin/bash
# Builds everything and runs every test suite.
# DIGITSUM_WERROR=ON turns compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test

werror="${DIGITSUM_WERROR:-OFF}"
jobs="$(nproc)"

echo "== Linux build and tests"
cmake --preset default -DDIGITSUM_TESTS=ON -DDIGITSUM_WERROR="$werror" >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
