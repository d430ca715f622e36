"""The install step and the packages hold what they should."""

import argparse
import io
import os
import re
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import case_runner
from case_runner import only_on

BUILD = ""
EMULATOR = []
PROCESSOR = ""
# The PE machine and the package's name ending of each Windows processor.
WINDOWS_PROCESSORS = {"i686": (0x14C, "-win32.zip"), "x86_64": (0x8664, "-win64.zip")}
PLATFORM = case_runner.platform()
# The Debian architecture of a Linux program, by its ELF machine; 32-bit
# ARM has two, told apart by the float ABI that the header's flags name.
DEBIAN_ARCHITECTURE = {62: "amd64", 183: "arm64", 243: "riscv64", 3: "i386", 21: "ppc64el",
                       22: "s390x"}
MACHINE_ARM = 40
ARM_HARD_FLOAT = 0x400  # EF_ARM_ABI_FLOAT_HARD
ARM_ARCHITECTURES = {True: "armhf", False: "armel"}
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))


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


def package_version():
    with open(os.path.join(BUILD, "CPackConfig.cmake")) as config:
        return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', config.read()).group(1)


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


class Packages(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def cpack(self, source_date_epoch=None):
        """Makes the package, with SOURCE_DATE_EPOCH as given or unset."""
        environment = dict(os.environ)
        environment.pop("SOURCE_DATE_EPOCH", None)
        if source_date_epoch is not None:
            environment["SOURCE_DATE_EPOCH"] = str(source_date_epoch)
        output = tempfile.mkdtemp(dir=self.scratch.name)
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", output], check=True, stdout=subprocess.DEVNULL, env=environment)
        (package,) = [os.path.join(output, name) for name in os.listdir(output)
                      if name.endswith((".deb", ".zip"))]
        return package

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

    @only_on("linux")
    def test_deb_holds_the_program_and_its_documents(self):
        package = self.cpack()
        architecture = subprocess.run(["dpkg-deb", "-f", package, "Architecture"], check=True,
                                      text=True, stdout=subprocess.PIPE).stdout.strip()
        self.assertEqual(os.path.basename(package),
                         "digitsum_%s_%s.deb" % (package_version(), architecture))
        listing = subprocess.run(["dpkg-deb", "-c", package], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        members = [line.split()[-1] for line in listing.splitlines()]
        self.assertEqual(members, sorted(members))
        self.assertEqual([path for path, line in zip(members, listing.splitlines())
                          if not line.startswith("d")],
                         ["./usr/bin/digitsum", "./usr/share/doc/digitsum/changelog.gz",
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
        result = subprocess.run(EMULATOR + [program],
                                input=b"1 2009 18\n\n", stdout=subprocess.PIPE)
        self.assertTrue(result.stdout.endswith(b"total:118\r\n"))
        self.assertEqual(result.returncode, 0)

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
            os.path.join(root, "usr/share/doc/digitsum/changelog.gz"), changelog),
            shell=True, check=True)
        version = subprocess.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"],
                                 check=True, text=True, stdout=subprocess.PIPE).stdout.strip()
        self.assertEqual(version, package_version())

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
        times_of = zip_times if PLATFORM == "windows" else deb_times
        for given, expected in [(None, commit_time()), (1000000000, 1000000000)]:
            with self.subTest(SOURCE_DATE_EPOCH=given):
                times = times_of(self.cpack(given))
                self.assertTrue(times)
                # gzip -n leaves the header's stamp out, as 0.
                wrong = {place: stamp for place, stamp in times.items()
                         if stamp != expected and not (place.endswith("header)") and stamp == 0)}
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
