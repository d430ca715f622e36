"""The error report that the README shows, and the addresses that it and the
docs look up, against the program they name: the default Linux build and
the 64-bit Windows build. Another build type or compiler lays the code out
elsewhere, so tests/CMakeLists.txt runs these cases on those two builds
only."""

import os
import re
import subprocess
import unittest

from common import Program, main, only_on

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))

# The example's command line in the README: its input, piped into the program.
EXAMPLE_COMMAND = re.compile(r"^\$ echo (\S+) \| build/default/digitsum$")
# Where the docs look up one of the Linux report's locations, and where the
# Windows one's.
LINUX_LOOKUPS = {
    "README.md": [r"addr2line -f -e build/default/digitsum ([0-9A-F]+)`",
                  r"info line \*0x([0-9A-F]+)'"],
    "doc/runtime.md": [r"addr2line -f -e build/default/digitsum ([0-9A-F]+)`"],
    "doc/packaging.md": [r"info line \*0x([0-9A-F]+)'", r"/usr/bin/digitsum 0x([0-9A-F]+)`",
                         r"REST\.debug 0x([0-9A-F]+)`"],
}
WINDOWS_LOOKUPS = {
    "doc/packaging.md": [r"x86_64-w64-mingw32-addr2line -f -e digitsum\.debug 0x([0-9A-F]+)`"],
}
# The source line that the README says the first location names.
NAMED_LINE = re.compile(r"\(here the read of the lower bound, `([^`]+)`\)")


def document(name):
    with open(os.path.join(SOURCE_TREE, name), encoding="utf-8") as text:
        return text.read()


def flowed(text):
    """The text with its line breaks taken as blanks, as a reader takes them."""
    return re.sub(r"\s+", " ", text)


def readme_example():
    """The input and the expected output lines of the README's error report."""
    for block in re.findall(r"```\n(.*?)```", document("README.md"), re.S):
        lines = block.splitlines()
        found = EXAMPLE_COMMAND.match(lines[0])
        if found:
            return found.group(1), lines[1:]
    raise AssertionError("README.md has no example of the form `$ echo INPUT | build/default/digitsum`")


def addresses_looked_up(lookups):
    """Each (document, address) that the documents look up, every pattern found."""
    looked_up = []
    for name, patterns in lookups.items():
        text = flowed(document(name))
        for pattern in patterns:
            found = re.findall(pattern, text)
            assert found, "%s no longer has %r" % (name, pattern)
            looked_up += [(name, address) for address in found]
    return looked_up


def first_location(stdin):
    lines = Program.run(stdin).stdout.decode("ascii").split("\r\n")
    report = [line for line in lines if line.startswith("Runtime error ")]
    assert len(report) == 1, lines
    return report[0].rpartition("$")[2]


def source_line(address):
    """The path:line that addr2line names for an address of the program."""
    output = subprocess.run([os.environ["DIGITSUM_ADDR2LINE"], "-e", Program.command[-1],
                             "0x" + address], stdout=subprocess.PIPE, check=True,
                            text=True).stdout
    return output.split()[0].replace("\\", "/")


@unittest.skipUnless(os.environ.get("DIGITSUM_ADDR2LINE"), "no addr2line for this build")
class DocumentedReport(unittest.TestCase):
    @only_on("linux")
    def test_the_readme_report_is_the_programs(self):
        stdin, expected = readme_example()
        output = Program.run(stdin.encode() + b"\n").stdout
        self.assertEqual(output.decode("ascii").split("\r\n"), expected + [""])

    @only_on("linux")
    def test_the_looked_up_addresses_name_the_lower_bounds_read(self):
        stdin, _ = readme_example()
        location = first_location(stdin.encode() + b"\n").lstrip("0")
        named = NAMED_LINE.search(flowed(document("README.md")))
        self.assertTrue(named, "README.md no longer names the line of its report")
        self.assertEqual(source_line(location), named.group(1))
        for name, address in addresses_looked_up(LINUX_LOOKUPS):
            with self.subTest(document=name):
                self.assertEqual(address, location)

    @only_on("windows")
    def test_the_windows_address_is_the_reports(self):
        stdin, _ = readme_example()
        location = first_location(stdin.encode() + b"\r\n").lstrip("0")
        self.assertRegex(source_line(location), r"search/search\.cpp:\d+$")
        for name, address in addresses_looked_up(WINDOWS_LOOKUPS):
            with self.subTest(document=name):
                self.assertEqual(address, location)


if __name__ == "__main__":
    main()
