#!/bin/bash
# Writes the source archive of a commit, OUT_DIR/digitsum-VERSION.tar.gz:
# one top folder, digitsum-VERSION/, holding the commit's files as git
# archive gives them, owned by root, every time stamp the commit's,
# compressed by gzip -9n (no name, no time), so that one commit gives the
# same bytes wherever and whenever it is packed. VERSION is that of the archived top CMakeLists.txt.
# It builds outside git; the build then takes the time of its top
# CMakeLists.txt, the commit's, for SOURCE_DATE_EPOCH.
#
# Usage: scripts/source-archive.sh OUT_DIR [COMMIT]   (HEAD where none is named)
#        scripts/source-archive.sh OUT_DIR --worktree
# --worktree packs the files of the working tree as they stand, new ones
# too, less ignored ones, so that a tree not yet committed is tested and
# released as it is: where they are HEAD's, it packs HEAD, the same bytes;
# otherwise a commit of them on HEAD, made aside with HEAD's committer and
# time, so that the same changes on the same HEAD give the same bytes, and
# the files keep HEAD's time, which the build takes for SOURCE_DATE_EPOCH.
set -euo pipefail
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 OUT_DIR [COMMIT | --worktree]" >&2
  exit 2
fi
out_dir="$1"
revision="${2:-HEAD}"
cd "$(dirname "$0")/.."

if [[ "$revision" == --worktree ]]; then
  # A tree object of the working tree, made through an index of its own, so
  # that neither the index nor any branch changes.
  index="$(mktemp)"
  trap 'rm -f "$index"' EXIT
  GIT_INDEX_FILE="$index" git read-tree HEAD
  GIT_INDEX_FILE="$index" git add --all .
  tree="$(GIT_INDEX_FILE="$index" git write-tree)"
  revision=HEAD
  if [[ "$tree" != "$(git rev-parse 'HEAD^{tree}')" ]]; then
    # No branch points at it: git's objects hold it until they are pruned.
    name="$(git log -1 --format=%cn)" email="$(git log -1 --format=%ce)"
    date="$(git log -1 --format='%ct +0000')"
    revision="$(GIT_AUTHOR_NAME="$name" GIT_AUTHOR_EMAIL="$email" GIT_AUTHOR_DATE="$date" \
      GIT_COMMITTER_NAME="$name" GIT_COMMITTER_EMAIL="$email" GIT_COMMITTER_DATE="$date" \
      git commit-tree "$tree" -p HEAD -m "The working tree, not committed, on its HEAD")"
  fi
fi

version="$(git show "${revision}:CMakeLists.txt" |
  sed -n 's/^project(digitsum VERSION \([0-9][0-9.]*\)[ )].*/\1/p')"
if [[ -z "$version" ]]; then
  echo "source-archive: no version in the project() call of ${revision}'s CMakeLists.txt" >&2
  exit 1
fi
mkdir -p "$out_dir"
archive="${out_dir}/digitsum-${version}.tar.gz"
# Files rw-r--r--, and rwxr-xr-x where git keeps them executable, whatever
# the git configuration of the one who packs (whose tar.umask defaults to
# 0002, group-writable).
git -c tar.umask=0022 archive --format=tar --prefix="digitsum-${version}/" "$revision" |
  gzip -9n >"$archive"
echo "$archive"
