"""The release's source rpm, built as Fedora builds every package: with a
debug package and a debug source package, which Debian's rpm does not make.
The settings that make them are those of Fedora's redhat-rpm-config
(FEDORA_MACROS below), loaded with rpmbuild --load, with Fedora's compiler
and linker flags; rpmbuild then runs debugedit's find-debuginfo, which
strips the program, puts its debug information in the debuginfo package and
collects the sources that the debug information names under
/usr/src/debug/NAME-VERSION-RELEASE.ARCH for the debugsource package.

The three packages are installed with rpm into a scratch root with a
database of its own, and gdb, with that root's debug folder and sources,
lists the source lines of the installed program's report.

Usage: tests/package/source_rpm_test.py --dist DIST [CASE...]   (--list lists the cases)
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "runner"), HERE]
import case_runner  # noqa: E402
import debug_sources  # noqa: E402
import suite_log  # noqa: E402

DIST = ""
SOURCE_TREE = os.path.realpath(os.path.join(HERE, "..", ".."))
# The build, with the suites of %check, on two busy cores takes well under this.
BUILD_SECONDS = 1500
STEP_SECONDS = 60
# What Fedora's redhat-rpm-config sets for a package's debug information
# (its macros file), over rpm's own settings, which Debian's rpm keeps:
# debug packages on for every package that is not noarch, the sources in a
# package of their own, a debuginfo package for each subpackage, dwz over
# the debug files; and Fedora's flags of a package build, as the preset
# dist-fedora gives them (the hardening specs files of redhat-rpm-config,
# which Debian lacks, apart).
FEDORA_MACROS = r"""
%_enable_debug_packages 1
%_debugsource_packages 1
%_debuginfo_subpackages 1
%_find_debuginfo_dwz_opts --run-dwz --dwz-low-mem-die-limit 10000000 --dwz-max-die-limit 110000000
%install %{?_enable_debug_packages:%{?buildsubdir:%{debug_package}}}\
%%install\
%{nil}
%optflags -O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -m64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
%build_ldflags -Wl,-z,relro -Wl,--as-needed -Wl,-z,pack-relative-relocs -Wl,-z,now -Wl,--build-id=sha1
"""
# The builds, by their settings' names.
BUILT = {}


def version():
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
        return re.search(r"^project\(digitsum VERSION ([0-9.]+) ", top.read(), re.M).group(1)


def rpm_query(package, query):
    return subprocess.run(["rpm", "-qp", "--qf", query, package], check=True, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def rebuilt(setting, macros, arguments):
    """rpmbuild --rebuild of the release's source rpm with the settings in
    `macros` and rpmbuild's `arguments`, once for each setting: --nodeps, as Debian keeps no rpm
    database of the build's dependencies. RPM_BUILD_NCPUS sets the build's
    and the suites' jobs."""
    if setting in BUILT:
        return BUILT[setting]
    scratch = tempfile.mkdtemp(prefix="digitsum-%s-" % setting)
    built = BUILT[setting] = {"scratch": scratch}
    macros_file = os.path.join(scratch, "settings.macros")
    with open(macros_file, "w") as out:
        out.write(macros)
    top = os.path.join(scratch, "rpmbuild")
    source_rpm = os.path.join(DIST, "digitsum-%s-1.src.rpm" % version())
    result = subprocess.run(["rpmbuild", "--rebuild", "--nodeps", "--define", "_topdir " + top,
                             "--load", macros_file, *arguments, source_rpm],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", timeout=BUILD_SECONDS)
    built.update(top=top, log=result.stdout, status=result.returncode)
    folder = os.path.join(top, "RPMS", "x86_64")
    built["packages"] = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    built["folder"] = folder
    return built


def tearDownModule():
    for built in BUILT.values():
        shutil.rmtree(built["scratch"], ignore_errors=True)


class FedoraBuild(unittest.TestCase):
    # The settings of the build, and the folder under /usr/src/debug where
    # its debug source package holds the sources: with rpm's
    # %_unique_debug_srcs, which Fedora keeps on, NAME-VERSION-RELEASE.ARCH.
    SETTING = "fedora"
    MACROS = FEDORA_MACROS
    ARGUMENTS = []
    SOURCES = "digitsum-%s-1.x86_64"

    def setUp(self):
        self.built = rebuilt(self.SETTING, self.MACROS, self.ARGUMENTS)
        self.assertEqual(self.built["status"], 0, self.built["log"][-6000:])
        self.version = version()
        self.full_version = "%s-1.x86_64" % self.version
        self.sources = "/usr/src/debug/" + self.SOURCES % self.version
        self.scratch = tempfile.TemporaryDirectory(dir=self.built["scratch"])
        self.addCleanup(self.scratch.cleanup)

    def package(self, name):
        return os.path.join(self.built["folder"], "%s-%s.rpm" % (name, self.full_version))

    def installed(self):
        """The three packages installed in a scratch root: the root, with the
        program and the debug file that rpm installs."""
        root = os.path.join(self.scratch.name, "root")
        os.makedirs(root)
        rpm = ([] if os.geteuid() == 0 else ["unshare", "--map-root-user"]) + [
            "rpm", "--root", root, "--dbpath", "/var/lib/rpm"]
        subprocess.run(rpm + ["--initdb"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(rpm + ["--install", *[self.package(name) for name in
                                             ["digitsum", "digitsum-debuginfo",
                                              "digitsum-debugsource"]]],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return root

    def source_tree(self):
        """The sources that the source rpm holds, unpacked."""
        with tarfile.open(os.path.join(DIST, "digitsum-%s.tar.gz" % self.version)) as archive:
            archive.extractall(self.scratch.name)
        return os.path.join(self.scratch.name, "digitsum-%s" % self.version)

    def test_makes_the_program_its_debug_information_and_its_sources(self):
        self.assertEqual(self.built["packages"],
                         ["%s-%s.rpm" % (name, self.full_version)
                          for name in ["digitsum", "digitsum-debuginfo", "digitsum-debugsource"]])
        for name in self.built["packages"]:
            self.assertEqual(rpm_query(os.path.join(self.built["folder"], name), "%{SOURCERPM}"),
                             "digitsum-%s-1.src.rpm" % self.version)

    def test_check_ran_the_suites_and_none_about_other_families_packages(self):
        log = self.built["log"]
        self.assertIn("Executing(%check)", log)
        ran, suites = suite_log.suites_run(log, "%check")
        for suite in ["ErrorStop", "e2e.program.EndToEnd", "e2e.error.Locations",
                      "runtime.LinuxProgram", "start.RefusedLinks"]:
            self.assertIn(suite, suites)
        self.assertEqual(suite_log.left_out_that_ran(ran), [])

    def test_program_needs_nothing_of_the_system(self):
        # rpm's own features alone: not the loader that the hash table of the
        # program's dynamic section would make rpm ask for.
        for name in ["digitsum", "digitsum-debuginfo", "digitsum-debugsource"]:
            requires = rpm_query(self.package(name), "[%{REQUIRENAME}\n]").split()
            self.assertEqual([need for need in requires if not need.startswith("rpmlib(")], [],
                             name)

    def test_debug_source_package_holds_the_sources_that_the_debug_information_names(self):
        root = self.installed()
        folder = self.sources
        debug_file = os.path.join(root, "usr/lib/debug/usr/bin/digitsum-%s.debug"
                                  % self.full_version)
        installed = debug_sources.check_sources(self, debug_file, root, folder,
                                                self.source_tree(), [self.built["top"]])
        for path in ["search/search.cpp", "search/main.cpp", "console/platform/start_linux.cpp"]:
            self.assertIn(path, installed)
        # The debug source package holds the sources alone.
        files = rpm_query(self.package("digitsum-debugsource"), "[%{FILENAMES}\n]").split()
        self.assertEqual([name for name in files if not name.startswith(folder)], [])

    def test_gdb_lists_the_reports_source_lines_from_the_installed_sources(self):
        root = self.installed()
        program = os.path.join(root, "usr", "bin", "digitsum")
        debug_folder = os.path.join(root, "usr", "lib", "debug")
        # find-debuginfo stripped the program; gdb finds its debug file by
        # its build ID.
        identifier = debug_sources.build_id(program)
        self.assertEqual(debug_sources.build_id(
            debug_sources.debug_file_path(debug_folder, identifier)), identifier)
        addresses = debug_sources.report_locations(program)
        self.assertEqual(len(addresses), 3, addresses)
        folder = self.sources
        tree = self.source_tree()
        for address, path, text in [(addresses[0], "search/search.cpp", "read_number(INPUT)"),
                                    (addresses[1], "search/main.cpp", "search::run()")]:
            with self.subTest(path):
                with open(os.path.join(tree, path)) as source:
                    (line,) = [number for number, content in enumerate(source, 1)
                               if text in content][:1]
                debug_sources.check_listing(self, program, debug_folder, address, folder,
                                            os.path.join(root, folder.lstrip("/")), path, line,
                                            text)


class SharedSourceFolderBuild(FedoraBuild):
    """The same without rpm's %_unique_debug_srcs, as rpm before 4.14 built
    and a distribution may still: find-debuginfo then collects the sources
    from the build folder's place under /usr/src/debug, the unpacked
    archive's folder NAME-VERSION."""
    SETTING = "shared-source-folder"
    MACROS = FEDORA_MACROS
    # The suites ran in the other build; --nocheck leaves them out.
    ARGUMENTS = ["--undefine", "_unique_debug_srcs", "--nocheck"]
    SOURCES = "digitsum-%s"

    def test_check_ran_the_suites_and_none_about_other_families_packages(self):
        self.assertNotIn("Executing(%check)", self.built["log"])


if __name__ == "__main__":
    case_runner.main_on_folder("dist")
