#!/bin/bash
# Builds digitsum's source package, OUT_DIR/digitsum-VERSION-RELEASE.src.rpm,
# from the recipe that the configure step fills in
# (BUILD/digitsum-source.rpmbuild, of
# packaging/rpm/digitsum-source.rpmbuild.in) and the release's source
# archive (digitsum-VERSION.tar.gz, as scripts/source-archive.sh makes
# it). Its packager is the maintainer that the archive's
# cmake/packaging.cmake names, as for the other packages.
#
# Usage: packaging/rpm/build-source-package.sh RECIPE SOURCE_ARCHIVE OUT_DIR
#
# The same recipe and archive give the same bytes whoever packs them,
# wherever and whenever. rpm records each file's time, mode and owner: the
# two files are copied in with the modes of umask 022 and the time
# SOURCE_DATE_EPOCH (which the recipe also takes for the build time), and
# rpmbuild runs as root, in a user namespace where the one who runs the
# script is not root (as packaging/arch/build-package.sh does, which the
# kernel must allow). It also records the recipe's steps with rpmbuild's
# folders in them: rpmbuild runs in a mount namespace of its own, where the
# script's temporary folder stands at /tmp, the same path in every build.
set -euo pipefail

# The recipe's name in the source package: rpmbuild and rpmlint find a
# source package's recipe by its ending (rpmlint: no-spec-file).
packed_recipe="SPECS/digitsum.spec"

# Runs in the namespace: puts the temporary folder WORK at /tmp, then packs.
# Usage: rpmbuild_in_namespace WORK PACKAGER RECIPE (RECIPE under WORK)
rpmbuild_in_namespace() {
  set -euo pipefail
  mount --bind "$1" /tmp
  cd /tmp
  exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home \
    LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" \
    rpmbuild -bs --nodeps --define "_topdir /tmp" --define "packager $2" "$3"
}

if [[ $# -ne 3 ]]; then
  echo "usage: $0 RECIPE SOURCE_ARCHIVE OUT_DIR" >&2
  exit 2
fi
recipe="$1"
archive="$2"
out_dir="$3"
fail() {
  echo "build-source-package: $*" >&2
  exit 1
}
for tool in rpmbuild unshare; do
  command -v "$tool" >/dev/null || fail "no ${tool} here (scripts/install-deps.sh release)"
done
[[ -n "${SOURCE_DATE_EPOCH:-}" ]] || fail "SOURCE_DATE_EPOCH is unset"
version="$(sed -n 's/^Version: *\([0-9][0-9.]*\)$/\1/p' "$recipe")"
[[ -n "$version" ]] || fail "${recipe} names no Version"
[[ "$(basename "$archive")" == "digitsum-${version}.tar.gz" ]] ||
  fail "$(basename "$archive") is not the source archive of version ${version}"

work="$(mktemp -d -t digitsum-srpm.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{SOURCES,SPECS,SRPMS,home,sources}
tar -xzf "$archive" -C "$work/sources" "digitsum-${version}/cmake/packaging.cmake"
maintainer="$(sed -n 's/^set(DIGITSUM_MAINTAINER "\([^"]*\)")$/\1/p' \
  "$work/sources/digitsum-${version}/cmake/packaging.cmake")"
[[ -n "$maintainer" ]] || fail "no DIGITSUM_MAINTAINER in the cmake/packaging.cmake of ${archive}"
rm -rf "$work/sources"
install -m 0644 "$recipe" "$work/$packed_recipe"
install -m 0644 "$archive" "$work/SOURCES/"
touch --date="@${SOURCE_DATE_EPOCH}" "$work/$packed_recipe" \
  "$work/SOURCES/$(basename "$archive")"

export SOURCE_DATE_EPOCH
in_namespace="$(declare -f rpmbuild_in_namespace); rpmbuild_in_namespace \"\$@\""
namespace=(unshare --mount --propagation private)
if [[ $(id -u) -ne 0 ]]; then
  namespace=(unshare --user --map-root-user --mount --propagation private)
fi
"${namespace[@]}" -- "$BASH" -c "$in_namespace" rpmbuild "$work" "$maintainer" "$packed_recipe" \
  >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  fail "rpmbuild failed, or no namespace could be made for it (see above)"
}
packages=("$work"/SRPMS/*.src.rpm)
[[ ${#packages[@]} -eq 1 && -f "${packages[0]}" ]] || fail "rpmbuild made no source package"
mkdir -p "$out_dir"
cp "${packages[0]}" "$out_dir/"
echo "build-source-package: ${out_dir}/$(basename "${packages[0]}")"
