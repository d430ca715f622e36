#!/bin/bash
# Builds everything and runs every suite: the Linux build, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, the 32-bit and 64-bit
# Windows builds under wine, the Linux builds for AArch64, RISC-V 64, 32-bit
# ARM, 32-bit x86, POWER (ppc64le) and s390x under qemu-user, each Linux
# program on its processor's Debian kernels under qemu-system (the kernel.*
# tests of the default and the cross builds), the Arch Linux package built by
# makepkg and installed by pacman, the fuzz targets for a bounded time, and
# the static checks.
# DIGITSUM_WERROR=ON turns compiler warnings into errors.
#
# Every step runs even when one before it failed. The last line counts what
# ran: each CTest test, each fuzz target, the lint and the benchmarks' build,
# with a failed build counted once in place of its tests. The script fails
# if anything failed, and under CI=true also if anything was skipped: every
# skip means that a test could not run here, and CI must run everything.
# The release (scripts/release.sh, from the builds above) counts as one step,
# each case of its test as one, the Arch Linux package's test as one, the
# Windows installers' test as one, and the reproducibility check (a second
# release, compared byte for byte) as one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test windows ports kernel analysis bench package dist release

export DIGITSUM_WERROR="${DIGITSUM_WERROR:-OFF}"
jobs="$(nproc)"

passed=0
failed=0
skipped=0
not_passed=()  # "failed: ..." and "skipped: ...", repeated at the end

# Counts one step that passes or fails as a whole.
count_step() {
  local name="$1" status="$2"
  if [[ "$status" -eq 0 ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    not_passed+=("failed: ${name}")
    echo "failed: ${name}"
  fi
}

configure_and_build() {
  local preset="$1"
  shift
  cmake --preset "$preset" -DDIGITSUM_WERROR="$DIGITSUM_WERROR" "$@" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs"
}

# Builds a preset and runs its tests; further arguments go to ctest, so that
# a leg can run part of the suites: build_and_test PRESET -R 'ErrorStop|e2e.error'
build_and_test() {
  local preset="$1"
  shift
  echo "== ${preset}: build"
  if ! configure_and_build "$preset" -DDIGITSUM_TESTS=ON; then
    count_step "${preset}: build" 1
    return
  fi
  echo "== ${preset}: tests${*:+ ($*)}"
  local junit="${PWD}/build/${preset}/ctest-junit.xml"
  rm -f "$junit"
  local status=0
  # The output of passed and skipped tests is kept whole in the JUnit file,
  # where the skip reasons are read from.
  # ctest's own output is kept too: it alone names a binary that could not
  # list its cases.
  local ctest_log="${PWD}/build/${preset}/ctest-output.log"
  # --timeout bounds a test that its CMakeLists left without one.
  ctest --preset "$preset" -j "$jobs" --no-tests=error --timeout 1500 --output-junit "$junit" \
    --test-output-size-passed 1048576 "$@" 2>&1 | tee "$ctest_log" || status=$?
  local report
  report="$(python3 scripts/ctest_report.py "$preset" "$junit" "$status" "$ctest_log")" ||
    report="failed: ${preset}: the JUnit file could not be read"$'\n'"0 1 0"
  local line counts
  while IFS= read -r line; do
    counts="$line"
    if [[ "$line" == failed:* || "$line" == skipped:* ]]; then
      echo "$line"
      not_passed+=("$line")
    fi
  done <<<"$report"
  local tests_passed tests_failed tests_skipped
  read -r tests_passed tests_failed tests_skipped <<<"$counts"
  passed=$((passed + tests_passed))
  failed=$((failed + tests_failed))
  skipped=$((skipped + tests_skipped))
}

# Counts one step that passes, fails or skips (exit code 77) as a whole.
count_outcome() {
  local name="$1" status="$2" reason="$3"
  if [[ "$status" -eq 77 ]]; then
    skipped=$((skipped + 1))
    not_passed+=("skipped: ${name}: ${reason}")
    echo "skipped: ${name}: ${reason}"
  else
    count_step "$name" "$status"
  fi
}

# Runs each case of a Python test script (tests/runner/case_runner.py) as a step of
# its own, as CTest runs the builds' scripts: run_cases LABEL SCRIPT ARGUMENT...
run_cases() {
  local label="$1" script="$2"
  shift 2
  local cases case status output reason
  if ! cases="$(python3 "$script" --list)"; then
    count_step "${label}: the cases could not be listed" 1
    return
  fi
  for case in $cases; do
    status=0
    output="$(python3 "$script" "$@" "$case" 2>&1)" || status=$?
    if [[ "$status" -ne 0 && "$status" -ne 77 ]]; then
      echo "$output"
    fi
    reason="$(sed -n "s/^skipped: [^:]*: //p" <<<"$output" | head -1)"
    count_outcome "${label}: ${case}" "$status" "$reason"
  done
}

# Each fuzz target is one step; a fuzz build that fails is one failure.
fuzz() {
  echo "== fuzz"
  local log=build/fuzz-steps.log status=0
  mkdir -p build
  scripts/fuzz.sh | tee "$log" || status=$?
  local clean findings
  clean="$(grep -c '^fuzz_[a-z_]*: .*, no findings$' "$log" || true)"
  findings="$(grep -c '^fuzz_[a-z_]*: FAILED, see ' "$log" || true)"
  passed=$((passed + clean))
  failed=$((failed + findings))
  if [[ "$findings" -gt 0 ]]; then
    not_passed+=("failed: fuzz: ${findings} target(s) found a fault or did not finish, see build/fuzz")
  elif [[ "$status" -ne 0 ]]; then
    count_step "fuzz: build" 1
  fi
}

build_and_test default
build_and_test asan
build_and_test lto-gcc -R 'ErrorStop|CallerWalk|e2e.error|^start\.'
build_and_test lto-clang -R 'ErrorStop|CallerWalk|e2e.error|^start\.'
# The shipped program as distributions' package builds make it, with their
# compiler and linker flags (CMakePresets.json), through the end-to-end
# suites and the runtime test. Debian's flags are dpkg-buildflags' with all
# hardening; debhelper adds CPPFLAGS to CXXFLAGS for CMake, as the preset
# does. Arch's compiler protects the stack by default, which its preset
# passes as a flag.
debian_flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}
if debian_cxxflags="$(debian_flags CXXFLAGS)" && debian_cppflags="$(debian_flags CPPFLAGS)" &&
  debian_ldflags="$(debian_flags LDFLAGS)" && [[ "$debian_cxxflags" == *-fstack-protector* ]]; then
  CXXFLAGS="$debian_cxxflags" CPPFLAGS="$debian_cppflags" LDFLAGS="$debian_ldflags" \
    build_and_test dist-debian
else
  count_step "dist-debian: dpkg-buildflags gave no hardening flags" 1
fi
build_and_test dist-fedora
build_and_test dist-arch
build_and_test windows
build_and_test windows64
# The 64-bit error stop's chain and how a failed check ends, in the other
# build types; the unit tests are one test under wine.
build_and_test windows64-release -R 'unit|e2e.error|runtime|^start\.'
build_and_test windows64-lto -R 'unit|e2e.error|runtime|^start\.'
# The other Linux processors, under qemu-user: every suite of each, then the
# error stop and the start in link-time optimised builds. armel is armhf's
# code for an older processor and soft float, with a package of its own (its
# kernel test boots it on armhf's kernel); s390x is the one big-endian
# processor, whose suites expect the same bytes as x86-64's.
for processor in aarch64 riscv64 armhf i386 armel ppc64le s390x; do
  build_and_test "linux-${processor}"
  build_and_test "linux-${processor}-lto" -R 'unit|e2e.error|^start\.'
done
# The release, packaged from the builds above, which a release made on its
# own would only repeat: a second one, built from its source archive outside
# git in another folder and at a later time, must give the same bytes, and
# the same programs as these builds.
echo "== release"
status=0
scripts/release.sh --reuse-builds || status=$?
count_step release "$status"
if [[ "$status" -eq 0 ]]; then
  run_cases release tests/package/release_test.py --dist dist
  # The release's Arch Linux package, which makepkg built from the source
  # archive, installed, run and removed by pacman in a scratch root.
  echo "== arch package"
  status=0
  python3 tests/package/arch_package_test.py --package dist/digitsum-[0-9]*-x86_64.pkg.tar.zst \
    --build-log build/arch-package.log || status=$?
  count_step "arch package" "$status"
  # The Windows installers, installed, run, upgraded, repaired and removed
  # by wine's msiexec in a wine prefix of the test's own.
  echo "== msi packages"
  status=0
  python3 tests/package/msi_package_test.py --dist dist || status=$?
  count_step "msi packages" "$status"
  echo "== reproducible"
  status=0
  python3 tests/package/reproducible_build.py --first dist --first-builds build | tee build/reproducible.log ||
    status=$?
  count_outcome reproducible "$status" "$(sed -n 's/^skipped: reproducible: //p' build/reproducible.log)"
fi
fuzz
echo "== lint"
status=0
scripts/lint.sh || status=$?
count_step lint "$status"
# The benchmarks only print figures (bench/run.sh); here they are built so
# that they keep building.
echo "== bench: build"
status=0
configure_and_build release -DDIGITSUM_TESTS=OFF || status=$?
count_step "bench: build" "$status"

outcome=0
if [[ ${#not_passed[@]} -gt 0 ]]; then
  echo "== not passed"
  printf '%s\n' "${not_passed[@]}"
fi
if [[ "$failed" -gt 0 ]]; then
  outcome=1
fi
if [[ "${CI:-}" == true && "$skipped" -gt 0 ]]; then
  echo "CI runs every test, and ${skipped} could not run here: install what the skips name"
  outcome=1
fi
echo "summary: ${passed} passed, ${failed} failed, ${skipped} skipped"
exit "$outcome"
