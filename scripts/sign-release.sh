#!/bin/bash
# Signs a release with the keys that the environment names, never with any
# of the tree (doc/packaging.md, "Signing the release"):
#   DIGITSUM_SIGNING_GNUPGHOME and DIGITSUM_SIGNING_KEY: a GnuPG home that
#     holds the secret OpenPGP key, and the key's fingerprint. The key signs
#     SHA256SUMS (SHA256SUMS.asc, detached and armored), the source archive
#     (its .asc), every .rpm's header (rpmsign) and each Arch package (its
#     .sig, detached and binary, as makepkg --sign writes it); its public key
#     ships as digitsum-archive-keyring.gpg, a keyring for apt's Signed-By,
#     and digitsum-archive-keyring.asc, armored, for rpm and pacman.
#   DIGITSUM_AUTHENTICODE_PKCS12 and DIGITSUM_AUTHENTICODE_PASSWORD_FILE: the
#     code-signing certificate with its key, and a file that holds its
#     password. osslsigncode signs each zip's digitsum.exe; the zip is packed
#     again as cpack packs it (cmake/cpack-sorted-zip.cmake) and the .msi
#     built again from it, so that both hold the signed program, and the
#     .msi is signed too. DIGITSUM_AUTHENTICODE_TIMESTAMP_URL, where set, is
#     the RFC 3161 server that osslsigncode asks for a timestamp (-ts).
# Either pair may be given alone. SHA256SUMS is then written again, over
# every file but itself and its signature.
#
# Each signature's time is SOURCE_DATE_EPOCH, or the time from which the key
# or the certificate is valid where that is later: gpg, and so apt, rpm and
# pacman, take a signature older than its key for a clock's fault and refuse
# it. RSA's signatures (PKCS #1 v1.5) and Ed25519's are deterministic, so the
# same keys sign one release to the same bytes; a timestamp, the server's
# own, is not.
#
# Usage: scripts/sign-release.sh --check   fails, saying why, where a key is
#                                          given that cannot sign
#        scripts/sign-release.sh DIST      signs the release in DIST
# scripts/release.sh runs the check before it builds anything, and signs the
# release in its folder aside, so that one that fails is never put in place.
set -euo pipefail
umask 022
if [[ $# -ne 1 ]]; then
  echo "usage: scripts/sign-release.sh --check | DIST" >&2
  exit 2
fi
if [[ "$1" != --check ]]; then
  dist="$(realpath "$1")"
fi
cd "$(dirname "$0")/.."

fail() {
  echo "release: $*" >&2
  exit 1
}
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
log="${scratch}/log"
# Runs a command with its output in the log; shows the log's end and fails
# with the message where it fails.
run() {
  local message="$1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    fail "$message"
  fi
}

openpgp=false
if [[ -n "${DIGITSUM_SIGNING_GNUPGHOME:-}${DIGITSUM_SIGNING_KEY:-}" ]]; then
  if [[ -z "${DIGITSUM_SIGNING_GNUPGHOME:-}" || -z "${DIGITSUM_SIGNING_KEY:-}" ]]; then
    fail "DIGITSUM_SIGNING_GNUPGHOME and DIGITSUM_SIGNING_KEY go together: the GnuPG home" \
      "that holds the secret key, and the key's fingerprint"
  fi
  openpgp=true
  gnupg_home="$(realpath -m "$DIGITSUM_SIGNING_GNUPGHOME")"
  key="${DIGITSUM_SIGNING_KEY// /}"
fi
authenticode=false
if [[ -n "${DIGITSUM_AUTHENTICODE_PKCS12:-}${DIGITSUM_AUTHENTICODE_PASSWORD_FILE:-}" ]]; then
  if [[ -z "${DIGITSUM_AUTHENTICODE_PKCS12:-}" ||
    -z "${DIGITSUM_AUTHENTICODE_PASSWORD_FILE:-}" ]]; then
    fail "DIGITSUM_AUTHENTICODE_PKCS12 and DIGITSUM_AUTHENTICODE_PASSWORD_FILE go together:" \
      "the certificate with its key, and the file that holds its password"
  fi
  authenticode=true
  pkcs12="$(realpath -m "$DIGITSUM_AUTHENTICODE_PKCS12")"
  password_file="$(realpath -m "$DIGITSUM_AUTHENTICODE_PASSWORD_FILE")"
fi
if [[ -n "${DIGITSUM_AUTHENTICODE_TIMESTAMP_URL:-}" && "$authenticode" == false ]]; then
  fail "DIGITSUM_AUTHENTICODE_TIMESTAMP_URL is set, but no certificate to sign with" \
    "(DIGITSUM_AUTHENTICODE_PKCS12)"
fi
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  fail "sign-release.sh: SOURCE_DATE_EPOCH is unset (scripts/release.sh sets it)"
fi

# --- OpenPGP -----------------------------------------------------------------

# gpg with the maintainer's home, none of the user's settings that change
# its output (armor headers), and no question to a terminal.
signing_gpg() {
  gpg --homedir "$gnupg_home" --batch --no-tty --no-emit-version --no-comments "$@"
}

# The signature's time: the time of the release, or of the newest key that
# gpg may sign with, the primary key or a signing subkey, where later.
openpgp_time() {
  local newest
  newest="$(signing_gpg --with-colons --fixed-list-mode --list-secret-keys -- "$key" |
    awk -F: '($1 == "sec" || $1 == "ssb") && $2 !~ /[erd]/ && $12 ~ /s/ && $15 != "#" {
      if ($6 > newest) newest = $6 } END { print newest + 0 }')"
  echo $((newest > SOURCE_DATE_EPOCH ? newest : SOURCE_DATE_EPOCH))
}

check_openpgp() {
  command -v gpg >/dev/null || fail "gpg is missing: scripts/install-deps.sh release"
  if [[ ! "$key" =~ ^[0-9A-Fa-f]{40}$ ]]; then
    fail "DIGITSUM_SIGNING_KEY is not an OpenPGP key's fingerprint (40 hexadecimal digits):" \
      "$DIGITSUM_SIGNING_KEY"
  fi
  if [[ ! -d "$gnupg_home" ]]; then
    fail "DIGITSUM_SIGNING_GNUPGHOME is no folder: $gnupg_home"
  fi
  if ! signing_gpg --list-secret-keys -- "$key" >>"$log" 2>&1; then
    fail "the OpenPGP key ${key} cannot sign: ${gnupg_home} holds no secret key of it"
  fi
  # A signature made and checked as the release's are: a key expired,
  # revoked, without a signing (sub)key or whose passphrase is not to be had
  # fails here.
  printf 'digitsum: the release key signs\n' >"${scratch}/check"
  if ! signing_gpg --faked-system-time "$(openpgp_time)!" --local-user "$key" --armor \
    --detach-sign --output "${scratch}/check.asc" "${scratch}/check" >>"$log" 2>&1 ||
    ! signing_gpg --verify "${scratch}/check.asc" "${scratch}/check" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    fail "the OpenPGP key ${key} in ${gnupg_home} cannot sign (gpg's words above)"
  fi
}

sign_openpgp() {
  local when file
  when="$(openpgp_time)"
  mapfile -t rpms < <(find "$dist" -maxdepth 1 -name '*.rpm' | LC_ALL=C sort)
  if [[ ${#rpms[@]} -gt 0 ]]; then
    echo "== release: signing: the .rpm packages"
    command -v rpmsign >/dev/null || fail "rpmsign is missing: scripts/install-deps.sh release"
    # %__gpg is gpg2 by rpm's own default, which Debian does not name so.
    run "rpmsign could not sign the .rpm packages with the OpenPGP key ${key}" \
      rpmsign --addsign --define "_gpg_name ${key}" --define "_gpg_path ${gnupg_home}" \
      --define "__gpg $(command -v gpg)" \
      --define "_gpg_sign_cmd_extra_args --batch --no-tty --faked-system-time=${when}!" \
      "${rpms[@]}"
  fi
  echo "== release: signing: the Arch packages and the source archive"
  for file in "$dist"/*.pkg.tar.zst; do
    [[ -e "$file" ]] || continue
    run "gpg could not sign ${file##*/}" signing_gpg --faked-system-time "${when}!" \
      --local-user "$key" --no-armor --detach-sign --output "${file}.sig" "$file"
  done
  for file in "$dist"/digitsum-*.tar.gz; do
    if [[ "${file##*/}" =~ ^digitsum-[0-9][0-9.]*\.tar\.gz$ ]]; then
      run "gpg could not sign ${file##*/}" signing_gpg --faked-system-time "${when}!" \
        --local-user "$key" --armor --detach-sign --output "${file}.asc" "$file"
    fi
  done
  # The public key alone, without the signatures of others on it.
  run "gpg could not export the public key ${key}" signing_gpg --export \
    --export-options export-minimal --output "${dist}/digitsum-archive-keyring.gpg" -- "$key"
  run "gpg could not export the public key ${key}" signing_gpg --armor --export \
    --export-options export-minimal --output "${dist}/digitsum-archive-keyring.asc" -- "$key"
}

# --- Authenticode ------------------------------------------------------------

# The certificate and the key of the PKCS #12 file, each in PEM; OpenSSL 3
# reads older files, of RC2 and 3DES, only with its legacy provider.
pkcs12_part() {
  openssl pkcs12 -in "$pkcs12" -passin "file:${password_file}" "$@" 2>>"$log" ||
    openssl pkcs12 -legacy -in "$pkcs12" -passin "file:${password_file}" "$@" 2>>"$log"
}

authenticode_time() {
  local start
  start="$(date -u -d "$(openssl x509 -in "${scratch}/certificate.pem" -noout -startdate |
    sed 's/^notBefore=//')" +%s)"
  echo $((start > SOURCE_DATE_EPOCH ? start : SOURCE_DATE_EPOCH))
}

check_authenticode() {
  local tool
  for tool in osslsigncode openssl bsdtar; do
    command -v "$tool" >/dev/null || fail "${tool} is missing: scripts/install-deps.sh release"
  done
  [[ -r "$pkcs12" ]] || fail "DIGITSUM_AUTHENTICODE_PKCS12 is no file that can be read: $pkcs12"
  [[ -r "$password_file" ]] ||
    fail "DIGITSUM_AUTHENTICODE_PASSWORD_FILE is no file that can be read: $password_file"
  if ! pkcs12_part -nokeys -clcerts -out "${scratch}/certificate.pem"; then
    tail -n 5 "$log" >&2
    fail "the certificate ${pkcs12} cannot sign: it does not open with the password in" \
      "${password_file}"
  fi
  # The public half of its key; the private key itself only passes through
  # a pipe, never a file.
  local public certificate found=false
  public="$(pkcs12_part -nocerts -nodes | openssl pkey -pubout 2>>"$log")" || true
  if [[ "$public" != *"-----BEGIN PUBLIC KEY-----"* ]]; then
    fail "the certificate ${pkcs12} cannot sign: it holds no private key"
  fi
  # The certificate of that key, of the certificates the file may hold.
  awk -v folder="$scratch" '/-----BEGIN CERTIFICATE-----/ { n++ }
    n { print > (folder "/certificate." n ".pem") }' "${scratch}/certificate.pem"
  for certificate in "$scratch"/certificate.*.pem; do
    if [[ -f "$certificate" &&
      "$(openssl x509 -in "$certificate" -noout -pubkey)" == "$public" ]]; then
      cp "$certificate" "${scratch}/certificate.pem"
      found=true
    fi
  done
  [[ "$found" == true ]] || fail "the certificate ${pkcs12} cannot sign: no certificate of its key"
  if ! openssl x509 -in "${scratch}/certificate.pem" -noout -checkend 0 >/dev/null; then
    fail "the certificate ${pkcs12} cannot sign: it has expired" \
      "($(openssl x509 -in "${scratch}/certificate.pem" -noout -enddate))"
  fi
  if ! openssl x509 -in "${scratch}/certificate.pem" -noout -ext extendedKeyUsage 2>/dev/null |
    grep -q "Code Signing"; then
    fail "the certificate ${pkcs12} cannot sign programs: it is not for code signing" \
      "(extendedKeyUsage codeSigning)"
  fi
}

# Signs INPUT into OUTPUT; WHAT names it in the message of a failure.
authenticode_sign() {
  local input="$1" output="$2" what="$3"
  local timestamp=() by=""
  if [[ -n "${DIGITSUM_AUTHENTICODE_TIMESTAMP_URL:-}" ]]; then
    timestamp=(-ts "$DIGITSUM_AUTHENTICODE_TIMESTAMP_URL")
    by=", with a timestamp of ${DIGITSUM_AUTHENTICODE_TIMESTAMP_URL}"
  fi
  run "osslsigncode could not sign ${what} with the certificate ${pkcs12}${by}" \
    osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n digitsum \
    -time "$(authenticode_time)" "${timestamp[@]}" -in "$input" -out "$output"
}

# A zip of the files in a folder, as cpack packs a zip.
pack_zip() {
  local members="$1" zip="$2"
  run "bsdtar could not pack ${zip##*/}" bsdtar -c -f "$zip" --format=zip -C "$members" .
  run "${zip##*/} could not be packed as cpack packs it" \
    cmake -DCPACK_PACKAGE_FILES="$zip" -P cmake/cpack-sorted-zip.cmake
}

sign_authenticode() {
  local zip members msi found=false
  for zip in "$dist"/digitsum-*-windows-*.zip; do
    [[ -e "$zip" && "$zip" != *-debug.zip ]] || continue
    found=true
    echo "== release: signing: ${zip##*/}, its program and its installer"
    members="${scratch}/members"
    rm -rf "$members"
    mkdir "$members"
    run "bsdtar could not unpack ${zip##*/}" bsdtar -x -f "$zip" -C "$members"
    [[ -f "${members}/digitsum.exe" ]] || fail "${zip##*/} holds no digitsum.exe"
    msi="${zip%.zip}.msi"
    # The zip and the installer as this tree makes them at this time, so
    # that the signed ones differ from them in the program's signature alone.
    mkdir -p "${scratch}/again"
    pack_zip "$members" "${scratch}/again/${zip##*/}"
    run "the installer ${msi##*/} could not be built again" \
      python3 packaging/windows/build-msi.py "${scratch}/again/${zip##*/}" "${scratch}/again"
    if ! cmp -s "${scratch}/again/${zip##*/}" "$zip" ||
      ! cmp -s "${scratch}/again/${msi##*/}" "$msi"; then
      fail "${zip##*/} or ${msi##*/} is not as this tree makes it at SOURCE_DATE_EPOCH" \
        "${SOURCE_DATE_EPOCH}: signed already, or a release of another commit?"
    fi
    authenticode_sign "${members}/digitsum.exe" "${scratch}/digitsum.exe" \
      "the digitsum.exe of ${zip##*/}"
    mv "${scratch}/digitsum.exe" "${members}/digitsum.exe"
    rm "$zip"
    pack_zip "$members" "$zip"
    run "the installer ${msi##*/} could not be built again" \
      python3 packaging/windows/build-msi.py "$zip" "$dist"
    authenticode_sign "$msi" "${scratch}/signed.msi" "${msi##*/}"
    mv "${scratch}/signed.msi" "$msi"
  done
  [[ "$found" == true ]] || fail "${dist} holds no Windows zip to sign"
}

if [[ "$openpgp" == true ]]; then
  check_openpgp
fi
if [[ "$authenticode" == true ]]; then
  check_authenticode
fi
if [[ "$1" == --check ]]; then
  exit 0
fi
if [[ "$openpgp" == false && "$authenticode" == false ]]; then
  fail "no key to sign with: DIGITSUM_SIGNING_GNUPGHOME and DIGITSUM_SIGNING_KEY," \
    "or DIGITSUM_AUTHENTICODE_PKCS12 and DIGITSUM_AUTHENTICODE_PASSWORD_FILE"
fi

if [[ "$authenticode" == true ]]; then
  sign_authenticode
fi
if [[ "$openpgp" == true ]]; then
  sign_openpgp
fi
echo "== release: signing: SHA256SUMS"
(
  cd "$dist"
  mapfile -t files < <(find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name SHA256SUMS.asc \
    -printf '%f\n' | LC_ALL=C sort)
  sha256sum -- "${files[@]}" >SHA256SUMS
)
if [[ "$openpgp" == true ]]; then
  run "gpg could not sign SHA256SUMS" signing_gpg --faked-system-time "$(openpgp_time)!" \
    --local-user "$key" --armor --detach-sign --output "${dist}/SHA256SUMS.asc" \
    "${dist}/SHA256SUMS"
fi
