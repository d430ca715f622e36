"""The install step and the packages hold what they should."""

import argparse
import os
import struct
import subprocess
import tempfile
import unittest
import zipfile

import case_runner
from case_runner import only_on

BUILD = ""
PROCESSOR = ""
# The PE machine and the package's name ending of each Windows processor.
WINDOWS_PROCESSORS = {"i686": (0x14C, "-win32.zip"), "x86_64": (0x8664, "-win64.zip")}
PLATFORM = case_runner.platform()


def pe_machine(data):
    """The machine field of a PE executable's header."""
    assert data[:2] == b"MZ"
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[offset:offset + 4] == b"PE\0\0"
    return struct.unpack_from("<H", data, offset + 4)[0]


class Packages(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def cpack(self):
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", self.scratch.name], check=True, stdout=subprocess.DEVNULL)
        return [os.path.join(self.scratch.name, name) for name in os.listdir(self.scratch.name)
                if name.endswith((".deb", ".zip"))]

    def test_install_puts_the_program_in_place(self):
        prefix = os.path.join(self.scratch.name, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        files = sorted(os.path.relpath(os.path.join(root, name), prefix)
                       for root, _, names in os.walk(prefix) for name in names)
        if PLATFORM == "windows":
            self.assertEqual(files, ["digitsum.exe", "readme.txt"])
        else:
            self.assertEqual(files, ["bin/digitsum", "share/man/man1/digitsum.1"])
            result = subprocess.run([os.path.join(prefix, "bin", "digitsum")],
                                    input=b"0 9 0\n\n", stdout=subprocess.PIPE)
            self.assertIn(b"total:1\r\n", result.stdout)

    @only_on("linux")
    def test_deb_holds_the_program_and_its_man_page(self):
        (package,) = self.cpack()
        self.assertTrue(package.endswith(".deb"))
        listing = subprocess.run(["dpkg-deb", "-c", package], check=True, text=True,
                                 stdout=subprocess.PIPE).stdout
        paths = sorted(line.split()[-1] for line in listing.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(paths, ["./usr/bin/digitsum", "./usr/share/man/man1/digitsum.1"])
        field = subprocess.run(["dpkg-deb", "-f", package, "Package"], check=True, text=True,
                               stdout=subprocess.PIPE).stdout.strip()
        self.assertEqual(field, "digitsum")
        root = os.path.join(self.scratch.name, "root")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
        result = subprocess.run([os.path.join(root, "usr", "bin", "digitsum")],
                                input=b"1 2009 18\n\n", stdout=subprocess.PIPE)
        self.assertTrue(result.stdout.endswith(b"total:118\r\n"))
        self.assertEqual(result.returncode, 0)

    @only_on("windows")
    def test_zip_holds_the_program_and_a_readme(self):
        (package,) = self.cpack()
        with zipfile.ZipFile(package) as archive:
            self.assertEqual(sorted(archive.namelist()), ["digitsum.exe", "readme.txt"])
            program = archive.read("digitsum.exe")
            self.assertIn(b"Runtime error", archive.read("readme.txt"))
        # Each processor's package has a name of its own.
        machine, suffix = WINDOWS_PROCESSORS[PROCESSOR]
        self.assertEqual(pe_machine(program), machine)
        self.assertTrue(package.endswith(suffix), package)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build")
    parser.add_argument("--processor", default="", help="the processor the build is for")
    args, names = parser.parse_known_args()
    if names != ["--list"] and not args.build:
        parser.error("--build is required")
    BUILD = args.build
    PROCESSOR = args.processor
    case_runner.main(names)
