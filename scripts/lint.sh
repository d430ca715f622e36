#!/bin/bash
# Formatting, clang-tidy and cppcheck over the tree; fails on any finding.
# Needs the compile databases of the default and fuzz builds.
set -euo pipefail
cd "$(dirname "$0")/.."

# The folders from the ground up, as the README's layout orders them: each
# may include from itself and the folders before it, never from one after
# it (the system seam needs nothing of the streams, the streams nothing of
# the search). A folder under console/ missing here fails too.
echo "== includes"
floors=(console/decimal console/platform console/streams console/input console/output
  console/number console/run_end search)
for folder in console/*/; do
  if [[ " ${floors[*]} " != *" ${folder%/} "* ]]; then
    echo "lint: ${folder%/} has no place in the order of folders"
    exit 1
  fi
done
for ((floor = 0; floor < ${#floors[@]} - 1; ++floor)); do
  above=$(IFS='|'; echo "${floors[*]:floor+1}")
  if grep -rnE --include='*.cpp' --include='*.hpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($above)/" \
    "${floors[floor]}"; then
    echo "lint: ${floors[floor]} includes from a folder above it"
    exit 1
  fi
done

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
