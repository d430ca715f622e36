#!/usr/bin/env python3
"""Counts one CTest run from its JUnit file (ctest --output-junit).

Usage: ctest_report.py LABEL JUNIT CTEST_EXIT_CODE [CTEST_OUTPUT]

Prints "failed: LABEL: TEST" for each failed test and "skipped: LABEL: TEST:
REASON" for each skipped one, then, as its last line, the counts "PASSED
FAILED SKIPPED SECOND" (SECOND below). JUnit calls every test that did not
run "skipped"; CTest itself counts only a skip code, a skip pattern or
DISABLED as a skip, and a missing executable or a failed fixture as a
failure, and so does this.

A GoogleTest binary that fails while CTest asks it for its cases stops the
whole run before any test, and CTest leaves no JUnit file. The run then
counts as one failure, named after each such binary found in CTEST_OUTPUT,
the text that ctest printed.

A failed test names each case in it that failed where the test runs many
(the GoogleTest binaries under an emulator, through gtest_outcome.py), and
one that ctest ended for its time bound names the case that was running.

  ctest_report.py --to-run-again JUNIT CTEST_OUTPUT

prints, one a line, each failed test whose output shows one of wine's own
symptoms (WINE_SYMPTOMS), and the symptom: "TEST<TAB>SYMPTOM". A test that
ctest ended for its time bound is never among them. The report of a run
with such a second run is

  ctest_report.py LABEL JUNIT CTEST_EXIT_CODE CTEST_OUTPUT
                  --second-run JUNIT2 CTEST_EXIT_CODE2 CTEST_OUTPUT2 TEST...

where a test named that passed in JUNIT2 prints "passed on its second run:
LABEL: TEST: SYMPTOM" and counts as passed, and the counts line gets a
fourth figure, the tests that passed on their second run.
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "runner"))
from gtest_outcome import running_case  # noqa: E402

# The failures that are wine's own, not the program's, each with the tests
# it may show in and its signature in their output: the only failures that
# are run a second time. wine, on a busy machine, now and then starts no
# program at all; and its console now and then takes the keys typed to it
# but not the Enter after them, while the program waits in its read
# (tests/e2e/terminal_test.py says so when it sees it).
WINE_SYMPTOMS = (
    ("wine did not start the program", re.compile(r"."),
     re.compile(r"Application could not be started, or no application associated with the "
                r"specified file\.\s+ShellExecuteEx failed")),
    ("wine's console missed the Enter key", re.compile(r"^e2e\.terminal\.OnAWindowsConsole\."),
     re.compile(r"wine's console did not take the Enter key typed after ")),
)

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
    # gtest_outcome.py names again, from the binary's results, each case
    # that GoogleTest's own lines named.
    found = [reason for index, reason in enumerate(found)
             if reason[0] not in [earlier[0] for earlier in found[:index]]]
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
# ctest's line for a test that it ended for its time bound.
TIMED_OUT = re.compile(r"Test +#\d+: (\S+) \.+\s*\*\*\*Timeout")


def read(path):
    try:
        with open(path, errors="replace") as text:
            return text.read()
    except (OSError, TypeError):
        return ""


def unlisted_binaries(ctest_output):
    """(path, result) of each binary that failed to list its cases."""
    return UNLISTED.findall(read(ctest_output))


def timed_out(ctest_output):
    return set(TIMED_OUT.findall(read(ctest_output)))


def wine_symptom(name, output):
    """The wine symptom that a failed test's output shows, or None."""
    for symptom, tests, signature in WINE_SYMPTOMS:
        if tests.search(name) and signature.search(output):
            return symptom
    return None


def results(junit):
    """(name, outcome, case element) of each test in a JUnit file."""
    return [(case.get("name"), outcome(case), case)
            for case in ElementTree.parse(junit).getroot().iter("testcase")]


def to_run_again(junit, ctest_output):
    """(test, symptom) of each failed test to run a second time."""
    ended = timed_out(ctest_output)
    found = []
    for name, result, case in results(junit):
        symptom = wine_symptom(name, case.findtext("system-out") or "")
        if result == "failed" and name not in ended and symptom:
            found.append((name, symptom))
    return found


def failed_cases(name, output, was_timed_out):
    """The names under which a failed test is listed: the test, or each of
    its cases that failed where it runs many."""
    cases = []
    for found in re.findall(r"^case failed: (.+)$", output, re.M):
        if found not in cases:
            cases.append(found)
    if was_timed_out:
        running = running_case(output)
        if running:
            return ["%s: %s (timed out while it ran)" % (name, running)]
        return ["%s (timed out)" % name]
    return ["%s: %s" % (name, case) for case in cases] or [name]


def report(label, junit, ctest_status, ctest_output, second=None):
    """The lines for one CTest run; `second` is (junit, status, output,
    tests) of the second run of some of its failed tests."""
    lines = []
    counts = {"passed": 0, "failed": 0, "skipped": 0, "second": 0}
    try:
        cases = results(junit)
    except (OSError, ElementTree.ParseError) as error:
        unlisted = unlisted_binaries(ctest_output)
        for path, result in unlisted:
            lines.append("failed: %s: %s could not list its cases (%s), so no test ran" %
                         (label, path, result.strip()))
        if not unlisted:
            lines.append("failed: %s: ctest left no results (%s)" % (label, error))
        return lines + ["0 1 0 0"]
    again = {}
    second_failed = 0
    if second:
        second_junit, second_status, second_output, tests = second
        try:
            again = {name: result for name, result, _ in results(second_junit) if name in tests}
        except (OSError, ElementTree.ParseError):
            again = {}
    ended = timed_out(ctest_output)
    first_failed = 0
    for name, result, case in cases:
        output = case.findtext("system-out") or ""
        if result == "failed":
            first_failed += 1
        if result == "failed" and second and name in second[3]:
            symptom = wine_symptom(name, output)
            if again.get(name) == "passed":
                counts["passed"] += 1
                counts["second"] += 1
                lines.append("passed on its second run: %s: %s: %s" % (label, name, symptom))
                continue
            second_failed += 1
            lines.append("failed: %s: %s (first %s; %s on its second run)" %
                         (label, name, symptom, again.get(name, "not run")))
            counts["failed"] += 1
            continue
        counts[result] += 1
        if result == "failed":
            for listed in failed_cases(name, output, name in ended):
                lines.append("failed: %s: %s" % (label, listed))
        elif result == "skipped":
            reasons = skip_reasons(name, output)
            if case.get("status") == "disabled":
                reasons = reasons or ["disabled"]
            for reason in reasons or [case.find("skipped").get("message")]:
                lines.append("skipped: %s: %s: %s" % (label, name, reason))
    if ctest_status != 0 and first_failed == 0:
        # No test failed, and yet ctest did: no tests matched, or it broke.
        lines.append("failed: %s: ctest exited with %d" % (label, ctest_status))
        counts["failed"] += 1
    if second and second[1] != 0 and second_failed == 0:
        lines.append("failed: %s: ctest's second run exited with %d" % (label, second[1]))
        counts["failed"] += 1
    return lines + ["%d %d %d %d" % (counts["passed"], counts["failed"], counts["skipped"],
                                     counts["second"])]


def main():
    if sys.argv[1] == "--to-run-again":
        for name, symptom in to_run_again(sys.argv[2], sys.argv[3]):
            print("%s\t%s" % (name, symptom))
        return
    label, junit, ctest_status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rest = sys.argv[4:]
    ctest_output = rest[0] if rest and rest[0] != "--second-run" else None
    second = None
    if "--second-run" in rest:
        at = rest.index("--second-run")
        second = (rest[at + 1], int(rest[at + 2]), rest[at + 3], set(rest[at + 4:]))
    for line in report(label, junit, ctest_status, ctest_output, second):
        print(line)


if __name__ == "__main__":
    main()
