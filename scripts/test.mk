# The steps of scripts/test.sh and what each needs first, for GNU make:
#   make -f scripts/test.mk -k -j"$(nproc)" all
# Each target is one step; scripts/test_step.py runs it, writes its output
# to build/logs/STEP.log and its outcome to build/steps/STEP.json, and
# always succeeds, so that every step runs even after one has failed.
# scripts/test.sh runs this file and then counts the outcomes.
#
# Make's jobserver holds one token per processor. Each step's recipe is
# marked with "+", so that make hands it the jobserver: test_step.py then
# takes the tokens that lie free when it starts, beside the one make took
# for it, and gives its ninja, ctest, make or xargs that many jobs and one
# more (none of those tools joins a jobserver itself).
#
# make starts each step in the order in which it became ready, and takes up
# those that are ready together in the order of the prerequisites below.
# So every build waits for the two compile databases that the static checks
# need (a few seconds): then the static checks start first, then the
# builds, the release's ten before the others and those of the slower
# suites before the faster.

STEP := python3 scripts/test_step.py

# The folder of the test scripts that the run calls itself, on the release;
# CTest finds all the others.
RELEASE_TESTS := tests/package
RELEASE_TEST := $(RELEASE_TESTS)/release_test.py
ARCH_PACKAGE_TEST := $(RELEASE_TESTS)/arch_package_test.py
MSI_PACKAGE_TEST := $(RELEASE_TESTS)/msi_package_test.py
SOURCE_RPM_TEST := $(RELEASE_TESTS)/source_rpm_test.py
REPRODUCIBLE_TEST := $(RELEASE_TESTS)/reproducible_build.py
SIGNING_TEST := $(RELEASE_TESTS)/signing_test.py
DEBIAN_SOURCE_TEST := $(RELEASE_TESTS)/debian_source_test.py
REPOSITORY_TEST := $(RELEASE_TESTS)/repository_test.py

# The builds that scripts/release.sh --reuse-builds packages.
RELEASE_PRESETS := default linux-aarch64 linux-riscv64 linux-armhf linux-armel linux-i386 \
  linux-ppc64le linux-s390x windows windows64
# Every preset with tests, in the order that the list of what did not pass
# names them.
LEGS := default asan lto-gcc lto-clang dist-debian dist-fedora dist-arch windows windows64 \
  windows64-release windows64-lto linux-aarch64 linux-aarch64-lto linux-riscv64 \
  linux-riscv64-lto linux-armhf linux-armhf-lto linux-i386 linux-i386-lto linux-armel \
  linux-armel-lto linux-ppc64le linux-ppc64le-lto linux-s390x linux-s390x-lto
# The same, the slowest suites first, in the order that they start.
TEST_PRESETS := linux-aarch64-lto linux-aarch64 linux-s390x linux-armel linux-i386 linux-armhf \
  linux-riscv64 default windows linux-ppc64le windows64 linux-armel-lto asan windows64-release \
  windows64-lto linux-i386-lto linux-s390x-lto linux-armhf-lto linux-riscv64-lto \
  linux-ppc64le-lto lto-gcc lto-clang dist-debian dist-fedora dist-arch

# Part of the suites, in the link-time optimised and the other build types:
# the error stop's chain, how a failed check ends and the start.
lto-gcc.test lto-clang.test: CTEST_ARGS := -R 'ErrorStop|CallerWalk|e2e.error|^start\.'
windows64-release.test windows64-lto.test: CTEST_ARGS := -R 'unit|e2e.error|runtime|^start\.'
$(patsubst %,linux-%-lto.test,aarch64 riscv64 armhf i386 armel ppc64le s390x): \
  CTEST_ARGS := -R 'unit|e2e.error|^start\.'

# A step that the configure of some presets needs first, such as a library
# built once for a toolchain and shared by its presets, goes here as a
# prerequisite of their builds, and runs through "$(STEP) prepare NAME
# COMMAND...", which counts only for the builds that fail after it:
#   GTEST_AARCH64 := linux-aarch64.build linux-aarch64-lto.build
#   $(GTEST_AARCH64): gtest-aarch64.prepare
#   gtest-aarch64.prepare:
#   	+@$(STEP) prepare $@ cmake ...

ifneq ($(sort $(LEGS)),$(sort $(TEST_PRESETS)))
$(error LEGS and TEST_PRESETS name other presets)
endif

STEPS := default.configure fuzz.configure $(foreach preset,$(LEGS),$(preset).build $(preset).test) \
  release release.cases release.signed arch-package msi-packages source-rpm debian-source \
  reproducible repository fuzz lint bench.build

.PHONY: all steps $(STEPS)
all: lint reproducible release.cases release.signed arch-package msi-packages source-rpm \
  debian-source repository fuzz $(TEST_PRESETS:=.test) bench.build

# The names of the steps, in the order that the summary lists them.
steps:
	@echo $(STEPS)

$(TEST_PRESETS:=.build): %.build:
	+@$(STEP) build $*

$(TEST_PRESETS:=.test): %.test: %.build
	+@$(STEP) test $* $(CTEST_ARGS)

release: $(RELEASE_PRESETS:=.build)
	+@$(STEP) release

release.cases: release
	+@$(STEP) release-cases $(RELEASE_TEST)

arch-package: release
	+@$(STEP) arch-package $(ARCH_PACKAGE_TEST)

msi-packages: release
	+@$(STEP) msi-packages $(MSI_PACKAGE_TEST)

release.signed: release
	+@$(STEP) release-signed $(SIGNING_TEST)

source-rpm: release
	+@$(STEP) source-rpm $(SOURCE_RPM_TEST)

debian-source: release
	+@$(STEP) debian-source $(DEBIAN_SOURCE_TEST)

reproducible: release
	+@$(STEP) reproducible $(REPRODUCIBLE_TEST)

# The release in package repositories, each case of apt's, dnf's, zypper's
# and pacman's a count of its own.
repository: release
	+@$(STEP) repository $(REPOSITORY_TEST)

# The static checks need the compile databases of the default and the fuzz
# builds, not the builds, so they start within seconds.
default.configure:
	+@$(STEP) prepare $@ cmake --preset default -DDIGITSUM_WERROR=$(DIGITSUM_WERROR) \
	  -DDIGITSUM_TESTS=ON
$(TEST_PRESETS:=.build) bench.build: | default.configure fuzz.configure

fuzz.configure:
	+@$(STEP) prepare $@ cmake --preset fuzz -DDIGITSUM_WERROR=$(DIGITSUM_WERROR)

fuzz: fuzz.configure
	+@$(STEP) fuzz

lint: default.configure fuzz.configure
	+@$(STEP) lint

bench.build:
	+@$(STEP) bench-build
