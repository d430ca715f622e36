"""What the console shows of a failed step (scripts/failed_output.py): each
failed case's own output and nothing of the cases that passed, cut to a
bounded number of lines, with the path to the whole log."""

import io
import os
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

# The shared runners (tests/runner), and the test run's scripts.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import case_runner  # noqa: E402
import failed_output  # noqa: E402

# The most lines that one shown case may take, its title and the line that
# says what was left out among them.
CASE_LINES = failed_output.HEAD_LINES + failed_output.TAIL_LINES + 2


def gtest_output(cases):
    """GoogleTest's output for (case, passed, lines of its own) each."""
    lines = ["[==========] Running %d tests from 1 test suite." % len(cases)]
    for case, passed, own in cases:
        lines += ["[ RUN      ] %s" % case] + own
        lines.append(("[       OK ] %s (0 ms)" if passed else "[  FAILED  ] %s (0 ms)") % case)
    return lines


def junit(tests):
    """ctest's JUnit file for (test, status, output lines) each."""
    cases = []
    for test, status, lines in tests:
        failure = '<failure message="Failed"/>' if status == "fail" else ""
        cases.append('<testcase name="%s" classname="%s" time="0" status="%s">%s'
                     "<system-out>%s</system-out></testcase>"
                     % (test, test, status, failure, escape("\n".join(lines))))
    return '<?xml version="1.0"?><testsuite tests="%d">%s</testsuite>' % (len(cases),
                                                                         "".join(cases))


class FailedOutput(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.tree = self.scratch.name
        self.tree_before = failed_output.TREE
        failed_output.TREE = self.tree
        os.makedirs(os.path.join(self.tree, "build", "logs"))
        os.makedirs(os.path.join(self.tree, "build", "p"))

    def tearDown(self):
        failed_output.TREE = self.tree_before
        self.scratch.cleanup()

    def shown(self, name, log_lines, tests=None, not_passed=()):
        """The console's text for a failed step with this log (and this
        ctest run, for a test step)."""
        log = os.path.join(self.tree, "build", "logs", name + ".log")
        with open(log, "w") as out:
            out.write("".join(line + "\n" for line in log_lines))
        if tests is not None:
            with open(os.path.join(self.tree, "build", "p", "ctest-junit.xml"), "w") as out:
                out.write(junit(tests))
        console = io.StringIO()
        failed_output.write(console, {"name": name, "not_passed": list(not_passed)}, log)
        return console.getvalue()

    def test_the_failed_case_of_a_binary_alone(self):
        output = gtest_output([("S.Passes%d" % index, True, ["passing noise"] * 500)
                               for index in range(20)] +
                              [("S.Fails", False, ["x.cpp:1: Failure", "the reason"])] +
                              [("S.PassesAfter", True, ["later noise"])])
        text = self.shown("p.test", ["the whole ctest log"],
                          [("unit.shard1", "fail", output), ("e2e.fine", "run", ["fine"])])
        self.assertIn("---- unit.shard1: S.Fails\n[ RUN      ] S.Fails\nx.cpp:1: Failure\n"
                      "the reason\n[  FAILED  ] S.Fails (0 ms)\n", text)
        for other in ("passing noise", "later noise", "e2e.fine", "the whole ctest log"):
            self.assertNotIn(other, text)
        self.assertIn("build/logs/p.test.log", text)

    def test_a_test_of_one_case_is_named_once(self):
        output = gtest_output([("P/S.Fails/0", False, ["the reason"])])
        text = self.shown("p.test", [], [("P/S.Fails/0  # GetParam() = 0", "fail", output)])
        self.assertIn("---- P/S.Fails/0  # GetParam() = 0\n[ RUN      ] P/S.Fails/0\n", text)

    def test_a_binary_that_stopped_inside_a_case(self):
        output = gtest_output([("S.Passes", True, ["noise"])]) + [
            "[ RUN      ] S.Crashes", "in the case", "Segmentation fault"]
        text = self.shown("p.test", [], [("unit", "fail", output)])
        self.assertIn("---- unit: S.Crashes\n[ RUN      ] S.Crashes\nin the case\n"
                      "Segmentation fault\n", text)
        self.assertNotIn("noise", text)

    def test_a_case_that_is_no_binary_shows_its_output(self):
        text = self.shown("p.test", [], [("e2e.error.Case", "fail", ["Traceback", "Error"])])
        self.assertIn("---- e2e.error.Case\nTraceback\nError\n", text)

    def test_each_case_is_cut_to_its_first_and_last_lines(self):
        cases = [
            ("a test", lambda lines: self.shown("p.test", [], [("t", "fail", lines)])),
            ("a GoogleTest case", lambda lines: self.shown("p.test", [], [
                ("t", "fail", gtest_output([("S.F", False, lines)]))])),
            ("a step's log", lambda lines: self.shown("lint", lines)),
            ("a release case", lambda lines: self.release_case(lines)),
        ]
        lines = ["line %d" % index for index in range(247086)]
        for name, show in cases:
            with self.subTest(name):
                text = show(lines).splitlines()
                self.assertLessEqual(len(text), CASE_LINES + 4)
                self.assertIn("line 0", text[:10])
                self.assertIn("line 247085", text[-3:])
                own = [line for line in text if line.startswith("line ")]
                self.assertLessEqual(len(own), failed_output.HEAD_LINES +
                                     failed_output.TAIL_LINES)
                self.assertGreaterEqual(len(own), failed_output.HEAD_LINES +
                                        failed_output.TAIL_LINES - 2)
                left_out = [line for line in text if "lines left out" in line]
                self.assertEqual(len(left_out), 1, left_out)
                self.assertIn("build/logs/", left_out[0])

    def release_case(self, lines):
        with open(os.path.join(self.tree, "build", "logs", "release.cases.Case.test_x.log"),
                  "w") as out:
            out.write("".join(line + "\n" for line in lines))
        return self.shown("release.cases", ["$ the step's commands"],
                          not_passed=["failed: release: Case.test_x"])

    def test_a_short_output_is_shown_whole(self):
        lines = ["line %d" % index for index in range(failed_output.HEAD_LINES +
                                                       failed_output.TAIL_LINES)]
        text = self.shown("p.test", [], [("t", "fail", lines)])
        self.assertIn("\n".join(lines) + "\n", text)
        self.assertNotIn("left out", text)

    def test_many_failed_cases_show_the_first_and_count_the_others(self):
        tests = [("t%02d" % index, "fail", ["the output of t%02d" % index] * 300)
                 for index in range(30)]
        text = self.shown("p.test", [], tests)
        self.assertEqual(text.count("---- t"), failed_output.SHOWN_CASES)
        self.assertIn("---- and 20 failed cases more, each in build/logs/p.test.log", text)
        self.assertNotIn("the output of t%02d" % failed_output.SHOWN_CASES, text)
        self.assertLess(len(text.splitlines()), failed_output.SHOWN_CASES * CASE_LINES + 5)

    def test_a_build_shows_its_first_error(self):
        log = ["$ cmake --preset p"] + ["[%d/900] Building CXX object" % index
                                        for index in range(800)] + [
            "FAILED: console/output.cpp.o", "output.cpp:3: error: expected ';'",
            "ninja: build stopped: subcommand failed."]
        text = self.shown("p.build", log)
        self.assertIn("---- p.build\nFAILED: console/output.cpp.o\noutput.cpp:3: error: "
                      "expected ';'\n", text)
        self.assertNotIn("Building CXX object", text)

    def test_a_run_without_results_shows_its_log(self):
        text = self.shown("p.test", ["ctest could not start", "the reason"])
        self.assertIn("---- p.test\nctest could not start\nthe reason\n", text)


if __name__ == "__main__":
    case_runner.main(sys.argv[1:])
