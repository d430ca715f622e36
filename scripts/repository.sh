#!/bin/bash
# Adds the release in DIST to the package repository folder REPOSITORY, for
# apt, dnf and zypper, and pacman to take their updates from. The folder is
# made where missing; the packages that it holds already stay, and a file
# that it holds under a name of the release's must be the same file, since
# a published package never changes. The metadata of each family is then
# written anew and signed with the OpenPGP key of the release:
#   deb/    apt's dists/stable (InRelease, Release, Release.gpg, and the
#           Packages of main for each processor) and pool/, and
#           digitsum.sources for /etc/apt/sources.list.d;
#   rpm/    the .rpm and their repodata/ by createrepo_c, repomd.xml.asc,
#           and digitsum.repo for /etc/yum.repos.d or zypper addrepo;
#   arch/   x86_64/: the Arch packages with their .sig and the digitsum.db
#           and digitsum.files that repo-add --sign writes; pacman.conf,
#           the lines for /etc/pacman.conf and the key's import;
#   the public key under the release's names for it: armored,
#   digitsum-archive-keyring.asc (rpm --import, pacman-key --add), and as a
#   keyring, digitsum-archive-keyring.gpg (/etc/apt/keyrings).
# The folder is static: any web server serves it, as URL.
#
# Usage: scripts/repository.sh [--url URL] DIST REPOSITORY
#   URL is where REPOSITORY will be served, which the files of each family's
#   configuration name (https://digitsum.invalid/repository where not
#   given).
# DIGITSUM_SIGNING_GNUPGHOME and DIGITSUM_SIGNING_KEY name the GnuPG home
# that holds the secret key and the key's fingerprint; the release's .rpm
# and Arch packages must be signed with that key. SOURCE_DATE_EPOCH, where
# set, is the metadata's time; otherwise the newest package's.
set -euo pipefail
umask 022

usage() {
  echo "usage: scripts/repository.sh [--url URL] DIST REPOSITORY" >&2
  exit 2
}
url="https://digitsum.invalid/repository"
arguments=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --url) [[ $# -ge 2 ]] || usage && url="${2%/}" && shift 2 ;;
    -*) usage ;;
    *) arguments+=("$1") && shift ;;
  esac
done
[[ ${#arguments[@]} -eq 2 ]] || usage
dist="$(realpath "${arguments[0]}")"
repository="$(realpath -m "${arguments[1]}")"
fail() {
  echo "repository: $*" >&2
  exit 1
}
[[ -f "${dist}/SHA256SUMS" ]] || fail "${dist} is not a release: it has no SHA256SUMS"
# apt-ftparchive, createrepo_c, repo-add, gpg and their helpers.
"$(dirname "$0")/install-deps.sh" repository >&2

home="${DIGITSUM_SIGNING_GNUPGHOME:-}"
key="${DIGITSUM_SIGNING_KEY:-}"
if [[ -z "$home" || -z "$key" ]]; then
  fail "DIGITSUM_SIGNING_GNUPGHOME and DIGITSUM_SIGNING_KEY must name the key that signs the" \
    "repository's metadata"
fi
gpg_of_key() {
  gpg --homedir "$home" --batch --no-tty --no-auto-check-trustdb "$@"
}
# The key's fingerprint, the IDs of the key and of its subkeys that may sign
# (a signature names the one that made it), and the newest of their times
# of creation, from its secret key: a key that is not there cannot sign,
# and nothing is written.
key_lines="$(gpg_of_key --with-colons --fixed-list-mode --list-secret-keys -- "$key" 2>/dev/null |
  awk -F: '$1 == "sec" && !fingerprint { primary = 1 }
    $1 == "fpr" && primary && !fingerprint { fingerprint = $10 }
    ($1 == "sec" || $1 == "ssb") && $2 !~ /[erd]/ && $12 ~ /[sS]/ {
      ids = ids " " $5; if ($6 > newest) newest = $6 }
    END { if (fingerprint && ids) print fingerprint ":" newest ":" ids }')" || true
[[ -n "$key_lines" ]] || fail "${home} holds no secret key ${key} that can sign"
fingerprint="${key_lines%%:*}"
key_created="${key_lines#*:}"
key_created="${key_created%%:*}"
signing_ids="${key_lines##*:}"
signed_by_key() {
  [[ -n "$1" && " ${signing_ids^^} " == *" ${1^^} "* ]]
}

# Each family's packages of the release, by their names.
shopt -s nullglob
cd "$dist"
debs=(*.deb)
rpms=()
for rpm in *.rpm; do
  # The source rpm is the sources' archive, not a package to install.
  [[ "$rpm" == *.src.rpm ]] || rpms+=("$rpm")
done
arch_packages=(*.pkg.tar.zst)
cd - >/dev/null
[[ ${#debs[@]} -gt 0 || ${#rpms[@]} -gt 0 || ${#arch_packages[@]} -gt 0 ]] ||
  fail "${dist} holds no .deb, .rpm or Arch package"

# A client checks each .rpm's and each Arch package's own signature with the
# key that it trusts for the repository: a package signed with another key,
# or with none, would be refused there, so it is refused here, before
# anything is written. (The signatures' checks of the bytes are the
# clients'.)
for rpm in "${rpms[@]}"; do
  signature="$(rpm -qp --nosignature --nodigest --qf '%{RSAHEADER:pgpsig}' "${dist}/${rpm}")"
  signed_by_key "$(sed -n 's/.*, Key ID \([0-9a-fA-F]*\)$/\1/p' <<<"$signature")" ||
    fail "${rpm} is not signed with ${fingerprint} (${signature})"
done
for package in "${arch_packages[@]}"; do
  [[ -f "${dist}/${package}.sig" ]] || fail "${package} has no signature (${package}.sig)"
  issuer="$(gpg_of_key --list-packets -- "${dist}/${package}.sig" 2>/dev/null |
    sed -n 's/.*:signature packet: .* keyid \([0-9A-Fa-f]*\).*/\1/p')"
  signed_by_key "$issuer" || fail "${package}.sig is not made with ${fingerprint}"
done

# The release's files of its public key, where it ships them, must hold the
# key that signs the repository.
keyring_files=(digitsum-archive-keyring.gpg digitsum-archive-keyring.asc)
shipped_keyring=false
if [[ -f "${dist}/${keyring_files[0]}" && -f "${dist}/${keyring_files[1]}" ]]; then
  shipped_keyring=true
  for file in "${keyring_files[@]}"; do
    gpg_of_key --with-colons --show-keys -- "${dist}/${file}" 2>/dev/null |
      awk -F: -v key="$fingerprint" '$1 == "fpr" && $10 == key { found = 1 } END { exit !found }' ||
      fail "${dist}/${file} does not hold the key ${fingerprint} that signs the repository"
  done
fi

# Every file the release brings, and where it goes; one that the repository
# holds under that name already must be the same.
pool="deb/pool/main/d/digitsum"
adds=()
for deb in "${debs[@]}"; do adds+=("${deb}:${pool}/${deb}"); done
for rpm in "${rpms[@]}"; do adds+=("${rpm}:rpm/${rpm}"); done
for package in "${arch_packages[@]}"; do
  adds+=("${package}:arch/x86_64/${package}" "${package}.sig:arch/x86_64/${package}.sig")
done
for add in "${adds[@]}"; do
  target="${repository}/${add#*:}"
  if [[ -e "$target" ]] && ! cmp -s "${dist}/${add%%:*}" "$target"; then
    fail "${target} differs from ${dist}/${add%%:*}: a published package never changes;" \
      "give the release a new version"
  fi
done

# Each family's metadata is written aside and put in place once signed, so
# that a failure leaves the metadata as it was. The packages go in first: a
# client that reads the old metadata meanwhile finds every file it names.
mkdir -p "$repository"
work="$(mktemp -d "${repository}/.work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
for add in "${adds[@]}"; do
  target="${repository}/${add#*:}"
  if [[ ! -e "$target" ]]; then
    mkdir -p "$(dirname "$target")"
    cp "${dist}/${add%%:*}" "${target}.new"
    mv "${target}.new" "$target"
  fi
done

# The build time that each package carries, which is also its file's time
# in the repository: createrepo_c records the files' times.
package_time() {
  case "$1" in
    *.rpm) rpm -qp --nosignature --nodigest --qf '%{BUILDTIME}' "$1" ;;
    *.pkg.tar.zst) bsdtar -xOf "$1" .PKGINFO | sed -n 's/^builddate = //p' ;;
    *.deb) dpkg-deb --ctrl-tarfile "$1" | TZ=UTC tar -tv --full-time | awk '
        $NF == "./control" { print $4 "T" $5 "Z" }' | xargs -I{} date -d {} +%s ;;
  esac
}
newest=0
while IFS= read -r -d '' file; do
  time="$(package_time "$file")"
  [[ "$time" =~ ^[0-9]+$ ]] || fail "${file} carries no build time"
  touch -h -d "@${time}" "$file"
  ((time > newest)) && newest="$time"
done < <(find "${repository}/deb/pool" "${repository}/rpm" "${repository}/arch" \
  \( -name '*.deb' -o -name '*.rpm' -o -name '*.pkg.tar.zst' \) -print0 2>/dev/null)
date_epoch="${SOURCE_DATE_EPOCH:-$newest}"
# The signatures' time: the metadata's, or the key's creation where that is
# later, since a signature made before its key would not be valid; the same
# release in the same repository with the same key gives the same bytes.
signature_time=$((date_epoch > key_created ? date_epoch : key_created))
sign() {
  # sign MODE FILE OUTPUT: MODE --clearsign, or --detach-sign with --armor
  # or not.
  gpg_of_key --local-user "$fingerprint" --faked-system-time "${signature_time}!" \
    --digest-algo SHA512 --yes --output "$3" "${@:4}" "$1" "$2" 2>"${work}/gpg.log" || {
    cat "${work}/gpg.log" >&2
    fail "the key ${fingerprint} could not sign ${2}"
  }
}

# The public key, as apt's Signed-By and rpm and pacman's imports read it:
# the release's own files of it where it ships them, which hold the old key
# beside the new while a key is rotated (doc/packaging.md), and the key
# alone otherwise.
if [[ "$shipped_keyring" == true ]]; then
  for file in "${keyring_files[@]}"; do
    cp "${dist}/${file}" "${work}/${file}"
  done
else
  gpg_of_key --export --armor --export-options export-minimal -- "$fingerprint" \
    >"${work}/${keyring_files[1]}"
  gpg_of_key --export --export-options export-minimal -- "$fingerprint" \
    >"${work}/${keyring_files[0]}"
fi

# apt: the Packages of each processor, of every version in the pool, in the
# order of their file names, and the Release over them.
if [[ -d "${repository}/deb/pool" ]]; then
  echo "== repository: apt"
  suite="${work}/deb/dists/stable"
  processors=(amd64 arm64 riscv64 armhf armel i386 ppc64el s390x)
  for processor in "${processors[@]}"; do
    folder="${suite}/main/binary-${processor}"
    mkdir -p "$folder"
    : >"${folder}/Packages"
    while IFS= read -r deb; do
      (cd "${repository}/deb" && apt-ftparchive packages "$deb") >>"${folder}/Packages"
    done < <(cd "${repository}/deb" && find pool -name "*_${processor}.deb" | LC_ALL=C sort)
    gzip -9n <"${folder}/Packages" >"${folder}/Packages.gz"
    printf '%s\n' "Archive: stable" "Suite: stable" "Component: main" "Origin: digitsum" \
      "Label: digitsum" "Architecture: ${processor}" >"${folder}/Release"
  done
  date_text="$(LC_ALL=C TZ=UTC date -d "@${date_epoch}" '+%a, %d %b %Y %H:%M:%S UTC')"
  (cd "$suite" && apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=digitsum -o APT::FTPArchive::Release::Label=digitsum \
    -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
    -o APT::FTPArchive::Release::Date="$date_text" \
    -o APT::FTPArchive::Release::Architectures="${processors[*]}" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="digitsum, its every release" \
    release .) >"${work}/Release"
  mv "${work}/Release" "${suite}/Release"
  sign --detach-sign "${suite}/Release" "${suite}/Release.gpg" --armor
  sign --clearsign "${suite}/Release" "${suite}/InRelease"
  cat >"${work}/deb/digitsum.sources" <<EOF
Types: deb
URIs: ${url}/deb
Suites: stable
Components: main
Signed-By: /etc/apt/keyrings/digitsum-archive-keyring.gpg
EOF
fi

# rpm: one repository for every processor (dnf and zypper take those of
# their own), its metadata's times those of the packages.
if [[ -d "${repository}/rpm" ]]; then
  echo "== repository: rpm"
  mkdir -p "${work}/rpm"
  createrepo_c --quiet --no-database --simple-md-filenames --revision "$date_epoch" \
    --set-timestamp-to-revision --workers 1 --outputdir "${work}/rpm" "${repository}/rpm" \
    >/dev/null
  sign --detach-sign "${work}/rpm/repodata/repomd.xml" "${work}/rpm/repodata/repomd.xml.asc" \
    --armor
  # The key that dnf checks the metadata with is the one installed with the
  # repository, never one that it would fetch from the server it checks.
  cat >"${work}/rpm/digitsum.repo" <<EOF
[digitsum]
name=digitsum
baseurl=${url}/rpm
enabled=1
gpgcheck=1
repo_gpgcheck=1
pkg_gpgcheck=1
gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-digitsum
EOF
fi

# pacman: repo-add adds every package held, the oldest first, so that the
# database lists the newest version of each (the older files stay), and
# signs the database with the key.
if [[ -d "${repository}/arch/x86_64" ]]; then
  echo "== repository: pacman"
  mkdir -p "${work}/arch/x86_64"
  for file in "${repository}/arch/x86_64/digitsum".{db,files}{,.tar.gz}{,.sig}; do
    [[ -e "$file" ]] && cp -P "$file" "${work}/arch/x86_64/"
  done
  mapfile -t held < <(find "${repository}/arch/x86_64" -name '*.pkg.tar.zst' | LC_ALL=C sort -V)
  GNUPGHOME="$home" repo-add --quiet --prevent-downgrade --sign --key "$fingerprint" \
    "${work}/arch/x86_64/digitsum.db.tar.gz" "${held[@]}" >"${work}/repo-add.log" 2>&1 || {
    cat "${work}/repo-add.log" >&2
    fail "repo-add could not write or sign the pacman database"
  }
  cat >"${work}/arch/pacman.conf" <<EOF
# Once, as root: the key, its fingerprint checked,
#   curl -fsSLo digitsum-archive-keyring.asc ${url}/digitsum-archive-keyring.asc
#   pacman-key --add digitsum-archive-keyring.asc
#   pacman-key --lsign-key ${fingerprint}
# then these lines at the end of /etc/pacman.conf:
[digitsum]
SigLevel = Required DatabaseRequired
Server = ${url}/arch/\$arch
EOF
fi

# In place: the packages' folders stay; each folder of metadata is replaced
# whole.
for folder in deb/dists rpm/repodata; do
  if [[ -d "${work}/${folder}" ]]; then
    rm -rf "${repository:?}/${folder}.old"
    [[ -d "${repository}/${folder}" ]] && mv "${repository}/${folder}" "${repository}/${folder}.old"
    mv "${work}/${folder}" "${repository}/${folder}"
    rm -rf "${repository:?}/${folder}.old"
  fi
done
for file in deb/digitsum.sources rpm/digitsum.repo arch/pacman.conf \
  digitsum-archive-keyring.asc digitsum-archive-keyring.gpg \
  arch/x86_64/digitsum.db.tar.gz arch/x86_64/digitsum.db.tar.gz.sig \
  arch/x86_64/digitsum.files.tar.gz arch/x86_64/digitsum.files.tar.gz.sig \
  arch/x86_64/digitsum.db arch/x86_64/digitsum.db.sig \
  arch/x86_64/digitsum.files arch/x86_64/digitsum.files.sig; do
  if [[ -e "${work}/${file}" || -L "${work}/${file}" ]]; then
    mv -T "${work}/${file}" "${repository}/${file}"
  fi
done
echo "repository: ${repository}: signed with ${fingerprint}"
