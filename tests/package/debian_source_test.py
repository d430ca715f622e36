"""The release's Debian source package, taken in as Debian's tools take
one: dpkg-source unpacks it, lintian checks it, dpkg-buildpackage builds
it (with the suites in dh_auto_test, and again with nocheck), and the .deb
that it builds is compared with the release's, installed in a scratch root
and tested by autopkgtest, as Debian's CI runs a package's tests.

autopkgtest's null runner installs the package into the system that it
runs on. Here that system is this machine's seen through overlays: in a
mount namespace of the test's own, /usr, /etc and /var take every write in
a scratch folder that goes when the namespace ends, and apt sees no
source but the package's, so nothing is fetched and no package of the
machine changes. Making the namespace needs root; without root the case
skips.

Usage: tests/package/debian_source_test.py [--dist DIR] [CASE...]
  DIR is a release (scripts/release.sh), dist/ where none is given.
"""

import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_TREE, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from arch_package_test import gdb_lines  # noqa: E402
from common import check_installed_program  # noqa: E402
from debug_sources import build_id, debug_file_path, report_locations  # noqa: E402
import suite_log  # noqa: E402

WORK = os.path.join(SOURCE_TREE, "build", "debian-source")
DIST = os.path.join(SOURCE_TREE, "dist")
# A build of the whole project with its suites, and autopkgtest's run, on
# two busy cores take well under this (30 s and 15 s), and a command of
# its own well under the other; a hung one is named before the test run's
# time limit of the step.
BUILD_SECONDS = 300
STEP_SECONDS = 120
# dh_strip's own: it drops the compiler's .comment and adds the link to
# the debug file of the dbgsym package, which cpack's plain strip does not.
STRIP_DROPS = {".comment"}
STRIP_ADDS = {".gnu_debuglink"}

# The ways to leave the tests out: (name, dpkg-buildpackage's arguments,
# DEB_BUILD_OPTIONS).
NOCHECK_BUILDS = [("nocheck-option", [], ["nocheck"]), ("nocheck-profile", ["-Pnocheck"], [])]

RELEASE = {}
BUILDS = {}
SKIPPED = 77


def run(command, seconds=STEP_SECONDS, **options):
    options.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(command, check=True, text=True, timeout=seconds, **options).stdout


def release_files():
    """The source package's three files and the amd64 .deb and its debug
    package, as the release names them."""
    (dsc,) = glob.glob(os.path.join(DIST, "digitsum_*.dsc"))
    version = re.fullmatch(r"digitsum_(([0-9.]+)-([0-9]+))\.dsc", os.path.basename(dsc))
    full, upstream = version.group(1), version.group(2)
    names = {"dsc": dsc,
             "orig": "digitsum_%s.orig.tar.gz" % upstream,
             "debian": "digitsum_%s.debian.tar.xz" % full,
             "archive": "digitsum-%s.tar.gz" % upstream,
             "deb": "digitsum_%s_amd64.deb" % full,
             "dbgsym": "digitsum-dbgsym_%s_amd64.deb" % full}
    files = {key: os.path.join(DIST, name) for key, name in names.items()}
    files["version"], files["upstream"] = full, upstream
    return files


def build_environment(options):
    """The environment of a builder who sets nothing of his own: no
    compilers, flags or DEB_* settings of the caller's, no make jobserver,
    and the time stamp that dpkg-buildpackage takes from the changelog."""
    values = {name: value for name, value in os.environ.items()
              if not name.startswith("DEB_") and name not in (
                  "SOURCE_DATE_EPOCH", "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "CC", "CXX", "CFLAGS",
                  "CXXFLAGS", "CPPFLAGS", "LDFLAGS")}
    jobs = os.environ.get("DIGITSUM_JOBS") or str(os.cpu_count() or 1)
    values.update(DEB_BUILD_OPTIONS=" ".join(["parallel=" + jobs] + options), LC_ALL="C.UTF-8")
    return values


def unpack(name):
    """dpkg-source -x of the release's .dsc in a folder of its own; gives
    the unpacked tree."""
    parent = os.path.join(WORK, name)
    shutil.rmtree(parent, ignore_errors=True)
    os.makedirs(parent)
    tree = os.path.join(parent, "digitsum-" + RELEASE["upstream"])
    run(["dpkg-source", "-x", RELEASE["dsc"], tree], stderr=subprocess.STDOUT)
    return tree


def build(name, *arguments, options=()):
    """dpkg-buildpackage -us -uc -b of a fresh unpacked tree; gives the
    .debs it made, by package name, and its output."""
    tree = unpack(name)
    log = os.path.join(WORK, name + ".log")
    with open(log, "w") as output:
        result = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b", *arguments], cwd=tree,
                                stdout=output, stderr=subprocess.STDOUT, timeout=BUILD_SECONDS,
                                env=build_environment(list(options)))
    with open(log, errors="replace") as output:
        text = output.read()
    if result.returncode != 0:
        raise RuntimeError("dpkg-buildpackage failed; the end of %s:\n%s"
                           % (log, "\n".join(text.splitlines()[-40:])))
    debs = {os.path.basename(path).split("_")[0]: path
            for path in glob.glob(os.path.join(os.path.dirname(tree), "*.deb"))}
    return {"tree": tree, "debs": debs, "log": text}


def setUpModule():
    RELEASE.update(release_files())
    os.makedirs(WORK, exist_ok=True)
    BUILDS["check"] = build("check")
    # The nocheck option, and the profile of the same name, with which a
    # builder leaves the tests' packages out of the build dependencies.
    for name, arguments, options in NOCHECK_BUILDS:
        BUILDS[name] = build(name, *arguments, options=options)


def members(deb):
    """(mode, owner, path) of each member of a .deb, and the root folder's
    entry apart, which dpkg-deb writes and cpack does not."""
    lines = run(["dpkg-deb", "--contents", deb]).splitlines()
    entries = []
    for line in lines:
        mode, owner, _, _, _, path = line.split(None, 5)
        if path != "./":
            entries.append((mode, owner, path))
    return entries


def extracted(deb, name):
    folder = os.path.join(WORK, "extracted", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    run(["dpkg-deb", "--extract", deb, folder])
    return folder


def sections(program):
    """Each section's name, whether it is loaded, and its bytes."""
    table = run(["readelf", "--section-headers", "--wide", program],
                env=dict(os.environ, LC_ALL="C"))
    found = {}
    for name, flags in re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S*)",
                                  table, re.M):
        if name == "NULL":
            continue
        dump = os.path.join(WORK, "section.bin")
        run(["objcopy", "--output-target=binary", "--only-section=" + name, program, dump])
        with open(dump, "rb") as data:
            found[name] = ("A" in flags, data.read())
    return found


def control(deb):
    text = run(["dpkg-deb", "--field", deb])
    return dict(re.findall(r"^(\S+): (.*(?:\n .*)*)", text, re.M))


class SourcePackage(unittest.TestCase):
    def test_orig_tarball_is_the_release_source_archive_byte_for_byte(self):
        with open(RELEASE["orig"], "rb") as orig, open(RELEASE["archive"], "rb") as archive:
            self.assertEqual(orig.read(), archive.read())

    def test_dsc_names_its_two_files_by_their_checksums(self):
        with open(RELEASE["dsc"]) as dsc:
            text = dsc.read()
        listed = re.search(r"^Checksums-Sha256:\n((?: .*\n)+)", text, re.M).group(1)
        entries = {name: (digest, int(size))
                   for digest, size, name in re.findall(r"^ (\S+) (\d+) (\S+)$", listed, re.M)}
        actual = {}
        for key in ("orig", "debian"):
            with open(RELEASE[key], "rb") as data:
                contents = data.read()
            actual[os.path.basename(RELEASE[key])] = (hashlib.sha256(contents).hexdigest(),
                                                      len(contents))
        self.assertEqual(entries, actual)
        # The source package's own fields, as Debian's archive reads them.
        self.assertRegex(text, r"(?m)^Format: 3\.0 \(quilt\)$")
        self.assertRegex(text, r"(?m)^Version: %s$" % re.escape(RELEASE["version"]))
        self.assertRegex(text, r"(?m)^Testsuite: autopkgtest$")

    def test_unpacks_into_the_archive_with_its_packaging_debian_as_debian(self):
        tree = unpack("unpacked")
        with tarfile.open(RELEASE["archive"]) as archive:
            top = "digitsum-%s/" % RELEASE["upstream"]
            expected = {}
            for member in archive.getmembers():
                if not member.isfile():
                    continue
                path = member.name[len(top):]
                contents = (archive.extractfile(member).read(), member.mode & 0o777)
                expected[path] = contents
                if path.startswith("packaging/debian/"):
                    expected["debian/" + path[len("packaging/debian/"):]] = contents
        found = {}
        for folder, folders, names in os.walk(tree):
            # quilt's record of the patches applied: none.
            folders[:] = [name for name in folders if folder != tree or name != ".pc"]
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as data:
                    found[os.path.relpath(path, tree)] = (data.read(),
                                                          os.stat(path).st_mode & 0o777)
        self.assertEqual(sorted(found), sorted(expected))
        self.assertEqual([path for path in expected if found[path] != expected[path]], [])
        self.assertEqual(found["debian/rules"][1], 0o755)
        with open(os.path.join(tree, "debian", "source", "format")) as source_format:
            self.assertEqual(source_format.read(), "3.0 (quilt)\n")

    def test_lintian_pedantic_finds_nothing(self):
        """Neither in the source package nor in the two .debs that it builds."""
        debs = BUILDS["check"]["debs"]
        result = subprocess.run(["lintian", "--pedantic", "--display-info",
                                 "--fail-on", "error,warning,info,pedantic", RELEASE["dsc"],
                                 debs["digitsum"], debs["digitsum-dbgsym"]],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                timeout=STEP_SECONDS)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.returncode, 0)

    def test_every_lintian_override_gives_its_reason(self):
        for name in ("lintian-overrides", "source/lintian-overrides"):
            with open(os.path.join(SOURCE_TREE, "packaging", "debian", name)) as overrides:
                lines = overrides.read().splitlines()
            # Each override stands in a group of them below the comment
            # that gives the group's reason.
            reason = False
            for line in lines:
                if not line:
                    reason = False
                elif line.startswith("#"):
                    reason = True
                else:
                    with self.subTest(override=line):
                        self.assertTrue(reason)


class Build(unittest.TestCase):
    def test_dh_auto_test_runs_the_suites(self):
        log = BUILDS["check"]["log"]
        self.assertIn("debian/rules override_dh_auto_test", log)
        ran, suites = suite_log.suites_run(log, "dh_auto_test")
        # Every case ran: the build dependencies hold what each needs.
        self.assertNotIn("The following tests did not run", log)
        for suite in ["ErrorStop", "e2e.program.EndToEnd", "e2e.error.MalformedNumbers",
                      "runtime.LinuxProgram", "start.RefusedLinks"]:
            self.assertIn(suite, suites)
        # What dh_auto_test leaves out (packaging/debian/rules).
        self.assertEqual(suite_log.left_out_that_ran(ran), [])

    def test_nocheck_builds_without_the_tests_and_the_same_program(self):
        self.assertIn("Found Python3", BUILDS["check"]["log"])
        with open(os.path.join(extracted(BUILDS["check"]["debs"]["digitsum"], "check"),
                               "usr", "bin", "digitsum"), "rb") as program:
            checked = program.read()
        for name, _, _ in NOCHECK_BUILDS:
            with self.subTest(build=name):
                log = BUILDS[name]["log"]
                self.assertIn("-DDIGITSUM_TESTS=OFF", log)
                self.assertNotIn("tests passed", log)
                self.assertNotRegex(log, r"(?m)^\S*ctest ")
                # Neither GoogleTest nor the Python of the tests is looked for.
                self.assertNotIn("GTest", log)
                self.assertNotIn("Found Python3", log)
                folder = extracted(BUILDS[name]["debs"]["digitsum"], name)
                with open(os.path.join(folder, "usr", "bin", "digitsum"), "rb") as program:
                    self.assertEqual(program.read(), checked)

    def test_program_is_built_with_dpkg_buildflags_as_the_dist_debian_leg(self):
        """dpkg-buildflags' CXXFLAGS and CPPFLAGS, with all hardening, on
        every compiler line, and its LDFLAGS on the program's link, as the
        preset dist-debian gives them to CMake."""
        tree = BUILDS["check"]["tree"]
        flags = {}
        for name in ("CXXFLAGS", "CPPFLAGS", "LDFLAGS"):
            flags[name] = run(["dpkg-buildflags", "--get", name], cwd=tree,
                              env=dict(build_environment([]),
                                       DEB_BUILD_MAINT_OPTIONS="hardening=+all")).split()
        self.assertIn("-D_FORTIFY_SOURCE=2", flags["CPPFLAGS"])
        self.assertIn("-Wl,-z,now", flags["LDFLAGS"])
        compiler = " ".join(flags["CXXFLAGS"] + flags["CPPFLAGS"])
        log = BUILDS["check"]["log"]
        compiles = re.findall(r"^\[\d+/\d+\] /usr/bin/c\+\+ .* -c \S*(?:search|console)/\S+$",
                              log, re.M)
        self.assertTrue(compiles)
        for line in compiles:
            self.assertIn(" %s " % compiler, line)
        # Every program's link: CMake's CXX flags, then its linker flags, then
        # the target's own. The program's own options repeat -z relro and
        # -z now, so the flags are looked for where CMake puts them.
        links = [" ".join(line.split()) for line in
                 re.findall(r"^\[\d+/\d+\] : && /usr/bin/c\+\+ .* -o \S+ .*$", log, re.M)]
        self.assertIn("digitsum", [re.search(r" -o (\S+) ", line).group(1) for line in links])
        for line in links:
            self.assertIn(" %s %s " % (compiler, " ".join(flags["LDFLAGS"])), line)


class SameAsTheReleasesDeb(unittest.TestCase):
    """The .deb that the source package builds and cpack's, from the same
    commit: the same files with the same modes, and the same program as it
    runs."""

    def test_same_files_with_the_same_modes(self):
        self.assertEqual(members(BUILDS["check"]["debs"]["digitsum"]), members(RELEASE["deb"]))
        built = extracted(BUILDS["check"]["debs"]["digitsum"], "built")
        released = extracted(RELEASE["deb"], "released")
        differ = []
        for folder, _, names in os.walk(released):
            for name in names:
                path = os.path.relpath(os.path.join(folder, name), released)
                with open(os.path.join(built, path), "rb") as one, \
                        open(os.path.join(released, path), "rb") as other:
                    if one.read() != other.read():
                        differ.append(path)
        self.assertEqual(differ, ["usr/bin/digitsum"])

    def test_same_program_as_it_runs(self):
        """Every section that the kernel loads holds the same bytes but the
        build ID, which differs: the linker hashes the debug information
        too, which records the other flags. dh_strip also keeps other
        sections out of the file than cpack's strip does."""
        built = sections(os.path.join(extracted(BUILDS["check"]["debs"]["digitsum"], "built"),
                                      "usr", "bin", "digitsum"))
        released = sections(os.path.join(extracted(RELEASE["deb"], "released"),
                                          "usr", "bin", "digitsum"))
        loaded = sorted(name for name, (alloc, _) in released.items() if alloc)
        self.assertEqual(sorted(name for name, (alloc, _) in built.items() if alloc), loaded)
        self.assertEqual([name for name in loaded if name != ".note.gnu.build-id"
                          and built[name] != released[name]], [])
        unloaded = {name for name, (alloc, _) in released.items() if not alloc}
        built_unloaded = {name for name, (alloc, _) in built.items() if not alloc}
        self.assertEqual((unloaded - built_unloaded, built_unloaded - unloaded),
                         (STRIP_DROPS, STRIP_ADDS))

    def test_same_fields(self):
        built = control(BUILDS["check"]["debs"]["digitsum"])
        released = control(RELEASE["deb"])
        fields = ["Package", "Version", "Architecture", "Maintainer", "Section", "Priority",
                  "Description"]
        self.assertEqual({field: built.get(field) for field in fields},
                         {field: released.get(field) for field in fields})
        # A static program: it needs no other package.
        self.assertNotIn("Depends", built)
        self.assertNotIn("Depends", released)

    def test_debug_package_holds_the_programs_debug_file(self):
        dbgsym = BUILDS["check"]["debs"]["digitsum-dbgsym"]
        program = os.path.join(extracted(BUILDS["check"]["debs"]["digitsum"], "built"),
                               "usr", "bin", "digitsum")
        identifier = build_id(program)
        self.assertEqual(control(dbgsym)["Build-Ids"], identifier)
        debug_folder = os.path.join(extracted(dbgsym, "dbgsym"), "usr", "lib", "debug")
        self.assertEqual(build_id(debug_file_path(debug_folder, identifier)), identifier)


class Installed(unittest.TestCase):
    def install(self, *packages):
        """dpkg installs the packages in a scratch root with a database of
        the test's own; gives the root."""
        scratch = os.path.join(WORK, "installed-" + self._testMethodName)
        shutil.rmtree(scratch, ignore_errors=True)
        root, admin = os.path.join(scratch, "root"), os.path.join(scratch, "dpkg")
        os.makedirs(root)
        os.makedirs(admin)
        open(os.path.join(admin, "status"), "w").close()
        as_root = [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]
        run(as_root + ["dpkg", "--admindir=" + admin, "--instdir=" + root, "--log=" + os.devnull,
                       "--install", *(BUILDS["check"]["debs"][name] for name in packages)])
        return root

    def test_installed_program_runs_the_example(self):
        """The installed program runs the README's example and stops with
        its report on a malformed number."""
        program = os.path.join(self.install("digitsum"), "usr", "bin", "digitsum")
        check_installed_program(self, program, STEP_SECONDS)

    def test_debug_package_turns_the_report_into_source_lines(self):
        """With the dbgsym package installed too, gdb finds the debug file
        by the program's build ID and names the failing read and its
        callers, after dh_dwz and dh_strip made it."""
        root = self.install("digitsum", "digitsum-dbgsym")
        program = os.path.join(root, "usr", "bin", "digitsum")
        lines = gdb_lines(program, os.path.join(root, "usr", "lib", "debug"),
                          report_locations(program))
        self.assertEqual([path for path, _ in lines], ["search/search.cpp", "search/main.cpp",
                                                       "console/platform/start_linux.cpp"])
        with open(os.path.join(SOURCE_TREE, "search", "search.cpp")) as source:
            self.assertIn("read_number(INPUT)", source.readlines()[lines[0][1] - 1])


# Runs in a mount namespace of its own, as root: overlays on /usr, /etc and
# /var that keep every write in the scratch folder $1, apt's sources of the
# machine hidden in them, then the command that follows. Its temporary
# folder lies in the overlaid /var/tmp, not in the scratch folder: apt reads
# the package lists that autopkgtest writes there as its own unprivileged
# user, who may not pass through a checkout's folder (mktemp -d makes
# folders rwx------).
OVERLAID_SYSTEM = r"""
set -euo pipefail
scratch="$1"
shift
mount -t tmpfs digitsum-autopkgtest "$scratch"
for folder in usr etc var; do
  mkdir -p "$scratch/$folder/upper" "$scratch/$folder/work"
  mount -t overlay digitsum-autopkgtest \
    -o "lowerdir=/$folder,upperdir=$scratch/$folder/upper,workdir=$scratch/$folder/work" "/$folder"
done
rm -rf /etc/apt/sources.list /etc/apt/sources.list.d
mkdir /etc/apt/sources.list.d
rm -rf /var/tmp/digitsum-autopkgtest
mkdir -m 0755 /var/tmp/digitsum-autopkgtest
export TMPDIR=/var/tmp/digitsum-autopkgtest
exec "$@"
"""


class Autopkgtest(unittest.TestCase):
    def test_autopkgtest_passes_the_built_package(self):
        if os.geteuid() != 0:
            self.skipTest("the null runner's system is made of overlays in a mount namespace, "
                          "which needs root")
        scratch = os.path.join(WORK, "autopkgtest")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
             OVERLAID_SYSTEM, "autopkgtest", scratch, "autopkgtest",
             BUILDS["check"]["debs"]["digitsum"], RELEASE["dsc"], "--", "null"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=BUILD_SECONDS, env=build_environment([]))
        with open(os.path.join(WORK, "autopkgtest.log"), "w") as log:
            log.write(result.stdout)
        with open(os.path.join(SOURCE_TREE, "packaging", "debian", "tests", "control")) as tests:
            names = re.search(r"^Tests: (.*)$", tests.read(), re.M).group(1).split()
        summary = result.stdout.split("@@@@@@@@@@@@@@@@@@@@ summary\n")[-1]
        summary = summary.split("\nautopkgtest [")[0]
        self.assertEqual(re.findall(r"^(\S+) +(\S+)", summary, re.M),
                         [(name, "PASS") for name in names], result.stdout[-3000:])
        self.assertEqual(result.returncode, 0, result.stdout[-3000:])


def in_git_checkout():
    result = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=SOURCE_TREE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and os.path.realpath(result.stdout.strip()) == SOURCE_TREE


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", help="the release to test (dist/ where none is given)")
    args, rest = parser.parse_known_args()
    if args.dist:
        DIST = os.path.realpath(args.dist)
    if not glob.glob(os.path.join(DIST, "digitsum_*.dsc")) and not in_git_checkout():
        # A release made outside git has no source archive to make it of.
        print("skipped: debian-source: not a git checkout, so the release holds no source "
              "archive and no source package of it")
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
