"""The release signed with throwaway keys (tests/package/signing_keys.py) by
scripts/release.sh --sign-only, each signature checked by its own tool as a
user's system checks it: gpg --verify (and gpgv on the keyring, as apt
reads a Signed-By file), rpm -K in an rpm database of the test's own with
the shipped key imported, pacman-key --verify in a pacman keyring of the
test's own, and osslsigncode verify against the test's authority, for each
program as its zip holds it and as its signed .msi installs it under wine,
and for each .msi. Each tool must also refuse a file changed after it was
signed; a key that cannot sign fails the release, with its reason, and
leaves no release signed in part; a timestamp server given is asked, here
one of the test's own on 127.0.0.1; and the signatures removed give back
the unsigned release's files, as far as each tool gives them back.

The signed release is made once into build/release-signed/dist, with the
keys in the folder that DIGITSUM_TEST_KEYS names (--prepare makes both,
--clean removes the keys); run without it, the script makes both itself and
removes the keys at its end.

Usage: tests/package/signing_test.py --dist DIST [CASE...]   (--list lists the cases)
       DIGITSUM_TEST_KEYS=FOLDER tests/package/signing_test.py --prepare --dist DIST
       DIGITSUM_TEST_KEYS=FOLDER tests/package/signing_test.py --clean
  DIST is the unsigned release.
"""

import argparse
import filecmp
import functools
import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "runner"), os.path.join(HERE, "..", "e2e")]
import case_runner  # noqa: E402
import msi_package_test as msi  # noqa: E402
import signing_keys  # noqa: E402

SOURCE_TREE = os.path.realpath(os.path.join(HERE, "..", ".."))
RELEASE = os.path.join(SOURCE_TREE, "scripts", "release.sh")
WORK = os.path.join(SOURCE_TREE, "build", "release-signed")
SIGNED = os.path.join(WORK, "dist")
DIST = ""
KEYS = None
PROCESSORS = ("i686", "x86_64")
KEYRING = "digitsum-archive-keyring.gpg"
ARMORED_KEY = "digitsum-archive-keyring.asc"
# A release signs in seconds; the bound is for two busy cores.
SIGN_SECONDS = 600
TOOL_SECONDS = 120


def version():
    return msi.version()


def source_name():
    return "digitsum-%s.tar.gz" % version()


def arch_packages():
    return sorted(name for name in os.listdir(DIST) if name.endswith(".pkg.tar.zst"))


def rpms():
    return sorted(name for name in os.listdir(DIST) if name.endswith(".rpm"))


def zip_name(processor):
    return "digitsum-%s-windows-%s.zip" % (version(), processor)


def msi_name(processor):
    return "digitsum-%s-windows-%s.msi" % (version(), processor)


def signed_by_authenticode():
    return [zip_name(processor) for processor in PROCESSORS] + [
        msi_name(processor) for processor in PROCESSORS]


def added_files():
    """The files that signing adds to the release."""
    return sorted(["SHA256SUMS.asc", source_name() + ".asc", KEYRING, ARMORED_KEY] +
                  [name + ".sig" for name in arch_packages()])


def sign(unsigned, signed, environment=None, check=True):
    """scripts/release.sh --sign-only; gives its exit code and its output."""
    values = dict(os.environ, **(environment if environment is not None
                                 else KEYS.environment()))
    result = subprocess.run([RELEASE, "--sign-only", unsigned, "--dist", signed],
                            cwd=SOURCE_TREE, env=values, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=SIGN_SECONDS)
    if check and result.returncode != 0:
        raise RuntimeError("the release could not be signed:\n" + result.stdout[-4000:])
    return result.returncode, result.stdout


def run(*command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=TOOL_SECONDS, **options)


def prepare(folder):
    """The keys in `folder` and the release signed with them."""
    global KEYS
    KEYS = signing_keys.make(folder)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    sign(DIST, SIGNED)


def setUpModule():
    global KEYS
    folder = os.environ.get("DIGITSUM_TEST_KEYS")
    if folder:
        KEYS = signing_keys.Keys(folder)
        return
    folder = tempfile.mkdtemp(prefix="digitsum-test-keys-")
    unittest.addModuleCleanup(signing_keys.remove, folder)
    prepare(folder)


def openpgp_time():
    """The time that each OpenPGP signature must carry."""
    return max(msi.source_date_epoch(), signing_keys.created(KEYS.gnupg_home, KEYS.fingerprint))


def authenticode_time():
    return max(msi.source_date_epoch(), KEYS.certificate_start())


def member(path, name):
    with zipfile.ZipFile(path) as archive:
        return archive.read(name)


def read(path):
    with open(path, "rb") as data:
        return data.read()


def changed_copy(path, folder, offset=None):
    """A copy of the file with one byte changed, in the middle by default."""
    data = bytearray(read(path))
    at = len(data) // 2 if offset is None else offset
    data[at] ^= 0x01
    copy = os.path.join(folder, os.path.basename(path))
    with open(copy, "wb") as out:
        out.write(data)
    return copy


class Checks:
    """Each family's check of a signature, as its own tool makes it, in a
    scratch place of the test's own; each gives the tool's exit code and
    output."""

    def __init__(self, scratch):
        self.scratch = scratch
        self._gnupg = None
        self._rpm_database = None
        self._pacman_keyring = None

    def gnupg_home(self):
        """A user's GnuPG home that holds the shipped key alone."""
        if not self._gnupg:
            self._gnupg = signing_keys.new_gnupg_home(os.path.join(self.scratch, "user-gnupg"))
            signing_keys.gpg(self._gnupg, "--import", os.path.join(SIGNED, ARMORED_KEY))
        return self._gnupg

    def gpg_verify(self, signature, data):
        return run("gpg", "--homedir", self.gnupg_home(), "--batch", "--status-fd", "1",
                   "--verify", signature, data)

    def rpm_database(self):
        if not self._rpm_database:
            self._rpm_database = os.path.join(self.scratch, "rpmdb")
            os.makedirs(self._rpm_database)
            subprocess.run(["rpm", "--dbpath", self._rpm_database, "--initdb"], check=True)
            subprocess.run(["rpm", "--dbpath", self._rpm_database, "--import",
                            os.path.join(SIGNED, ARMORED_KEY)], check=True)
        return self._rpm_database

    def rpm_k(self, path):
        return run("rpm", "--dbpath", self.rpm_database(), "-Kv", path)

    def pacman_keyring(self):
        """pacman's keyring, with the shipped key added and signed locally,
        as the README has a user trust it."""
        if not self._pacman_keyring:
            self._pacman_keyring = os.path.join(self.scratch, "pacman-gnupg")
            for arguments in (["--init"], ["--add", os.path.join(SIGNED, ARMORED_KEY)],
                              ["--lsign-key", KEYS.fingerprint]):
                subprocess.run(["pacman-key", "--gpgdir", self._pacman_keyring, *arguments],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=TOOL_SECONDS)
        return self._pacman_keyring

    def pacman_verify(self, signature, path):
        return run("pacman-key", "--gpgdir", self.pacman_keyring(), "--verify", signature, path)

    def authenticode_verify(self, path, authority=None):
        """osslsigncode verify against the test's authority, or the
        system's where `authority` is False."""
        options = [] if authority is False else ["-CAfile", authority or KEYS.authority]
        return run("osslsigncode", "verify", *options, "-in", path)


class SignedCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="digitsum-signing-")
        self.checks = Checks(self.scratch)
        self.addCleanup(signing_keys.remove, self.scratch)

    def program(self, processor):
        """The program of the signed zip, as a file."""
        path = os.path.join(self.scratch, "%s-digitsum.exe" % processor)
        with open(path, "wb") as out:
            out.write(member(os.path.join(SIGNED, zip_name(processor)), "digitsum.exe"))
        return path

    def assert_openpgp_good(self, result):
        self.assertEqual(result.returncode, 0, result.stdout)
        signature = re.search(r"^\[GNUPG:\] VALIDSIG (\S+) \S+ (\d+) ", result.stdout, re.M)
        self.assertTrue(signature, result.stdout)
        self.assertEqual((signature.group(1), int(signature.group(2))),
                         (KEYS.fingerprint, openpgp_time()))

    def assert_authenticode_good(self, path):
        result = self.checks.authenticode_verify(path)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Signature verification: ok", result.stdout)
        self.assertIn("Subject: " + signing_keys.PUBLISHER, result.stdout)
        signed_at = re.search(r"Signing time: (.*)", result.stdout)
        self.assertTrue(signed_at, result.stdout)
        self.assertEqual(signing_keys.timegm(signed_at.group(1)), authenticode_time())


class Signed(SignedCase):
    def test_release_holds_the_unsigned_files_and_the_signatures_beside_them(self):
        unsigned, signed = sorted(os.listdir(DIST)), sorted(os.listdir(SIGNED))
        self.assertEqual(signed, sorted(unsigned + added_files()))
        # Only the signed packages, their installers and the checksums change.
        changed = set(rpms()) | set(signed_by_authenticode()) | {"SHA256SUMS"}
        self.assertEqual(len(rpms()), 15)
        for name in unsigned:
            with self.subTest(name):
                same = filecmp.cmp(os.path.join(DIST, name), os.path.join(SIGNED, name),
                                   shallow=False)
                self.assertEqual(same, name not in changed)
        # SHA256SUMS covers every other file but its own signature, in the
        # order of their names, and sha256sum accepts it.
        with open(os.path.join(SIGNED, "SHA256SUMS")) as sums:
            listed = [line.split("  ", 1)[1] for line in sums.read().splitlines()]
        self.assertEqual(listed, sorted((name for name in signed
                                         if name not in ("SHA256SUMS", "SHA256SUMS.asc")),
                                        key=lambda name: name.encode()))
        result = run("sha256sum", "--strict", "-c", "SHA256SUMS", cwd=SIGNED)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_shipped_key_is_the_public_key_alone_binary_for_apt_and_armored(self):
        for name, armored in ((KEYRING, False), (ARMORED_KEY, True)):
            with self.subTest(name):
                path = os.path.join(SIGNED, name)
                self.assertEqual(read(path).startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----"),
                                 armored)
                packets = run("gpg", "--batch", "--list-packets", path,
                              env=dict(os.environ, GNUPGHOME=self.scratch)).stdout
                self.assertIn(":public key packet:", packets)
                self.assertNotIn("secret", packets)
                shown = run("gpg", "--batch", "--with-colons", "--show-keys", path,
                            env=dict(os.environ, GNUPGHOME=self.scratch)).stdout
                self.assertEqual(re.findall(r"^fpr:{9}([0-9A-F]+):", shown, re.M),
                                 [KEYS.fingerprint])

    def test_checksums_and_source_archive_pass_gpg_verify_with_the_shipped_key(self):
        for signature, data in (("SHA256SUMS.asc", "SHA256SUMS"),
                                (source_name() + ".asc", source_name())):
            with self.subTest(signature):
                self.assertTrue(read(os.path.join(SIGNED, signature)).startswith(
                    b"-----BEGIN PGP SIGNATURE-----"))
                self.assert_openpgp_good(self.checks.gpg_verify(
                    os.path.join(SIGNED, signature), os.path.join(SIGNED, data)))
        # apt checks with gpgv, against the Signed-By keyring alone.
        result = run("gpgv", "--homedir", self.scratch, "--keyring",
                     os.path.join(SIGNED, KEYRING), "--status-fd", "1",
                     os.path.join(SIGNED, "SHA256SUMS.asc"), os.path.join(SIGNED, "SHA256SUMS"))
        self.assert_openpgp_good(result)

    def test_every_rpm_passes_rpm_k_with_the_key_imported(self):
        key_id = KEYS.fingerprint[-8:].lower()
        unknown = os.path.join(self.scratch, "no-key")
        os.makedirs(unknown)
        subprocess.run(["rpm", "--dbpath", unknown, "--initdb"], check=True)
        for name in rpms():
            with self.subTest(name):
                path = os.path.join(SIGNED, name)
                result = self.checks.rpm_k(path)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stdout,
                                 r"Header V4 RSA/SHA\d+ Signature, key ID %s: OK" % key_id)
                # Signed, not merely whole: without the key rpm -K fails.
                result = run("rpm", "--dbpath", unknown, "-Kv", path)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("NOKEY", result.stdout)

    def test_every_arch_package_passes_pacman_key_verify(self):
        self.assertEqual(len(arch_packages()), 2)
        for name in arch_packages():
            with self.subTest(name):
                path = os.path.join(SIGNED, name)
                # A binary signature, as makepkg --sign writes it.
                self.assertFalse(read(path + ".sig").startswith(b"-----"))
                result = self.checks.pacman_verify(path + ".sig", path)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assert_openpgp_good(self.checks.gpg_verify(path + ".sig", path))

    def test_programs_and_installers_pass_osslsigncode_verify_against_the_authority(self):
        for processor in PROCESSORS:
            with self.subTest(processor):
                program = self.program(processor)
                installer = os.path.join(SIGNED, msi_name(processor))
                for path in (program, installer):
                    self.assert_authenticode_good(path)
                    # Against the system's authorities, which do not know
                    # the test's, the same signature fails.
                    self.assertNotEqual(
                        self.checks.authenticode_verify(path, authority=False).returncode, 0)
                # The installer holds the signed program.
                unpacked = os.path.join(self.scratch, processor)
                subprocess.run(["msiextract", "-C", unpacked, installer], check=True,
                               stdout=subprocess.DEVNULL)
                (found,) = [os.path.join(folder, "digitsum.exe")
                            for folder, _, names in os.walk(unpacked) if "digitsum.exe" in names]
                self.assertEqual(read(found), read(program))

    def test_each_tool_refuses_a_file_changed_after_signing(self):
        rpm = os.path.join(SIGNED, "digitsum-%s-1.x86_64.rpm" % version())
        arch = os.path.join(SIGNED, arch_packages()[0])
        sums = os.path.join(SIGNED, "SHA256SUMS")
        source = os.path.join(SIGNED, source_name())
        cases = [
            # A byte of the payload, whose digest the signed header holds.
            ("rpm -K", lambda folder: self.checks.rpm_k(
                changed_copy(rpm, folder, offset=os.path.getsize(rpm) - 100))),
            ("gpg --verify SHA256SUMS", lambda folder: self.checks.gpg_verify(
                sums + ".asc", changed_copy(sums, folder))),
            ("gpg --verify the source archive", lambda folder: self.checks.gpg_verify(
                source + ".asc", changed_copy(source, folder))),
            ("pacman-key --verify", lambda folder: self.checks.pacman_verify(
                arch + ".sig", changed_copy(arch, folder))),
        ] + [("osslsigncode verify %s" % processor,
              lambda folder, processor=processor: self.checks.authenticode_verify(
                  changed_copy(self.program(processor), folder)))
             for processor in PROCESSORS]
        for name, check in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.scratch)
                result = check(folder)
                self.assertNotEqual(result.returncode, 0, result.stdout)

    def test_signatures_removed_give_back_the_unsigned_files(self):
        for processor in PROCESSORS:
            with self.subTest(processor):
                # The program, byte for byte, and so its zip once packed again.
                program = self.program(processor)
                removed = os.path.join(self.scratch, "%s-removed.exe" % processor)
                result = run("osslsigncode", "remove-signature", "-in", program, "-out", removed)
                self.assertEqual(result.returncode, 0, result.stdout)
                unsigned_zip = os.path.join(DIST, zip_name(processor))
                self.assertTrue(read(removed) == member(unsigned_zip, "digitsum.exe"))
                members = os.path.join(self.scratch, "%s-members" % processor)
                os.makedirs(members)
                with zipfile.ZipFile(os.path.join(SIGNED, zip_name(processor))) as archive:
                    archive.extractall(members)
                shutil.copy(removed, os.path.join(members, "digitsum.exe"))
                again = os.path.join(self.scratch, zip_name(processor))
                subprocess.run(["bsdtar", "-c", "-f", again, "--format=zip", "-C", members, "."],
                               check=True)
                subprocess.run(["cmake", "-DCPACK_PACKAGE_FILES=" + again, "-P",
                                os.path.join(SOURCE_TREE, "cmake", "cpack-sorted-zip.cmake")],
                               check=True, env=dict(os.environ,
                                                    SOURCE_DATE_EPOCH=str(msi.source_date_epoch())))
                self.assertTrue(read(again) == read(unsigned_zip))

                # The installer: osslsigncode writes the compound file's
                # sectors in an order of its own, so the bytes are not the
                # installer's before it was signed; its tables and streams are.
                signed_msi = os.path.join(SIGNED, msi_name(processor))
                removed_msi = os.path.join(self.scratch, "removed-" + msi_name(processor))
                result = run("osslsigncode", "remove-signature", "-in", signed_msi,
                             "-out", removed_msi)
                self.assertEqual(result.returncode, 0, result.stdout)
                before = os.path.join(self.scratch, "before-%s" % processor)
                os.makedirs(before)
                subprocess.run([sys.executable, msi.BUILD_MSI,
                                os.path.join(SIGNED, zip_name(processor)), before], check=True,
                               stdout=subprocess.DEVNULL,
                               env=dict(os.environ, SOURCE_DATE_EPOCH=str(msi.source_date_epoch())))
                # Windows Installer names a stream of the summary kind with
                # a first character of 5.
                signature = os.path.join("_Streams", "\x05DigitalSignature")
                self.assertIn(signature, sorted(self.msi_dump(signed_msi)))
                removed_parts = self.msi_dump(removed_msi)
                parts = self.msi_dump(os.path.join(before, msi_name(processor)))
                self.assertEqual(sorted(removed_parts), sorted(parts))
                self.assertEqual([name for name in sorted(parts)
                                  if removed_parts[name] != parts[name]], [])

        # rpmsign --delsign gives back the header and the payload byte for
        # byte. In the signature's header the room that rpmbuild keeps for
        # a signature stays smaller by the signature's size, as rpm does not
        # give it back; and --delsign writes the lead again with this
        # machine's processor in it, where --addsign kept rpmbuild's.
        for name in rpms():
            with self.subTest(name):
                copy = os.path.join(self.scratch, name)
                shutil.copy(os.path.join(SIGNED, name), copy)
                result = run("rpmsign", "--delsign", copy)
                self.assertEqual(result.returncode, 0, result.stdout)
                unsigned = read(os.path.join(DIST, name))
                removed = read(copy)
                lead, tags, rest = rpm_signature_header(unsigned)
                removed_lead, removed_tags, removed_rest = rpm_signature_header(removed)
                self.assertTrue(read(os.path.join(SIGNED, name))[:LEAD] == lead)
                self.assertTrue(removed_rest == rest)
                self.assertTrue(removed_lead[:ARCHITECTURE] + removed_lead[ARCHITECTURE + 2:] ==
                                lead[:ARCHITECTURE] + lead[ARCHITECTURE + 2:])
                reserved = tags.pop(RESERVED_SPACE)
                removed_reserved = removed_tags.pop(RESERVED_SPACE)
                self.assertEqual(removed_tags, tags)
                self.assertEqual(set(removed_reserved[1]), {0})
                self.assertLess(len(removed_reserved[1]), len(reserved[1]))

    def msi_dump(self, path):
        """The tables and streams of an installer, as msidump writes them."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        subprocess.run(["msidump", "-t", "-s", "-d", folder, path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = {}
        for place, _, names in os.walk(folder):
            for name in names:
                found[os.path.relpath(os.path.join(place, name), folder)] = read(
                    os.path.join(place, name))
        return found


# The tag of the room that rpmbuild keeps in the signature's header for the
# signatures to come; the size of the lead, and where its processor's number
# stands.
RESERVED_SPACE = 1008
LEAD = 96
ARCHITECTURE = 8


def rpm_signature_header(data):
    """An rpm's lead, the tags of its signature's header, by number, with
    their type and data, and all that follows the header (the package's
    header and payload), as rpm's file format lays them out."""
    lead = data[:LEAD]
    count, size = struct.unpack(">II", data[LEAD + 8:LEAD + 16])
    index = LEAD + 16
    store = index + 16 * count
    entries = sorted(struct.unpack(">IIII", data[index + 16 * n:index + 16 * n + 16])
                     for n in range(count))
    by_offset = sorted(entries, key=lambda entry: entry[2])
    tags = {}
    for position, (tag, kind, offset, _) in enumerate(by_offset):
        end = by_offset[position + 1][2] if position + 1 < len(by_offset) else size
        tags[tag] = (kind, data[store + offset:store + end])
    rest = store + size
    rest += -rest % 8  # the package's header starts on an eight-byte boundary
    return lead, tags, data[rest:]


class Refused(SignedCase):
    """A key that cannot sign fails the release with its reason, and leaves
    the release folder as it was."""

    def earlier_release(self):
        folder = os.path.join(tempfile.mkdtemp(dir=self.scratch), "dist")
        os.makedirs(folder)
        with open(os.path.join(folder, "SHA256SUMS"), "w") as sums:
            sums.write("an earlier release\n")
        return folder

    def assert_refused(self, environment, message, status=1):
        folder = self.earlier_release()
        code, output = sign(DIST, folder, environment, check=False)
        self.assertEqual(code, status, output)
        self.assertRegex(output, message)
        self.assertEqual(os.listdir(folder), ["SHA256SUMS"])
        with open(os.path.join(folder, "SHA256SUMS")) as sums:
            self.assertEqual(sums.read(), "an earlier release\n")

    def test_key_that_cannot_sign_fails_the_release_with_its_reason(self):
        good = KEYS.environment()
        openpgp = {name: good[name] for name in ("DIGITSUM_SIGNING_GNUPGHOME",
                                                 "DIGITSUM_SIGNING_KEY")}
        authenticode = {name: good[name] for name in ("DIGITSUM_AUTHENTICODE_PKCS12",
                                                      "DIGITSUM_AUTHENTICODE_PASSWORD_FILE")}
        # A home that holds the public key alone.
        public_only = signing_keys.new_gnupg_home(os.path.join(self.scratch, "public-only"))
        signing_keys.gpg(public_only, "--import", os.path.join(SIGNED, ARMORED_KEY))
        # A key that expired long before the release.
        expired_home = signing_keys.new_gnupg_home(os.path.join(self.scratch, "expired"))
        expired = signing_keys.new_openpgp_key(expired_home, "--faked-system-time",
                                               "20200101T000000", expires="1d")
        wrong_password = os.path.join(self.scratch, "wrong-password")
        with open(wrong_password, "w") as text:
            text.write("not the password\n")
        # The authority's own certificate, which is not for code signing.
        authority = os.path.join(self.scratch, "authority.p12")
        subprocess.run(["openssl", "pkcs12", "-export", "-in", KEYS.authority, "-inkey",
                        os.path.join(KEYS.folder, "authority.key"), "-out", authority,
                        "-passout", "file:" + KEYS.password_file], check=True)
        # The publisher's certificate without its key.
        certificate_only = os.path.join(self.scratch, "certificate-only.p12")
        subprocess.run(["openssl", "pkcs12", "-export", "-nokeys", "-in", KEYS.certificate,
                        "-out", certificate_only, "-passout", "file:" + KEYS.password_file],
                       check=True)
        cases = [
            ("no secret key", dict(good, DIGITSUM_SIGNING_GNUPGHOME=public_only),
             r"the OpenPGP key %s cannot sign: .* holds no secret key" % KEYS.fingerprint),
            ("expired key", dict(openpgp, DIGITSUM_SIGNING_GNUPGHOME=expired_home,
                                 DIGITSUM_SIGNING_KEY=expired),
             r"the OpenPGP key %s in .* cannot sign" % expired),
            ("not a fingerprint", dict(openpgp, DIGITSUM_SIGNING_KEY="digitsum"),
             r"DIGITSUM_SIGNING_KEY is not an OpenPGP key's fingerprint"),
            ("half the OpenPGP pair", {"DIGITSUM_SIGNING_KEY": KEYS.fingerprint},
             r"DIGITSUM_SIGNING_GNUPGHOME and DIGITSUM_SIGNING_KEY go together"),
            ("wrong password", dict(good, DIGITSUM_AUTHENTICODE_PASSWORD_FILE=wrong_password),
             r"the certificate .* cannot sign: it does not open with the password"),
            ("no such certificate", dict(authenticode, DIGITSUM_AUTHENTICODE_PKCS12=os.path.join(
                self.scratch, "missing.p12")),
             r"DIGITSUM_AUTHENTICODE_PKCS12 is no file that can be read"),
            ("no private key", dict(authenticode, DIGITSUM_AUTHENTICODE_PKCS12=certificate_only),
             r"the certificate .* cannot sign: it holds no private key"),
            ("not for code signing", dict(authenticode, DIGITSUM_AUTHENTICODE_PKCS12=authority),
             r"the certificate .* cannot sign programs: it is not for code signing"),
            ("half the Authenticode pair",
             {"DIGITSUM_AUTHENTICODE_PASSWORD_FILE": KEYS.password_file},
             r"DIGITSUM_AUTHENTICODE_PKCS12 and DIGITSUM_AUTHENTICODE_PASSWORD_FILE go together"),
            ("a timestamp server alone",
             {"DIGITSUM_AUTHENTICODE_TIMESTAMP_URL": "http://127.0.0.1:9/"},
             r"DIGITSUM_AUTHENTICODE_TIMESTAMP_URL is set, but no certificate"),
        ]
        for name, environment, message in cases:
            with self.subTest(name):
                self.assert_refused(environment, message)
        with self.subTest("no key"):
            self.assert_refused({}, r"--sign-only, but no key to sign with", status=2)

    def tool_in_front(self, name, script):
        """A PATH on which `name` is the shell script given, before the
        system's tools."""
        tools = os.path.join(self.scratch, "tools")
        os.makedirs(tools, exist_ok=True)
        with open(os.path.join(tools, name), "w") as text:
            text.write("#!/bin/sh\n" + script)
        os.chmod(os.path.join(tools, name), 0o755)
        return tools + os.pathsep + os.environ["PATH"]

    def test_failure_while_signing_leaves_no_release_signed_in_part(self):
        # osslsigncode that signs the programs and fails on the installer
        # of the second, once much of the release is signed.
        path = self.tool_in_front("osslsigncode", 'case "$*" in *x86_64.msi*) echo "refused" >&2; '
                                  'exit 1;; esac\nexec %s "$@"\n' % shutil.which("osslsigncode"))
        self.assert_refused(dict(KEYS.environment(), PATH=path),
                            r"osslsigncode could not sign digitsum-.*-windows-x86_64\.msi with "
                            r"the certificate")

    def test_key_that_cannot_sign_fails_a_whole_release_before_anything_is_built(self):
        # cmake, which configures each build first, must not run at all.
        ran = os.path.join(self.scratch, "cmake-ran")
        path = self.tool_in_front("cmake", 'touch "%s"\nexit 1\n' % ran)
        folder = self.earlier_release()
        environment = dict(os.environ, PATH=path,
                           DIGITSUM_SIGNING_GNUPGHOME=KEYS.gnupg_home,
                           DIGITSUM_SIGNING_KEY="0123456789ABCDEF" * 2 + "01234567")
        result = run(RELEASE, "--build-root", os.path.join(self.scratch, "builds"), "--dist",
                     folder, cwd=SOURCE_TREE, env=environment, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertRegex(result.stdout, r"the OpenPGP key 0123456789ABCDEF.* cannot sign: .* "
                                        r"holds no secret key")
        self.assertFalse(os.path.exists(ran))
        self.assertEqual(os.listdir(folder), ["SHA256SUMS"])


class TimestampServer:
    """An RFC 3161 timestamp server on 127.0.0.1, on a free port, whose
    timestamps `openssl ts -reply` makes with a certificate of the test's
    authority; it counts the requests that it answers, and stops at the
    end of the `with`."""

    def __init__(self, folder):
        self.folder = folder
        self.requests = 0

    def __enter__(self):
        authority_key = os.path.join(KEYS.folder, "authority.key")
        run_openssl = functools.partial(signing_keys.openssl, self.folder)
        run_openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out",
                    "tsa.csr", "-subj", "/CN=digitsum test timestamps")
        with open(os.path.join(self.folder, "tsa.ext"), "w") as extensions:
            extensions.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                             "extendedKeyUsage=critical,timeStamping\n")
        run_openssl("x509", "-req", "-in", "tsa.csr", "-CA", KEYS.authority, "-CAkey",
                    authority_key, "-CAcreateserial", "-days", signing_keys.DAYS,
                    "-extfile", "tsa.ext", "-out", "tsa.pem")
        with open(os.path.join(self.folder, "serial"), "w") as serial:
            serial.write("01\n")
        with open(os.path.join(self.folder, "tsa.cnf"), "w") as config:
            config.write("[tsa]\ndefault_tsa = server\n[server]\n"
                         "serial = %(f)s/serial\nsigner_cert = %(f)s/tsa.pem\n"
                         "certs = %(a)s\nsigner_key = %(f)s/tsa.key\nsigner_digest = sha256\n"
                         "default_policy = 1.2.3.4.1\ndigests = sha1, sha256, sha384, sha512\n"
                         "accuracy = secs:1\ness_cert_id_alg = sha256\n"
                         % {"f": self.folder, "a": KEYS.authority})
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with tempfile.TemporaryDirectory(dir=server.folder) as exchange:
                    with open(os.path.join(exchange, "query"), "wb") as out:
                        out.write(query)
                    subprocess.run(["openssl", "ts", "-reply", "-config",
                                    os.path.join(server.folder, "tsa.cnf"), "-queryfile",
                                    os.path.join(exchange, "query"), "-out",
                                    os.path.join(exchange, "reply")],
                                   check=True, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=TOOL_SECONDS)
                    reply = read(os.path.join(exchange, "reply"))
                server.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *_):
                pass

        self.http = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.http.server_address[1]
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.http.shutdown()
        self.http.server_close()
        self.thread.join(TOOL_SECONDS)


def closed_port_url():
    """The address of a port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "http://127.0.0.1:%d/" % port


class Timestamped(SignedCase):
    """DIGITSUM_AUTHENTICODE_TIMESTAMP_URL, passed on to osslsigncode."""

    def authenticode_only(self):
        return {name: value for name, value in KEYS.environment().items()
                if name.startswith("DIGITSUM_AUTHENTICODE_")}

    def test_timestamp_server_given_stamps_each_program_and_installer(self):
        signed = os.path.join(self.scratch, "dist")
        with TimestampServer(tempfile.mkdtemp(dir=self.scratch)) as server:
            sign(DIST, signed, dict(self.authenticode_only(),
                                    DIGITSUM_AUTHENTICODE_TIMESTAMP_URL=server.url))
            self.assertEqual(server.requests, 2 * len(PROCESSORS))
        for processor in PROCESSORS:
            program = os.path.join(self.scratch, "%s.exe" % processor)
            with open(program, "wb") as out:
                out.write(member(os.path.join(signed, zip_name(processor)), "digitsum.exe"))
            for path in (program, os.path.join(signed, msi_name(processor))):
                with self.subTest(os.path.basename(path)):
                    result = run("osslsigncode", "verify", "-CAfile", KEYS.authority,
                                 "-TSA-CAfile", KEYS.authority, "-in", path)
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertIn("Timestamp Server Signature verification: ok", result.stdout)

    def test_timestamp_server_not_reached_fails_the_release(self):
        environment = dict(self.authenticode_only(),
                           DIGITSUM_AUTHENTICODE_TIMESTAMP_URL=closed_port_url())
        code, output = sign(DIST, os.path.join(self.scratch, "dist"), environment, check=False)
        self.assertEqual(code, 1, output)
        self.assertRegex(output, r"osslsigncode could not sign the digitsum\.exe of digitsum-"
                                 r".*-windows-i686\.zip with the certificate .*, with a "
                                 r"timestamp of http://127\.0\.0\.1:")
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "dist")))


class SignedInstaller(SignedCase, msi.Installed):
    """The signed installers, installed, run and removed by wine's msiexec
    as tests/package/msi_package_test.py does the unsigned ones, in a wine
    prefix of this test's own."""

    @classmethod
    def setUpClass(cls):
        msi.DIST = SIGNED
        msi.WORK = os.path.join(WORK, "wine")
        msi.Prefix.path = os.path.join(msi.WORK, "prefix")
        msi.Prefix.log = os.path.join(msi.WORK, "wine.log")
        super().setUpClass()

    def setUp(self):
        SignedCase.setUp(self)
        msi.Installed.setUp(self)

    def test_signed_installer_installs_its_signed_program_runs_and_uninstalls(self):
        elsewhere = tempfile.mkdtemp(dir=self.scratch)
        for processor in PROCESSORS:
            with self.subTest(processor):
                self.install(msi.package(processor))
                self.assert_installed(processor, version())
                self.assert_authenticode_good(os.path.join(self.folder(processor),
                                                           "digitsum.exe"))
                status, output = msi.Prefix.wine("cmd", "/c", "digitsum",
                                                 stdin=msi.EXAMPLE_INPUT, cwd=elsewhere)
                self.assertEqual(output, msi.EXAMPLE_OUTPUT)
                self.assertEqual(status, 0)
                self.remove(msi.package(processor))
                self.assertFalse(os.path.exists(self.folder(processor)))
        self.assert_registry_as_it_was()


# The unsigned installers' own cases are msi_package_test.py's.
for _name in dir(msi.Installed):
    if _name.startswith("test_"):
        setattr(SignedInstaller, _name, None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prepare", action="store_true")
    parser.add_argument("--clean", action="store_true")
    parser.add_argument("--dist")
    args, _ = parser.parse_known_args()
    if args.prepare or args.clean:
        folder = os.environ.get("DIGITSUM_TEST_KEYS")
        if not folder:
            parser.error("--prepare and --clean take their folder from DIGITSUM_TEST_KEYS")
        if args.clean:
            signing_keys.remove(folder)
            return
        global DIST
        DIST = os.path.realpath(args.dist)
        prepare(folder)
        print("signing: the release signed in %s" % SIGNED)
        return
    case_runner.main_on_folder("dist")


if __name__ == "__main__":
    main()
