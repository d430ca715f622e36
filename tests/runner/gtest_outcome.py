#!/usr/bin/env python3
"""Runs a GoogleTest binary as one test and tells its outcome by exit code.

Usage: gtest_outcome.py COMMAND...

The binary's output passes through unchanged. A binary that fails (any
exit code but 0) fails the test with that code, whatever it printed, so a
failed case beside a skipped one is never shown as a skip. A binary that
succeeds with at least one skipped case exits with SKIPPED, which CTest's
SKIP_RETURN_CODE shows as a skip; one that ran every case exits with 0.
"""

import subprocess
import sys

SKIPPED = 77
# GoogleTest's line for each skipped case, and its summary of them.
SKIP_MARK = b"[  SKIPPED ] "


def outcome(exit_code, output):
    if exit_code != 0:
        # A failure that happened to exit with the skip code still fails.
        return 1 if exit_code == SKIPPED else exit_code
    return SKIPPED if SKIP_MARK in output else 0


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: gtest_outcome.py COMMAND...")
    run = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         check=False)
    sys.stdout.buffer.write(run.stdout)
    sys.stdout.flush()
    code = outcome(run.returncode, run.stdout)
    if run.returncode < 0:
        print("%s ended by signal %d" % (sys.argv[1], -run.returncode), flush=True)
        code = 1
    sys.exit(code)


if __name__ == "__main__":
    main()
