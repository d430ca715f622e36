"""The Windows program reading a pipe fed in pieces: exact bytes and exit code.

A launcher of the Windows build (tests/windows/pipe_launcher_windows.cpp) starts the
program with its standard input on a byte-mode or a message-mode pipe and
writes each piece with a WriteFile of its own, after the program has taken
the ones before; then it closes the pipe. On a pipe, an empty write or an
empty message is a read of no bytes that is not the end: the end is the
broken pipe after the writer has gone. A message longer than the program's
256-byte buffer arrives over several reads.
"""

import argparse
import os
import subprocess
import sys
import unittest

from common import PROMPTS, Program, listing, main, matches, only_on

FIRST_2009 = listing(matches(1, 2009, 18))

# Each case: the pipe's mode, the pieces written, the output after the
# prompts, the exit code.
CASES = {
    "byte_empty_write_between_numbers": (
        "byte", [b"1 ", b"", b"2009 18\r\n", b"\r\n"], FIRST_2009, 0),
    "message_empty_message_between_numbers": (
        "message", [b"1 ", b"", b"2009 18\r\n", b"\r\n"], FIRST_2009, 0),
    "message_empty_messages_in_a_row": (
        "message", [b"1 2009", b"", b"", b"", b" 18\r\n", b"\r\n"], FIRST_2009, 0),
    # 300 bytes: 256 in the first read, the rest in the next.
    "message_longer_than_the_buffer": (
        "message", [b"1 2009 18" + b" " * 289 + b"\r\n"], FIRST_2009, 0),
    "message_longer_than_the_buffer_splits_a_number": (
        "message", [b" " * 253 + b"1 2009 18\r\n", b"\r\n"], FIRST_2009, 0),
    "message_line_longer_than_the_buffer_is_skipped": (
        "message", [b"0 9 0 " + b"z" * 600 + b"\r\n", b"\r\n"], listing([0]), 0),
    # The writer goes: the broken pipe ends the input, after empty pieces too.
    "byte_writer_closes_before_the_target": ("byte", [b"0 100"], listing([0]), 0),
    "message_writer_closes_after_an_empty_message": (
        "message", [b"0 100", b""], listing([0]), 0),
    "byte_writer_closes_after_an_empty_write": ("byte", [b"0 100", b""], listing([0]), 0),
    "byte_nothing_written": ("byte", [], b"", 0),
    "message_nothing_written": ("message", [], b"", 0),
    "message_only_empty_messages": ("message", [b"", b""], b"", 0),
}


class Launcher:
    path = None


def program_path():
    """The program as the launcher names it: under wine, on wine's drive for /."""
    program = os.path.abspath(Program.command[-1])
    if len(Program.command) > 1 and "wine" in os.path.basename(Program.command[0]):
        return "Z:" + program.replace("/", "\\")
    return program


def launch(mode, pieces):
    command = Program.command[:-1] + [Launcher.path, mode, program_path()]
    command += ["x" + piece.hex() for piece in pieces]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


@only_on("windows")
class OnAPipe(unittest.TestCase):
    def test_cases(self):
        for name, (mode, pieces, after_prompts, exit_code) in CASES.items():
            with self.subTest(name):
                result = launch(mode, pieces)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.stdout, PROMPTS + after_prompts)
                self.assertEqual(result.returncode, exit_code)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--launcher")
    known, rest = parser.parse_known_args()
    Launcher.path = known.launcher
    sys.argv[1:] = rest
    main()
