"""The release that scripts/release.sh writes holds every package under its
agreed name, checksums that sha256sum accepts, and the source archive of the
commit, which builds and runs the program on its own, outside git, with the
README's command. Each package itself is checked in its build
(tests/package/package_test.py, lintian_test.py, rpmlint_test.py), and the
release's bytes by tests/package/reproducible_build.py.

Usage: tests/package/release_test.py --dist DIST [CASE...]   (--list lists the cases)
"""

import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", d) for d in ("runner", "e2e", "windows")]
import case_runner  # noqa: E402
import pe_file  # noqa: E402
from common import PROMPTS, listing, matches  # noqa: E402

DIST = ""
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Each Linux processor by its name in each family: Debian's, rpm's (none:
# no rpm distribution is built for armel), the archive's; and the ELF
# machine of its program, with the float ABI for 32-bit ARM.
LINUX_PROCESSORS = [
    ("amd64", "x86_64", "x86_64", 62), ("arm64", "aarch64", "aarch64", 183),
    ("riscv64", "riscv64", "riscv64", 243), ("armhf", "armv7hl", "armhf", 40),
    ("armel", None, "armel", 40), ("i386", "i686", "i686", 3),
    ("ppc64el", "ppc64le", "ppc64le", 21), ("s390x", "s390x", "s390x", 22)]
EXAMPLE_INPUT = b"1 2009 18\n\n"
# The group of /usr/local's folders on Debian, where the test may give it.
STAFF = 50 if os.geteuid() == 0 else os.getgid()
# A time long before any release.
OLD_TIME = 1000000000
EXAMPLE_OUTPUT = PROMPTS + listing(matches(1, 2009, 18))


def version():
    """The version, as the top CMakeLists.txt alone gives it."""
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
        return re.search(r"^project\(digitsum VERSION ([0-9.]+) ", top.read(), re.M).group(1)


def debian_revision():
    with open(os.path.join(SOURCE_TREE, "cmake", "packaging.cmake")) as packaging:
        return re.search(r"^set\(DIGITSUM_DEBIAN_REVISION ([0-9.]+)\)$", packaging.read(),
                         re.M).group(1)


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


def rpm_tags(path, query):
    return subprocess.run(["rpm", "-qp", "--qf", query, path], check=True, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def build_id(path):
    notes = subprocess.run(["readelf", "--notes", path], check=True, stdout=subprocess.PIPE,
                           text=True, env=dict(os.environ, LC_ALL="C")).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def archive_program(path, top):
    with tarfile.open(path) as archive:
        return archive.extractfile(top + "/bin/digitsum").read()


def documented_commands(start, document="README.md"):
    """The commands of a document of the tree that begin with `start`: each
    line of its code blocks, and each of its inline code spans, as a user
    would copy them."""
    with open(os.path.join(SOURCE_TREE, document)) as readme:
        text = readme.read()
    commands = []
    for block in re.findall(r"^```\n(.*?)^```$", text, re.M | re.S):
        commands += block.splitlines()
    outside = re.sub(r"^```\n.*?^```$", "", text, flags=re.M | re.S)
    commands += [" ".join(span.split()) for span in re.findall(r"`([^`]+)`", outside)]
    return [command for command in commands if command.startswith(start)]


def as_root_in(prefix, command):
    """A README command that works on /usr/local as root, on `prefix`
    instead, as the user who runs the test."""
    return re.sub(r"^sudo ", "", command).replace("/usr/local", prefix)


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
        expected = ["SHA256SUMS", "digitsum-%s-windows-i686.msi" % v,
                    "digitsum-%s-windows-x86_64.msi" % v]
        for processor in ["i686", "x86_64"]:
            expected += ["digitsum-%s-windows-%s.zip" % (v, processor),
                         "digitsum-%s-windows-%s-debug.zip" % (v, processor)]
        # Each package with the one of its debug information beside it.
        for debian, rpm, archive, _ in LINUX_PROCESSORS:
            expected += ["digitsum_%s-%s_%s.deb" % (v, debian_revision(), debian),
                         "digitsum-dbgsym_%s-%s_%s.deb" % (v, debian_revision(), debian)]
            if rpm:
                expected += ["digitsum-%s-1.%s.rpm" % (v, rpm),
                             "digitsum-debuginfo-%s-1.%s.rpm" % (v, rpm)]
            expected += ["digitsum-%s-linux-%s.tar.gz" % (v, archive),
                         "digitsum-%s-linux-%s-debug.tar.gz" % (v, archive)]
        # The source archive is the commit's, and the Arch package is built
        # from it; the source rpm holds it.
        if in_git_checkout():
            expected += ["digitsum-%s.tar.gz" % v, "digitsum-%s-1-x86_64.pkg.tar.zst" % v,
                         "digitsum-debug-%s-1-x86_64.pkg.tar.zst" % v,
                         "digitsum-%s-1.src.rpm" % v,
                         # The Debian source package holds it as its .orig.tar.gz.
                         "digitsum_%s-%s.dsc" % (v, debian_revision()),
                         "digitsum_%s.orig.tar.gz" % v,
                         "digitsum_%s-%s.debian.tar.xz" % (v, debian_revision())]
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

    def test_readme_checksum_command_checks_the_files_at_hand(self):
        (command,) = documented_commands("sha256sum")
        v = self.version
        download = os.path.join(self.scratch.name, "download")
        os.makedirs(download)
        deb = "digitsum_%s-%s_amd64.deb" % (v, debian_revision())
        for name in ["SHA256SUMS", deb]:
            shutil.copy(os.path.join(DIST, name), download)
        result = subprocess.run(command, shell=True, cwd=download, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, "%s: OK\n" % deb), result.stderr)
        # Without --ignore-missing, every other file of the release fails it.
        plain = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=download,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertNotEqual(plain.returncode, 0)
        # And a file at hand that is not the release's fails it too.
        with open(os.path.join(download, deb), "ab") as package:
            package.write(b"\0")
        broken = subprocess.run(command, shell=True, cwd=download, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.assertEqual((broken.returncode, broken.stdout), (1, "%s: FAILED\n" % deb))

    def test_documented_archive_install_keeps_existing_folders_and_removes_again(self):
        """The archive's lines in doc/packaging.md, on a prefix laid out as Debian's /usr/local:
        bin, share and share/man setgid, 2775 root:staff, of an old time."""
        (install,) = documented_commands("sudo tar -xzf", "doc/packaging.md")
        removal = documented_commands("sudo rm", "doc/packaging.md")
        self.assertTrue(removal)
        prefix = os.path.join(self.scratch.name, "usr-local")
        existing = ["bin", "share", "share/man"]
        for folder in existing:
            path = os.path.join(prefix, folder)
            os.makedirs(path)
            os.chown(path, -1, STAFF)
            os.chmod(path, 0o2775)
        for folder in existing:
            os.utime(os.path.join(prefix, folder), (OLD_TIME, OLD_TIME))

        def modes():
            found = {}
            for folder, _, names in os.walk(prefix):
                for path in [folder] + [os.path.join(folder, name) for name in names]:
                    status = os.lstat(path)
                    found[os.path.relpath(path, prefix)] = (stat.S_IMODE(status.st_mode),
                                                            status.st_gid)
            return found
        before = modes()
        started = time.time()
        subprocess.run(as_root_in(prefix, install), shell=True, cwd=DIST, check=True)
        installed = modes()
        # The folders that were there keep their modes and group; the
        # ones made are rwxr-xr-x, the program too, the rest rw-r--r--.
        self.assertEqual({path: installed[path] for path in before}, before)
        added = {path: mode for path, (mode, _) in installed.items() if path not in before}
        self.assertEqual(added, {
            "bin/digitsum": 0o755, "share/doc": 0o755, "share/doc/digitsum": 0o755,
            "share/doc/digitsum/LICENSE": 0o644, "share/doc/digitsum/README.md": 0o644,
            "share/man/man1": 0o755, "share/man/man1/digitsum.1.gz": 0o644})
        # Stamped with the install's time, not the release's or the old one.
        for path in existing + sorted(added):
            self.assertGreaterEqual(os.lstat(os.path.join(prefix, path)).st_mtime,
                                    int(started), path)
        result = subprocess.run([os.path.join(prefix, "bin", "digitsum")], input=EXAMPLE_INPUT,
                                stdout=subprocess.PIPE, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (0, EXAMPLE_OUTPUT))
        for command in removal:
            subprocess.run(as_root_in(prefix, command), shell=True, check=True)
        left = modes()
        self.assertEqual({path: left[path] for path in before}, before)
        self.assertEqual(sorted(set(left) - set(before)), ["share/doc", "share/man/man1"])

    def test_each_processors_packages_carry_the_same_program_for_it(self):
        v = self.version
        for debian, rpm, archive, machine in LINUX_PROCESSORS:
            with self.subTest(debian):
                top = "digitsum-%s-linux-%s" % (v, archive)
                deb = "digitsum_%s-%s_%s.deb" % (v, debian_revision(), debian)
                programs = [deb_program(os.path.join(DIST, deb)),
                            archive_program(os.path.join(DIST, top + ".tar.gz"), top)]
                if rpm:
                    programs.append(rpm_program(
                        os.path.join(DIST, "digitsum-%s-1.%s.rpm" % (v, rpm)), self.scratch.name))
                self.assertEqual(programs.count(programs[0]), len(programs))
                self.assertEqual(programs[0][:4], b"\x7fELF")
                self.assertEqual(elf_machine(programs[0]), machine)

    def test_each_processors_debug_files_are_of_its_program(self):
        """The debug file in each debug package has the build ID of the
        program that the processor's packages carry."""
        v = self.version
        for debian, rpm, archive, _ in LINUX_PROCESSORS:
            with self.subTest(debian):
                program = os.path.join(self.scratch.name, debian)
                with open(program, "wb") as out:
                    out.write(deb_program(os.path.join(
                        DIST, "digitsum_%s-%s_%s.deb" % (v, debian_revision(), debian))))
                identifier = build_id(program)
                place = "usr/lib/debug/.build-id/%s/%s.debug" % (identifier[:2], identifier[2:])
                data = subprocess.run(["dpkg-deb", "--fsys-tarfile", os.path.join(
                    DIST, "digitsum-dbgsym_%s-%s_%s.deb" % (v, debian_revision(), debian))],
                    check=True, stdout=subprocess.PIPE).stdout
                with tarfile.open(fileobj=io.BytesIO(data)) as packed:
                    debug_files = [packed.extractfile("./" + place).read()]
                top = "digitsum-%s-linux-%s-debug" % (v, archive)
                with tarfile.open(os.path.join(DIST, top + ".tar.gz")) as packed:
                    debug_files.append(packed.extractfile(
                        "%s/lib/debug/.build-id/%s/%s.debug" % (top, identifier[:2],
                                                                identifier[2:])).read())
                if rpm:
                    folder = tempfile.mkdtemp(dir=self.scratch.name)
                    package = os.path.join(DIST, "digitsum-debuginfo-%s-1.%s.rpm" % (v, rpm))
                    # Named with rpm's %{_arch}, which is not always the package's.
                    (name,) = [line for line in subprocess.run(
                        ["rpm", "-qlp", package], check=True, text=True, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL).stdout.splitlines()
                        if re.fullmatch(r"/usr/lib/debug/usr/bin/digitsum-%s-1\.\w+\.debug" % v,
                                        line)]
                    name = "." + name
                    subprocess.run("rpm2cpio '%s' | cpio --quiet -id '%s'" % (package, name),
                                   shell=True, cwd=folder, check=True)
                    with open(os.path.join(folder, name), "rb") as debug_file:
                        debug_files.append(debug_file.read())
                for index, data in enumerate(debug_files):
                    path = os.path.join(self.scratch.name, "%s-%d.debug" % (debian, index))
                    with open(path, "wb") as out:
                        out.write(data)
                    self.assertEqual(build_id(path), identifier, index)

    def test_each_windows_debug_file_is_of_its_exe(self):
        """The debug zip's file has the CodeView record of the exe that its
        processor's zip carries, and the two exes' records differ."""
        records = []
        for processor in ("i686", "x86_64"):
            with self.subTest(processor):
                found = []
                for name, member in (("", "digitsum.exe"), ("-debug", "digitsum.debug")):
                    path = os.path.join(DIST, "digitsum-%s-windows-%s%s.zip"
                                        % (self.version, processor, name))
                    with zipfile.ZipFile(path) as archive:
                        found.append(pe_file.PeFile(archive.read(member)).codeview())
                self.assertIsNotNone(found[0])
                self.assertEqual(found[1], found[0])
                records.append(found[0])
        self.assertEqual(len(set(records)), len(records), records)

    def source_rpm(self):
        self.source_archive()
        return os.path.join(DIST, "digitsum-%s-1.src.rpm" % self.version)

    def test_every_rpm_names_a_source_rpm_of_the_release(self):
        self.source_rpm()
        rpms = [name for name in self.files if name.endswith(".rpm")]
        self.assertEqual(len(rpms), 15)
        for name in rpms:
            with self.subTest(name):
                tags = rpm_tags(os.path.join(DIST, name), "%{SOURCERPM} %{SOURCEPACKAGE}")
                if name.endswith(".src.rpm"):
                    # rpm tells a source package by its lack of SOURCERPM.
                    self.assertEqual(tags, "(none) 1")
                    self.assertEqual(rpm_tags(os.path.join(DIST, name),
                                              "%{NAME}-%{VERSION}-%{RELEASE}.src.rpm"), name)
                else:
                    source = tags.split(" ")[0]
                    self.assertIn(source, self.files)
                    self.assertTrue(source.endswith(".src.rpm"), source)

    def test_source_rpm_holds_the_source_archive_and_the_recipe(self):
        path = self.source_rpm()
        folder = os.path.join(self.scratch.name, "source-rpm")
        os.makedirs(folder)
        subprocess.run("rpm2cpio '%s' | cpio --quiet -id" % path, shell=True, cwd=folder,
                       check=True)
        archive = "digitsum-%s.tar.gz" % self.version
        self.assertEqual(sorted(os.listdir(folder)), [archive, "digitsum.spec"])
        with open(os.path.join(folder, archive), "rb") as held, \
                open(self.source_archive(), "rb") as released:
            self.assertTrue(held.read() == released.read(), "the source archive differs")
        # The recipe is of the source package itself, and its source is the
        # archive.
        recipe = subprocess.run(["rpmspec", "-q", "--srpm", "--qf",
                                 "%{name}-%{version}-%{release}.src.rpm %{source}",
                                 os.path.join(folder, "digitsum.spec")], check=True, text=True,
                                stdout=subprocess.PIPE).stdout
        self.assertEqual(recipe, "%s %s" % (os.path.basename(path), archive))

    def test_source_rpm_rebuilds_the_rpm_which_runs_the_readme_example(self):
        """rpmbuild --rebuild, as an rpm distribution's build of it: --nodeps,
        as Debian keeps no rpm database of the build's dependencies, and
        --nocheck, as tests/package/source_rpm_test.py runs the suites of
        %check in its build. The package it makes holds the files of the
        release's .rpm, and the build-id link that rpm adds, and the program,
        which works, is another build of the same sources. RPM_BUILD_NCPUS
        sets the build's jobs."""
        path = self.source_rpm()
        top = os.path.join(self.scratch.name, "rpmbuild")
        result = subprocess.run(["rpmbuild", "--rebuild", "--nodeps", "--nocheck",
                                 "--define", "_topdir " + top, path],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace", timeout=900)
        self.assertEqual(result.returncode, 0, result.stdout[-4000:])
        name = "digitsum-%s-1.x86_64.rpm" % self.version
        rebuilt = os.path.join(top, "RPMS", "x86_64", name)
        released = os.path.join(DIST, name)
        self.assertTrue(os.path.isfile(rebuilt), result.stdout[-4000:])
        self.assertEqual(rpm_tags(rebuilt, "%{SOURCERPM}"), os.path.basename(path))
        programs = {}
        for kind, package in [("rebuilt", rebuilt), ("released", released)]:
            programs[kind] = os.path.join(self.scratch.name, kind)
            with open(programs[kind], "wb") as out:
                out.write(rpm_program(package, self.scratch.name))
            os.chmod(programs[kind], 0o755)
        identifiers = {kind: build_id(program) for kind, program in programs.items()}

        def links(package):
            """Each file of the package, with its link's target."""
            listed = subprocess.run(["rpm", "-qp", "--qf", "[%{FILENAMES} %{FILELINKTOS}\n]",
                                     package], check=True, text=True, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL).stdout
            return [line.rstrip() for line in listed.splitlines()]
        # The same files, but for the link by the program's build ID that
        # rpm's default (%_build_id_links compat) puts beside the program in
        # its package; the release's .rpm has its links in its debuginfo
        # package (alldebug), so that it holds what the .deb and the archive
        # hold.
        link = "/usr/lib/.build-id/%s/%s" % (identifiers["rebuilt"][:2],
                                             identifiers["rebuilt"][2:])
        self.assertEqual(sorted(links(rebuilt)), sorted(
            links(released) + ["/usr/lib/.build-id", "/usr/lib/.build-id/" +
                               identifiers["rebuilt"][:2],
                               link + " ../../../../usr/bin/digitsum"]))
        release_link = "/usr/lib/debug/.build-id/%s/%s" % (identifiers["released"][:2],
                                                          identifiers["released"][2:])
        self.assertIn(release_link + " ../../../../../usr/bin/digitsum", links(os.path.join(
            DIST, "digitsum-debuginfo-%s-1.x86_64.rpm" % self.version)))
        # Another program of the same sources, with another build ID: built
        # with the flags of the rpm that rebuilds it (its %optflags, which
        # the recipe gives CMake), its debug information naming the sources
        # where a debug source package would put them (/usr/src/debug, under
        # rpmbuild: cmake/options.cmake), and stripped by rpm's brp-strip of
        # its debug information only, its symbols kept; the release's
        # program is the one that its .deb and archive carry, built with the
        # project's own flags, naming the sources relative to their folder,
        # and stripped of everything.
        self.assertNotEqual(identifiers["rebuilt"], identifiers["released"])
        sections = {kind: re.findall(r"^\s*\[\s*\d+\] (\S+)", subprocess.run(
            ["readelf", "-S", "-W", program], check=True, text=True, stdout=subprocess.PIPE,
            env=dict(os.environ, LC_ALL="C")).stdout, re.M)
            for kind, program in programs.items()}
        for kind, symbols in [("rebuilt", True), ("released", False)]:
            self.assertEqual(".symtab" in sections[kind], symbols, kind)
            self.assertEqual([name for name in sections[kind] if name.startswith(".debug")], [],
                             kind)
        self.assertIn("-DCMAKE_CXX_FLAGS=" + subprocess.run(
            ["rpm", "--eval", "%{optflags}"], check=True, text=True,
            stdout=subprocess.PIPE).stdout.strip(), result.stdout)
        self.assertIn("the debug information names the sources in /usr/src/debug/digitsum-%s-1"
                      ".x86_64" % self.version, result.stdout)
        for program in programs.values():
            run = subprocess.run([program], input=EXAMPLE_INPUT, stdout=subprocess.PIPE,
                                 timeout=60)
            self.assertEqual((run.returncode, run.stdout), (0, EXAMPLE_OUTPUT))

    def test_source_archive_is_the_working_tree(self):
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
        # Every file of the working tree that git tracks or would track, new
        # ones too, with git's modes and nothing else; on a checkout without
        # changes, every file of the commit.
        tree = {}
        for path in git("ls-files", "-z", "--cached", "--others", "--exclude-standard").split(
                b"\0"):
            full = os.path.join(SOURCE_TREE, path.decode())
            if path and os.path.lexists(full):
                tree[path.decode()] = 0o755 if os.lstat(full).st_mode & stat.S_IXUSR else 0o644
        files = {member.name[len(top):]: stat.S_IMODE(member.mode)
                 for member in members if member.isfile()}
        self.assertEqual(files, tree)
        if not git("status", "--porcelain"):
            tracked = {}
            for line in git("ls-tree", "-r", "-z", "HEAD").split(b"\0"):
                if line:
                    mode, _, rest = line.decode().partition(" ")
                    tracked[rest.split("\t", 1)[1]] = 0o755 if mode == "100755" else 0o644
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
    case_runner.main_on_folder("dist")
