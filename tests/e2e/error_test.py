"""The error stop of the built program: report, locations and exit codes,
for malformed numbers and for real failures of the standard handles."""

import os
import re
import subprocess
import unittest

from common import PROMPTS, Program, main, only_on

REPORT = re.compile(rb"Runtime error (\d+) at \$([0-9A-F]{8})\r\n  \$\2\r\n"
                    rb"((?:  \$[0-9A-F]{8}\r\n)*)\r\n")
ON_WINDOWS = os.environ.get("DIGITSUM_PLATFORM") == "windows"
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))

READS = [b"x", b"1 x", b"1 2 x"]
# A few malformed tokens at each of the three reads; the unit tests go
# through the grammar.
MALFORMED_AT_READ = [[b"abc", b"2147483648", b"\xff"], [b"1.5", b"$-10", b"1" * 256],
                     [b"0x", b"--5", b"-2147483649"]]


def report_of(output):
    """The report after the prompts: (error number, location, caller locations)."""
    assert output.startswith(PROMPTS), output
    found = REPORT.fullmatch(output[len(PROMPTS):])
    assert found, output
    callers = re.findall(rb"\$([0-9A-F]{8})", found.group(3))
    return int(found.group(1)), found.group(2).decode(), [c.decode() for c in callers]


class MalformedNumbers(unittest.TestCase):
    def test_each_malformed_token_stops_with_106(self):
        for position, tokens in enumerate(MALFORMED_AT_READ):
            for token in tokens:
                stdin = b"1 " * position + token
                with self.subTest(token=token, position=position):
                    result = Program.run(stdin + b"\r\n\r\n")
                    self.assertEqual(report_of(result.stdout)[0], 106)
                    self.assertEqual(result.returncode, 106)

    def test_bad_target_writes_no_listing(self):
        result = Program.run(b"1 2009 x\r\n\r\n")
        self.assertNotIn(b"number:", result.stdout)
        self.assertEqual(result.returncode, 106)

    def test_no_wait_for_enter_after_the_stop(self):
        process = Program.start(b"abc\r\n")
        self.assertEqual(process.wait(timeout=10), 106)
        process.stdin.close()
        process.stdout.close()

    def test_locations_are_the_same_in_every_run(self):
        first = report_of(Program.run(b"abc").stdout)
        self.assertEqual(report_of(Program.run(b"abc").stdout), first)

    def test_each_read_has_a_location_of_its_own(self):
        reports = [report_of(Program.run(stdin).stdout) for stdin in READS]
        locations = [location for _, location, _ in reports]
        self.assertEqual(len(set(locations)), 3, "locations: %s" % locations)
        for _, _, callers in reports:
            self.assertTrue(callers, "no caller lines")
            # The reads stand in one routine, called from one place.
            self.assertEqual(callers, reports[0][2])


# Every build type has line information (cmake/options.cmake), so these run
# wherever addr2line is found.
@unittest.skipUnless(os.environ.get("DIGITSUM_ADDR2LINE"), "no addr2line for this build")
class Locations(unittest.TestCase):
    def lookup(self, location):
        """(function, source path, line) that addr2line names for a location."""
        output = subprocess.run([os.environ["DIGITSUM_ADDR2LINE"], "-f", "-C", "-e",
                                 Program.command[-1], "0x" + location],
                                stdout=subprocess.PIPE, check=True, text=True).stdout
        function, place = output.splitlines()[:2]
        path, _, line = place.split(" ")[0].rpartition(":")
        return function, path.replace("\\", "/"), line

    def in_sources(self, path, context):
        """The path of a source file named by the debug information, relative
        to the source tree: the debug information names the sources relative
        to it, or, in a distribution's package build, in the folder that its
        debug package installs them in (cmake/options.cmake)."""
        name = os.environ.get("DIGITSUM_DEBUG_SOURCE_NAME", "")
        if name:
            self.assertTrue(path.startswith(name + "/"), "not in %s: %s" % (name, context))
            path = path[len(name) + 1:]
        self.assertFalse(os.path.isabs(path), context)
        self.assertTrue(os.path.isfile(os.path.join(SOURCE_TREE, path)), context)
        return path

    def test_each_read_names_its_own_source_line(self):
        places = []
        for stdin in READS:
            _, location, callers = report_of(Program.run(stdin).stdout)
            function, path, line = self.lookup(location)
            # After link-time optimisation mingw-w64's line information may
            # name the routine without its namespace.
            self.assertRegex(function, r"^(.*search(::|3))?run(Ev|\b)")
            places.append((os.path.basename(path), line))
            # Each link of the chain is a call on a line of the program's own
            # sources: the program's entry point, which calls the routine,
            # then the program's start, which ends the chain. A frame whose
            # record the walk misread would give a caller outside them, or
            # end the chain early or late.
            chain = [self.lookup(caller) for caller in callers]
            paths = []
            for caller, (function, path, line) in zip(callers, chain):
                # Named relative to the source tree, or in the package build's
                # folder for it, wherever the tree and the build lie, so that
                # the name is the same in every build.
                paths.append(self.in_sources(path, "caller %s: %s" % (caller, chain)))
                self.assertRegex(line, r"^\d+$", "caller %s: %s" % (caller, chain))
            self.assertEqual(len(chain), 2, chain)
            self.assertRegex(chain[0][0], r"console(::|5)start(::|7)program")
            self.assertRegex(os.path.normpath(paths[-1]), r"^console/platform/start_\w+\.cpp$",
                             chain)
        # The routine reads the bounds and the target in that order, top to
        # bottom, each in a statement of its own.
        self.assertEqual([name for name, _ in places], ["search.cpp"] * 3, places)
        lines = [int(line) for _, line in places]
        self.assertEqual(lines, sorted(set(lines)), "locations: %s" % places)


class RealFaults(unittest.TestCase):
    LONG = b"-32768 32767 27\r\n\r\n"
    SHORT = b"5 5 5\r\n\r\n"

    def run_with(self, stdin, stdout, shell_redirect=""):
        if shell_redirect:
            command = " ".join("'%s'" % part for part in Program.command)
            return subprocess.run(["sh", "-c", "exec %s %s" % (command, shell_redirect)],
                                  input=stdin, stdout=stdout, timeout=20)
        return subprocess.run(Program.command, input=stdin, stdout=stdout, timeout=20)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_full_disk(self):
        for stdin in [self.LONG, self.SHORT]:
            with self.subTest(stdin=stdin), open("/dev/full", "wb") as full:
                self.assertEqual(self.run_with(stdin, full).returncode, 101)

    def test_output_closed(self):
        for stdin in [self.LONG, self.SHORT]:
            with self.subTest(stdin=stdin):
                result = self.run_with(stdin, None, ">&-")
                self.assertEqual(result.returncode, 101)

    def test_output_pipe_whose_reader_has_gone(self):
        for stdin in [self.LONG, self.SHORT]:
            with self.subTest(stdin=stdin):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    result = self.run_with(stdin, writer)
                finally:
                    os.close(writer)
                # A negative code would be a signal.
                self.assertEqual(result.returncode, 101)

    def assert_read_error_stop(self, result, linux_error):
        error = report_of(result.stdout)[0]
        # On Windows the number is whatever the system reports.
        if not ON_WINDOWS:
            self.assertEqual(error, linux_error)
        self.assertNotEqual(error, 0)
        self.assertEqual(result.returncode, error % 256)

    def test_input_a_directory(self):
        self.assert_read_error_stop(self.run_with(None, subprocess.PIPE, "< /"), 5)

    def test_input_closed(self):
        self.assert_read_error_stop(self.run_with(None, subprocess.PIPE, "<&-"), 6)

    @only_on("linux")
    def test_input_a_terminal_whose_other_side_has_closed(self):
        # Reading the master side of a pseudo-terminal whose slave side has
        # gone fails with EIO: ERROR_IO_DEVICE, 1117, exit code 93.
        master, slave = os.openpty()
        os.close(slave)
        try:
            result = subprocess.run(Program.command, stdin=master, stdout=subprocess.PIPE,
                                    timeout=20)
        finally:
            os.close(master)
        self.assert_read_error_stop(result, 1117)
        self.assertEqual(result.returncode, 93)


if __name__ == "__main__":
    main()
