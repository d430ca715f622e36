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
# each case of its test as one, the release signed with throwaway keys as one
# and each case of its test as one, the Arch Linux package's test as one, the
# Windows installers' test as one, the reproducibility check (a second
# release, compared byte for byte) as one, and each case of the package
# repositories' test as one.
#
# The console gets one line for each step as it ends, and each failed case's
# own output, cut, with the path to the whole log; the run ends with its
# steps, the slowest first, the list of what did not pass, and the counts.
# A step whose inputs (the tree, new files too, the flags and the tools, by
# content) are those of its last passing run reuses that run's outcome and
# counts, and says so (scripts/step_cache.py); CI=true, or DIGITSUM_REUSE=off,
# runs every step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test windows ports kernel analysis bench package dist release \
  repository repository-test

export DIGITSUM_WERROR="${DIGITSUM_WERROR:-OFF}"

# One job per processor that the run may use (its affinity, and its
# cgroup's processor quota, as in a container), and no more than the memory
# holds: a step runs at most two processes for each of its jobs, and few of
# those take more than 0.5 GiB (the largest, a compiler, 0.7), so each job
# needs 1 GiB of the memory available, or of what the cgroup's limit leaves.
# scripts/machine.py says what lowered the count.
jobs="$(python3 scripts/machine.py jobs)"

# The steps run side by side as scripts/test.mk orders them, that many at
# once (scripts/test_step.py gives each its share); each writes its own log,
# build/logs/STEP.log. The outcomes of an earlier run would be counted
# again, so they go first.
rm -rf build/steps build/logs
started="$(date +%s)"
make -f scripts/test.mk --no-print-directory -k -j"$jobs" all ||
  echo "test: make itself failed; the steps that left no outcome count as failed"
export DIGITSUM_RUN_SECONDS="$(($(date +%s) - started))"
read -r -a steps < <(make -f scripts/test.mk --no-print-directory -s steps)
exec python3 scripts/test_step.py summary "${steps[@]}"
