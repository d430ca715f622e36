"""The install step and the packages hold what they should, and each package
installs and leaves again in a scratch root as its family's tools do it."""

import argparse
import io
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", d) for d in ["runner", "e2e", "windows"]]
import case_runner  # noqa: E402
import pe_file  # noqa: E402
from case_runner import only_on  # noqa: E402
from common import PROMPTS, listing, matches  # noqa: E402

BUILD = ""
EMULATOR = []
PROCESSOR = ""
# The PE machine and the package's name ending of each Windows processor.
WINDOWS_PROCESSORS = {"i686": (0x14C, "-windows-i686.zip"),
                      "x86_64": (0x8664, "-windows-x86_64.zip")}
PLATFORM = case_runner.platform()
# The Debian architecture of a Linux program, by its ELF machine; 32-bit
# ARM has two, told apart by the float ABI that the header's flags name.
DEBIAN_ARCHITECTURE = {62: "amd64", 183: "arm64", 243: "riscv64", 3: "i386", 21: "ppc64el",
                       22: "s390x"}
MACHINE_ARM = 40
ARM_HARD_FLOAT = 0x400  # EF_ARM_ABI_FLOAT_HARD
ARM_ARCHITECTURES = {True: "armhf", False: "armel"}
# rpm's name for the processor of each Debian architecture (none: no rpm
# distribution is built for armel), and the one in the archive's name.
RPM_ARCHITECTURE = {"amd64": "x86_64", "arm64": "aarch64", "riscv64": "riscv64",
                    "armhf": "armv7hl", "armel": None, "i386": "i686", "ppc64el": "ppc64le",
                    "s390x": "s390x"}
ARCHIVE_PROCESSOR = dict(RPM_ARCHITECTURE, armhf="armhf", armel="armel")
# The README's example: its input, and every byte the program writes.
EXAMPLE_INPUT = b"1 2009 18\n\n"
EXAMPLE_OUTPUT = PROMPTS + listing(matches(1, 2009, 18))
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The .deb's Debian revision (DIGITSUM_DEBIAN_REVISION, cmake/packaging.cmake).
DEBIAN_REVISION = "1"
# The group of /usr/local's folders on Debian, where the test may give it.
STAFF = 50 if os.geteuid() == 0 else os.getgid()
# The modes of each package's folders and files: rwxr-xr-x for folders and
# the program, rw-r--r-- for the rest.
PACKAGE_MODES = {"DEB": {("d", 0o755), ("f", 0o755), ("f", 0o644)},
                 "RPM": {("d", 0o755), ("f", 0o755), ("f", 0o644)},
                 "TGZ": {("d", 0o755), ("f", 0o755), ("f", 0o644)},
                 "ZIP": {("f", 0o755), ("f", 0o644)}}
PACKAGE_ENDINGS = {"DEB": ".deb", "RPM": ".rpm", "TGZ": ".tar.gz", "ZIP": ".zip"}
# The package of the program's debug information beside each package, as
# its family names it.
DEBUG_PACKAGE = re.compile(r"-dbgsym_|-debuginfo-|-debug\.(tar\.gz|zip)$")


def pe_header(data):
    """The offset of a PE executable's file header."""
    assert data[:2] == b"MZ"
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[offset:offset + 4] == b"PE\0\0"
    return offset + 4


def pe_machine(data):
    """The machine field of a PE executable's header."""
    return struct.unpack_from("<H", data, pe_header(data))[0]


def pe_time_stamp(data):
    return struct.unpack_from("<I", data, pe_header(data) + 4)[0]


def ar_members(path):
    """(name, time stamp, content) of each member of an ar archive, as a .deb is."""
    with open(path, "rb") as archive:
        data = archive.read()
    assert data[:8] == b"!<arch>\n", path
    members = []
    offset = 8
    while offset < len(data):
        header = data[offset:offset + 60]
        size = int(header[48:58])
        content = data[offset + 60:offset + 60 + size]
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]), content))
        offset += 60 + size + size % 2
    return members


def gzip_time(data):
    """The time stamp in a gzip stream's header (0: none)."""
    assert data[:2] == b"\x1f\x8b"
    return struct.unpack_from("<I", data, 4)[0]


def deb_times(path):
    """Every time stamp of a .deb, by where it stands: the ar members', their
    gzip headers', and those of each member of the control and data archives
    and of the gzip files among them."""
    times = {}
    for name, stamp, content in ar_members(path):
        times[name] = stamp
        if name.endswith(".gz"):
            times[name + " (gzip header)"] = gzip_time(content)
        if name.startswith(("control.tar", "data.tar")):
            with tarfile.open(fileobj=io.BytesIO(content)) as archive:
                for member in archive.getmembers():
                    times["%s:%s" % (name, member.name)] = int(member.mtime)
                    if member.name.endswith(".gz"):
                        data = archive.extractfile(member).read()
                        times["%s:%s (gzip header)" % (name, member.name)] = gzip_time(data)
    return times


def zip_times(path):
    """The modification time of each member of a .zip, from its extended
    time stamp (whose time is UTC, where the DOS field is local)."""
    times = {}
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            offset = 0
            while offset + 4 <= len(info.extra):
                tag, size = struct.unpack_from("<HH", info.extra, offset)
                if tag == 0x5455:  # flags, then the modification time
                    times[info.filename] = struct.unpack_from("<I", info.extra, offset + 5)[0]
                offset += 4 + size
            times.setdefault(info.filename, None)
    return times


def tar_times(path):
    """Every time stamp of a .tar.gz: its gzip header's and each member's."""
    with open(path, "rb") as archive:
        times = {"(gzip header)": gzip_time(archive.read(10))}
    with tarfile.open(path) as archive:
        for member in archive.getmembers():
            times[member.name] = int(member.mtime)
    return times


def cpio_times(data):
    """The modification time of each member of a cpio archive in the "new
    ASCII" format, as rpm's payload is."""
    times = {}
    offset = 0
    while True:
        assert data[offset:offset + 6] == b"070701", offset
        fields = [int(data[offset + 6 + 8 * i:offset + 14 + 8 * i], 16) for i in range(13)]
        mtime, size, name_size = fields[5], fields[6], fields[11]
        name_start = offset + 110
        name = data[name_start:name_start + name_size - 1].decode()
        if name == "TRAILER!!!":
            return times
        times[name] = mtime
        offset = (name_start + name_size + 3) & ~3
        offset = (offset + size + 3) & ~3


def rpm_query(package, query_format):
    return subprocess.run(["rpm", "-qp", "--queryformat", query_format, package], check=True,
                          text=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def rpm_times(path):
    """Every time stamp of an .rpm: its build time, each file's in the header,
    and each member's in the payload."""
    times = {"build time": int(rpm_query(path, "%{BUILDTIME}"))}
    for line in rpm_query(path, "[%{FILENAMES} %{FILEMTIMES}\n]").splitlines():
        name, stamp = line.rsplit(" ", 1)
        times["header: " + name] = int(stamp)
    payload = subprocess.run(["rpm2cpio", path], check=True, stdout=subprocess.PIPE).stdout
    for name, stamp in cpio_times(payload).items():
        times["payload: " + name] = stamp
    return times


TIMES_OF = {"DEB": deb_times, "RPM": rpm_times, "TGZ": tar_times, "ZIP": zip_times}


def as_root():
    """What runs a package tool as root in its scratch root: nothing for
    root, else a user namespace whose root the caller is, which the tool may
    chroot into and where it may give files to root."""
    return [] if os.geteuid() == 0 else ["unshare", "--map-root-user"]


def tree(root, leave_out=()):
    """The paths under root, relative to it, folders ending in "/"; the
    folders in leave_out are left out, with all they hold."""
    found = []
    for folder, folders, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        folders[:] = [name for name in folders
                      if os.path.normpath(os.path.join(relative, name)) not in leave_out]
        for name in folders:
            found.append(os.path.normpath(os.path.join(relative, name)) + "/")
        for name in names:
            found.append(os.path.normpath(os.path.join(relative, name)))
    return sorted(found)


def package_version():
    with open(os.path.join(BUILD, "CPackConfig.cmake")) as config:
        return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', config.read()).group(1)


def debian_version():
    """The .deb's version: the version and the Debian revision."""
    return package_version() + "-" + DEBIAN_REVISION


def commit_time():
    """The time that stands in for an unset SOURCE_DATE_EPOCH."""
    result = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=SOURCE_TREE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if result.returncode == 0 and result.stdout.strip().isdigit():
        return int(result.stdout)
    return int(os.stat(os.path.join(SOURCE_TREE, "CMakeLists.txt")).st_mtime)


def debian_architecture(path):
    """Debian's architecture for the ELF program at `path`, 32-bit or 64-bit
    (whose header's flags stand 12 bytes further on), read in the file's own
    byte order."""
    with open(path, "rb") as program:
        header = program.read(64)
    assert header[:4] == b"\x7fELF", path
    order = {1: "<", 2: ">"}[header[5]]  # EI_DATA: little or big endian
    machine = struct.unpack_from(order + "H", header, 18)[0]
    if machine != MACHINE_ARM:
        return DEBIAN_ARCHITECTURE[machine]
    flags = struct.unpack_from(order + "I", header, 36 if header[4] == 1 else 48)[0]
    return ARM_ARCHITECTURES[bool(flags & ARM_HARD_FLOAT)]


def build_id(program):
    """The build ID of an ELF file, by which its debug information is found."""
    notes = subprocess.run(["readelf", "--notes", program], check=True, text=True,
                           stdout=subprocess.PIPE, env=dict(os.environ, LC_ALL="C")).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def build_id_path(identifier):
    """Where a debug file stands under a debug folder, by its build ID."""
    return os.path.join(".build-id", identifier[:2], identifier[2:] + ".debug")


def report_addresses(output):
    """The addresses of an error report: the failing statement's and its
    callers', in hexadecimal."""
    report = re.search(rb"Runtime error 106 at \$([0-9A-F]{8})\r\n((?:  \$[0-9A-F]{8}\r\n)+)",
                       output)
    assert report, output
    return re.findall(r"[0-9A-F]{8}", report.group(2).decode())


def addr2line_lines(debug_file, addresses):
    """(source path, line) of each address, as binutils' addr2line names it."""
    output = subprocess.run([os.environ["DIGITSUM_ADDR2LINE"], "-e", debug_file]
                            + ["0x" + address for address in addresses], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    places = [line.split()[0].rpartition(":") for line in output.splitlines()]
    return [(os.path.normpath(path.replace("\\", "/")), int(line)) for path, _, line in places]


def gdb_lines(program, debug_folder, addresses):
    """(source path, line) of each address, as gdb names it with the debug
    information that it finds by the program's build ID in debug_folder, as
    it would in /usr/lib/debug."""
    command = ["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off",
               "-iex", "set debug-file-directory " + debug_folder]
    for address in addresses:
        command += ["-ex", "info line *0x" + address]
    output = subprocess.run(command + [program], check=True, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, timeout=120,
                            env=dict(os.environ, DEBUGINFOD_URLS="", LC_ALL="C")).stdout
    lines = [(os.path.normpath(path), int(line))
             for line, path in re.findall(r'^Line (\d+) of "([^"]+)"', output, re.M)]
    assert len(lines) == len(addresses), "gdb names no line for some of %s:\n%s" % (
        addresses, output)
    return lines


class Packages(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def cpack_packages(self, generator=None, source_date_epoch=None):
        """Makes the packages of one generator (the .zip for Windows), with
        SOURCE_DATE_EPOCH as given or unset: the program's package and the
        one of its debug information."""
        generator = generator or ("ZIP" if PLATFORM == "windows" else "DEB")
        environment = dict(os.environ)
        environment.pop("SOURCE_DATE_EPOCH", None)
        if source_date_epoch is not None:
            environment["SOURCE_DATE_EPOCH"] = str(source_date_epoch)
        output = tempfile.mkdtemp(dir=self.scratch.name)
        subprocess.run(["cpack", "-G", generator, "--config",
                        os.path.join(BUILD, "CPackConfig.cmake"), "-B", output], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)
        made = sorted(name for name in os.listdir(output)
                      if name.endswith(PACKAGE_ENDINGS[generator]))
        (debug,) = [name for name in made if DEBUG_PACKAGE.search(name)]
        (package,) = [name for name in made if name != debug]
        return os.path.join(output, package), os.path.join(output, debug)

    def cpack(self, generator=None, source_date_epoch=None):
        """The program's package of one generator (cpack_packages)."""
        return self.cpack_packages(generator, source_date_epoch)[0]

    def program_architecture(self):
        """Debian's architecture of the program that the build made."""
        return debian_architecture(os.path.join(BUILD, "digitsum"))

    def generators(self):
        """cpack's generators of the build's packages: the .rpm where rpmbuild
        is here and a distribution is built for the processor."""
        if PLATFORM == "windows":
            return ["ZIP"]
        generators = ["DEB", "TGZ"]
        if shutil.which("rpmbuild") and RPM_ARCHITECTURE[self.program_architecture()]:
            generators.append("RPM")
        return generators

    def assert_runs_the_example(self, program):
        result = subprocess.run(EMULATOR + [program], input=EXAMPLE_INPUT,
                                stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(result.stdout, EXAMPLE_OUTPUT)
        self.assertEqual(result.returncode, 0)

    def install(self, *options, environment=None):
        prefix = os.path.join(self.scratch.name, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, *options], check=True,
                       stdout=subprocess.DEVNULL, env=environment)
        return prefix

    def test_install_puts_the_program_in_place(self):
        prefix = self.install()
        files = sorted(os.path.relpath(os.path.join(root, name), prefix)
                       for root, _, names in os.walk(prefix) for name in names)
        if PLATFORM == "windows":
            self.assertEqual(files, ["digitsum.exe", "license.txt", "readme.txt"])
        else:
            self.assertEqual(files, ["bin/digitsum", "share/doc/digitsum/changelog.gz",
                                     "share/doc/digitsum/copyright",
                                     "share/man/man1/digitsum.1.gz"])
            result = subprocess.run(EMULATOR + [os.path.join(prefix, "bin", "digitsum")],
                                    input=b"0 9 0\n\n", stdout=subprocess.PIPE)
            self.assertIn(b"total:1\r\n", result.stdout)

    def test_folders_are_rwxr_xr_x_whatever_the_umask(self):
        """The folders that the install and each package make are 0755 under
        a umask that would cut them down; folders that are there already keep
        their own modes and owners, as /usr/local's 2775 root:staff."""
        generators = self.generators()
        for mask in (0o027, 0o077):
            with self.subTest(umask="%04o" % mask):
                kept = os.umask(mask)
                try:
                    prefix = os.path.join(self.scratch.name, "%04o" % mask)
                    existing = [] if PLATFORM == "windows" else ["bin", "share", "share/man"]
                    for folder in existing:
                        os.makedirs(os.path.join(prefix, folder))
                        os.chown(os.path.join(prefix, folder), -1, STAFF)
                        os.chmod(os.path.join(prefix, folder), 0o2775)
                    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                                   check=True, stdout=subprocess.DEVNULL)
                    packages = {generator: self.cpack(generator) for generator in generators}
                finally:
                    os.umask(kept)
                modes = {}
                for folder, _, _ in os.walk(prefix):
                    status = os.stat(folder)
                    modes[os.path.relpath(folder, prefix)] = (stat.S_IMODE(status.st_mode),
                                                              status.st_gid)
                # Where the test made folders in it, the prefix is the
                # test's too, made under the umask; else the install's.
                ours = existing + (["."] if existing else [])
                made = {folder: mode for folder, (mode, _) in modes.items()
                        if folder not in ours}
                self.assertEqual({mode for mode in made.values()}, {0o755}, made)
                self.assertEqual({folder: modes[folder] for folder in existing},
                                 {folder: (0o2775, STAFF) for folder in existing})
                for generator, package in packages.items():
                    self.assertEqual(self.member_modes(generator, package),
                                     PACKAGE_MODES[generator], generator)

    def member_modes(self, generator, package):
        """The set of (kind, mode) of a package's members, "d" for a folder
        and "f" for a file."""
        found = set()
        if generator == "DEB":
            data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], check=True,
                                  stdout=subprocess.PIPE).stdout
            with tarfile.open(fileobj=io.BytesIO(data)) as archive:
                members = [(member.isdir(), member.mode) for member in archive.getmembers()
                           if member.name != "./"]
        elif generator == "TGZ":
            with tarfile.open(package) as archive:
                members = [(member.isdir(), member.mode) for member in archive.getmembers()]
        elif generator == "RPM":
            members = [(stat.S_ISDIR(int(mode)), int(mode)) for mode in
                       rpm_query(package, "[%{FILEMODES}\n]").split()]
        else:
            with zipfile.ZipFile(package) as archive:
                members = [(info.is_dir(), info.external_attr >> 16)
                           for info in archive.infolist()]
        for is_folder, mode in members:
            found.add(("d" if is_folder else "f", stat.S_IMODE(mode)))
        return found

    @only_on("linux")
    @unittest.skipUnless(os.environ.get("DIGITSUM_ADDR2LINE"), "no addr2line for this build")
    def test_installed_program_names_the_source_lines_of_its_report(self):
        program = os.path.join(self.install(), "bin", "digitsum")
        report = subprocess.run(EMULATOR + [program], input=b"x\n",
                                stdout=subprocess.PIPE).stdout
        location = re.search(rb"Runtime error 106 at \$([0-9A-F]{8})", report).group(1)
        # Run from elsewhere: the names are relative to the source tree.
        output = subprocess.run([os.environ["DIGITSUM_ADDR2LINE"], "-e", program,
                                 "0x" + location.decode()], cwd=self.scratch.name, check=True,
                                stdout=subprocess.PIPE, text=True).stdout
        path, _, line = output.split()[0].rpartition(":")
        self.assertEqual(os.path.normpath(path), os.path.join("search", "search.cpp"))
        with open(os.path.join(SOURCE_TREE, path)) as source:
            self.assertIn("read_number(INPUT)", source.readlines()[int(line) - 1])

    def dpkg_root(self):
        """A scratch root and dpkg's database of the test's own, which knows
        the program's architecture as a machine of it would; gives the root
        and the dpkg command for them."""
        root = os.path.join(self.scratch.name, "root")
        admin = os.path.join(self.scratch.name, "dpkg")
        os.makedirs(root)
        os.makedirs(admin)
        open(os.path.join(admin, "status"), "w").close()
        dpkg = as_root() + ["dpkg", "--admindir=" + admin, "--instdir=" + root,
                            "--log=" + os.devnull]
        architecture = self.program_architecture()
        native = subprocess.run(["dpkg", "--print-architecture"], check=True, text=True,
                                stdout=subprocess.PIPE).stdout.strip()
        if architecture != native:
            subprocess.run(dpkg + ["--add-architecture", architecture], check=True)
        return root, dpkg

    def rpm_root(self):
        """A scratch root with rpm's database in it; gives the root and the
        rpm command for it."""
        root = os.path.join(self.scratch.name, "root")
        os.makedirs(root)
        rpm = as_root() + ["rpm", "--root", root, "--dbpath", "/var/lib/rpm"]
        subprocess.run(rpm + ["--initdb"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return root, rpm

    def installed_with_debug(self, generator):
        """The program's package and its debug package installed as their
        family installs them: (installed program, the debug folder that the
        family's tools search, the debug file itself)."""
        package, debug = self.cpack_packages(generator)
        if generator == "DEB":
            root, dpkg = self.dpkg_root()
            subprocess.run(dpkg + ["--install", package, debug], check=True,
                           stdout=subprocess.DEVNULL)
            program = os.path.join(root, "usr", "bin", "digitsum")
            debug_folder = os.path.join(root, "usr", "lib", "debug")
        elif generator == "RPM":
            root, rpm = self.rpm_root()
            subprocess.run(rpm + ["--install", "--ignorearch", package, debug], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            program = os.path.join(root, "usr", "bin", "digitsum")
            debug_folder = os.path.join(root, "usr", "lib", "debug")
        else:
            prefix = os.path.join(self.scratch.name, "prefix")
            os.makedirs(prefix)
            for archive in (package, debug):
                subprocess.run(["tar", "-xzf", archive, "-C", prefix, "--strip-components=1"],
                               check=True)
            program = os.path.join(prefix, "bin", "digitsum")
            debug_folder = os.path.join(prefix, "lib", "debug")
        return program, debug_folder, os.path.join(debug_folder, build_id_path(build_id(program)))

    @only_on("linux")
    @unittest.skipUnless(os.environ.get("DIGITSUM_ADDR2LINE"), "no addr2line for this build")
    @unittest.skipUnless(shutil.which("gdb"), "no gdb (scripts/install-deps.sh package)")
    def test_debug_packages_turn_the_installed_programs_report_into_source_lines(self):
        """As the user of each package would: with the program's package and
        its debug package installed, the report's addresses and the debug
        file name the failing read and each caller, as the program as linked
        names them. gdb finds the file by the program's build ID, as Debian
        and rpm distributions document it; for the archive, addr2line reads
        the file named by the build ID."""
        reference = None
        for generator in self.generators():
            with self.subTest(generator):
                # A scratch folder for each family's root.
                self.scratch = tempfile.TemporaryDirectory()
                self.addCleanup(self.scratch.cleanup)
                program, debug_folder, debug_file = self.installed_with_debug(generator)
                self.assertTrue(os.path.isfile(debug_file), debug_file)
                self.assertEqual(build_id(debug_file), build_id(program))
                result = subprocess.run(EMULATOR + [program], input=b"x\n",
                                        stdout=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 106)
                addresses = report_addresses(result.stdout)
                if reference is None:
                    reference = addr2line_lines(os.path.join(BUILD, "digitsum"), addresses)
                    self.assertEqual(reference[0][0], os.path.join("search", "search.cpp"))
                    with open(os.path.join(SOURCE_TREE, "search", "search.cpp")) as source:
                        self.assertIn("read_number(INPUT)",
                                      source.readlines()[reference[0][1] - 1])
                    self.assertEqual(len(reference), 3, reference)
                if generator == "TGZ":
                    lines = addr2line_lines(debug_file, addresses)
                else:
                    lines = gdb_lines(program, debug_folder, addresses)
                self.assertEqual(lines, reference)

    @only_on("linux")
    def test_debug_packages_hold_the_debug_file_of_the_packaged_program(self):
        """Named and described as each family's tools make them, with the
        debug file where each keeps it."""
        package, debug = self.cpack_packages("DEB")
        fields = {}
        for field in ["Package", "Source", "Version", "Architecture", "Maintainer", "Depends",
                      "Section", "Priority", "Auto-Built-Package", "Description", "Build-Ids"]:
            fields[field] = subprocess.run(["dpkg-deb", "-f", debug, field], check=True, text=True,
                                           stdout=subprocess.PIPE).stdout.strip()
        main = {field: subprocess.run(["dpkg-deb", "-f", package, field], check=True, text=True,
                                      stdout=subprocess.PIPE).stdout.strip()
                for field in ["Version", "Architecture", "Maintainer"]}
        root = os.path.join(self.scratch.name, "deb")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
        identifier = build_id(os.path.join(root, "usr", "bin", "digitsum"))
        self.assertEqual(fields, dict(
            main, Package="digitsum-dbgsym", Source="digitsum",
            Depends="digitsum (= %s)" % main["Version"], Section="debug", Priority="optional",
            **{"Auto-Built-Package": "debug-symbols", "Build-Ids": identifier},
            Description="debug symbols for digitsum"))
        self.assertEqual(os.path.basename(debug), "digitsum-dbgsym_%s_%s.deb" % (
            main["Version"], main["Architecture"]))
        listing = subprocess.run(["dpkg-deb", "-c", debug], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        self.assertEqual([line.split(None, 5)[5] for line in listing.splitlines()
                          if not line.startswith("d")],
                         ["./usr/lib/debug/" + build_id_path(identifier),
                          "./usr/share/doc/digitsum-dbgsym -> digitsum"])
        if shutil.which("rpmbuild") and RPM_ARCHITECTURE[self.program_architecture()]:
            package, debug = self.cpack_packages("RPM")
            self.assertEqual(os.path.basename(debug),
                             os.path.basename(package).replace("digitsum-", "digitsum-debuginfo-"))
            files = rpm_query(debug, "[%{FILENAMES} %{FILELINKTOS}\n]").splitlines()
            # find-debuginfo's name, with rpm's %{_arch} (arm for armv7hl, i386
            # for i686).
            debug_name = files[-1].rstrip()
            self.assertRegex(debug_name, r"^/usr/lib/debug/usr/bin/digitsum-%s-1\.\w+\.debug$"
                             % re.escape(package_version()))
            link = "/usr/lib/debug/" + build_id_path(identifier)
            self.assertEqual(files, [
                "/usr/lib/debug/.build-id ", os.path.dirname(link) + " ",
                link[:-len(".debug")] + " ../../../../../usr/bin/digitsum",
                link + " ../../../../.." + debug_name, debug_name + " "])
            provides = rpm_query(debug, "[%{PROVIDES} %{PROVIDEFLAGS:depflags} %{PROVIDEVERSION}\n]")
            self.assertIn("debuginfo(build-id) = " + identifier, provides.splitlines())
        package, debug = self.cpack_packages("TGZ")
        top = os.path.basename(debug)[:-len(".tar.gz")]
        self.assertEqual(top, os.path.basename(package)[:-len(".tar.gz")] + "-debug")
        with tarfile.open(debug) as archive:
            self.assertEqual([member.name for member in archive.getmembers() if member.isfile()],
                             ["%s/lib/debug/%s" % (top, build_id_path(identifier))])

    @only_on("windows")
    @unittest.skipUnless(os.environ.get("DIGITSUM_ADDR2LINE"), "no addr2line for this build")
    def test_debug_zip_turns_the_report_into_source_lines(self):
        """The debug zip beside the zip holds the exe's debug sections at its
        own addresses, which mingw-w64's addr2line reads as it reads the exe
        as linked, and the exe's build ID: its CodeView record."""
        package, debug = self.cpack_packages("ZIP")
        self.assertEqual(os.path.basename(debug),
                         os.path.basename(package)[:-len(".zip")] + "-debug.zip")
        with zipfile.ZipFile(debug) as archive:
            self.assertEqual(archive.namelist(), ["digitsum.debug"])
            archive.extractall(self.scratch.name)
        with zipfile.ZipFile(package) as archive:
            archive.extract("digitsum.exe", self.scratch.name)
        program = os.path.join(self.scratch.name, "digitsum.exe")
        debug_file = os.path.join(self.scratch.name, "digitsum.debug")
        with open(program, "rb") as exe, open(debug_file, "rb") as debug_data:
            sections, debug_sections = (
                [(section.name, section.address) for section in pe_file.PeFile(
                    data.read()).sections] for data in (exe, debug_data))
        # The exe's sections at the same addresses, then the debug sections
        # (named in the file's string table, which the exe no longer has).
        self.assertEqual(debug_sections[:len(sections)], sections)
        self.assertGreater(len(debug_sections), len(sections))
        with open(os.path.join(BUILD, "digitsum.exe"), "rb") as linked:
            identifier = pe_file.PeFile(linked.read()).codeview()
        self.assertIsNotNone(identifier)
        for path in (program, debug_file):
            with open(path, "rb") as data:
                self.assertEqual(pe_file.PeFile(data.read()).codeview(), identifier, path)
        result = subprocess.run(EMULATOR + [program], input=b"x\r\n", stdout=subprocess.PIPE,
                                timeout=120)
        addresses = report_addresses(result.stdout)
        reference = addr2line_lines(os.path.join(BUILD, "digitsum.exe"), addresses)
        self.assertEqual(reference[0][0], os.path.join("search", "search.cpp"))
        self.assertEqual(len(reference), 3, reference)
        self.assertEqual(addr2line_lines(debug_file, addresses), reference)

    @only_on("windows")
    def test_debug_zip_of_another_build_is_refused(self):
        """cpack makes the debug zip from the exe as linked: where that is
        of another build than the zip's exe (here the same program linked
        with its runtime last), their CodeView records differ and cpack
        refuses to make it, as it refuses the dbgsym .deb."""
        other = os.path.join(BUILD, "tests", "freestanding", "digitsum_runtime_last.exe")
        with open(other, "rb") as program, open(os.path.join(BUILD, "digitsum.exe"), "rb") as own:
            self.assertNotEqual(pe_file.PeFile(program.read()).codeview(),
                                pe_file.PeFile(own.read()).codeview())
        output = tempfile.mkdtemp(dir=self.scratch.name)
        result = subprocess.run(["cpack", "-G", "ZIP", "--config",
                                 os.path.join(BUILD, "CPackConfig.cmake"), "-B", output,
                                 "-D", "CPACK_DIGITSUM_PROGRAM=" + other],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("holds a program of another build", " ".join(result.stdout.split()))
        self.assertFalse([name for name in os.listdir(output) if name.endswith("-debug.zip")])

    @only_on("windows")
    def test_zip_text_files_end_their_lines_with_cr_lf(self):
        """Notepad before Windows 10 1809 shows LF line ends as one line."""
        with zipfile.ZipFile(self.cpack()) as archive:
            for name, source in (("readme.txt", "doc/readme-windows.txt"),
                                 ("license.txt", "LICENSE")):
                with self.subTest(name), open(os.path.join(SOURCE_TREE, source), "rb") as text:
                    data = archive.read(name)
                    self.assertEqual(data, text.read().replace(b"\r\n", b"\n")
                                     .replace(b"\n", b"\r\n"))
                    self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))
                    self.assertTrue(data.endswith(b"\r\n"))

    @only_on("linux")
    def test_deb_holds_the_program_and_its_documents(self):
        package = self.cpack()
        architecture = subprocess.run(["dpkg-deb", "-f", package, "Architecture"], check=True,
                                      text=True, stdout=subprocess.PIPE).stdout.strip()
        self.assertEqual(os.path.basename(package),
                         "digitsum_%s_%s.deb" % (debian_version(), architecture))
        self.assertEqual(subprocess.run(["dpkg-deb", "-f", package, "Version"], check=True,
                                        text=True, stdout=subprocess.PIPE).stdout.strip(),
                         debian_version())
        listing = subprocess.run(["dpkg-deb", "-c", package], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        members = [line.split()[-1] for line in listing.splitlines()]
        self.assertEqual(members, sorted(members))
        self.assertEqual([path for path, line in zip(members, listing.splitlines())
                          if not line.startswith("d")],
                         ["./usr/bin/digitsum", "./usr/share/doc/digitsum/changelog.Debian.gz",
                          "./usr/share/doc/digitsum/copyright",
                          "./usr/share/lintian/overrides/digitsum",
                          "./usr/share/man/man1/digitsum.1.gz"])
        field = subprocess.run(["dpkg-deb", "-f", package, "Package"], check=True, text=True,
                               stdout=subprocess.PIPE).stdout.strip()
        self.assertEqual(field, "digitsum")
        root = os.path.join(self.scratch.name, "root")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
        program = os.path.join(root, "usr", "bin", "digitsum")
        # Named for the processor the program is for, not the one it was
        # built on.
        self.assertEqual(architecture, debian_architecture(program))
        self.assert_runs_the_example(program)

    @only_on("linux")
    def test_deb_copyright_carries_the_licence(self):
        root = os.path.join(self.scratch.name, "root")
        subprocess.run(["dpkg-deb", "-x", self.cpack(), root], check=True)
        with open(os.path.join(root, "usr/share/doc/digitsum/copyright")) as copyright_file:
            copyright_text = copyright_file.read()
        with open(os.path.join(SOURCE_TREE, "LICENSE")) as licence_file:
            licence = licence_file.read()
        holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M).group(1)
        self.assertIn("\nFiles: *\nCopyright: %s\nLicense: Expat\n" % holder, copyright_text)
        # The terms, unfolded from the paragraph's lines: each is indented,
        # and a line of " ." stands for an empty one, which would end it.
        paragraph = copyright_text.split("License: Expat\n", 1)[1].splitlines()
        self.assertEqual([line for line in paragraph if not re.match(r" \S", line)], [])
        terms = "".join("\n" if line == " ." else line[1:] + "\n" for line in paragraph)
        self.assertEqual(terms, licence[licence.index("Permission is hereby granted"):])

    @only_on("linux")
    @unittest.skipUnless(shutil.which("dpkg-parsechangelog"), "no dpkg-parsechangelog (dpkg-dev)")
    def test_deb_changelog_is_of_the_packaged_version(self):
        root = os.path.join(self.scratch.name, "root")
        subprocess.run(["dpkg-deb", "-x", self.cpack(), root], check=True)
        changelog = os.path.join(self.scratch.name, "changelog")
        subprocess.run("gzip -dc %s > %s" % (
            os.path.join(root, "usr/share/doc/digitsum/changelog.Debian.gz"), changelog),
            shell=True, check=True)
        version = subprocess.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"],
                                 check=True, text=True, stdout=subprocess.PIPE).stdout.strip()
        self.assertEqual(version, debian_version())

    @only_on("linux")
    def test_deb_installs_and_leaves_a_scratch_root(self):
        """dpkg installs the .deb into a root and a database of the test's own,
        which knows the package's architecture as a machine of it would, and
        removes it without a trace."""
        package = self.cpack("DEB")
        root, dpkg = self.dpkg_root()
        architecture = self.program_architecture()
        subprocess.run(dpkg + ["--install", package], check=True, stdout=subprocess.DEVNULL)
        status = subprocess.run(dpkg + ["--status", "digitsum"], check=True, text=True,
                                stdout=subprocess.PIPE).stdout
        self.assertIn("Status: install ok installed\n", status)
        self.assertIn("Architecture: %s\n" % architecture, status)
        # The program, its man page where man looks, and the licence where
        # Debian keeps it, as the copyright file.
        self.assertEqual([path for path in tree(root) if not path.endswith("/")],
                         ["usr/bin/digitsum", "usr/share/doc/digitsum/changelog.Debian.gz",
                          "usr/share/doc/digitsum/copyright",
                          "usr/share/lintian/overrides/digitsum",
                          "usr/share/man/man1/digitsum.1.gz"])
        self.assert_runs_the_example(os.path.join(root, "usr", "bin", "digitsum"))
        subprocess.run(dpkg + ["--purge", "digitsum"], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(tree(root), [])

    @only_on("linux")
    @unittest.skipUnless(shutil.which("rpmbuild"), "no rpmbuild (scripts/install-deps.sh release)")
    def test_rpm_is_named_as_rpm_names_it_and_says_what_the_deb_says(self):
        architecture = RPM_ARCHITECTURE[self.program_architecture()]
        if architecture is None:
            # armel: no rpm distribution, and cpack makes no rpm for it.
            made = subprocess.run(["cpack", "-G", "RPM", "--config",
                                   os.path.join(BUILD, "CPackConfig.cmake"), "-B",
                                   self.scratch.name], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            self.assertNotEqual(made.returncode, 0)
            self.assertIn("no rpm", made.stdout)
            return
        package = self.cpack("RPM")
        self.assertEqual(os.path.basename(package),
                         "digitsum-%s-1.%s.rpm" % (package_version(), architecture))
        fields = rpm_query(package, "%{NAME}\n%{VERSION}\n%{RELEASE}\n%{ARCH}\n%{LICENSE}\n"
                                    "%{PACKAGER}\n%{SUMMARY}\n%{DESCRIPTION}").split("\n", 7)
        self.assertEqual(fields[:5], ["digitsum", package_version(), "1", architecture, "MIT"])
        deb = self.cpack("DEB")
        control = {field: subprocess.run(["dpkg-deb", "-f", deb, field], check=True, text=True,
                                         stdout=subprocess.PIPE).stdout.rstrip("\n")
                   for field in ["Maintainer", "Description"]}
        summary, _, long_text = control["Description"].partition("\n")
        self.assertEqual(fields[5], control["Maintainer"])
        self.assertEqual(fields[6], summary)
        self.assertEqual(fields[7].splitlines(),
                         [line[1:] for line in long_text.splitlines()])
        # The program needs nothing of the system, so the package asks only
        # for rpm's own features.
        requires = rpm_query(package, "[%{REQUIRENAME}\n]").split()
        self.assertEqual([name for name in requires if not name.startswith("rpmlib(")], [])
        # The man page and the README as documentation, the licence as the
        # licence, where rpm distributions keep them; the folders of the
        # system are left to the package that owns them there.
        self.assertEqual(rpm_query(package, "[%{FILENAMES} %{FILEFLAGS:fflags}\n]").splitlines(),
                         ["/usr/bin/digitsum ", "/usr/share/doc/digitsum ",
                          "/usr/share/doc/digitsum/README.md d",
                          "/usr/share/licenses/digitsum ",
                          "/usr/share/licenses/digitsum/LICENSE l",
                          "/usr/share/man/man1/digitsum.1.gz d"])
        changelog = rpm_query(package, "[%{CHANGELOGNAME}\n]").splitlines()
        self.assertEqual(changelog[0], "%s - %s-1" % (control["Maintainer"], package_version()))
        # Each entry of its own version-release, as rpm's tools tell them apart by it.
        versions = [line.rsplit(" - ", 1)[1] for line in changelog]
        self.assertEqual(len(set(versions)), len(versions), versions)

    @only_on("linux")
    @unittest.skipUnless(shutil.which("rpmbuild"), "no rpmbuild (scripts/install-deps.sh release)")
    def test_rpm_installs_and_leaves_a_scratch_root(self):
        """rpm installs the .rpm into a root with a database of its own, as on
        an rpm system of the package's processor, and removes it again."""
        if RPM_ARCHITECTURE[self.program_architecture()] is None:
            # armel: the packages that cpack makes are the .deb and the archive.
            with open(os.path.join(BUILD, "CPackConfig.cmake")) as config:
                generators = re.search(r'set\(CPACK_GENERATOR "([^"]*)"\)', config.read()).group(1)
            self.assertEqual(generators.split(";"), ["DEB", "TGZ"])
            return
        package = self.cpack("RPM")
        root, rpm = self.rpm_root()
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        # This machine's processor is not the package's.
        subprocess.run(rpm + ["--install", "--ignorearch", package], check=True, **quiet)
        installed = subprocess.run(rpm + ["--query", "digitsum"], check=True, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        self.assertEqual(installed.strip() + ".rpm", os.path.basename(package))
        # Every file as the package says: digests, sizes, modes, owners.
        subprocess.run(rpm + ["--verify", "digitsum"], check=True, **quiet)
        database = "var/lib/rpm"
        self.assertEqual([path for path in tree(root, [database]) if not path.endswith("/")],
                         ["usr/bin/digitsum", "usr/share/doc/digitsum/README.md",
                          "usr/share/licenses/digitsum/LICENSE",
                          "usr/share/man/man1/digitsum.1.gz"])
        self.assert_runs_the_example(os.path.join(root, "usr", "bin", "digitsum"))
        subprocess.run(rpm + ["--erase", "digitsum"], check=True, **quiet)
        # What is left are the system's folders, which rpm made to put the
        # files in and which the filesystem package owns on an rpm system.
        self.assertEqual(tree(root, [database]),
                         ["usr/", "usr/bin/", "usr/share/", "usr/share/doc/",
                          "usr/share/licenses/", "usr/share/man/", "usr/share/man/man1/",
                          "var/", "var/lib/"])

    @only_on("linux")
    def test_archive_holds_the_program_its_man_page_readme_and_licence(self):
        package = self.cpack("TGZ")
        top = "digitsum-%s-linux-%s" % (package_version(),
                                        ARCHIVE_PROCESSOR[self.program_architecture()])
        self.assertEqual(os.path.basename(package), top + ".tar.gz")
        with open(package, "rb") as archive:
            # gzip -n: no name in the header (flag FNAME).
            self.assertEqual(archive.read(4)[3] & 0x08, 0)
        with tarfile.open(package) as archive:
            members = archive.getmembers()
            names = [member.name for member in members]
            self.assertEqual(names, sorted(names))
            self.assertEqual({name.split("/")[0] for name in names}, {top})
            files = {member.name[len(top) + 1:]: member for member in members if member.isfile()}
            self.assertEqual(sorted(files), ["bin/digitsum", "share/doc/digitsum/LICENSE",
                                             "share/doc/digitsum/README.md",
                                             "share/man/man1/digitsum.1.gz"])
            self.assertEqual({(member.uid, member.gid, member.uname, member.gname)
                              for member in members}, {(0, 0, "", "")})
            modes = {member.name[len(top) + 1:]: stat.S_IMODE(member.mode) for member in members}
            self.assertEqual({name for name, mode in modes.items() if mode == 0o755},
                             {name for name in modes if name not in files} | {"bin/digitsum"})
            self.assertEqual({mode for mode in modes.values()}, {0o755, 0o644})
            for name, source in [("share/doc/digitsum/LICENSE", "LICENSE"),
                                 ("share/doc/digitsum/README.md", "README.md")]:
                with open(os.path.join(SOURCE_TREE, source), "rb") as original:
                    self.assertEqual(archive.extractfile(files[name]).read(), original.read())
        # Unpacked into a prefix as the README says.
        prefix = os.path.join(self.scratch.name, "prefix")
        os.makedirs(prefix)
        subprocess.run(["tar", "-xzf", package, "-C", prefix, "--strip-components=1"], check=True)
        man_page = subprocess.run(["gzip", "-dc", os.path.join(prefix, "share/man/man1/digitsum.1.gz")],
                                  check=True, stdout=subprocess.PIPE).stdout
        with open(os.path.join(SOURCE_TREE, "doc", "digitsum.1"), "rb") as original:
            self.assertEqual(man_page, original.read())
        program = os.path.join(prefix, "bin", "digitsum")
        self.assertEqual(debian_architecture(program), self.program_architecture())
        self.assert_runs_the_example(program)

    @only_on("windows")
    def test_zip_holds_the_program_a_readme_and_the_licence(self):
        package = self.cpack()
        with zipfile.ZipFile(package) as archive:
            self.assertEqual(archive.namelist(), ["digitsum.exe", "license.txt", "readme.txt"])
            program = archive.read("digitsum.exe")
            self.assertIn(b"Runtime error", archive.read("readme.txt"))
            self.assertIn(b"MIT License", archive.read("license.txt"))
        # Each processor's package has a name of its own, with the version.
        machine, suffix = WINDOWS_PROCESSORS[PROCESSOR]
        self.assertEqual(pe_machine(program), machine)
        self.assertEqual(os.path.basename(package), "digitsum-%s%s" % (package_version(), suffix))

    @only_on("windows")
    def test_stripped_exe_is_stamped_with_the_commit_time(self):
        # strip writes a time into the header; unset, it would be the time of the install.
        environment = {name: value for name, value in os.environ.items()
                       if name != "SOURCE_DATE_EPOCH"}
        prefix = self.install("--strip", environment=environment)
        with open(os.path.join(prefix, "digitsum.exe"), "rb") as program:
            self.assertEqual(pe_time_stamp(program.read()), commit_time())

    def test_every_time_stamp_is_the_source_date(self):
        for generator, (given, expected) in [
                (generator, times) for generator in self.generators()
                for times in [(None, commit_time()), (1000000000, 1000000000)]]:
            for package in self.cpack_packages(generator, given):
                with self.subTest(os.path.basename(package), SOURCE_DATE_EPOCH=given):
                    times = TIMES_OF[generator](package)
                    self.assertTrue(times)
                    # gzip -n leaves the header's stamp out, as 0.
                    wrong = {place: stamp for place, stamp in times.items() if stamp != expected
                             and not (place.endswith("header)") and stamp == 0)}
                    self.assertEqual(wrong, {}, "expected %d" % expected)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--processor", default="", help="the processor the build is for")
    args, names = parser.parse_known_args()
    if names != ["--list"] and not args.build:
        parser.error("--build is required")
    BUILD = args.build
    EMULATOR = [args.emulator] if args.emulator else []
    PROCESSOR = args.processor
    case_runner.main(names)
