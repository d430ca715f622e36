#!/bin/bash
# Builds the Arch Linux package of the program from a source archive of a
# commit (digitsum-VERSION.tar.gz, as scripts/source-archive.sh makes it),
# as an Arch machine builds it from the recipe: makepkg runs the recipe
# (PKGBUILD here) with Arch's own makepkg.conf (makepkg.conf here), whose
# flags the build takes and whose check() runs the end-to-end suites. It
# writes OUT_DIR/digitsum-VERSION-1-x86_64.pkg.tar.zst and the package of
# its debug information, which makepkg's debug option makes,
# OUT_DIR/digitsum-debug-VERSION-1-x86_64.pkg.tar.zst.
#
# Usage: packaging/arch/build-package.sh [--nocheck] SOURCE_ARCHIVE OUT_DIR
#   --nocheck: makepkg --nocheck, which leaves check() and the tests out.
#
# - The recipe is filled in with the version, summary and maintainer that
#   the archive's sources hold and with the archive's SHA-256, which makepkg
#   checks.
# - makepkg -d: Debian has no Arch package database to find the recipe's
#   dependencies in; Debian's own packages stand in for them (cmake, g++,
#   gtest and python3: scripts/install-deps.sh build release).
# - makepkg refuses to run as root, as a build could then harm the system.
#   Run as root, this script runs it as the user nobody, with no groups, no
#   capabilities and no way to gain any; never as root. Otherwise it runs
#   as the user who runs the script.
# - The same archive gives the same bytes wherever and whenever it is
#   built. SOURCE_DATE_EPOCH, where it is unset, is the archive's time (that
#   of its top CMakeLists.txt, the commit's); makepkg stamps every file with
#   it. The package's .BUILDINFO names the folders of the build and of the
#   recipe, so makepkg runs in a mount namespace of its own, where the
#   script's temporary folder stands at /tmp: the same paths in every build,
#   and none that another build on the machine sees. As another user than
#   root the namespace is made in a user namespace, which the kernel must
#   allow (kernel.unprivileged_userns_clone on Debian).
#
# MAKEFLAGS and CTEST_PARALLEL_LEVEL set the build's and the check's jobs;
# every processor where they are unset. The package's bytes do not depend
# on them.
set -euo pipefail

# Runs in the namespace, as root there: puts the temporary folder WORK at
# /tmp, then runs makepkg as the user without privileges, or as the user
# UID:GID who ran the script, mapped back from the user namespace's root.
# Usage: makepkg_in_namespace WORK [UID GID]
makepkg_in_namespace() {
  set -euo pipefail
  local inside=/tmp
  mount --bind "$1" "$inside"
  cd "${inside}/startdir"
  local environment=(
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    HOME="${inside}/home" TMPDIR="$inside" LANG=C.UTF-8
    SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" PACKAGER="$PACKAGER"
    MAKEFLAGS="$MAKEFLAGS" CTEST_PARALLEL_LEVEL="$CTEST_PARALLEL_LEVEL"
    BUILDDIR="${inside}/build" PKGDEST="${inside}/packages" SRCDEST="${inside}/startdir")
  local makepkg=(makepkg --config "${inside}/makepkg.conf" --nodeps --noconfirm --nocolor)
  if [[ -n "$MAKEPKG_CHECK" ]]; then
    makepkg+=("$MAKEPKG_CHECK")
  fi
  if [[ $# -eq 3 ]]; then
    exec unshare --user --map-user="$2" --map-group="$3" -- \
      env -i "${environment[@]}" "${makepkg[@]}"
  fi
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
    --bounding-set=-all --no-new-privs -- env -i "${environment[@]}" "${makepkg[@]}"
}

export MAKEPKG_CHECK=""
if [[ "${1:-}" == --nocheck ]]; then
  MAKEPKG_CHECK=--nocheck
  shift
fi
if [[ $# -ne 2 ]]; then
  echo "usage: $0 [--nocheck] SOURCE_ARCHIVE OUT_DIR" >&2
  exit 2
fi
archive="$(realpath "$1")"
out_dir="$2"
here="$(cd "$(dirname "$0")" && pwd)"

fail() {
  echo "build-package: $*" >&2
  exit 1
}
# makepkg.conf is Arch's for x86_64: its flags and CARCH are that processor's.
[[ "$(uname -m)" == x86_64 ]] || fail "the package is built for x86_64, on x86_64, not on $(uname -m)"
for tool in makepkg bsdtar zstd fakeroot unshare setpriv; do
  command -v "$tool" >/dev/null ||
    fail "no ${tool} here (Debian packages: scripts/install-deps.sh release)"
done

work="$(mktemp -d -t digitsum-arch.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{startdir,build,packages,home,sources}

# What the recipe takes from the sources: the version and the summary from
# the top CMakeLists.txt, the maintainer from the packaging's.
tar -xzf "$archive" -C "$work/sources" --wildcards '*/CMakeLists.txt' '*/cmake/packaging.cmake'
tops=("$work"/sources/*)
[[ ${#tops[@]} -eq 1 && -f "${tops[0]}/CMakeLists.txt" && ! -L "${tops[0]}/CMakeLists.txt" ]] ||
  fail "${archive} has no single top folder with a CMakeLists.txt"
top="${tops[0]}"
project_line="$(grep -m1 '^project(digitsum ' "$top/CMakeLists.txt" || true)"
version="$(sed -n 's/^project(digitsum VERSION \([0-9][0-9.]*\) .*/\1/p' <<<"$project_line")"
summary="$(sed -n 's/.* DESCRIPTION "\([^"]*\)".*/\1/p' <<<"$project_line")"
maintainer="$(sed -n 's/^set(DIGITSUM_MAINTAINER "\([^"]*\)")$/\1/p' "$top/cmake/packaging.cmake")"
[[ -n "$version" && -n "$summary" ]] || fail "no version and summary in the project() line of ${archive}"
[[ -n "$maintainer" ]] || fail "no DIGITSUM_MAINTAINER in the cmake/packaging.cmake of ${archive}"
[[ "$(basename "$top")" == "digitsum-${version}" ]] ||
  fail "the top folder of ${archive} is $(basename "$top"), not digitsum-${version}"
# They stand in the recipe's quoted strings.
for value in "$summary" "$maintainer"; do
  [[ "$value" != *[\'\"\\\$\`]* ]] || fail "a quote, backslash or \$ in: ${value}"
done
release="$(sed -n 's/^pkgrel=\([0-9][0-9.]*\)$/\1/p' "$here/PKGBUILD")"
[[ -n "$release" ]] || fail "no pkgrel in $here/PKGBUILD"
checksum="$(sha256sum "$archive")"
checksum="${checksum%% *}"

recipe="$(<"$here/PKGBUILD")"
recipe="${recipe//@DIGITSUM_VERSION@/"$version"}"
recipe="${recipe//@DIGITSUM_SUMMARY@/"$summary"}"
recipe="${recipe//@DIGITSUM_MAINTAINER@/"$maintainer"}"
recipe="${recipe//@DIGITSUM_SOURCE_SHA256@/"$checksum"}"
[[ "$recipe" != *@DIGITSUM_* ]] || fail "the recipe holds a placeholder that this script does not fill"
printf '%s\n' "$recipe" >"$work/startdir/PKGBUILD"
cp "$archive" "$work/startdir/digitsum-${version}.tar.gz"
cp "$here/makepkg.conf" "$work/makepkg.conf"

export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(stat -c %Y "$top/CMakeLists.txt")}"
export PACKAGER="$maintainer"
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
rm -rf "$work/sources"

in_namespace="$(declare -f makepkg_in_namespace); makepkg_in_namespace \"\$@\""
if [[ $(id -u) -eq 0 ]]; then
  chown -R nobody:nogroup "$work"
  unshare --mount --propagation private -- "$BASH" -c "$in_namespace" makepkg "$work" ||
    fail "makepkg failed (see above)"
else
  unshare --user --map-root-user --mount --propagation private -- \
    "$BASH" -c "$in_namespace" makepkg "$work" "$(id -u)" "$(id -g)" ||
    fail "makepkg failed, or no user namespace could be made for it (see above)"
fi

mkdir -p "$out_dir"
for name in digitsum digitsum-debug; do
  package="$work/packages/${name}-${version}-${release}-x86_64.pkg.tar.zst"
  [[ -f "$package" ]] || fail "makepkg made no $(basename "$package")"
  cp "$package" "$out_dir/"
  echo "build-package: ${out_dir}/$(basename "$package")"
done
