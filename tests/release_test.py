"""The release that scripts/release.sh writes holds every package under its
agreed name, checksums that sha256sum accepts, and the source archive of the
commit, which builds and runs the program on its own, outside git, with the
README's command. Each package itself is checked in its build
(tests/package_test.py, lintian_test.py, rpmlint_test.py), and the
release's bytes by tests/reproducible_build.py.

Usage: tests/release_test.py --dist DIST [CASE...]   (--list lists the cases)
"""

import argparse
import hashlib
import io
import os
import re
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

import case_runner

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from common import PROMPTS, listing, matches  # noqa: E402

DIST = ""
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
# Each Linux processor by its name in each family: Debian's, rpm's (none:
# no rpm distribution is built for armel), the archive's; and the ELF
# machine of its program, with the float ABI for 32-bit ARM.
LINUX_PROCESSORS = [
    ("amd64", "x86_64", "x86_64", 62), ("arm64", "aarch64", "aarch64", 183),
    ("riscv64", "riscv64", "riscv64", 243), ("armhf", "armv7hl", "armhf", 40),
    ("armel", None, "armel", 40), ("i386", "i686", "i686", 3),
    ("ppc64el", "ppc64le", "ppc64le", 21), ("s390x", "s390x", "s390x", 22)]
EXAMPLE_INPUT = b"1 2009 18\n\n"
EXAMPLE_OUTPUT = PROMPTS + listing(matches(1, 2009, 18))


def version():
    """The version, as the top CMakeLists.txt alone gives it."""
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
        return re.search(r"^project\(digitsum VERSION ([0-9.]+) ", top.read(), re.M).group(1)


def in_git_checkout():
    result = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=SOURCE_TREE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and os.path.realpath(result.stdout.strip()) == SOURCE_TREE


def git(*arguments):
    return subprocess.run(["git", *arguments], cwd=SOURCE_TREE, check=True,
                          stdout=subprocess.PIPE).stdout


def elf_machine(data):
    order = {1: "<", 2: ">"}[data[5]]
    return int.from_bytes(data[18:20], "little" if order == "<" else "big")


def deb_program(path):
    """The program of a .deb, from its data archive."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], check=True,
                          stdout=subprocess.PIPE).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return archive.extractfile("./usr/bin/digitsum").read()


def rpm_program(path, scratch):
    """The program of an .rpm, from its payload."""
    folder = tempfile.mkdtemp(dir=scratch)
    subprocess.run("rpm2cpio '%s' | cpio --quiet -id ./usr/bin/digitsum" % path, shell=True,
                   cwd=folder, check=True)
    with open(os.path.join(folder, "usr", "bin", "digitsum"), "rb") as program:
        return program.read()


def archive_program(path, top):
    with tarfile.open(path) as archive:
        return archive.extractfile(top + "/bin/digitsum").read()


class Release(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.version = version()
        self.files = sorted(os.listdir(DIST))

    def source_archive(self):
        if not in_git_checkout():
            self.skipTest("not a git checkout: the release holds no source archive")
        return os.path.join(DIST, "digitsum-%s.tar.gz" % self.version)

    def test_dist_holds_every_package_under_its_name(self):
        v = self.version
        expected = ["SHA256SUMS", "digitsum-%s-windows-i686.zip" % v,
                    "digitsum-%s-windows-x86_64.zip" % v, "digitsum-%s-windows-i686.msi" % v,
                    "digitsum-%s-windows-x86_64.msi" % v]
        for debian, rpm, archive, _ in LINUX_PROCESSORS:
            expected.append("digitsum_%s_%s.deb" % (v, debian))
            if rpm:
                expected.append("digitsum-%s-1.%s.rpm" % (v, rpm))
            expected.append("digitsum-%s-linux-%s.tar.gz" % (v, archive))
        # The source archive is the commit's, and the Arch package is built
        # from it.
        if in_git_checkout():
            expected += ["digitsum-%s.tar.gz" % v, "digitsum-%s-1-x86_64.pkg.tar.zst" % v]
        self.assertEqual(self.files, sorted(expected))

    def test_checksums_cover_every_file_and_sha256sum_accepts_them(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as sums:
            lines = sums.read().splitlines()
        entries = [re.fullmatch(r"([0-9a-f]{64})  (\S+)", line).groups() for line in lines]
        names = [name for _, name in entries]
        self.assertEqual(names, [name for name in self.files if name != "SHA256SUMS"])
        for digest, name in entries:
            with open(os.path.join(DIST, name), "rb") as package:
                self.assertEqual(digest, hashlib.sha256(package.read()).hexdigest(), name)
        result = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=DIST,
                                stdout=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.splitlines(), ["%s: OK" % name for name in names])

    def test_each_processors_packages_carry_the_same_program_for_it(self):
        v = self.version
        for debian, rpm, archive, machine in LINUX_PROCESSORS:
            with self.subTest(debian):
                top = "digitsum-%s-linux-%s" % (v, archive)
                programs = [deb_program(os.path.join(DIST, "digitsum_%s_%s.deb" % (v, debian))),
                            archive_program(os.path.join(DIST, top + ".tar.gz"), top)]
                if rpm:
                    programs.append(rpm_program(
                        os.path.join(DIST, "digitsum-%s-1.%s.rpm" % (v, rpm)), self.scratch.name))
                self.assertEqual(programs.count(programs[0]), len(programs))
                self.assertEqual(programs[0][:4], b"\x7fELF")
                self.assertEqual(elf_machine(programs[0]), machine)

    def test_source_archive_is_the_commit(self):
        path = self.source_archive()
        with open(path, "rb") as packed:
            header = packed.read(10)
        # gzip -n: no name (flag FNAME) and no time in the header.
        self.assertEqual((header[3] & 0x08, header[4:8]), (0, b"\0\0\0\0"))
        commit_time = int(git("log", "-1", "--format=%ct"))
        top = "digitsum-%s/" % self.version
        with tarfile.open(path) as archive:
            members = archive.getmembers()
        # In the order of their paths, a folder's with its closing slash, as
        # git orders a tree.
        paths = [member.name + ("/" if member.isdir() else "") for member in members]
        self.assertEqual(paths, sorted(paths))
        self.assertEqual({path.split("/")[0] for path in paths}, {top[:-1]})
        # Every file of the commit, with git's modes and nothing else.
        tracked = {}
        for line in git("ls-tree", "-r", "-z", "HEAD").split(b"\0"):
            if line:
                mode, _, rest = line.decode().partition(" ")
                tracked[rest.split("\t", 1)[1]] = 0o755 if mode == "100755" else 0o644
        files = {member.name[len(top):]: stat.S_IMODE(member.mode)
                 for member in members if member.isfile()}
        self.assertEqual(files, tracked)
        self.assertEqual({(member.mtime, member.uid, member.gid) for member in members},
                         {(commit_time, 0, 0)})

    def test_source_archive_builds_and_runs_the_program_outside_git(self):
        path = self.source_archive()
        place = os.path.join(self.scratch.name, "unpacked")
        os.makedirs(place)
        subprocess.run(["tar", "-xzf", path, "-C", place], check=True)
        tree = os.path.join(place, "digitsum-%s" % self.version)
        top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=tree,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.assertFalse(top.returncode == 0 and
                         os.path.realpath(top.stdout.strip()) == os.path.realpath(tree))
        result = subprocess.run([os.path.join(tree, "scripts", "start.sh")], input=EXAMPLE_INPUT,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
        self.assertEqual(result.stdout, EXAMPLE_OUTPUT, result.stderr.decode(errors="replace"))
        self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist")
    args, names = parser.parse_known_args()
    if names != ["--list"]:
        if not args.dist:
            parser.error("--dist is required")
        DIST = os.path.realpath(args.dist)
    case_runner.main(names)
