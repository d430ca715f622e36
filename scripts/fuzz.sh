#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (DIGITSUM_FUZZ_SECONDS, 45 by default) from its seed corpus. Fails on any
# finding; the input that found it is left in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${DIGITSUM_FUZZ_SECONDS:-45}"
targets=(fuzz_number_reader fuzz_program)

cmake --preset fuzz -DDIGITSUM_WERROR="${DIGITSUM_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

mkdir -p build/fuzz/findings
pids=()
for target in "${targets[@]}"; do
  # The run grows a corpus of its own; the committed seeds stay as they are.
  corpus="build/fuzz/corpus/${target}"
  mkdir -p "$corpus"
  "build/fuzz/tests/fuzz/${target}" -max_total_time="$seconds" -max_len=4096 \
    -artifact_prefix="build/fuzz/findings/${target}-" -print_final_stats=1 \
    "$corpus" "tests/fuzz/corpus/${target}" >"build/fuzz/${target}.log" 2>&1 &
  pids+=($!)
done

status=0
for index in "${!targets[@]}"; do
  if wait "${pids[$index]}"; then
    echo "${targets[$index]}: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "build/fuzz/${targets[$index]}.log"), no findings"
  else
    echo "${targets[$index]}: FAILED, see build/fuzz/${targets[$index]}.log:"
    tail -40 "build/fuzz/${targets[$index]}.log"
    status=1
  fi
done
exit "$status"
