"""Running the built program with its standard handles redirected."""

import argparse
import os
import subprocess
import sys

# The case runner is shared with the package test, one directory up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
import case_runner
from case_runner import only_on

PROMPTS = b"Please input number!\r\ne.g. 1 2009 18\r\n"


def parts_sum(number):
    """The four parts: the thousands part is all left of the last three digits."""
    magnitude = abs(number)
    total = magnitude // 1000 + magnitude // 100 % 10 + magnitude // 10 % 10 + magnitude % 10
    return -total if number < 0 else total


def listing(numbers):
    lines = b"".join(b"%d\r\n" % number for number in numbers)
    return b"number:\r\n\r\n" + lines + b"total:%d\r\n" % len(numbers)


def matches(lower, upper, target):
    return [n for n in range(lower, upper + 1) if parts_sum(n) == target]


# The README's example, and a malformed number, for the program as a package
# installs it: the input, the output (or, for the report, its start) and
# the exit code.
INSTALLED_RUNS = [(b"1 2009 18\n\n", PROMPTS + listing(matches(1, 2009, 18)), 0),
                  (b"x\n", PROMPTS + b"Runtime error 106 at $", 106)]


def check_installed_program(test, program, timeout):
    """Runs INSTALLED_RUNS on an installed program, in `test`'s subtests."""
    for stdin, expected, exit_code in INSTALLED_RUNS:
        with test.subTest(stdin=stdin):
            result = subprocess.run([program], input=stdin, stdout=subprocess.PIPE,
                                    timeout=timeout)
            if exit_code == 0:
                test.assertEqual(result.stdout, expected)
            else:
                test.assertTrue(result.stdout.startswith(expected), result.stdout)
            test.assertEqual(result.returncode, exit_code)


class Program:
    """The program under test, with an optional emulator in front of it."""

    command = []

    @classmethod
    def start(cls, first_input):
        """Starts the program on a pipe that stays open, and types `first_input`."""
        process = subprocess.Popen(cls.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        process.stdin.write(first_input)
        process.stdin.flush()
        return process

    @classmethod
    def run(cls, stdin, stdout=subprocess.PIPE, timeout=20, **kwargs):
        return subprocess.run(cls.command, input=stdin, stdout=stdout, timeout=timeout,
                              **kwargs)


def main():
    """Lists the cases (--list), or runs them on --program; see case_runner."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--emulator", default="")
    args, names = parser.parse_known_args()
    if names != ["--list"]:
        if not args.program:
            parser.error("--program is required")
        Program.command = ([args.emulator] if args.emulator else []) + [args.program]
    case_runner.main(names)
