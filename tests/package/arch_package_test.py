"""The Arch Linux package, built by makepkg from a source archive of the
tree as a release builds it (packaging/arch/build-package.sh), installed
and removed by pacman in a scratch root with a database and a configuration
of the test's own: no package database of the machine is touched.

Without root, pacman runs under fakeroot, as it refuses to install
otherwise; makepkg never runs as root (build-package.sh).

Usage: tests/package/arch_package_test.py [--package FILE]
  --package tests a package that is built already, such as a release's,
  in place of building one; where the source archive it was built from
  lies beside it, as in a release, its time is the one the package's time
  stamps must carry.
"""

import argparse
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_TREE, "tests", "e2e"))
from common import PROMPTS, listing, matches  # noqa: E402

WORK = os.path.join(SOURCE_TREE, "build", "arch-package")
# The build and the check of the whole project on two busy cores take well
# under this.
BUILD_SECONDS = 1500
STEP_SECONDS = 60
# The folders that makepkg sees in its namespace (build-package.sh).
BUILD_FOLDERS = {"builddir": "/tmp/build", "startdir": "/tmp/startdir"}
PACKAGE = ""
# The time that every file of the package carries: the source archive's.
SOURCE_DATE = None


def project():
    """The version and the summary of the top CMakeLists.txt, and the
    maintainer of the packaging: what every package of the program carries."""
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
        line = re.search(r"^project\(digitsum .*$", top.read(), re.M).group(0)
    with open(os.path.join(SOURCE_TREE, "cmake", "packaging.cmake")) as packaging:
        maintainer = re.search(r'^set\(DIGITSUM_MAINTAINER "([^"]+)"\)$', packaging.read(),
                               re.M).group(1)
    return (re.search(r"VERSION ([0-9.]+)", line).group(1),
            re.search(r'DESCRIPTION "([^"]+)"', line).group(1), maintainer)


def build_package():
    """Packs the tree as it stands and builds the package from the archive;
    gives the package and the archive's time."""
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    log = os.path.join(WORK, "build.log")
    environment = {name: value for name, value in os.environ.items()
                   if name != "SOURCE_DATE_EPOCH"}
    with open(log, "w") as output:
        archive = subprocess.run(
            [os.path.join(SOURCE_TREE, "scripts", "source-archive.sh"),
             os.path.join(WORK, "source"), "--worktree"],
            check=True, stdout=subprocess.PIPE, stderr=output, text=True,
            timeout=STEP_SECONDS).stdout.strip()
        result = subprocess.run(
            [os.path.join(SOURCE_TREE, "packaging", "arch", "build-package.sh"), archive,
             os.path.join(WORK, "packages")],
            stdout=output, stderr=subprocess.STDOUT, env=environment, timeout=BUILD_SECONDS)
    if result.returncode != 0:
        with open(log) as output:
            raise RuntimeError("build-package.sh failed; the end of %s:\n%s"
                               % (log, "".join(output.readlines()[-40:])))
    (package,) = [os.path.join(WORK, "packages", name)
                  for name in os.listdir(os.path.join(WORK, "packages"))]
    return package, archive_time(archive)


def archive_time(archive):
    """The time that a source archive stamps every member with, the
    commit's (or the time of packing), which the build takes from the top
    CMakeLists.txt where no SOURCE_DATE_EPOCH is given."""
    with tarfile.open(archive) as sources:
        (top,) = [member for member in sources.getmembers()
                  if re.fullmatch(r"digitsum-[0-9.]+/CMakeLists\.txt", member.name)]
    return int(top.mtime)


def metadata(package, name):
    """The `key = value` pairs of one of the package's own files
    (.PKGINFO, .BUILDINFO), a list of values for each key."""
    text = subprocess.run(["bsdtar", "-xOf", package, name], check=True,
                          stdout=subprocess.PIPE, text=True, timeout=STEP_SECONDS).stdout
    pairs = {}
    for line in text.splitlines():
        if " = " in line and not line.startswith("#"):
            key, value = line.split(" = ", 1)
            pairs.setdefault(key, []).append(value)
    return pairs


def setUpModule():
    global PACKAGE, SOURCE_DATE
    if not PACKAGE:
        PACKAGE, SOURCE_DATE = build_package()


class ScratchRoot(unittest.TestCase):
    """A root folder, pacman's database and its configuration, all of the test's own."""

    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        self.scratch = os.path.join(WORK, "scratch-" + self._testMethodName)
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.root = os.path.join(self.scratch, "root")
        self.database = os.path.join(self.scratch, "database")
        for folder in (self.root, self.database, os.path.join(self.scratch, "cache"),
                       os.path.join(self.scratch, "hooks")):
            os.makedirs(folder)
        self.config = os.path.join(self.scratch, "pacman.conf")
        # No repository, no signature wanted of a local package, and pacman's
        # cache, hooks, keys and log in the scratch folder.
        with open(self.config, "w") as config:
            config.write("[options]\nArchitecture = x86_64\nSigLevel = Never\n"
                         "LocalFileSigLevel = Never\n")
            for key, folder in [("CacheDir", "cache/"), ("HookDir", "hooks/"),
                                ("GPGDir", "gnupg/"), ("LogFile", "pacman.log")]:
                config.write("%s = %s\n" % (key, os.path.join(self.scratch, folder)))

    def pacman(self, *arguments):
        command = ["pacman", "--root", self.root, "--dbpath", self.database, "--config",
                   self.config, "--noconfirm", *arguments]
        if os.geteuid() != 0:
            command.insert(0, "fakeroot")
        return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                              timeout=STEP_SECONDS).stdout

    def installed_files(self):
        """The files of the root, relative to it, folders apart."""
        return sorted(os.path.relpath(os.path.join(folder, name), self.root)
                      for folder, _, names in os.walk(self.root) for name in names)


class Package(unittest.TestCase):
    def test_named_and_described_as_every_package_of_the_program(self):
        version, summary, maintainer = project()
        self.assertEqual(os.path.basename(PACKAGE), "digitsum-%s-1-x86_64.pkg.tar.zst" % version)
        info = metadata(PACKAGE, ".PKGINFO")
        expected = {"pkgname": ["digitsum"], "pkgver": [version + "-1"], "pkgdesc": [summary],
                    "packager": [maintainer], "arch": ["x86_64"], "license": ["MIT"]}
        self.assertEqual({key: info.get(key) for key in expected}, expected)
        # A static program: no library, no other package needed.
        self.assertNotIn("depend", info)

    def test_every_time_stamp_is_the_source_date(self):
        info = metadata(PACKAGE, ".PKGINFO")
        if SOURCE_DATE is not None:
            self.assertEqual(info["builddate"], [str(SOURCE_DATE)])
        # Each member's, and each file's as the package's own list of them
        # (.MTREE) gives it, which pacman checks installed files against.
        archive = subprocess.run(["zstd", "-dc", PACKAGE], check=True, stdout=subprocess.PIPE,
                                 timeout=STEP_SECONDS).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as package:
            times = {"%s (member)" % member.name: int(member.mtime)
                     for member in package.getmembers()}
            mtree = gzip.decompress(package.extractfile(".MTREE").read()).decode()
        listed = re.findall(r"^(\S+) .*time=(\d+)", mtree, re.M)
        self.assertTrue(listed)
        times.update(("%s (.MTREE)" % name, int(time)) for name, time in listed)
        expected = int(info["builddate"][0])
        self.assertEqual({place: time for place, time in times.items() if time != expected}, {})

    def test_build_folders_are_the_same_in_every_build(self):
        # .BUILDINFO names them: a folder of the build's own would differ
        # from one build to the next.
        info = metadata(PACKAGE, ".BUILDINFO")
        self.assertEqual({key: info.get(key) for key in BUILD_FOLDERS},
                         {key: [value] for key, value in BUILD_FOLDERS.items()})
        self.assertIn("check", info["buildenv"])
        self.assertTrue({"strip", "zipman", "lto", "debug"} <= set(info["options"]))


class Installed(ScratchRoot):
    def test_files_stand_where_arch_keeps_them(self):
        self.pacman("-U", PACKAGE)
        self.assertEqual(self.installed_files(), [
            "usr/bin/digitsum", "usr/share/doc/digitsum/changelog.gz",
            "usr/share/licenses/digitsum/LICENSE", "usr/share/man/man1/digitsum.1.gz"])
        with open(os.path.join(SOURCE_TREE, "LICENSE"), "rb") as licence, \
                open(os.path.join(self.root, "usr/share/licenses/digitsum/LICENSE"),
                     "rb") as installed:
            self.assertEqual(installed.read(), licence.read())
        with open(os.path.join(SOURCE_TREE, "doc", "digitsum.1"), "rb") as page, \
                gzip.open(os.path.join(self.root, "usr/share/man/man1/digitsum.1.gz")) as packed:
            self.assertEqual(packed.read(), page.read())
        # pacman's own check of each file against the package's list of
        # sizes, modes and checksums.
        self.assertIn("0 altered files", self.pacman("-Qkk", "digitsum"))

    def test_installed_program_runs(self):
        self.pacman("-U", PACKAGE)
        program = os.path.join(self.root, "usr", "bin", "digitsum")
        # The README's example, and a malformed number, whose report walks
        # the program's frame records after makepkg stripped it.
        for stdin, expected, exit_code in [
                (b"1 2009 18\n\n", PROMPTS + listing(matches(1, 2009, 18)), 0),
                (b"x\n", PROMPTS + b"Runtime error 106 at $", 106)]:
            with self.subTest(stdin=stdin):
                result = subprocess.run([program], input=stdin, stdout=subprocess.PIPE,
                                        timeout=STEP_SECONDS)
                self.assertTrue(result.stdout.startswith(expected), result.stdout)
                self.assertEqual(result.returncode, exit_code)

    def test_removal_leaves_nothing_behind(self):
        self.pacman("-U", PACKAGE)
        self.assertTrue(self.installed_files())
        self.pacman("-R", "digitsum")
        left = [os.path.relpath(os.path.join(folder, name), self.root)
                for folder, folders, names in os.walk(self.root) for name in folders + names]
        self.assertEqual(left, [])
        # Nor in pacman's database, which holds a folder per installed package.
        self.assertEqual([name for name in os.listdir(os.path.join(self.database, "local"))
                          if name != "ALPM_DB_VERSION"], [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", help="a package built already")
    args, rest = parser.parse_known_args()
    if args.package:
        PACKAGE = os.path.realpath(args.package)
        source = os.path.join(os.path.dirname(PACKAGE), "digitsum-%s.tar.gz" % project()[0])
        if os.path.exists(source):
            SOURCE_DATE = archive_time(source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
