"""What a distribution's debug packages give a user of them: the sources that
the debug information names, installed where it names them, and gdb's
listing of the line of a report's address from them. Shared by the tests
of the packages that rpmbuild and makepkg make from the release's sources
(tests/package/source_rpm_test.py, arch_package_test.py)."""

import os
import re
import subprocess

STEP_SECONDS = 60
# The files of the compiler's own headers, which no package's debug sources
# hold.
COMPILER_FILES = re.compile(r"^/usr/(include|lib/gcc)/")


def readelf(*arguments):
    return subprocess.run(["readelf", *arguments], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, timeout=STEP_SECONDS,
                          env=dict(os.environ, LC_ALL="C")).stdout


def build_id(path):
    """The build ID of an ELF file, by which its debug file is found."""
    return re.search(r"Build ID: ([0-9a-f]+)", readelf("--notes", path)).group(1)


def debug_file_path(debug_folder, identifier):
    """Where a debug folder keeps the debug file of a build ID."""
    return os.path.join(debug_folder, ".build-id", identifier[:2], identifier[2:] + ".debug")


def report_locations(program):
    """The locations of the report that the program writes on a malformed
    first number: the failing read's and its callers'."""
    report = subprocess.run([program], input=b"x\n", stdout=subprocess.PIPE,
                            timeout=STEP_SECONDS).stdout
    return [location.decode()
            for location in re.findall(rb"^  \$([0-9A-F]{8})\r$", report, re.M)]


def named_places(debug_file):
    """The folders that the compile units name as theirs (DW_AT_comp_dir) and
    the source files whose lines the line tables hold, by their full paths,
    but for the units that link-time optimisation makes (<artificial>)."""
    info = readelf("--debug-dump=info", debug_file)
    folders = sorted(set(re.findall(r"DW_AT_comp_dir\s*:.*?: (\S+)$", info, re.M)))
    lines = readelf("--wide", "--debug-dump=decodedline", debug_file)
    files = set()
    for name in re.findall(r"^(?:CU: )?(\S+):$", lines, re.M):
        # readelf names a unit's own file by its folder and its name, joined
        # with a slash even where the name is a full path.
        name = "/" + name.rsplit("//", 1)[1] if "//" in name else name
        if not os.path.basename(name).startswith("<"):
            files.add(name)
    return folders, sorted(files)


def installed_sources(root, folder):
    """The files under `folder` (a path of the installed system) in the
    scratch root, relative to it."""
    place = os.path.join(root, folder.lstrip("/"))
    return sorted(os.path.relpath(os.path.join(here, name), place)
                  for here, _, names in os.walk(place) for name in names)


def check_sources(test, debug_file, root, folder, source_tree, build_folders,
                  units_folder=None, installed_folder=None):
    """The debug information names its files under `folder`, where the
    debug package installs the sources, and its units' folders under
    `units_folder` (`folder` where None), and none of the build's own
    folders; every file that its lines come from is installed in
    `installed_folder` (`folder` where None), and every file installed there
    is the source tree's, as it stands. Gives the files installed there."""
    with open(debug_file, "rb") as data:
        contents = data.read()
    for build_folder in build_folders:
        test.assertNotIn(build_folder.encode(), contents, "the build's folder %s" % build_folder)
    folders, files = named_places(debug_file)
    test.assertTrue(folders)
    prefix = folder.rstrip("/") + "/"
    units_prefix = (units_folder or folder).rstrip("/") + "/"
    test.assertEqual([name for name in folders if not (name + "/").startswith(units_prefix)], [])
    test.assertEqual([name for name in files
                      if not name.startswith(prefix) and not COMPILER_FILES.search(name)], [])
    installed_folder = installed_folder or folder
    installed = installed_sources(root, installed_folder)
    test.assertEqual(sorted(os.path.relpath(name, folder) for name in files
                            if name.startswith(prefix) and
                            os.path.relpath(name, folder) not in installed), [])
    for path in installed:
        with open(os.path.join(root, installed_folder.lstrip("/"), path), "rb") as copy, \
                open(os.path.join(source_tree, path), "rb") as source:
            test.assertTrue(copy.read() == source.read(), "%s differs from the tree's" % path)
    return installed


def gdb_listing(program, debug_folder, address, folder, installed_folder):
    """gdb's `list *ADDRESS` of the installed program: gdb finds the debug
    file by the program's build ID in `debug_folder`, and reads the sources
    that the debug information names in `folder` from `installed_folder`,
    the folder of a root where the debug packages are installed."""
    command = ["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off",
               "-iex", "set debug-file-directory " + debug_folder,
               "-iex", "set substitute-path %s %s" % (folder, installed_folder),
               "-ex", "list *0x" + address, program]
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=STEP_SECONDS,
                          env=dict(os.environ, DEBUGINFOD_URLS="", LC_ALL="C")).stdout


def check_listing(test, program, debug_folder, address, folder, installed_folder, path, line,
                  text):
    """gdb names `folder`/`path`:`line` for `address`, and lists that line,
    which holds `text`, from the copy of the source in `installed_folder`."""
    listed = gdb_listing(program, debug_folder, address, folder, installed_folder)
    test.assertIn("(%s/%s:%d)" % (folder, path, line), listed)
    test.assertRegex(listed, r"(?m)^%d\s.*%s" % (line, re.escape(text)), listed)
