#!/bin/bash
# Installs the Debian packages that the named groups need, where missing.
# Usage: scripts/install-deps.sh GROUP...   (groups: build test windows ports kernel analysis bench
#        package dist release repository repository-test)
# As root it uses apt-get; otherwise it names what to install and fails.
set -euo pipefail

declare -A GROUP_PACKAGES=(
  [build]="cmake ninja-build g++"
  # make runs scripts/test.sh's steps (scripts/test.mk).
  [test]="libgtest-dev python3 binutils make"
  # bsdtar (libarchive-tools) packs the .zip again (cmake/cpack-sorted-zip.cmake).
  [windows]="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 python3-pyte libarchive-tools"
  [ports]="g++-aarch64-linux-gnu g++-riscv64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-i686-linux-gnu g++-powerpc64le-linux-gnu g++-s390x-linux-gnu qemu-user-static"
  # qemu-system for each processor's kernel test; the kernels and busybox
  # come from Debian's archive when the tests run (tests/kernel).
  [kernel]="qemu-system-x86 qemu-system-arm qemu-system-ppc qemu-system-misc opensbi debian-archive-keyring dpkg"
  [analysis]="clang libclang-rt-14-dev llvm lld clang-tidy clang-format cppcheck"
  [bench]="valgrind strace libbenchmark-dev python3"
  # rpm and rpmlint build and check the .rpm; pacman installs the Arch Linux
  # package in a scratch root (tests/package/arch_package_test.py); disorderfs,
  # faketime and the locales vary the second release of
  # tests/package/reproducible_build.py; gdb turns an installed program's error
  # report into source lines with its debug package (tests/package/package_test.py);
  # debugedit's find-debuginfo, with elfutils' eu-strip and dwz, makes the
  # debug packages of the source rpm's build as Fedora's settings ask for
  # them (tests/package/source_rpm_test.py); debhelper builds the Debian
  # source package and autopkgtest runs its tests
  # (tests/package/debian_source_test.py).
  [package]="lintian rpmlint rpm diffoscope-minimal dpkg-dev devscripts checksec pacman-package-manager zstd disorderfs faketime locales-all gdb debugedit elfutils dwz debhelper autopkgtest"
  [dist]="dpkg-dev"
  # scripts/release.sh, beside build and ports: rpmbuild, the Windows
  # compilers, and makepkg for the Arch Linux package (packaging/arch), which
  # packs with bsdtar and zstd and whose check() runs the suites with GoogleTest
  # and Python; wixl and msibuild for the Windows installers
  # (packaging/windows), whose test reads them with msiinfo and msiextract;
  # gnupg, rpm's rpmsign, osslsigncode and openssl sign the release given keys
  # (scripts/sign-release.sh), and check its signatures in its test;
  # dpkg-source packs the Debian source package (scripts/debian-source-package.sh).
  [release]="dpkg-dev rpm g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix makepkg pacman-package-manager libarchive-tools zstd libgtest-dev python3 wixl msitools gnupg osslsigncode openssl"
  # scripts/repository.sh: apt-ftparchive, createrepo_c, repo-add and gpg
  # write and sign the repositories.
  [repository]="apt-utils createrepo-c pacman-package-manager libarchive-tools zstd gpg gpgv gpgconf rpm dpkg"
  # Their test (tests/package/repository_test.py): dnf and zypper are the rpm
  # clients beside apt and pacman; rpm2cpio and cpio repack an .rpm.
  [repository-test]="dnf zypper rpm2cpio cpio"
)

wanted=()
for group in "$@"; do
  if [[ -z "${GROUP_PACKAGES[$group]+set}" ]]; then
    echo "install-deps: unknown group '$group'" >&2
    exit 2
  fi
  for package in ${GROUP_PACKAGES[$group]}; do
    wanted+=("$package")
  done
done

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: the packages for $* are installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: please install these Debian packages: ${missing[*]}" >&2
  if [[ " ${missing[*]}" == *":i386"* ]]; then
    echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
    echo "  (with i386, apt upgrades about 90 installed packages to match their i386 twins)" >&2
  fi
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  # A library of two architectures must have one version in both, so apt
  # upgrades each installed amd64 package that wine32 needs as i386 too to
  # the archive's version.
  echo "install-deps: adding the i386 architecture for wine32; this upgrades about 90" \
    "installed packages (on a fresh Debian 12) to the versions of their i386 twins"
  dpkg --add-architecture i386
fi
echo "install-deps: updating the package lists"
apt-get update -qq
echo "install-deps: installing ${missing[*]}"
apt-get install -s --no-install-recommends "${missing[@]}" |
  sed -n 's/^\([0-9]* upgraded, [0-9]* newly installed\).*/install-deps: \1/p'

# apt's own output goes to a log; its status lines (on descriptor 3) become
# a progress line at every quarter of the download and of the installation.
log="$(mktemp -t install-deps.XXXXXX.log)"
show_progress() {
  awk '
    /^dlstatus:/ { split($0, field, ":"); step = "downloading"; percent = field[3] }
    /^pmstatus:/ { step = "installing"; match($0, /:[0-9.]+:/); percent = substr($0, RSTART + 1, RLENGTH - 2) }
    step != "" {
      quarter = int(percent / 25)
      if (step != shown_step || quarter > shown_quarter) {
        printf "install-deps: %s, %d%%\n", step, quarter * 25
        fflush()
        shown_step = step
        shown_quarter = quarter
      }
      step = ""
    }'
}
if ! apt-get install -y -q --no-install-recommends -o APT::Status-Fd=3 "${missing[@]}" \
  3>&1 >"$log" 2>&1 | show_progress; then
  echo "install-deps: apt-get failed; its last lines (all of them in ${log}):" >&2
  tail -20 "$log" >&2
  exit 1
fi
rm -f "$log"
echo "install-deps: done"
