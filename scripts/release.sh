#!/bin/bash
# Makes a release in dist/: for each Linux processor its .deb, its .rpm
# (none for armel, which no rpm distribution is built for) and its .tar.gz
# for any other Linux; each Windows .zip and .msi; the source archive of the
# commit; the Arch package, which packaging/arch/build-package.sh builds
# from that archive, and the source rpm, which holds it with the recipe
# that builds the .rpm from it (packaging/rpm/build-source-package.sh),
# and which each .rpm names as its SOURCERPM; the Debian source package of
# that archive (scripts/debian-source-package.sh); beside each package the
# program's debug information as its family keeps it; and SHA256SUMS over all of them. The same commit
# gives the same bytes in any folder at any time (doc/packaging.md).
# Given keys in its environment, it signs the release (scripts/sign-release.sh
# names them); a key that cannot sign fails it before anything is built.
#
# Usage: scripts/release.sh [--build-root DIR | --reuse-builds] [--source-archive FILE]
#                           [--dist DIR]
#        scripts/release.sh --sign-only UNSIGNED_DIST [--dist DIR]
#   By default each program is built in build/release-builds/PRESET (DIR/PRESET
#   with --build-root), without its tests. --reuse-builds packages
#   build/PRESET as scripts/test.sh leaves them, building only what is out of
#   date. The source archive is `git archive` of HEAD, or of the working
#   tree as it stands where it differs from HEAD (scripts/source-archive.sh
#   --worktree), so that the Arch package and the source rpm hold the
#   sources that the other packages were built from; outside a git
#   checkout, as in an unpacked source archive, it is the FILE given, or
#   there is none, nor an Arch package or a source rpm. --sign-only builds
#   nothing: it signs the unsigned release of this tree in UNSIGNED_DIST
#   into --dist.
# DIGITSUM_JOBS sets the jobs of each build; every processor where unset.
set -euo pipefail
# The modes of every file made are those of umask 022 whoever runs it, as
# dpkg-buildpackage has them: cpack's .deb takes its own members' modes
# (debian-binary, control.tar.gz, data.tar.gz) from the files it writes.
umask 022
cd "$(dirname "$0")/.."
tree="$PWD"

build_root="${tree}/build/release-builds"
reuse=false
source_archive=""
dist="${tree}/dist"
sign_only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-root) build_root="$(realpath -m "$2")" && shift 2 ;;
    --reuse-builds) reuse=true build_root="${tree}/build" && shift ;;
    --source-archive) source_archive="$(realpath "$2")" && shift 2 ;;
    --dist) dist="$(realpath -m "$2")" && shift 2 ;;
    --sign-only) sign_only="$(realpath -m "$2")" && shift 2 ;;
    *)
      echo "usage: scripts/release.sh [--build-root DIR | --reuse-builds] [--source-archive FILE]" \
        "[--dist DIR] | --sign-only UNSIGNED_DIST [--dist DIR]" >&2
      exit 2
      ;;
  esac
done

# The builds whose packages make the release: every Linux processor's and
# both Windows ones.
presets=(default linux-aarch64 linux-riscv64 linux-armhf linux-armel linux-i386 linux-ppc64le
  linux-s390x windows windows64)
# Each release file's name, by the processor's name in its family
# (cmake/packaging.cmake names them for cpack).
version="$(sed -n 's/^project(digitsum VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)"
if [[ -z "$version" ]]; then
  echo "release: CMakeLists.txt names no version in its project()" >&2
  exit 1
fi
debian_revision="$(sed -n 's/^set(DIGITSUM_DEBIAN_REVISION \([0-9][0-9.]*\))$/\1/p' \
  cmake/packaging.cmake)"
if [[ -z "$debian_revision" ]]; then
  echo "release: cmake/packaging.cmake names no DIGITSUM_DEBIAN_REVISION" >&2
  exit 1
fi
expected=()
for debian in amd64 arm64 riscv64 armhf armel i386 ppc64el s390x; do
  expected+=("digitsum_${version}-${debian_revision}_${debian}.deb"
    "digitsum-dbgsym_${version}-${debian_revision}_${debian}.deb")
done
for rpm in x86_64 aarch64 riscv64 armv7hl i686 ppc64le s390x; do
  expected+=("digitsum-${version}-1.${rpm}.rpm" "digitsum-debuginfo-${version}-1.${rpm}.rpm")
done
for processor in x86_64 aarch64 riscv64 armhf armel i686 ppc64le s390x; do
  expected+=("digitsum-${version}-linux-${processor}.tar.gz"
    "digitsum-${version}-linux-${processor}-debug.tar.gz")
done
for processor in i686 x86_64; do
  expected+=("digitsum-${version}-windows-${processor}.zip"
    "digitsum-${version}-windows-${processor}-debug.zip")
done
expected+=("digitsum-${version}-windows-i686.msi" "digitsum-${version}-windows-x86_64.msi")
source_name="digitsum-${version}.tar.gz"
arch_names=("digitsum-${version}-1-x86_64.pkg.tar.zst"
  "digitsum-debug-${version}-1-x86_64.pkg.tar.zst")
source_rpm_name="digitsum-${version}-1.src.rpm"
debian_source_names=("digitsum_${version}-${debian_revision}.dsc" "digitsum_${version}.orig.tar.gz"
  "digitsum_${version}-${debian_revision}.debian.tar.xz")

in_git=false
if top="$(git rev-parse --show-toplevel 2>/dev/null)" && [[ "$(realpath "$top")" == "$tree" ]]; then
  in_git=true
fi

if [[ -n "$sign_only" ]]; then
  scripts/install-deps.sh release
elif [[ "$reuse" == false ]]; then
  # What the builds and rpmbuild need.
  scripts/install-deps.sh build ports release
fi
# Every package's time stamps: the commit's time, or the time of the top
# CMakeLists.txt in an unpacked source archive (cmake/source-date-epoch.cmake),
# which keeps the commit's time.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  if [[ "$in_git" == true ]]; then
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
  else
    SOURCE_DATE_EPOCH="$(stat -c %Y CMakeLists.txt)"
  fi
fi
export SOURCE_DATE_EPOCH
# The keys come from the environment alone; one that cannot sign fails the
# release here, before anything is built.
signing=false
keys="${DIGITSUM_SIGNING_GNUPGHOME:-}${DIGITSUM_SIGNING_KEY:-}${DIGITSUM_AUTHENTICODE_PKCS12:-}"
keys+="${DIGITSUM_AUTHENTICODE_PASSWORD_FILE:-}${DIGITSUM_AUTHENTICODE_TIMESTAMP_URL:-}"
if [[ -n "$keys" ]]; then
  signing=true
  scripts/sign-release.sh --check
elif [[ -n "$sign_only" ]]; then
  echo "release: --sign-only, but no key to sign with (scripts/sign-release.sh names them)" >&2
  exit 2
fi
if [[ "$in_git" == true && -n "$(git status --porcelain)" ]]; then
  echo "release: the working tree differs from HEAD: every package, the source archive too," \
    "is of the working tree as it stands, new files and all; a release to publish is of a" \
    "commit" >&2
fi

# Made aside, and put in place once complete; only an earlier release is
# replaced.
if [[ -e "$dist" && ! -f "${dist}/SHA256SUMS" ]] && [[ -n "$(ls -A "$dist" 2>/dev/null)" ]]; then
  echo "release: ${dist} holds something else than a release: move it away first" >&2
  exit 1
fi
mkdir -p build
work="$(mktemp -d "${tree}/build/release-work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "${work}/dist"

if [[ -n "$sign_only" ]]; then
  # A release made before, which must be whole, unsigned and as its
  # checksums say.
  if [[ ! -f "${sign_only}/SHA256SUMS" ]]; then
    echo "release: ${sign_only} holds no release (no SHA256SUMS)" >&2
    exit 1
  fi
  cp -t "${work}/dist" -- "${sign_only}"/*
  if [[ -f "${work}/dist/${source_name}" ]]; then
    expected+=("$source_name" "${arch_names[@]}" "$source_rpm_name" "${debian_source_names[@]}")
  fi
  mapfile -t made < <(cd "${work}/dist" && LC_ALL=C ls)
  wanted="$(printf '%s\n' "${expected[@]}" SHA256SUMS | LC_ALL=C sort)"
  if [[ "$(printf '%s\n' "${made[@]}")" != "$wanted" ]]; then
    echo "release: ${sign_only} holds other files than an unsigned release of this tree:" >&2
    diff <(echo "$wanted") <(printf '%s\n' "${made[@]}") >&2 || true
    exit 1
  fi
  if ! (cd "${work}/dist" && sha256sum --quiet --strict -c SHA256SUMS >&2); then
    echo "release: ${sign_only} does not match its SHA256SUMS" >&2
    exit 1
  fi
  scripts/sign-release.sh "${work}/dist"
  rm -rf "$dist"
  mv "${work}/dist" "$dist"
  echo "release: ${dist}, signed:"
  (cd "$dist" && ls -l)
  exit 0
fi

for preset in "${presets[@]}"; do
  build="${build_root}/${preset}"
  if [[ "$reuse" == true ]]; then
    if [[ ! -f "${build}/CPackConfig.cmake" ]]; then
      echo "release: ${build} is not configured: scripts/test.sh builds it" >&2
      exit 1
    fi
  else
    echo "== release: ${preset}: build"
    cmake --preset "$preset" -B "$build" -DDIGITSUM_TESTS=OFF \
      -DDIGITSUM_WERROR="${DIGITSUM_WERROR:-OFF}" >/dev/null
    cmake --build "$build" -j "${DIGITSUM_JOBS:-$(nproc)}" >/dev/null
  fi
  echo "== release: ${preset}: packages"
  cpack --config "${build}/CPackConfig.cmake" -B "${work}/${preset}" >"${work}/${preset}.log" 2>&1 || {
    cat "${work}/${preset}.log" >&2
    exit 1
  }
  find "${work}/${preset}" -maxdepth 1 -type f \
    \( -name '*.deb' -o -name '*.rpm' -o -name '*.tar.gz' -o -name '*.zip' \) \
    -exec mv -t "${work}/dist" {} +
done
# Each Windows program's installer, of the files its zip holds.
for processor in i686 x86_64; do
  echo "== release: windows-${processor}: installer"
  zip="${work}/dist/digitsum-${version}-windows-${processor}.zip"
  python3 packaging/windows/build-msi.py "$zip" "${work}/dist" >/dev/null
done

if [[ -n "$source_archive" ]]; then
  cp "$source_archive" "${work}/dist/${source_name}"
elif [[ "$in_git" == true ]]; then
  echo "== release: source archive"
  scripts/source-archive.sh "${work}/dist" --worktree >/dev/null
else
  echo "release: not a git checkout, and no --source-archive: no source archive, and no Arch" \
    "package or source rpm made of it" >&2
fi
if [[ -f "${work}/dist/${source_name}" ]]; then
  expected+=("$source_name" "${arch_names[@]}" "$source_rpm_name" "${debian_source_names[@]}")
  echo "== release: source rpm"
  # Its recipe as the default build's configure step filled it in, with the
  # .rpm's name, version and release.
  recipe="${build_root}/default/digitsum-source.rpmbuild"
  if [[ ! -f "$recipe" ]]; then
    echo "release: ${recipe} is missing: configure ${build_root}/default again" >&2
    exit 1
  fi
  packaging/rpm/build-source-package.sh "$recipe" "${work}/dist/${source_name}" "${work}/dist" \
    >/dev/null
  echo "== release: Debian source package"
  # The archive itself as its .orig.tar.gz, and the archive's packaging/debian/
  # as its debian/.
  scripts/debian-source-package.sh "${work}/dist/${source_name}" "${work}/dist" >/dev/null
  echo "== release: Arch package"
  # Its log stays beside the builds, where tests/package/arch_package_test.py reads
  # what check() ran.
  packaging/arch/build-package.sh "${work}/dist/${source_name}" "${work}/arch" >"${work}/arch.log" 2>&1 || {
    tail -n 60 "${work}/arch.log" >&2
    exit 1
  }
  mkdir -p "$build_root"
  cp "${work}/arch.log" "${build_root}/arch-package.log"
  mv -t "${work}/dist/" -- "${arch_names[@]/#/${work}/arch/}"
fi

mapfile -t made < <(cd "${work}/dist" && LC_ALL=C ls)
wanted="$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)"
if [[ "$(printf '%s\n' "${made[@]}")" != "$wanted" ]]; then
  echo "release: the packages made are not those of a release (is rpmbuild missing?):" >&2
  diff <(echo "$wanted") <(printf '%s\n' "${made[@]}") >&2 || true
  exit 1
fi
(cd "${work}/dist" && sha256sum -- "${made[@]}" >SHA256SUMS)
if [[ "$signing" == true ]]; then
  scripts/sign-release.sh "${work}/dist"
fi

rm -rf "$dist"
mv "${work}/dist" "$dist"
echo "release: ${dist}:"
(cd "$dist" && ls -l)
