"""The Windows entry, as the program's first function finds it: the stack
aligned as the calling convention demands, and the frame chain ending at the
start, so that the error stop's caller walk never reads the loader's frames."""

import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
import case_runner  # noqa: E402
from case_runner import only_on  # noqa: E402

ARGS = None
DEADLINE_SECONDS = 60
# The probe's exit codes (entry_probe_windows.cpp).
FINDINGS = {
    0: "called as the program's code counts on",
    1: "the stack is not aligned to 16 bytes at the call",
    2: "the return address lies outside the program's code",
    3: "the frame chain goes on past the start",
}


@only_on("windows")
class Entry(unittest.TestCase):
    def test_the_program_is_called_as_its_code_counts_on(self):
        self.assertTrue(ARGS.probe)
        for probe in ARGS.probe:
            with self.subTest(probe=os.path.basename(probe)):
                result = subprocess.run(([ARGS.emulator] if ARGS.emulator else []) + [probe],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=DEADLINE_SECONDS)
                finding = FINDINGS.get(result.returncode, "exit code %d" % result.returncode)
                self.assertEqual(finding, FINDINGS[0], result)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", action="append", default=[],
                        help="a build of entry_probe_windows.cpp; each must find its entry sound")
    parser.add_argument("--emulator", default="")
    ARGS, names = parser.parse_known_args()
    case_runner.main(names)
