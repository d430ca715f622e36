"""What the console shows of a step of scripts/test.sh that failed: each
failed case's own output, cut to its first and last lines, with the path to
the whole log. One regression can fail hundreds of cases with thousands of
lines each; the whole of it stays in build/logs/STEP.log.

A case is a CTest test (its output from the step's JUnit file), and within
a GoogleTest binary each failed case on its own, from its "[ RUN      ]"
line to its "[  FAILED  ]" one (or to the end, where the binary stopped
inside the case); each case of the release's tests has a log of its own;
any other step
is one case, whose log is shown from the first error that ninja or CMake
reports, or else its end.
"""

import os
import re
import xml.etree.ElementTree as ElementTree

# Of each case, the first and the last lines.
HEAD_LINES = 150
TAIL_LINES = 50
# The cases shown of one step; the others are named.
SHOWN_CASES = 10

TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
RUN = "[ RUN      ] "
FAILED = "[  FAILED  ] "
# Where a build's log shows its first error.
FIRST_ERROR = re.compile(r"^(FAILED: |CMake Error)")


def cut(lines, where):
    """The lines, or their first and last ones with a line between that
    says how many are left out and where they are."""
    if len(lines) <= HEAD_LINES + TAIL_LINES:
        return lines
    left_out = len(lines) - HEAD_LINES - TAIL_LINES
    return (lines[:HEAD_LINES] + ["[... %d lines left out: %s ...]" % (left_out, where)] +
            lines[-TAIL_LINES:])


def gtest_failures(lines):
    """{case: its lines} of each GoogleTest case that failed or did not end,
    or None where the output is not GoogleTest's."""
    if not any(line.startswith(RUN) for line in lines):
        return None
    found = {}
    case, start = None, 0
    for index, line in enumerate(lines):
        if line.startswith(RUN):
            case, start = line[len(RUN):].strip(), index
        elif case and line.startswith(("[       OK ] ", "[  SKIPPED ] ")):
            case = None
        elif case and line.startswith(FAILED) and line[len(FAILED):].startswith(case):
            found[case] = lines[start:index + 1]
            case = None
    if case:
        found[case] = lines[start:]
    return found


def failed_tests(junit):
    """(test, output) of each failed test in a JUnit file of ctest's."""
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError):
        return None
    failed = []
    for case in cases:
        status = case.get("status")
        if status == "fail" or case.find("failure") is not None or (
                status == "notrun" and case.find("skipped") is not None and
                not case.find("skipped").get("message", "").startswith(
                    ("SKIP_RETURN_CODE=", "SKIP_REGULAR_EXPRESSION_MATCHED"))):
            failed.append((case.get("name"), case.findtext("system-out") or ""))
    return failed


def read_lines(path):
    with open(path, errors="replace") as text:
        return text.read().splitlines()


def cases_of(recorded, log_path):
    """(title, lines) of each failed case of the step."""
    name = recorded["name"]
    log = os.path.relpath(log_path, TREE)
    if name.endswith(".test"):
        preset = name[:-len(".test")]
        tests = failed_tests(os.path.join(TREE, "build", preset, "ctest-junit.xml"))
        if tests:
            cases = []
            for test, output in tests:
                lines = output.splitlines()
                failures = gtest_failures(lines)
                if failures:
                    # A native build's test is one case already, named so.
                    cases += [(test if test.startswith(case) else "%s: %s" % (test, case),
                               case_lines) for case, case_lines in failures.items()]
                else:
                    cases.append((test, lines))
            return cases
    if name in ("release.cases", "release.signed", "repository"):
        cases = []
        for line in recorded["not_passed"]:
            found = re.fullmatch(r"failed: (?:release|release signed|repository): (\S+)", line)
            case_log = found and os.path.join(os.path.dirname(log_path),
                                              "%s.%s.log" % (name, found.group(1)))
            if case_log and os.path.exists(case_log):
                cases.append((found.group(1), read_lines(case_log)))
        if cases:
            return cases
    lines = read_lines(log_path) if os.path.exists(log_path) else ["(no log: %s)" % log]
    first = next((index for index, line in enumerate(lines) if FIRST_ERROR.match(line)), None)
    if first is not None:
        lines = lines[first:]
    return [(name, lines)]


def write(out, recorded, log_path):
    """The failed cases' output for the console."""
    log = os.path.relpath(log_path, TREE)
    cases = cases_of(recorded, log_path)
    out.write("==== %s failed: each failed case's output (the whole log: %s)\n"
              % (recorded["name"], log))
    for title, lines in cases[:SHOWN_CASES]:
        out.write("---- %s\n" % title)
        out.write("".join(line + "\n" for line in cut(lines, log)))
    if len(cases) > SHOWN_CASES:
        out.write("---- and %d failed cases more, each in %s\n" % (len(cases) - SHOWN_CASES, log))
    out.write("==== %s: the whole log: %s\n" % (recorded["name"], log))
