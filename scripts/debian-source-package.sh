#!/bin/bash
# Writes the Debian source package of a source archive of a commit
# (digitsum-VERSION.tar.gz, as scripts/source-archive.sh makes it) to
# OUT_DIR: digitsum_VERSION-REVISION.dsc, digitsum_VERSION.orig.tar.gz (the
# archive itself, byte for byte) and digitsum_VERSION-REVISION.debian.tar.xz,
# which holds the archive's packaging/debian/ as debian/. dpkg-buildpackage
# builds the .deb from it as Debian builds packages (doc/packaging.md).
#
# Usage: scripts/debian-source-package.sh SOURCE_ARCHIVE OUT_DIR
#
# Everything comes from the archive, none of it from the tree that runs
# this script, so that a release made from an unpacked archive packs the
# same bytes. The same archive gives the same bytes wherever and whenever it
# is packed: dpkg-source sorts the members of debian.tar.xz, owns them by
# root and clamps their times to SOURCE_DATE_EPOCH (the archive's time,
# that of its top CMakeLists.txt, where it is unset); the modes are set
# here, whatever the umask; xz runs in one thread, whose output is the
# same on any number of processors; and the .dsc is not signed.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 SOURCE_ARCHIVE OUT_DIR" >&2
  exit 2
fi
archive="$(realpath "$1")"
out_dir="$2"
fail() {
  echo "debian-source-package: $*" >&2
  exit 1
}
command -v dpkg-source >/dev/null ||
  fail "no dpkg-source here (Debian package dpkg-dev: scripts/install-deps.sh release)"

work="$(mktemp -d -t digitsum-debian-source.XXXXXX)"
trap 'rm -rf "$work"' EXIT
tar -xzf "$archive" -C "$work" --no-same-owner
tops=("$work"/*)
[[ ${#tops[@]} -eq 1 && -f "${tops[0]}/CMakeLists.txt" && -d "${tops[0]}/packaging/debian" ]] ||
  fail "${archive} has no single top folder with a CMakeLists.txt and packaging/debian/"
top="${tops[0]}"
version="$(sed -n 's/^project(digitsum VERSION \([0-9][0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")"
[[ -n "$version" ]] || fail "no version in the project() line of ${archive}"
[[ "$(basename "$top")" == "digitsum-${version}" ]] ||
  fail "the top folder of ${archive} is $(basename "$top"), not digitsum-${version}"
[[ ! -e "$top/debian" ]] || fail "${archive} holds a debian/ folder of its own"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(stat -c %Y "$top/CMakeLists.txt")}"

# debian/ is packaging/debian/ as the archive holds it: folders and
# executable files rwxr-xr-x, other files rw-r--r--.
cp -R "$top/packaging/debian" "$top/debian"
find "$top/debian" -type d -exec chmod 755 {} +
find "$top/debian" -type f -perm -u+x -exec chmod 755 {} +
find "$top/debian" -type f ! -perm -u+x -exec chmod 644 {} +
debian_version="$(LC_ALL=C dpkg-parsechangelog -l "$top/debian/changelog" -S Version)"
[[ "$debian_version" == "${version}-"* ]] ||
  fail "debian/changelog's top version ${debian_version} is not one of ${version}"

cp "$archive" "$work/digitsum_${version}.orig.tar.gz"
(cd "$work" && LC_ALL=C TZ=UTC0 dpkg-source --threads-max=1 -b "$(basename "$top")") ||
  fail "dpkg-source failed (see above)"

mkdir -p "$out_dir"
for name in "digitsum_${debian_version}.dsc" "digitsum_${version}.orig.tar.gz" \
  "digitsum_${debian_version}.debian.tar.xz"; do
  [[ -f "$work/$name" ]] || fail "dpkg-source made no ${name}"
  cp "$work/$name" "$out_dir/"
  chmod 644 "$out_dir/$name"
  echo "debian-source-package: ${out_dir}/${name}"
done
