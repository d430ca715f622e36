#!/bin/bash
# Formatting, clang-tidy and cppcheck over the tree; fails on any finding.
# Needs the compile databases of the default and fuzz builds. DIGITSUM_JOBS
# sets how many clang-tidy run at once; every processor where unset.
set -euo pipefail
cd "$(dirname "$0")/.."

# The files of the sources that match the patterns: git's list in a checkout,
# and outside git, as in an unpacked source archive, every file of the tree
# but those of the builds and the release.
source_files() {
  local top
  if top="$(git rev-parse --show-toplevel 2>/dev/null)" && [[ "$(realpath "$top")" == "$PWD" ]]; then
    git ls-files --cached --others --exclude-standard "$@"
    return
  fi
  local pattern folder
  for pattern in "$@"; do
    folder=.
    if [[ "$pattern" == */* ]]; then
      folder="${pattern%/*}"
    fi
    find "$folder" \( -path ./build -o -path ./dist \) -prune -o -type f -name "${pattern##*/}" -print
  done | sed 's|^\./||' | LC_ALL=C sort -u
}

# The folders from the ground up, as doc/layout.md orders them: each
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

# tests/ holds a folder for each kind of proof, each with its line in
# doc/layout.md; only the file that registers them lies at its top.
echo "== tests layout"
folders=()
while IFS= read -r file; do
  if [[ "$file" == tests/*/* ]]; then
    folder="${file#tests/}"
    folders+=("${folder%%/*}")
  elif [[ "$file" != tests/CMakeLists.txt ]]; then
    echo "lint: ${file} lies at the top of tests/, in no folder of its kind"
    exit 1
  fi
done < <(source_files 'tests/*')
for folder in $(printf '%s\n' "${folders[@]}" | LC_ALL=C sort -u); do
  if ! grep -qF -- "  - \`${folder}/\`: " doc/layout.md; then
    echo "lint: tests/${folder} has no line in doc/layout.md"
    exit 1
  fi
done

mapfile -t sources < <(source_files '*.cpp' '*.hpp')
echo "== clang-format"
clang-format --dry-run -Werror "${sources[@]}"

# The Windows layer needs the Windows headers; the Windows build compiles it
# with every warning instead. The fuzz targets, which only the fuzz build
# compiles, are read with its flags.
mapfile -t linux_sources < <(source_files 'console/*.cpp' 'search/*.cpp' 'tests/*.cpp' \
  'bench/*.cpp' | grep -v '_windows\.cpp$' | grep -v '^bench/baseline' | grep -v '^tests/fuzz/')
mapfile -t fuzz_sources < <(source_files 'tests/fuzz/*.cpp')
echo "== clang-tidy"
tidy() {
  local database="$1"
  shift
  printf '%s\n' "$@" | xargs -r -P "${DIGITSUM_JOBS:-$(nproc)}" -n 2 clang-tidy -p "$database" --quiet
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
