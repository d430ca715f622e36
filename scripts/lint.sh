#!/bin/bash
# Formatting, clang-tidy and cppcheck over the tree; fails on any finding.
# Needs the compile databases of the default and fuzz builds.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp')
echo "== clang-format"
clang-format --dry-run -Werror "${sources[@]}"

# The Windows layer needs the Windows headers; the Windows build compiles it
# with every warning instead.
mapfile -t linux_sources < <(git ls-files --cached --others --exclude-standard 'console/*.cpp' 'search/*.cpp' 'tests/*.cpp' \
  'bench/*.cpp' | grep -v '_windows\.cpp$' | grep -v '^bench/baseline')
mapfile -t fuzz_sources < <(git ls-files --cached --others --exclude-standard 'tests/fuzz/*.cpp')
echo "== clang-tidy"
tidy() {
  local database="$1"
  shift
  printf '%s\n' "$@" | xargs -r -P "$(nproc)" -n 2 clang-tidy -p "$database" --quiet
}
if ! { tidy build/default "${linux_sources[@]}" && tidy build/fuzz "${fuzz_sources[@]}"; } \
  >build/clang-tidy.log 2>&1; then
  grep -v "warnings generated" build/clang-tidy.log
  exit 1
fi

echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --inline-suppr \
  --error-exitcode=1 --quiet -I . console search
echo "lint: clean"
