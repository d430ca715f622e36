#!/bin/bash
# Builds the release program, the baseline, the reference program (the
# program's reads and writes with its output made beforehand, for the wall
# time) and the microbenchmarks, the 32-bit and 64-bit Windows programs where
# mingw-w64 is installed (for their sizes), and the Linux program for AArch64,
# RISC-V 64, 32-bit ARM (armhf, armel), 32-bit x86, POWER (ppc64le) and
# s390x where their cross compilers and qemu-user are installed (for their
# sizes and system calls); prints the program's figures beside the
# baseline's and the reference's, then the microbenchmarks'.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build bench
cmake --preset release -DDIGITSUM_TESTS=OFF >/dev/null
cmake --build --preset release --target digitsum digitsum_baseline digitsum_reference digitsum_microbench \
  >/dev/null
exe=()
if command -v i686-w64-mingw32-g++-posix >/dev/null; then
  # A build directory of its own, so that the windows preset's tests stay.
  cmake --preset windows -B build/bench-windows -DDIGITSUM_TESTS=OFF >/dev/null
  cmake --build build/bench-windows --target digitsum >/dev/null
  exe=(--exe build/bench-windows/digitsum.exe)
fi
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset windows64 -B build/bench-windows64 -DDIGITSUM_TESTS=OFF >/dev/null
  cmake --build build/bench-windows64 --target digitsum >/dev/null
  exe+=(--exe64 build/bench-windows64/digitsum.exe)
fi
# The Linux program for the other processors, for its size and its system
# calls under qemu-user: each as its preset's name, its compiler's target
# and qemu's name for it, from the measuring script's own table.
ports=()
while read -r name target qemu; do
  if command -v "${target}-g++" >/dev/null && command -v "qemu-${qemu}-static" >/dev/null; then
    cmake --preset "linux-${name}" -B "build/bench-linux-${name}" -DCMAKE_BUILD_TYPE=Release \
      -DDIGITSUM_TESTS=OFF >/dev/null
    cmake --build "build/bench-linux-${name}" --target digitsum >/dev/null
    ports+=(--port "${name}=build/bench-linux-${name}/digitsum")
  fi
done < <(python3 bench/measure.py --list-ports)
python3 bench/measure.py --program build/release/digitsum \
  --baseline build/release/bench/digitsum_baseline \
  --reference build/release/bench/digitsum_reference "${exe[@]}" "${ports[@]}"
echo
build/release/bench/digitsum_microbench --benchmark_min_time=0.2
