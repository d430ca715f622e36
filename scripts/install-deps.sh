#!/bin/bash
# Installs the Debian packages that the named groups need, where missing.
# Usage: scripts/install-deps.sh GROUP...   (groups: build test windows analysis bench)
# As root it uses apt-get; otherwise it names what to install and fails.
set -euo pipefail

declare -A GROUP_PACKAGES=(
  [build]="cmake ninja-build g++"
  [test]="libgtest-dev python3 binutils"
  [windows]="g++-mingw-w64-i686-posix wine wine32:i386 python3-pyte"
  [analysis]="clang libclang-rt-14-dev llvm clang-tidy clang-format cppcheck"
  [bench]="valgrind strace libbenchmark-dev python3"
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
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: please install these Debian packages: ${missing[*]}" >&2
  if [[ " ${missing[*]}" == *":i386"* ]]; then
    echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
  fi
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
