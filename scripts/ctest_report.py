#!/usr/bin/env python3
"""Counts one CTest run from its JUnit file (ctest --output-junit).

Usage: ctest_report.py LABEL JUNIT CTEST_EXIT_CODE [CTEST_OUTPUT]

Prints "failed: LABEL: TEST" for each failed test and "skipped: LABEL: TEST:
REASON" for each skipped one, then, as its last line, the counts "PASSED
FAILED SKIPPED". JUnit calls every test that did not run "skipped"; CTest
itself counts only a skip code, a skip pattern or DISABLED as a skip, and a
missing executable or a failed fixture as a failure, and so does this.

A GoogleTest binary that fails while CTest asks it for its cases stops the
whole run before any test, and CTest leaves no JUnit file. The run then
counts as one failure, named after each such binary found in CTEST_OUTPUT,
the text that ctest printed.
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

SKIP_MESSAGES = ("SKIP_RETURN_CODE=", "SKIP_REGULAR_EXPRESSION_MATCHED")


def skip_reasons(name, output):
    """The reasons that the test's output gives for its skips.

    The Python cases print "skipped: CASE: REASON"; GoogleTest prints
    "FILE:LINE: Skipped", the message, then "[  SKIPPED ] CASE (N ms)". The
    case is named only where the test holds more than one.
    """
    found = []
    message = None
    for line in output.splitlines():
        if line.startswith("skipped: "):
            found.append(tuple(line[len("skipped: "):].split(": ", 1)))
        elif line.endswith(": Skipped"):
            message = []
        elif line.startswith("[  SKIPPED ] ") and message is not None:
            case = re.sub(r" \(\d+ ms\)$", "", line[len("[  SKIPPED ] "):])
            found.append((case, " ".join(message) or "no reason given"))
            message = None
        elif message is not None and line.strip():
            message.append(line.strip())
    return [reason[-1] if name.endswith(reason[0]) else ": ".join(reason) for reason in found]


def outcome(case):
    """passed, failed or skipped, as CTest counts it."""
    status = case.get("status")
    if status == "run":
        return "passed"
    if status == "disabled":
        return "skipped"
    skipped = case.find("skipped")
    if status == "notrun" and skipped is not None and \
            skipped.get("message", "").startswith(SKIP_MESSAGES):
        return "skipped"
    return "failed"


# What CTest prints when a binary cannot list its cases (GoogleTestAddTests).
UNLISTED = re.compile(r"Error running test executable\.\s+Path: '([^']*)'\s+Result: ([^\n]*)")


def unlisted_binaries(ctest_output):
    """(path, result) of each binary that failed to list its cases."""
    try:
        with open(ctest_output, errors="replace") as text:
            return UNLISTED.findall(text.read())
    except OSError:
        return []


def main():
    label, junit, ctest_status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ctest_output = sys.argv[4] if len(sys.argv) > 4 else None
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        unlisted = unlisted_binaries(ctest_output) if ctest_output else []
        for path, result in unlisted:
            print("failed: %s: %s could not list its cases (%s), so no test ran" %
                  (label, path, result.strip()))
        if not unlisted:
            print("failed: %s: ctest left no results (%s)" % (label, error))
        print(0, 1, 0)
        return
    for case in cases:
        name = case.get("name")
        result = outcome(case)
        counts[result] += 1
        if result == "failed":
            print("failed: %s: %s" % (label, name))
        elif result == "skipped":
            output = case.findtext("system-out") or ""
            reasons = skip_reasons(name, output)
            if case.get("status") == "disabled":
                reasons = reasons or ["disabled"]
            for reason in reasons or [case.find("skipped").get("message")]:
                print("skipped: %s: %s: %s" % (label, name, reason))
    if ctest_status != 0 and counts["failed"] == 0:
        # No test failed, and yet ctest did: no tests matched, or it broke.
        print("failed: %s: ctest exited with %d" % (label, ctest_status))
        counts["failed"] += 1
    print(counts["passed"], counts["failed"], counts["skipped"])


if __name__ == "__main__":
    main()
