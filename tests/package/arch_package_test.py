"""The Arch Linux package, built by makepkg from a source archive of the
tree as a release builds it (packaging/arch/build-package.sh), installed
and removed by pacman in a scratch root with a database and a configuration
of the test's own: no package database of the machine is touched.

Without root, pacman runs under fakeroot, as it refuses to install
otherwise; makepkg never runs as root (build-package.sh).

Usage: tests/package/arch_package_test.py [--package FILE [--build-log LOG]]
  --package tests a package that is built already, such as a release's,
  in place of building one, with its debug package beside it; where the
  source archive it was built from lies beside it, as in a release, its
  time is the one the package's time stamps must carry. --build-log names
  the output of build-package.sh that built it (scripts/release.sh keeps
  it), which the check of what check() ran reads.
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
from common import check_installed_program  # noqa: E402
sys.path.insert(0, os.path.join(SOURCE_TREE, "tests", "package"))
import debug_sources  # noqa: E402
import suite_log  # noqa: E402

WORK = os.path.join(SOURCE_TREE, "build", "arch-package")
# The build and the check of the whole project on two busy cores take well
# under this.
BUILD_SECONDS = 1500
STEP_SECONDS = 60
# The folders that makepkg sees in its namespace (build-package.sh).
BUILD_FOLDERS = {"builddir": "/tmp/build", "startdir": "/tmp/startdir"}
PACKAGE = ""
DEBUG_PACKAGE = ""
BUILD_LOG = ""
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


def build_package(*options, name="build"):
    """Packs the tree as it stands and builds the package from the archive
    (with build-package.sh's options); gives the package, its debug
    package, the archive's time and build-package.sh's output."""
    os.makedirs(WORK, exist_ok=True)
    log = os.path.join(WORK, name + ".log")
    packages = os.path.join(WORK, name + "-packages")
    shutil.rmtree(packages, ignore_errors=True)
    shutil.rmtree(os.path.join(WORK, name + "-source"), ignore_errors=True)
    environment = {name: value for name, value in os.environ.items()
                   if name != "SOURCE_DATE_EPOCH"}
    with open(log, "w") as output:
        archive = subprocess.run(
            [os.path.join(SOURCE_TREE, "scripts", "source-archive.sh"),
             os.path.join(WORK, name + "-source"), "--worktree"],
            check=True, stdout=subprocess.PIPE, stderr=output, text=True,
            timeout=STEP_SECONDS).stdout.strip()
        result = subprocess.run(
            [os.path.join(SOURCE_TREE, "packaging", "arch", "build-package.sh"), *options,
             archive, packages],
            stdout=output, stderr=subprocess.STDOUT, env=environment, timeout=BUILD_SECONDS)
    if result.returncode != 0:
        with open(log) as output:
            raise RuntimeError("build-package.sh failed; the end of %s:\n%s"
                               % (log, "".join(output.readlines()[-40:])))
    made = sorted(os.path.join(packages, package) for package in os.listdir(packages))
    (debug,) = [package for package in made if debug_package_of(package) is None]
    (package,) = [package for package in made if package != debug]
    return package, debug, archive_time(archive), log


def debug_package_of(package):
    """The debug package's name beside the program's package (None for a
    debug package), as makepkg names it."""
    folder, name = os.path.split(package)
    if name.startswith("digitsum-debug-"):
        return None
    return os.path.join(folder, name.replace("digitsum-", "digitsum-debug-", 1))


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
    global PACKAGE, DEBUG_PACKAGE, SOURCE_DATE, BUILD_LOG
    if not PACKAGE:
        PACKAGE, DEBUG_PACKAGE, SOURCE_DATE, BUILD_LOG = build_package()
    else:
        DEBUG_PACKAGE = debug_package_of(PACKAGE)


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


def gdb_lines(program, debug_folder, addresses):
    """(source path, line) of each address of a report, as gdb names them
    with the debug information that it finds by the program's build ID in
    debug_folder, as it would in /usr/lib/debug."""
    command = ["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off",
               "-iex", "set debug-file-directory " + debug_folder]
    for address in addresses:
        command += ["-ex", "info line *0x" + address]
    output = subprocess.run(command + [program], check=True, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, timeout=STEP_SECONDS,
                            env=dict(os.environ, DEBUGINFOD_URLS="", LC_ALL="C")).stdout
    lines = [(os.path.normpath(path), int(line))
             for line, path in re.findall(r'^Line (\d+) of "([^"]+)"', output, re.M)]
    if len(lines) != len(addresses):
        raise AssertionError("gdb names no line for some of %s:\n%s" % (addresses, output))
    return lines


def debug_source_folder():
    """Where the debug information names the sources: makepkg's flags map
    its source folder to /usr/src/debug/PKGBASE, and the archive unpacks in
    it."""
    return "/usr/src/debug/digitsum/digitsum-%s" % project()[0]


def collected_source_folder(root):
    """Where the debug package installed in `root` holds the sources, as
    makepkg collects them: in the folder that the debug information names,
    or, by makepkg 6.0.2 (Debian 12's), whose strip step copies each file to
    /usr/src/debug and the file's path from /usr/src/debug/PKGBASE, one
    folder above it. Either, and no other."""
    held = [folder for folder in [debug_source_folder(),
                                  "/usr/src/debug/digitsum-%s" % project()[0]]
            if os.path.isdir(os.path.join(root, folder.lstrip("/")))]
    if len(held) != 1:
        raise AssertionError("the sources stand in %s, not in one of the two" % held)
    return held[0]


def members(package):
    """The members of a package, by name, with their contents."""
    archive = subprocess.run(["zstd", "-dc", package], check=True, stdout=subprocess.PIPE,
                             timeout=STEP_SECONDS).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as packed:
        return {member.name: packed.extractfile(member).read()
                for member in packed.getmembers() if member.isfile()}


def makepkg_flags():
    """The compiler options of makepkg.conf's CXXFLAGS (with its CFLAGS)."""
    with open(os.path.join(SOURCE_TREE, "packaging", "arch", "makepkg.conf")) as conf:
        text = conf.read()
    cflags = re.search(r'^CFLAGS="([^"]*)"', text, re.M).group(1)
    return cflags.replace("\\\n", " ").split()


class Recipe(unittest.TestCase):
    """What makepkg made of the recipe, as its log and the debug package
    that it builds beside the program's show."""

    def test_check_ran_the_suites_and_none_about_other_families_packages(self):
        if not BUILD_LOG:
            self.skipTest("no log of the package's build (--build-log)")
        with open(BUILD_LOG, errors="replace") as log:
            text = log.read()
        self.assertIn("==> Starting check()...", text)
        ran, suites = suite_log.suites_run(text, "check()")
        # The unit tests, the end-to-end suites, the start's and the runtime's.
        for suite in ["ErrorStop", "e2e.program.EndToEnd", "e2e.error.MalformedNumbers",
                      "e2e.terminal.OnALinuxTerminal", "runtime.LinuxProgram",
                      "start.RefusedLinks"]:
            self.assertIn(suite, suites)
        self.assertEqual(suite_log.left_out_that_ran(ran), [])

    def test_program_was_built_with_makepkg_confs_flags(self):
        """The compiler's own record of its options in each unit's debug
        information: makepkg.conf's, with no build type's over them."""
        debug_files = {name: data for name, data in members(DEBUG_PACKAGE).items()
                       if name.endswith(".debug")}
        self.assertEqual(sorted(debug_files), ["usr/lib/debug/usr/bin/digitsum.debug"])
        scratch = os.path.join(WORK, "scratch-producers")
        os.makedirs(scratch, exist_ok=True)
        path = os.path.join(scratch, "digitsum.debug")
        with open(path, "wb") as debug_file:
            debug_file.write(debug_files["usr/lib/debug/usr/bin/digitsum.debug"])
        dump = subprocess.run(["readelf", "--debug-dump=info", path], check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=STEP_SECONDS, env=dict(os.environ, LC_ALL="C")).stdout
        producers = re.findall(r"DW_AT_producer\s*:.*?: (GNU C\+\+.*)$", dump, re.M)
        self.assertTrue(producers)
        wanted = [flag for flag in makepkg_flags() if flag.startswith(("-march=", "-mtune=", "-O"))]
        self.assertTrue(wanted)
        for producer in set(producers):
            options = producer.split()
            for flag in wanted:
                self.assertIn(flag, options, producer)
            # The last optimisation level is the one that counts.
            self.assertEqual([option for option in options if option.startswith("-O")][-1],
                             [flag for flag in wanted if flag.startswith("-O")][-1], producer)

    def test_build_without_check_needs_no_tests_and_packs_the_same_program(self):
        package, _, _, log = build_package("--nocheck", name="nocheck")
        with open(log, errors="replace") as output:
            text = output.read()
        self.assertNotIn("Starting check()", text)
        # Neither GoogleTest nor the tests: build() configures without them.
        self.assertNotIn("digitsum_tests", text)
        self.assertNotIn("GTest", text)
        self.assertEqual(members(package)["usr/bin/digitsum"], members(PACKAGE)["usr/bin/digitsum"])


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
        check_installed_program(self, program, STEP_SECONDS)

    def test_debug_package_turns_the_report_into_source_lines(self):
        """As Arch's user would: with the debug package installed, gdb finds
        the debug information by the program's build ID and names the
        failing read and its callers."""
        self.pacman("-U", PACKAGE, DEBUG_PACKAGE)
        program = os.path.join(self.root, "usr", "bin", "digitsum")
        debug_folder = os.path.join(self.root, "usr", "lib", "debug")
        identifier = debug_sources.build_id(program)
        self.assertEqual(debug_sources.build_id(
            debug_sources.debug_file_path(debug_folder, identifier)), identifier)
        addresses = debug_sources.report_locations(program)
        lines = gdb_lines(program, debug_folder, addresses)
        # Named where the debug package installs the sources, as makepkg maps them.
        sources = debug_source_folder()
        self.assertEqual([path for path, _ in lines],
                         [sources + "/" + path for path in [
                             "search/search.cpp", "search/main.cpp",
                             "console/platform/start_linux.cpp"]])
        with open(os.path.join(SOURCE_TREE, "search", "search.cpp")) as source:
            self.assertIn("read_number(INPUT)", source.readlines()[lines[0][1] - 1])
        # gdb lists the failing line from the debug package's copy of the
        # source, with the scratch root standing for /.
        debug_sources.check_listing(
            self, program, debug_folder, addresses[0], sources,
            os.path.join(self.root, collected_source_folder(self.root).lstrip("/")),
            "search/search.cpp", lines[0][1], "read_number(INPUT)")

    def test_debug_package_holds_the_sources_that_its_debug_information_names(self):
        """As makepkg collects them: the files that the debug information
        names under /usr/src/debug/digitsum/digitsum-VERSION, where makepkg's
        flags map its source folder, which holds the unpacked archive."""
        self.pacman("-U", PACKAGE, DEBUG_PACKAGE)
        collected = collected_source_folder(self.root)
        installed = debug_sources.check_sources(
            self, os.path.join(self.root, "usr/lib/debug/usr/bin/digitsum.debug"), self.root,
            debug_source_folder(), SOURCE_TREE, BUILD_FOLDERS.values(),
            installed_folder=collected)
        self.assertIn("search/search.cpp", installed)
        # Nothing else under /usr/src/debug.
        self.assertEqual(sorted(debug_sources.installed_sources(self.root, "/usr/src/debug")),
                         sorted(os.path.relpath(os.path.join(collected, path), "/usr/src/debug")
                                for path in installed))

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
    parser.add_argument("--build-log", help="build-package.sh's output for that package")
    args, rest = parser.parse_known_args()
    if args.package:
        PACKAGE = os.path.realpath(args.package)
        BUILD_LOG = args.build_log or ""
        source = os.path.join(os.path.dirname(PACKAGE), "digitsum-%s.tar.gz" % project()[0])
        if os.path.exists(source):
            SOURCE_DATE = archive_time(source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
