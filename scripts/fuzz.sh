#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (DIGITSUM_FUZZ_SECONDS, 45 by default) from its seed corpus. Fails on any
# finding, an input that runs longer than DIGITSUM_FUZZ_INPUT_SECONDS (10 by
# default) among them, and on a run that never reports its end ("Done N
# runs"); the input that found a fault is left in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${DIGITSUM_FUZZ_SECONDS:-45}"
input_seconds="${DIGITSUM_FUZZ_INPUT_SECONDS:-10}"
targets=(fuzz_number_reader fuzz_program)

cmake --preset fuzz -DDIGITSUM_WERROR="${DIGITSUM_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

mkdir -p build/fuzz/findings
pids=()
for target in "${targets[@]}"; do
  # The run grows a corpus of its own; the committed seeds stay as they are.
  corpus="build/fuzz/corpus/${target}"
  mkdir -p "$corpus"
  "build/fuzz/tests/fuzz/${target}" -max_total_time="$seconds" -timeout="$input_seconds" -max_len=4096 \
    -artifact_prefix="build/fuzz/findings/${target}-" -print_final_stats=1 \
    "$corpus" "tests/fuzz/corpus/${target}" >"build/fuzz/${target}.log" 2>&1 &
  pids+=($!)
done

status=0
for index in "${!targets[@]}"; do
  log="build/fuzz/${targets[$index]}.log"
  target_status=0
  wait "${pids[$index]}" || target_status=$?
  done_line="$(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || true)"
  if [[ "$target_status" -eq 0 && -n "$done_line" ]]; then
    echo "${targets[$index]}: ${done_line}, no findings"
  else
    echo "${targets[$index]}: FAILED, see ${log}:"
    tail -40 "$log"
    status=1
  fi
done
exit "$status"
