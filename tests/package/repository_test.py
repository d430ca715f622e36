"""The package repository that scripts/repository.sh makes of a release, as
the users of apt, dnf, zypper and pacman meet it: each client adds it with
its key in a root of its own, installs the program, takes the next release
as an upgrade and removes it, and refuses a package changed after it was
signed, metadata signed by another key and a repository without
signatures, installing nothing.

Every key is a throwaway one made in a temporary folder. The repository is
served over HTTP on 127.0.0.1, on a free port, by a server that each case
starts and stops; the clients know of no other repository.

Usage: tests/package/repository_test.py --dist DIST [CASE...]   (--list lists the cases)
"""

import functools
import gzip
import hashlib
import http.server
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "runner"), os.path.join(HERE, "..", "e2e")]
import case_runner  # noqa: E402
import signing_keys  # noqa: E402
from common import PROMPTS, listing, matches  # noqa: E402

DIST = ""
SOURCE_TREE = os.path.realpath(os.path.join(HERE, "..", ".."))
REPOSITORY_SCRIPT = os.path.join(SOURCE_TREE, "scripts", "repository.sh")
SIGN_RELEASE = os.path.join(SOURCE_TREE, "scripts", "sign-release.sh")
# Each command's bound: the slowest, a client's install or upgrade, takes
# a few seconds.
SECONDS = 120
EXAMPLE_INPUT = b"1 2009 18\n\n"
EXAMPLE_OUTPUT = PROMPTS + listing(matches(1, 2009, 18))
NEXT_VERSION = "1.0.1"
# The public key, as the release ships it: a keyring for apt, and armored.
KEYRING = "digitsum-archive-keyring.gpg"
ARMORED_KEY = "digitsum-archive-keyring.asc"
DEBIAN_PROCESSORS = ["amd64", "arm64", "riscv64", "armhf", "armel", "i386", "ppc64el", "s390x"]
# The environment of every command: no client may reach any other host, so
# no proxy either; HOME is each case's own (Published), where the tools keep
# what they keep there (rpm on Debian its database, as ~/.rpmdb in a root).
CLIENT_ENVIRONMENT = {name: value for name, value in os.environ.items()
                      if not name.lower().endswith("_proxy") and name != "SOURCE_DATE_EPOCH"}
CLIENT_ENVIRONMENT.update(LC_ALL="C.UTF-8")


def version():
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
        return re.search(r"^project\(digitsum VERSION ([0-9.]+) ", top.read(), re.M).group(1)


def release_time():
    """The time of the release, which its packages carry as their build
    time."""
    rpm = os.path.join(DIST, "digitsum-%s-1.x86_64.rpm" % version())
    return int(run(["rpm", "-qp", "--nosignature", "--qf", "%{BUILDTIME}", rpm]).stdout)


def readme_steps():
    """The README's commands that add the repository, each as its words,
    with $REPO for its address and without sudo."""
    with open(os.path.join(SOURCE_TREE, "README.md")) as readme:
        blocks = re.findall(r"^```\n(.*?)^```$", readme.read(), re.M | re.S)
    return [command.replace("sudo ", "").split()
            for block in blocks for line in block.splitlines() if "$REPO" in line
            for command in line.split("#")[0].split("&&")]


def run(command, check=True, text=True, **options):
    """A command's outcome with its output and errors as one text (its
    bytes and its errors apart, where not text); a failure of a command that
    must pass shows them."""
    streams = {"stderr": subprocess.STDOUT, "text": True, "errors": "replace"} if text else \
        {"stderr": subprocess.PIPE}
    result = subprocess.run(command, stdout=subprocess.PIPE, timeout=SECONDS,
                            env=options.pop("env", CLIENT_ENVIRONMENT), **streams, **options)
    if check and result.returncode != 0:
        raise AssertionError("%s failed with exit code %d:\n%s"
                             % (" ".join(command), result.returncode,
                                result.stdout if text else result.stderr))
    return result


def flip_byte(path, offset=-1):
    """Changes one byte of a file, keeping its size."""
    with open(path, "r+b") as changed:
        changed.seek(offset, os.SEEK_SET if offset >= 0 else os.SEEK_END)
        byte = changed.read(1)
        changed.seek(-1, os.SEEK_CUR)
        changed.write(bytes([byte[0] ^ 0x20]))


class Key:
    """A throwaway OpenPGP key in a GnuPG home of its own, as the release's
    signing test makes one (signing_keys.py)."""

    def __init__(self, folder, name):
        self.home = signing_keys.new_gnupg_home(os.path.join(folder, "gnupg-" + name))
        self.fingerprint = signing_keys.new_openpgp_key(self.home)

    def gpg(self, *arguments):
        return run(["gpg", "--homedir", self.home, "--batch", "--no-tty", *arguments])

    def environment(self):
        return dict(CLIENT_ENVIRONMENT, DIGITSUM_SIGNING_GNUPGHOME=self.home,
                    DIGITSUM_SIGNING_KEY=self.fingerprint)

    def sign(self, folder):
        """Signs the packages in a folder as the release is signed
        (scripts/sign-release.sh): each .rpm's header, each Arch package's
        .sig, and SHA256SUMS anew, at the release's time."""
        run([SIGN_RELEASE, folder],
            env=dict(self.environment(), SOURCE_DATE_EPOCH=str(release_time())))


def signed_release(key, folder):
    """The release's packages in a folder of their own, signed with the key
    by the release's own signing (the test run's release is not signed)."""
    os.makedirs(folder)
    for name in os.listdir(DIST):
        if name.endswith((".deb", ".rpm", ".pkg.tar.zst")):
            shutil.copy(os.path.join(DIST, name), folder)
    key.sign(folder)
    return folder


def next_release(key, folder, scratch):
    """A release of the next version, of x86-64's packages only: the
    release's own, repacked by each family's tools with the version
    raised, and signed."""
    old = version()
    os.makedirs(folder)
    work = tempfile.mkdtemp(dir=scratch)

    deb = os.path.join(work, "deb")
    run(["dpkg-deb", "--raw-extract", os.path.join(DIST, "digitsum_%s-1_amd64.deb" % old), deb])
    control = os.path.join(deb, "DEBIAN", "control")
    with open(control) as text:
        fields = text.read()
    with open(control, "w") as text:
        text.write(re.sub(r"^Version: .*$", "Version: %s-1" % NEXT_VERSION, fields, flags=re.M))
    run(["dpkg-deb", "--root-owner-group", "--build", deb,
         os.path.join(folder, "digitsum_%s-1_amd64.deb" % NEXT_VERSION)])

    rpm = os.path.join(DIST, "digitsum-%s-1.x86_64.rpm" % old)
    payload = os.path.join(work, "rpm-payload")
    os.makedirs(payload)
    run(["sh", "-c", "rpm2cpio \"$1\" | cpio --quiet -idm", "sh", rpm], cwd=payload)
    # The release's own tags: zypper takes a package of another vendor for
    # no update of it.
    tags = {}
    for tag in ["Summary", "License", "Vendor", "Packager", "Group"]:
        tags[tag] = run(["rpm", "-qp", "--nosignature", "--qf", "%%{%s}" % tag.upper(),
                         rpm]).stdout
    description = run(["rpm", "-qp", "--nosignature", "--qf", "%{DESCRIPTION}", rpm]).stdout
    files = []
    for line in run(["rpm", "-qp", "--nosignature", "--qf",
                     "[%{FILEMODES:perms} %{FILENAMES}\\n]", rpm]).stdout.splitlines():
        mode, name = line.split(" ", 1)
        files.append(("%dir " if mode.startswith("d") else "") + name)
    spec = os.path.join(work, "digitsum.spec")
    with open(spec, "w") as text:
        text.write("Name: digitsum\nVersion: %s\nRelease: 1\n%sAutoReqProv: no\n\n"
                   "%%description\n%s\n\n%%install\ncp -a %s/. %%{buildroot}/\n\n"
                   "%%files\n%%defattr(-,root,root,-)\n%s\n"
                   % (NEXT_VERSION, "".join("%s: %s\n" % pair for pair in tags.items()),
                      description, payload, "\n".join(files)))
    run(["rpmbuild", "-bb", "--target", "x86_64", "--define", "_topdir " + work,
         "--define", "_rpmdir " + folder,
         "--define", "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm",
         "--define", "debug_package %{nil}", "--define", "__os_install_post %{nil}",
         "--define", "_build_id_links none", spec])

    arch = os.path.join(work, "arch")
    os.makedirs(arch)
    run(["bsdtar", "-xpf", os.path.join(DIST, "digitsum-%s-1-x86_64.pkg.tar.zst" % old), "-C",
         arch])
    info = os.path.join(arch, ".PKGINFO")
    with open(info) as text:
        fields = text.read()
    with open(info, "w") as text:
        text.write(re.sub(r"^pkgver = .*$", "pkgver = %s-1" % NEXT_VERSION, fields, flags=re.M))
    # The list of the files, sizes and checksums that pacman checks, as
    # makepkg writes it.
    os.remove(os.path.join(arch, ".MTREE"))
    run(["bsdtar", "-czf", ".MTREE", "--format=mtree",
         "--options=!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link",
         ".PKGINFO", ".BUILDINFO", "usr"], cwd=arch)
    run(["sh", "-c", "bsdtar -cf - .MTREE .PKGINFO .BUILDINFO usr | zstd -q -c >\"$1\"", "sh",
         os.path.join(folder, "digitsum-%s-1-x86_64.pkg.tar.zst" % NEXT_VERSION)], cwd=arch)

    key.sign(folder)
    return folder


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


class Server:
    """The repository folder, served on 127.0.0.1 on a port that was free."""

    def __init__(self, folder):
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=folder))
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(SECONDS)


class Published(unittest.TestCase):
    """A scratch folder, the key, a repository folder and its server."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        # The gpg-agent of every GnuPG home in it: the keys', pacman's
        # keyring's, and those that dnf makes for each repository.
        self.addCleanup(signing_keys.end_agents, self.scratch)
        CLIENT_ENVIRONMENT["HOME"] = os.path.join(self.scratch, "home")
        os.makedirs(CLIENT_ENVIRONMENT["HOME"])
        self.key = Key(self.scratch, "release")
        self.repository = os.path.join(self.scratch, "repository")
        os.makedirs(self.repository)
        self.server = Server(self.repository)
        self.addCleanup(self.server.close)

    def publish(self, release, key=None, check=True):
        return run([REPOSITORY_SCRIPT, "--url", self.server.url, release, self.repository],
                   env=(key or self.key).environment(), check=check)

    def fetch(self, path, to):
        """A file of the repository as its user downloads it."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open("%s/%s" % (self.server.url, path), timeout=SECONDS) as response:
            data = response.read()
        os.makedirs(os.path.dirname(to), exist_ok=True)
        with open(to, "wb") as text:
            text.write(data)
        return to

    def release(self, key=None, name="release"):
        return signed_release(key or self.key, os.path.join(self.scratch, name))


def tree(folder):
    """Each file of a folder, by its path in it, with its bytes (a link's
    target in their place)."""
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            if os.path.islink(path):
                files[os.path.relpath(path, folder)] = os.readlink(path).encode()
            else:
                with open(path, "rb") as data:
                    files[os.path.relpath(path, folder)] = data.read()
    return files


def stanzas(text):
    """The paragraphs of a Debian control text, as dicts of their fields."""
    return [dict(re.findall(r"^([A-Za-z0-9-]+): ?(.*)$", paragraph, re.M))
            for paragraph in text.strip().split("\n\n") if paragraph.strip()]


def release_hashes(text):
    """The SHA256 section of a Release: each file's checksum and size."""
    section = re.search(r"^SHA256:\n((?: .*\n)+)", text, re.M).group(1)
    return {name: (checksum, int(size)) for checksum, size, name in
            (line.split() for line in section.splitlines())}


class Repository(Published):
    """What repository.sh writes, each signature checked by the tool that
    its client checks it with."""

    def gpgv(self, *files):
        run(["gpgv", "--keyring", os.path.join(self.repository, KEYRING), *files])

    def rpm_packages(self):
        primary = os.path.join(self.repository, "rpm", "repodata", "primary.xml.gz")
        with gzip.open(primary, "rt") as text:
            return sorted(re.findall(r'<location href="([^"]+)"', text.read()))

    def arch_entries(self):
        database = os.path.join(self.repository, "arch", "x86_64", "digitsum.db")
        return sorted(name for name in run(["bsdtar", "-tf", database]).stdout.split()
                      if name.endswith("/desc"))

    def test_every_familys_metadata_is_signed_and_lists_every_package(self):
        release = self.release()
        self.publish(release)
        made = sorted(os.listdir(release))
        suite = os.path.join(self.repository, "deb", "dists", "stable")
        self.gpgv(os.path.join(suite, "InRelease"))
        self.gpgv(os.path.join(suite, "Release.gpg"), os.path.join(suite, "Release"))
        with open(os.path.join(suite, "Release")) as text:
            fields = text.read()
        (head,) = stanzas(fields.split("\nMD5Sum:")[0])
        self.assertEqual(head["Suite"], "stable")
        self.assertEqual(head["Components"], "main")
        self.assertEqual(head["Architectures"].split(), DEBIAN_PROCESSORS)
        hashes = release_hashes(fields)
        for processor in DEBIAN_PROCESSORS:
            with self.subTest(processor=processor):
                folder = "main/binary-%s/" % processor
                with open(os.path.join(suite, folder, "Packages"), "rb") as text:
                    packages = text.read()
                with gzip.open(os.path.join(suite, folder, "Packages.gz")) as text:
                    self.assertEqual(text.read(), packages)
                # Every index is in the Release that the signature covers.
                for name in ("Packages", "Packages.gz", "Release"):
                    with open(os.path.join(suite, folder, name), "rb") as data:
                        content = data.read()
                    self.assertEqual(hashes[folder + name],
                                     (hashlib.sha256(content).hexdigest(), len(content)))
                listed = {entry["Filename"]: entry for entry in stanzas(packages.decode())}
                wanted = ["pool/main/d/digitsum/" + name for name in made
                          if name.endswith("_%s.deb" % processor)]
                self.assertEqual(sorted(listed), sorted(wanted))
                self.assertEqual(len(wanted), 2)  # the program's and its debug package
                for name, entry in listed.items():
                    with open(os.path.join(self.repository, "deb", name), "rb") as data:
                        self.assertEqual(entry["SHA256"], hashlib.sha256(data.read()).hexdigest())
        self.gpgv(os.path.join(self.repository, "rpm/repodata/repomd.xml.asc"),
                  os.path.join(self.repository, "rpm/repodata/repomd.xml"))
        self.assertEqual(self.rpm_packages(), [name for name in made if name.endswith(".rpm")
                                               and not name.endswith(".src.rpm")])
        arch = os.path.join(self.repository, "arch", "x86_64")
        for name in ("digitsum.db", "digitsum.files"):
            self.gpgv(os.path.join(arch, name + ".sig"), os.path.join(arch, name))
        self.assertEqual(self.arch_entries(), ["digitsum-%s-1/desc" % version(),
                                               "digitsum-debug-%s-1/desc" % version()])
        for name in made:
            if name.endswith(".pkg.tar.zst"):
                self.gpgv(os.path.join(arch, name + ".sig"), os.path.join(arch, name))

    def test_key_that_signs_with_a_subkey_signs_every_familys_metadata(self):
        """A primary key that only certifies, and a subkey that signs, as
        many maintainers keep their keys: every signature is the subkey's."""
        key = self.key
        key.gpg("--batch", "--yes", "--delete-secret-and-public-key", key.fingerprint)
        key.gpg("--passphrase", "", "--quick-generate-key", signing_keys.USER_ID, "rsa3072",
                "cert", "never")
        key.fingerprint = signing_keys.fingerprints(key.home)[-1]
        key.gpg("--passphrase", "", "--quick-add-key", key.fingerprint, "rsa3072", "sign",
                "never")
        listed = key.gpg("--with-colons", "--list-keys", key.fingerprint).stdout
        (subkey,) = re.findall(r"^sub:[^:]*:[^:]*:[^:]*:([0-9A-F]{16}):", listed, re.M)
        self.publish(self.release())
        arch = os.path.join(self.repository, "arch", "x86_64")
        for signature, data in [("deb/dists/stable/Release.gpg", "deb/dists/stable/Release"),
                                ("rpm/repodata/repomd.xml.asc", "rpm/repodata/repomd.xml"),
                                (os.path.join(arch, "digitsum.db.sig"),
                                 os.path.join(arch, "digitsum.db"))]:
            with self.subTest(signature):
                self.gpgv(os.path.join(self.repository, signature),
                          os.path.join(self.repository, data))
                packets = key.gpg("--list-packets",
                                  os.path.join(self.repository, signature)).stdout
                self.assertEqual(re.findall(r":signature packet: .* keyid ([0-9A-F]+)", packets),
                                 [subkey])

    def test_clients_configuration_names_the_repository_and_its_key(self):
        release = self.release()
        self.publish(release)
        url = self.server.url
        with open(os.path.join(self.repository, "deb", "digitsum.sources")) as text:
            self.assertEqual(stanzas(text.read()), [{
                "Types": "deb", "URIs": url + "/deb", "Suites": "stable", "Components": "main",
                "Signed-By": "/etc/apt/keyrings/digitsum-archive-keyring.gpg"}])
        with open(os.path.join(self.repository, "rpm", "digitsum.repo")) as text:
            self.assertEqual(dict(re.findall(r"^(\w+)=(.*)$", text.read(), re.M)), {
                "name": "digitsum", "baseurl": url + "/rpm", "enabled": "1", "gpgcheck": "1",
                "repo_gpgcheck": "1", "pkg_gpgcheck": "1",
                "gpgkey": "file:///etc/pki/rpm-gpg/RPM-GPG-KEY-digitsum"})
        with open(os.path.join(self.repository, "arch", "pacman.conf")) as text:
            lines = text.read()
        self.assertIn("[digitsum]\nSigLevel = Required DatabaseRequired\nServer = %s/arch/$arch\n"
                      % url, lines)
        self.assertIn("pacman-key --lsign-key %s\n" % self.key.fingerprint, lines)
        # Both forms of the one key, and no other.
        listed = self.key.gpg("--show-keys", "--with-colons",
                              os.path.join(self.repository, ARMORED_KEY)).stdout
        self.assertEqual(re.findall(r"^fpr:(?:[^:]*:){8}([0-9A-F]{40}):", listed, re.M),
                         [self.key.fingerprint])
        with open(os.path.join(self.repository, ARMORED_KEY)) as text:
            self.assertTrue(text.read().startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"))
        self.assertEqual(self.key.gpg("--show-keys", "--with-colons",
                                      os.path.join(self.repository, KEYRING)).stdout, listed)
        # The release's own files of the key, where it ships them.
        for name in (KEYRING, ARMORED_KEY):
            with open(os.path.join(release, name), "rb") as shipped, \
                    open(os.path.join(self.repository, name), "rb") as published:
                self.assertEqual(published.read(), shipped.read())

    def test_next_release_is_added_and_the_versions_held_stay(self):
        release = self.release()
        self.publish(release)
        held = tree(self.repository)
        following = next_release(self.key, os.path.join(self.scratch, "next"), self.scratch)
        self.publish(following)
        now = tree(self.repository)
        packages = [name for name in held if name.endswith((".deb", ".rpm", ".zst", ".zst.sig"))]
        self.assertTrue(packages)
        self.assertEqual({name: now.get(name) == held[name] for name in packages},
                         {name: True for name in packages})
        suite = os.path.join(self.repository, "deb", "dists", "stable")
        with open(os.path.join(suite, "main", "binary-amd64", "Packages")) as text:
            self.assertEqual(sorted(entry["Version"] for entry in stanzas(text.read())
                                    if entry["Package"] == "digitsum"),
                             [version() + "-1", NEXT_VERSION + "-1"])
        self.gpgv(os.path.join(suite, "InRelease"))
        self.assertIn("digitsum-%s-1.x86_64.rpm" % NEXT_VERSION, self.rpm_packages())
        self.assertIn("digitsum-%s-1.x86_64.rpm" % version(), self.rpm_packages())
        # pacman's database lists the newest of each package; the older
        # files stay beside it.
        self.assertEqual(self.arch_entries(), ["digitsum-%s-1/desc" % NEXT_VERSION,
                                               "digitsum-debug-%s-1/desc" % version()])

    def test_same_release_gives_the_same_metadata_at_another_time_and_place(self):
        release = self.release()
        self.publish(release)
        other = os.path.join(self.scratch, "elsewhere", "repository")
        run([REPOSITORY_SCRIPT, "--url", self.server.url, release, other],
            env=dict(self.key.environment(), TZ="Pacific/Kiritimati", LC_ALL="C"))
        first, second = tree(self.repository), tree(other)
        # Only pacman's database differs: repo-add stamps its members with
        # the time it writes them.
        kept = [name for name in first if not re.match(r"arch/x86_64/digitsum\.(db|files)", name)]
        self.assertEqual(sorted(first), sorted(second))
        self.assertEqual([name for name in kept if first[name] != second[name]], [])

    def test_refuses_a_release_not_signed_with_its_key_and_writes_nothing(self):
        other = Key(self.scratch, "other")
        signed = self.release()
        unsigned = os.path.join(self.scratch, "unsigned")
        os.makedirs(unsigned)
        for name in os.listdir(DIST):
            if name.endswith((".deb", ".rpm", ".pkg.tar.zst")) or name == "SHA256SUMS":
                shutil.copy(os.path.join(DIST, name), unsigned)
        no_sig = os.path.join(self.scratch, "no-sig")
        shutil.copytree(signed, no_sig)
        os.remove(os.path.join(no_sig, "digitsum-%s-1-x86_64.pkg.tar.zst.sig" % version()))
        other_keyring = os.path.join(self.scratch, "other-keyring")
        shutil.copytree(signed, other_keyring)
        for name in (KEYRING, ARMORED_KEY):
            other.gpg("--yes", "--output", os.path.join(other_keyring, name),
                      *(["--armor"] if name.endswith(".asc") else []), "--export",
                      other.fingerprint)
        environment = self.key.environment()
        for name, release, values, message in [
                ("unsigned rpm", unsigned, environment, r"\.rpm is not signed with "),
                ("Arch package without .sig", no_sig, environment, r"has no signature"),
                ("another key's release", self.release(other, "other"), environment,
                 r"is not signed with " + self.key.fingerprint),
                ("a public key of another key", other_keyring, environment,
                 r"does not hold the key " + self.key.fingerprint),
                ("no key", signed, CLIENT_ENVIRONMENT, r"DIGITSUM_SIGNING_GNUPGHOME and "),
                ("a key that is not there", signed,
                 dict(environment, DIGITSUM_SIGNING_KEY=other.fingerprint),
                 r"holds no secret key " + other.fingerprint)]:
            with self.subTest(name):
                repository = os.path.join(self.scratch, "refused", name.replace(" ", "-"))
                result = run([REPOSITORY_SCRIPT, release, repository], env=values, check=False)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertRegex(result.stdout, "(?m)^repository: .*" + message)
                self.assertFalse(os.path.exists(repository))

    def test_refuses_another_file_under_a_name_it_holds(self):
        release = self.release()
        self.publish(release)
        held = tree(self.repository)
        flip_byte(os.path.join(release, "digitsum_%s-1_amd64.deb" % version()))
        result = self.publish(release, check=False)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("a published package never changes", result.stdout)
        self.assertEqual(tree(self.repository), held)


class Client:
    """The cases of each client: a TestCase with a root of the client's
    own adds these to its own steps (add_repository, install, upgrade,
    remove, installed_version) and the client's own words for each
    refusal (REFUSALS)."""

    def program(self):
        return os.path.join(self.root, "usr", "bin", "digitsum")

    def follow_readme(self, folders, commands=()):
        """The README's lines for this client: its downloads into the
        folders named, in the root, and its commands, run in the root
        (readme_command); gives the files downloaded."""
        downloaded = []
        for words in readme_steps():
            if words[0] == "curl" and words[2].startswith(folders):
                self.assertEqual(words[1], "-fsSLo")
                downloaded.append(self.fetch(words[3].replace("$REPO/", ""),
                                             self.root + words[2]))
            elif words[0] in commands:
                self.readme_command([word.replace("$REPO", self.server.url) for word in words])
        self.assertTrue(downloaded)
        return downloaded

    def assert_runs(self):
        result = subprocess.run([self.program()], input=EXAMPLE_INPUT, stdout=subprocess.PIPE,
                                timeout=SECONDS)
        self.assertEqual(result.stdout, EXAMPLE_OUTPUT)
        self.assertEqual(result.returncode, 0)

    def assert_refused(self, result, refusal):
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertRegex(result.stdout, self.REFUSALS[refusal])
        self.assertIsNone(self.installed_version())
        self.assertFalse(os.path.lexists(self.program()))

    def test_installs_the_release_upgrades_to_the_next_and_removes_it(self):
        self.publish(self.release())
        self.add_repository()
        self.install()
        self.assertEqual(self.installed_version(), version() + "-1")
        self.assert_runs()
        self.publish(next_release(self.key, os.path.join(self.scratch, "next"), self.scratch))
        self.upgrade()
        self.assertEqual(self.installed_version(), NEXT_VERSION + "-1")
        self.assert_runs()
        self.remove()
        self.assertIsNone(self.installed_version())
        self.assertFalse(os.path.lexists(self.program()))

    def test_refuses_a_package_changed_after_it_was_signed(self):
        self.publish_changed_package()
        self.add_repository()
        self.assert_refused(self.install(check=False), "changed package")

    def test_refuses_metadata_signed_by_another_key(self):
        self.publish(self.release())
        self.add_repository()
        # The server, taken over: every file of the repository is another
        # key's now, the public key's too.
        other = Key(self.scratch, "other")
        for name in os.listdir(self.repository):
            path = os.path.join(self.repository, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        self.publish(self.release(other, "other-release"), key=other)
        self.assert_refused(self.install(check=False), "another key")

    def test_refuses_a_repository_without_signatures(self):
        self.publish(self.release())
        self.add_repository()
        for signature in self.METADATA_SIGNATURES:
            os.remove(os.path.join(self.repository, signature))
        self.assert_refused(self.install(check=False), "no signature")

    def publish_changed_package(self):
        """A package whose bytes changed after it was signed, with metadata
        that holds its checksums as they now are and is signed with the
        key: only the package's own signature tells."""
        release = self.release()
        self.change(os.path.join(release, self.PACKAGE % version()))
        self.publish(release)


class Apt(Client, Published):
    """apt and dpkg on a Debian root of their own: apt's folders, its
    configuration and dpkg's database all lie in the root."""

    PACKAGE = "digitsum_%s-1_amd64.deb"
    METADATA_SIGNATURES = ["deb/dists/stable/InRelease", "deb/dists/stable/Release.gpg"]
    REFUSALS = {
        "changed package": r"Hash Sum mismatch",
        "another key": r"NO_PUBKEY [0-9A-F]{16}(.|\n)*The repository '[^']*' is not signed",
        "no signature": r"The repository '[^']*' is not signed",
    }

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.scratch, "root")
        for folder in ["etc/apt/sources.list.d", "etc/apt/keyrings", "etc/apt/apt.conf.d",
                       "etc/apt/preferences.d", "var/lib/apt/lists/partial",
                       "var/cache/apt/archives/partial", "var/lib/dpkg/updates",
                       "var/lib/dpkg/info", "var/log/apt"]:
            os.makedirs(os.path.join(self.root, folder))
        open(os.path.join(self.root, "var/lib/dpkg/status"), "w").close()
        self.config = os.path.join(self.scratch, "apt.conf")
        with open(self.config, "w") as config:
            config.write("""Dir "{root}/";
Dir::State::status "{root}/var/lib/dpkg/status";
Dir::Etc::main "/dev/null";
Dir::Etc::parts "{root}/etc/apt/apt.conf.d";
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "{root}/etc/apt/sources.list.d";
Dir::Etc::trusted "{root}/etc/apt/trusted.gpg";
Dir::Etc::trustedparts "{root}/etc/apt/trusted.gpg.d";
DPkg::Options {{ "--root={root}"; "--admindir={root}/var/lib/dpkg";
  "--log={root}/var/log/dpkg.log"; }};
APT::Architecture "amd64";
APT::Architectures {{ "amd64"; }};
APT::Sandbox::User "root";
Acquire::Retries "0";
Acquire::http::Timeout "30";
""".format(root=self.root))

    def apt(self, *arguments, check=True):
        return run(["apt-get", "-q", "-y", *arguments], check=check,
                   env=dict(CLIENT_ENVIRONMENT, APT_CONFIG=self.config,
                            DEBIAN_FRONTEND="noninteractive"))

    def add_repository(self):
        # The README's two files; Signed-By names the keyring at its place
        # in the root.
        keyring, sources = self.follow_readme(("/etc/apt/",))
        self.assertEqual(keyring, os.path.join(self.root, "etc/apt/keyrings", KEYRING))
        with open(sources) as text:
            fields = text.read()
        self.assertIn("Signed-By: /etc/apt/keyrings/digitsum-archive-keyring.gpg\n", fields)
        with open(sources, "w") as text:
            text.write(fields.replace("/etc/apt/keyrings/digitsum-archive-keyring.gpg", keyring))

    def install(self, check=True):
        # apt-get update reports a repository it cannot trust, and goes on;
        # the install then fails.
        update = self.apt("update", check=check)
        install = self.apt("install", "digitsum", check=check)
        install.stdout = update.stdout + install.stdout
        return install

    def upgrade(self):
        self.apt("update")
        self.apt("upgrade")

    def remove(self):
        self.apt("purge", "digitsum")

    def installed_version(self):
        result = run(["dpkg-query", "--admindir", os.path.join(self.root, "var/lib/dpkg"), "-W",
                      "-f", "${db:Status-Status} ${Version}", "digitsum"], check=False)
        state, _, installed = result.stdout.partition(" ")
        return installed if result.returncode == 0 and state == "installed" else None

    def publish_changed_package(self):
        # A .deb carries no signature of its own: the Release's signature
        # covers its checksum, which apt compares with what it downloads.
        self.publish(self.release())
        flip_byte(os.path.join(self.repository, "deb/pool/main/d/digitsum",
                               self.PACKAGE % version()))


class RpmClient(Client):
    PACKAGE = "digitsum-%s-1.x86_64.rpm"
    METADATA_SIGNATURES = ["rpm/repodata/repomd.xml.asc"]

    def change(self, path):
        """One letter of the description, in the header that the signature
        covers: the package still reads, as createrepo_c reads it."""
        with open(path, "rb") as package:
            offset = package.read().index(b"whole numbers")
        flip_byte(path, offset)

    def installed_version(self):
        result = run(["rpm", "--root", self.root, "-q", "--qf", "%{VERSION}-%{RELEASE}",
                      "digitsum"], check=False)
        return result.stdout if result.returncode == 0 else None


class Dnf(RpmClient, Published):
    """dnf in an install root with no repository but this one."""

    REFUSALS = {
        "changed package": r"Error: GPG check FAILED",
        "another key": r"repomd\.xml GPG signature verification error: Bad GPG signature",
        "no signature": r"GPG verification is enabled, but GPG signature is not available",
    }

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.scratch, "root")
        self.repos = os.path.join(self.root, "etc", "yum.repos.d")
        os.makedirs(self.repos)
        os.makedirs(os.path.join(self.root, "etc", "dnf"))
        with open(os.path.join(self.root, "etc", "dnf", "dnf.conf"), "w") as config:
            config.write("[main]\n")

    def dnf(self, *arguments, check=True):
        return run(["dnf", "--installroot", self.root, "--setopt=reposdir=" + self.repos,
                    "--releasever", "1", "--disableplugin=*", "--setopt=timeout=30", "-y",
                    *arguments], check=check)

    def add_repository(self):
        # dnf reads the key's file:// path outside the install root: the
        # path of the key at its place in the root.
        key, repo = self.follow_readme(("/etc/pki/", "/etc/yum.repos.d/"))
        with open(repo) as text:
            fields = text.read()
        self.assertIn("\ngpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-digitsum\n", fields)
        with open(repo, "w") as text:
            text.write(fields.replace("/etc/pki/rpm-gpg/RPM-GPG-KEY-digitsum", key))

    def install(self, check=True):
        return self.dnf("install", "digitsum", check=check)

    def upgrade(self):
        self.dnf("upgrade", "--refresh")

    def remove(self):
        self.dnf("remove", "digitsum")


class Zypper(RpmClient, Published):
    """zypper in a root of its own, which trusts the key that rpm imported."""

    REFUSALS = {
        "changed package": r"digitsum-\S+ \(digitsum\): Signature verification failed",
        "another key": r"File 'repomd\.xml' from repository 'digitsum' is signed with an unknown "
                       r"key",
        "no signature": r"File 'repomd\.xml' from repository 'digitsum' is unsigned",
    }

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.scratch, "root")
        os.makedirs(self.root)
        # A root holds packages of its system. zypper (libsolv's rpmdb2solv
        # on Debian 12) cannot read back an rpm database that holds keys
        # alone ("Failed to cache rpm database"), as it would be after the
        # program's removal: an empty package stands in for the system.
        work = os.path.join(self.scratch, "system-package")
        spec = os.path.join(work, "system.spec")
        os.makedirs(work)
        with open(spec, "w") as text:
            text.write("Name: scratch-system\nVersion: 1\nRelease: 1\nSummary: stands in for "
                       "the system\nLicense: MIT\nBuildArch: noarch\n\n%description\n"
                       "Stands in for the system.\n\n%files\n")
        run(["rpmbuild", "-bb", "--define", "_topdir " + work, "--define", "_rpmdir " + work,
             "--define", "_build_name_fmt system.rpm", spec])
        run(["rpm", "--root", self.root, "--install", "--nosignature",
             os.path.join(work, "system.rpm")])

    def zypper(self, *arguments, check=True):
        return run(["zypper", "--root", self.root, "--non-interactive", *arguments], check=check)

    def add_repository(self):
        self.follow_readme(("/etc/pki/",), commands=("rpm", "zypper"))

    def readme_command(self, words):
        if words[0] == "rpm":
            self.assertEqual(words[1], "--import")
            run(["rpm", "--root", self.root, "--import", self.root + words[2]])
        else:
            self.zypper(*words[1:])

    def install(self, check=True):
        return self.zypper("install", "digitsum", check=check)

    def upgrade(self):
        self.zypper("refresh")
        self.zypper("update")

    def remove(self):
        self.zypper("remove", "digitsum")


class Pacman(Client, Published):
    """pacman with a root, a database and a keyring of its own."""

    PACKAGE = "digitsum-%s-1-x86_64.pkg.tar.zst"
    METADATA_SIGNATURES = ["arch/x86_64/digitsum.db.sig", "arch/x86_64/digitsum.db.tar.gz.sig"]
    REFUSALS = {
        "changed package": r"invalid or corrupted package \(PGP signature\)",
        "another key": r"key \"[0-9A-F]{40}\" is unknown(.|\n)*"
                       r"invalid or corrupted database \(PGP signature\)",
        "no signature": r"failed retrieving file 'digitsum\.db\.sig'",
    }

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.scratch, "root")
        self.keyring = os.path.join(self.scratch, "pacman-gnupg")
        for folder in (self.root, os.path.join(self.scratch, "database"),
                       os.path.join(self.scratch, "cache"), os.path.join(self.scratch, "hooks")):
            os.makedirs(folder)
        self.config = os.path.join(self.scratch, "pacman.conf")
        with open(self.config, "w") as config:
            config.write("[options]\nArchitecture = x86_64\n")
            for key, value in [("RootDir", self.root),
                               ("DBPath", os.path.join(self.scratch, "database")),
                               ("CacheDir", os.path.join(self.scratch, "cache")),
                               ("HookDir", os.path.join(self.scratch, "hooks")),
                               ("GPGDir", self.keyring),
                               ("LogFile", os.path.join(self.scratch, "pacman.log"))]:
                config.write("%s = %s\n" % (key, value))

    def pacman_key(self, *arguments):
        run(["pacman-key", "--config", self.config, "--gpgdir", self.keyring, *arguments])

    def pacman(self, *arguments, check=True):
        return run(["pacman", "--config", self.config, "--noconfirm", *arguments], check=check)

    def add_repository(self):
        self.pacman_key("--init")
        # A key that the keyring lacks is looked for nowhere: the keyring's
        # key servers would be hosts beyond this one.
        # gpg asks no dirmngr, which would look the key up on a key server
        # of its own even where the keyring names none.
        with open(os.path.join(self.keyring, "gpg.conf")) as text:
            lines = [line for line in text if not line.startswith("keyserver")]
        with open(os.path.join(self.keyring, "gpg.conf"), "w") as text:
            text.write("".join(lines) + "auto-key-locate local\ndisable-dirmngr\n")
        # The lines that the README points to: the key's import, as root,
        # in the keyring of the root, and the repository's section.
        lines = self.fetch("arch/pacman.conf", os.path.join(self.scratch, "digitsum.conf"))
        with open(lines) as text:
            section = text.read()
        steps = re.findall(r"^#   (.*)$", section, re.M)
        self.assertEqual([words.split()[:2] for words in steps],
                         [["curl", "-fsSLo"], ["pacman-key", "--add"],
                          ["pacman-key", "--lsign-key"]])
        for step in steps:
            words = step.split()
            if words[0] == "curl":
                self.fetch(words[3].replace(self.server.url + "/", ""),
                           os.path.join(self.scratch, words[2]))
            else:
                self.pacman_key(*[os.path.join(self.scratch, word) if word.endswith(".asc")
                                  else word for word in words[1:]])
        with open(self.config, "a") as config:
            config.write(section)

    def change(self, path):
        """One byte of the program, packed again: the package still reads,
        as repo-add reads it."""
        packed = run(["zstd", "-dc", path], text=False).stdout
        with tarfile.open(fileobj=io.BytesIO(packed)) as archive:
            offset = archive.getmember("usr/bin/digitsum").offset_data
        packed = packed[:offset] + bytes([packed[offset] ^ 0x20]) + packed[offset + 1:]
        with open(path, "wb") as package:
            package.write(run(["zstd", "-q", "-c"], input=packed, text=False).stdout)

    def install(self, check=True):
        return self.pacman("-Sy", "digitsum", check=check)

    def upgrade(self):
        self.pacman("-Syu")

    def remove(self):
        self.pacman("-R", "digitsum")

    def installed_version(self):
        result = self.pacman("-Q", "digitsum", check=False)
        return result.stdout.split()[1] if result.returncode == 0 else None


if __name__ == "__main__":
    case_runner.main_on_folder("dist")
