#!/bin/bash
# Builds the release program, the baseline and the microbenchmarks, and
# prints the program's figures beside the baseline's, then the
# microbenchmarks'.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build bench
cmake --preset release -DDIGITSUM_TESTS=OFF >/dev/null
cmake --build --preset release --target digitsum digitsum_baseline digitsum_microbench >/dev/null
python3 bench/measure.py --program build/release/digitsum \
  --baseline build/release/bench/digitsum_baseline
echo
build/release/bench/digitsum_microbench --benchmark_min_time=0.2
