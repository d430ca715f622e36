"""The test run's reuse of a step's outcome (scripts/step_cache.py): a step
runs again whenever one of its inputs changed, a failure is never hidden by
an earlier pass, CI never reuses, and a reused step counts what it counted
when it ran.

Each case runs scripts/test_step.py in a scratch git checkout that holds
the run's own scripts beside stand-ins for the tools a step calls
(scripts/fuzz.sh, scripts/lint.sh, scripts/release.sh), which count their
runs in a file outside the tree and take their outcome from one.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# The shared runners (tests/runner).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import case_runner  # noqa: E402

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN_SCRIPTS = ("test_step.py", "step_cache.py", "failed_output.py", "machine.py",
               "ctest_report.py")
# The time a step's stand-in tool may take, at most.
STEP_SECONDS = 120

# Each stand-in appends a line to RUNS, then exits with the code in
# OUTCOME (0 where it is missing); the fuzz one prints three clean
# targets' lines first, which the step counts as three tests.
STAND_IN = """#!/bin/bash
echo "$0" >>"$STAND_IN_RUNS"
%s
exit "$(cat "$STAND_IN_OUTCOME" 2>/dev/null || echo 0)"
"""
FUZZ_LINES = "\n".join('echo "fuzz_%s: Done 9 runs in 1 second(s), no findings"' % target
                       for target in ("a", "b", "c"))
# The stand-in of a check of the release, which the step runs with Python.
CHECK = """import os, sys
with open(os.environ["STAND_IN_RUNS"], "a") as runs:
    runs.write("check\\n")
sys.exit(0)
"""
# The release's stand-in: its list of builds, as scripts/release.sh's, and a
# release of one file, the default build's program where there is one.
RELEASE_LINES = """presets=(default)
mkdir -p dist && { cat build/default/digitsum || echo one; } >dist/file 2>/dev/null
(cd dist && sha256sum file >SHA256SUMS)"""


class Checkout:
    """A scratch git checkout with the run's scripts and the stand-ins."""

    def __init__(self, place):
        self.tree = os.path.join(place, "tree")
        self.runs = os.path.join(place, "runs")
        self.outcome = os.path.join(place, "outcome")
        self.home = os.path.join(place, "home")
        os.makedirs(self.home)
        self.tools = os.path.join(place, "tools-status")
        with open(self.tools, "w") as tools:
            tools.write("Package: cmake\nVersion: 1\n")
        scripts = os.path.join(self.tree, "scripts")
        os.makedirs(scripts)
        for name in RUN_SCRIPTS:
            shutil.copy(os.path.join(SOURCE_TREE, "scripts", name), scripts)
        for name, text in (("fuzz.sh", STAND_IN % FUZZ_LINES), ("lint.sh", STAND_IN % ""),
                           ("release.sh", STAND_IN % RELEASE_LINES), ("check.py", CHECK)):
            path = os.path.join(scripts, name)
            with open(path, "w") as script:
                script.write(text)
            os.chmod(path, 0o755)
        with open(os.path.join(self.tree, ".gitignore"), "w") as ignored:
            ignored.write("build/\ndist/\n__pycache__/\n")
        self.write("program.cpp", "int main() {}\n")
        self.git("init", "-q")
        self.git("add", ".")
        self.git("-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-qm", "one")

    def git(self, *arguments):
        subprocess.run(["git", *arguments], cwd=self.tree, check=True, stdout=subprocess.DEVNULL)

    def write(self, path, text):
        full = os.path.join(self.tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)

    def set_outcome(self, status):
        with open(self.outcome, "w") as out:
            out.write("%d\n" % status)

    def run_count(self):
        if not os.path.exists(self.runs):
            return 0
        with open(self.runs) as runs:
            return len(runs.read().splitlines())

    def step(self, *arguments, **environment):
        """Runs one step as make would; gives its console output and its
        recorded outcome."""
        values = {name: value for name, value in os.environ.items()
                  if not name.startswith(("MAKE", "MFLAGS", "CI", "DIGITSUM_"))}
        # The tools as they stand for this test alone: another install of
        # packages, or the kernel tests' downloads, must not change them.
        values.update(STAND_IN_RUNS=self.runs, STAND_IN_OUTCOME=self.outcome,
                      DIGITSUM_TOOLS_STATUS=self.tools, HOME=self.home, **environment)
        result = subprocess.run([sys.executable, "scripts/test_step.py", *arguments],
                                cwd=self.tree, env=values, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=STEP_SECONDS)
        if result.returncode != 0:
            raise AssertionError("test_step.py %s failed:\n%s" % (arguments, result.stdout))
        name = {"release-cases": "release.cases"}.get(arguments[0], arguments[0])
        with open(os.path.join(self.tree, "build", "steps", name + ".json")) as text:
            return result.stdout, json.load(text)

    def new_run(self):
        """What scripts/test.sh clears before each run."""
        for folder in ("steps", "logs"):
            shutil.rmtree(os.path.join(self.tree, "build", folder), ignore_errors=True)

    def passed_prerequisites(self, *names):
        """The outcomes of the steps before, as this run's make left them."""
        steps = os.path.join(self.tree, "build", "steps")
        os.makedirs(steps, exist_ok=True)
        for name in names:
            with open(os.path.join(steps, name + ".json"), "w") as out:
                json.dump({"name": name, "passed": 0, "failed": 0, "skipped": 0,
                           "not_passed": [], "ran": True, "prepare_failed": False}, out)


class Reuse(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.checkout = Checkout(self.scratch.name)

    def tearDown(self):
        self.scratch.cleanup()

    def fuzz(self, **environment):
        """A new run of the fuzz step; gives whether it ran its tool."""
        self.checkout.new_run()
        self.checkout.passed_prerequisites("fuzz.configure")
        before = self.checkout.run_count()
        output, recorded = self.checkout.step("fuzz", **environment)
        self.last = output, recorded
        return self.checkout.run_count() > before

    def test_an_unchanged_step_is_reused_with_its_counts(self):
        self.assertTrue(self.fuzz())
        _, first = self.last
        self.assertEqual((first["passed"], first["failed"]), (3, 0))
        self.assertFalse(self.fuzz())
        output, second = self.last
        self.assertEqual([second[key] for key in ("passed", "failed", "skipped", "not_passed")],
                         [first[key] for key in ("passed", "failed", "skipped", "not_passed")])
        self.assertIn("reused", second)
        self.assertIn("reused: passed so at", output)
        with open(os.path.join(self.checkout.tree, "build", "logs", "fuzz.log")) as log:
            text = log.read()
        self.assertTrue(text.startswith("reused: "), text)
        self.assertIn("fuzz_a: Done 9 runs", text)

    def test_each_input_that_changes_runs_the_step_again(self):
        ignored_file = ("ignored file", lambda: self.checkout.write("build/scratch.txt", "x"),
                        False)
        cases = [
            ("tracked file", lambda: self.checkout.write("program.cpp", "int main() { }\n"),
             True),
            ("new untracked file", lambda: self.checkout.write("notes.txt", "x"), True),
            ignored_file,
            ("file mode", lambda: os.chmod(os.path.join(self.checkout.tree, "program.cpp"),
                                           0o755), True),
            ("the index alone", lambda: self.checkout.git("add", "."), False),
            ("a commit of the same tree", lambda: self.checkout.git(
                "-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-qm", "two"),
             False),
            ("deleted file", lambda: os.remove(os.path.join(self.checkout.tree, "notes.txt")),
             True),
        ]
        self.assertTrue(self.fuzz())
        for name, change, runs in cases:
            with self.subTest(name):
                change()
                self.assertEqual(self.fuzz(), runs)
                # Once run, it is reused again.
                self.assertFalse(self.fuzz())
        for name, value in (("DIGITSUM_WERROR", "ON"), ("DIGITSUM_FUZZ_SECONDS", "1"),
                            ("CXXFLAGS", "-O0")):
            with self.subTest(name):
                self.fuzz()
                self.assertTrue(self.fuzz(**{name: value}))
                self.assertFalse(self.fuzz(**{name: value}))
        with self.subTest("the tools"):
            self.fuzz()
            with open(self.checkout.tools, "a") as tools:
                tools.write("Package: clang-tidy\nVersion: 2\n")
            self.assertTrue(self.fuzz())
            self.assertFalse(self.fuzz())
        with self.subTest("the jobs"):
            self.fuzz()
            self.assertFalse(self.fuzz(DIGITSUM_JOBS="3"))

    def test_a_step_whose_inputs_cannot_be_read_runs_and_is_not_kept(self):
        self.assertTrue(self.fuzz())
        # git finds the checkout, and cannot add to an index of it (a
        # setting that only the writing of objects reads): the step runs,
        # and its entry goes.
        self.assertTrue(self.fuzz(GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="core.sharedRepository",
                                  GIT_CONFIG_VALUE_0="not a value"))
        self.assertIn("its inputs could not be read",
                      open(os.path.join(self.checkout.tree, "build", "logs", "fuzz.log")).read())
        self.assertTrue(self.fuzz())
        self.assertFalse(self.fuzz())

    def test_the_checkouts_objects_are_not_written(self):
        def objects():
            folder = os.path.join(self.checkout.tree, ".git", "objects")
            return sorted(os.path.join(path, name) for path, _, names in os.walk(folder)
                          for name in names)
        self.checkout.write("program.cpp", "int main() { return 0; }\n")
        self.checkout.write("new.cpp", "int f();\n")
        before = objects()
        self.assertTrue(self.fuzz())
        self.assertFalse(self.fuzz())
        self.assertEqual(objects(), before)

    def test_ci_and_reuse_off_always_run(self):
        self.assertTrue(self.fuzz())
        # Twice each: the second has the inputs of a passing run.
        for _ in range(2):
            self.assertTrue(self.fuzz(CI="true"))
        for _ in range(2):
            self.assertTrue(self.fuzz(DIGITSUM_REUSE="off"))
        self.assertFalse(self.fuzz())

    def test_a_failure_is_not_hidden_by_an_earlier_pass(self):
        self.assertTrue(self.fuzz())
        # The same inputs, and a failure: the pass before must not count.
        self.checkout.set_outcome(1)
        self.assertTrue(self.fuzz(DIGITSUM_REUSE="off"))
        self.assertTrue(self.fuzz())
        self.assertEqual(self.last[1]["failed"], 1)
        self.assertTrue(self.fuzz())
        self.checkout.set_outcome(0)
        self.assertTrue(self.fuzz())
        self.assertFalse(self.fuzz())

    def test_a_step_whose_prerequisite_failed_is_not_reused(self):
        self.assertTrue(self.fuzz())
        self.checkout.new_run()
        self.checkout.passed_prerequisites("fuzz.configure")
        with open(os.path.join(self.checkout.tree, "build", "steps", "fuzz.configure.json"),
                  "w") as out:
            json.dump({"name": "fuzz.configure", "passed": 0, "failed": 0, "skipped": 0,
                       "not_passed": [], "ran": True, "prepare_failed": True}, out)
        before = self.checkout.run_count()
        _, recorded = self.checkout.step("fuzz")
        self.assertNotIn("reused", recorded)
        self.assertEqual(self.checkout.run_count(), before + 1)

    def test_the_release_and_its_checks_run_again_when_the_release_changed(self):
        def release():
            self.checkout.new_run()
            self.checkout.passed_prerequisites("default.build")
            before = self.checkout.run_count()
            output, recorded = self.checkout.step("release")
            self.assertEqual((recorded["passed"], recorded["failed"]), (1, 0), output)
            return self.checkout.run_count() > before

        def checks():
            before = self.checkout.run_count()
            output, recorded = self.checkout.step("msi-packages", "scripts/check.py")
            self.assertEqual((recorded["passed"], recorded["failed"]), (1, 0), output)
            return self.checkout.run_count() > before

        self.assertEqual((release(), checks()), (True, True))
        self.assertEqual((release(), checks()), (False, False))
        # A program that a test builds as it runs, of what counts already.
        refused = os.path.join(self.checkout.tree, "build", "default", "digitsum_refused_x")
        os.makedirs(os.path.dirname(refused))
        with open(refused, "w") as out:
            out.write("built by a test\n")
        os.chmod(refused, 0o755)
        self.assertEqual((release(), checks()), (False, False))
        # CMake's cache: a setting counts, a comment or an entry of CMake's
        # own, which a second configure rewrites, does not.
        cache = os.path.join(self.checkout.tree, "build", "default", "CMakeCache.txt")
        for text, runs in (("//A comment.\nCMAKE_BUILD_TYPE:STRING=Release\n", True),
                           ("//Another comment.\nCMAKE_BUILD_TYPE:STRING=Release\n"
                            "_Found:INTERNAL=1\n", False),
                           ("CMAKE_BUILD_TYPE:STRING=Debug\n", True)):
            with open(cache, "w") as out:
                out.write(text)
            self.assertEqual(release(), runs, text)
        # A release whose files changed since it made them is made again,
        # the same as before, whose checks need not run again.
        with open(os.path.join(self.checkout.tree, "dist", "file"), "w") as out:
            out.write("other\n")
        self.assertEqual((release(), checks()), (True, False))
        # A build that it packs changed, and so the release.
        program = os.path.join(self.checkout.tree, "build", "default", "digitsum")
        with open(program, "w") as out:
            out.write("a program\n")
        os.chmod(program, 0o755)
        self.assertEqual((release(), checks()), (True, True))
        self.assertEqual((release(), checks()), (False, False))


if __name__ == "__main__":
    case_runner.main(sys.argv[1:])
