#!/usr/bin/env python3
"""Runs a GoogleTest binary as one test and tells its outcome by exit code.

Usage: gtest_outcome.py [--log FILE] COMMAND...

The binary's output passes through as it comes, and into FILE too where
given, so that a case that hangs can be seen while it runs, and its name is
in what CTest keeps of a test that it ended for its time bound. A binary
that fails (any exit code but 0) fails the test with that code, whatever it
printed, so a failed case beside a skipped one is never shown as a skip. A
binary that succeeds with at least one skipped or disabled case exits with
SKIPPED, which CTest's SKIP_RETURN_CODE shows as a skip; one that ran every
case exits with 0.

At its end the wrapper names each case that did not pass, from the results
that the binary wrote (--gtest_output=xml), one a line:
  case failed: SUITE.CASE
  skipped: SUITE.CASE: REASON        (REASON is "disabled" for DISABLED_)
and, where the binary left no results, the case that was running when it
ended: "case failed: SUITE.CASE (it was running when the binary ended)".
scripts/ctest_report.py reads these lines.
"""

import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SKIPPED = 77
# GoogleTest's line for each skipped case, and its summary of them.
SKIP_MARK = b"[  SKIPPED ] "
# GoogleTest's last line when cases were left out as DISABLED_ ("YOU HAVE 1
# DISABLED TEST"): they never ran, which a skip says everywhere else.
DISABLED_MARK = re.compile(rb"^ *YOU HAVE \d+ DISABLED TESTS?\s*$", re.M)
# GoogleTest's lines as a case starts and ends.
STARTED = re.compile(r"^\[ RUN      \] (\S+)$", re.M)
ENDED = re.compile(r"^\[ +(?:OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)$", re.M)


def outcome(exit_code, output):
    if exit_code != 0:
        # A failure that happened to exit with the skip code still fails.
        return 1 if exit_code == SKIPPED else exit_code
    return SKIPPED if SKIP_MARK in output or DISABLED_MARK.search(output) else 0


def running_case(text):
    """The case that started last and did not end, or None."""
    started = [(found.start(), found.group(1)) for found in STARTED.finditer(text)]
    if not started:
        return None
    position, name = started[-1]
    ended = {found.group(1) for found in ENDED.finditer(text, position)}
    return None if name in ended else name


def cases_not_passed(results):
    """The lines for the cases that failed, skipped or were disabled, from
    GoogleTest's XML results."""
    lines = []
    # GoogleTest writes a parameter's bytes as they are, which need not be
    # UTF-8.
    with open(results, "rb") as data:
        root = ElementTree.fromstring(data.read().decode("utf-8", errors="replace"))
    for case in root.iter("testcase"):
        name = "%s.%s" % (case.get("classname"), case.get("name"))
        if case.find("failure") is not None:
            lines.append("case failed: %s" % name)
        elif case.get("result") == "suppressed" or case.get("status") == "notrun":
            lines.append("skipped: %s: disabled" % name)
        elif case.get("result") == "skipped":
            message = case.find("skipped")
            reason = message.get("message", "") if message is not None else ""
            lines.append("skipped: %s: %s" % (name, reason.strip() or "no reason given"))
    return lines


def cases_from_the_output(exit_code, text):
    """The lines for the cases that failed, as GoogleTest's output lists them,
    where it left no results: the case that was running, if it ended
    during one."""
    if exit_code == 0:
        return []
    case = running_case(text)
    if case:
        return ["case failed: %s (it was running when the binary ended)" % case]
    failed = re.findall(r"^\[  FAILED  \] (\S+) \(\d+ ms\)$", text, re.M)
    return ["case failed: %s" % name for name in dict.fromkeys(failed)]


def results_option(folder, command):
    """--gtest_output for a results file in the folder; under wine, whose
    programs read a path from / on its drive Z:, in that form."""
    path = os.path.join(folder, "results.xml")
    if any(os.path.basename(part).startswith("wine") for part in command[:-1]):
        return path, "--gtest_output=xml:Z:" + path.replace("/", "\\")
    return path, "--gtest_output=xml:" + path


def run(command, log):
    """Runs the binary with its output passed on as it comes; gives its exit
    code and its output."""
    output = b""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as child:
        while True:
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            output += chunk
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
            if log:
                log.write(chunk)
                log.flush()
    return child.returncode, output


def main():
    arguments = sys.argv[1:]
    log_path = None
    if arguments[:1] == ["--log"]:
        log_path, arguments = arguments[1], arguments[2:]
    if not arguments:
        sys.exit("usage: gtest_outcome.py [--log FILE] COMMAND...")
    with tempfile.TemporaryDirectory(prefix="gtest-results-") as folder:
        results, option = results_option(folder, arguments)
        command = [*arguments, option]
        if log_path:
            os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
        with open(log_path, "wb") if log_path else open(os.devnull, "wb") as log:
            exit_code, output = run(command, log if log_path else None)
            lines = None
            if os.path.exists(results):
                try:
                    lines = cases_not_passed(results)
                except ElementTree.ParseError as error:
                    print("the binary's results could not be read (%s)" % error)
            if lines is None:
                lines = cases_from_the_output(exit_code, output.decode(errors="replace"))
            code = outcome(exit_code, output)
            if exit_code < 0:
                lines.append("%s ended by signal %d" % (arguments[0], -exit_code))
                code = 1
            text = "".join(line + "\n" for line in lines)
            sys.stdout.write(text)
            sys.stdout.flush()
            log.write(text.encode())
    sys.exit(code)


if __name__ == "__main__":
    main()
