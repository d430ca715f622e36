"""The test run's own logic, on small fixtures of its own: which failures
run a second time, what a second run's pass counts as, how the cases of a
GoogleTest binary under an emulator are named, what a step that could not
run says, and the time limit of a step.

scripts/test_step.py and scripts/ctest_report.py run on a copy of them in
a scratch tree with a CMake project of a few tests whose outcome each
fixture chooses (a test that fails on its first run only, one that prints
a wine symptom, one that hangs), so that the steps' real ctest and summary
run; tests/runner/gtest_outcome.py runs a stand-in for a GoogleTest binary
that writes its results as GoogleTest does.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import case_runner

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.realpath(os.path.join(HERE, "..", ".."))
WINE_LAUNCH = ("Application could not be started, or no application associated with the "
               "specified file.\nShellExecuteEx failed: File not found.")

# A test of the fixture project: MODE MARKER, where MARKER is a file that
# the first run makes, so that the second run can tell itself apart.
CASE = textwrap.dedent('''\
    import os, sys, time
    mode, marker = sys.argv[1], sys.argv[2]
    first = not os.path.exists(marker)
    open(marker, "a").close()
    if mode == "pass":
        sys.exit(0)
    if mode == "fails-once":
        print("a fault of the program's that shows on one run in some")
        sys.exit(1 if first else 0)
    if mode == "wine-once":
        print(%r)
        sys.exit(1 if first else 0)
    if mode == "wine-twice":
        print(%r)
        sys.exit(1)
    if mode == "wine-then-hang":
        print(%r, flush=True)
        time.sleep(60)
''') % (WINE_LAUNCH, WINE_LAUNCH, WINE_LAUNCH)

PROJECT = textwrap.dedent('''\
    cmake_minimum_required(VERSION 3.25)
    project(fixture NONE)
    enable_testing()
    foreach(case IN LISTS CASES)
      string(REPLACE "=" ";" parts "${case}")
      list(GET parts 0 name)
      list(GET parts 1 mode)
      add_test(NAME ${name} COMMAND python3 ${CMAKE_SOURCE_DIR}/case.py ${mode}
               ${CMAKE_BINARY_DIR}/${name}.ran)
      # Only the case that hangs meets its bound; the others have room for
      # a busy machine.
      if(mode MATCHES "hang")
        set_tests_properties(${name} PROPERTIES TIMEOUT 3)
      else()
        set_tests_properties(${name} PROPERTIES TIMEOUT 120)
      endif()
    endforeach()
''')


def presets(names):
    return json.dumps({
        "version": 3,
        "configurePresets": [{"name": name, "binaryDir": "${sourceDir}/build/" + name,
                              "generator": "Unix Makefiles"} for name in names],
        "testPresets": [{"name": name, "configurePreset": name,
                         "output": {"outputOnFailure": True}} for name in names],
    })


class Fixture:
    """A scratch tree with the run's scripts and a project of chosen tests."""

    def __init__(self, test, preset, cases, build_passed=True):
        self.folder = tempfile.mkdtemp(prefix="runner-test-")
        test.addCleanup(shutil.rmtree, self.folder)
        for script in ("scripts/test_step.py", "scripts/machine.py", "scripts/ctest_report.py",
                       "scripts/step_cache.py", "scripts/failed_output.py",
                       "tests/runner/gtest_outcome.py"):
            os.makedirs(os.path.join(self.folder, os.path.dirname(script)), exist_ok=True)
            shutil.copy(os.path.join(TREE, script), os.path.join(self.folder, script))
        self.write("CMakeLists.txt", PROJECT)
        self.write("case.py", CASE)
        self.write("CMakePresets.json", presets([preset]))
        self.preset = preset
        configure = subprocess.run(
            ["cmake", "--preset", preset,
             "-DCASES=" + ";".join("%s=%s" % case for case in cases)],
            cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        test.assertEqual(configure.returncode, 0, configure.stdout)
        os.makedirs(os.path.join(self.folder, "build", "steps"))
        self.write("build/steps/%s.build.json" % preset, json.dumps({
            "name": preset + ".build", "passed": 0, "failed": 0 if build_passed else 1,
            "skipped": 0, "not_passed": [] if build_passed else ["failed: %s: build" % preset],
            "jobs": 1, "started": time.time(), "wall": 1.0, "cpu": 1.0, "peak_mib": 1}))

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as file:
            file.write(text)

    def step(self, *arguments, ci=False):
        environment = dict(os.environ)
        environment.pop("MAKEFLAGS", None)
        if ci:
            environment["CI"] = "true"
        else:
            environment.pop("CI", None)
        return subprocess.run([sys.executable, os.path.join(self.folder, "scripts", "test_step.py"),
                               *arguments], cwd=self.folder, env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def outcome(self, name):
        with open(os.path.join(self.folder, "build", "steps", name + ".json")) as text:
            return json.load(text)

    def log(self, name):
        with open(os.path.join(self.folder, "build", "logs", name + ".log")) as text:
            return text.read()


class SecondRuns(unittest.TestCase):
    """Only a failure that shows one of wine's symptoms runs a second time,
    and only on the wine legs; a pass then is an outcome of its own."""

    # (preset, the cases, the summary's exit code with CI=true and without,
    # lines the summary must show, lines it must not)
    TABLE = (
        ("windows64", [("e2e.program.Once", "fails-once")], 1,
         ["failed: windows64: e2e.program.Once", "summary: 0 passed, 1 failed, 0 skipped"],
         ["passed on its second run"]),
        ("windows64", [("e2e.program.Launch", "wine-once"), ("unit", "pass")], 0,
         ["passed on its second run: windows64: e2e.program.Launch: wine did not start the "
          "program", "second runs: 1 of the passed tests passed only on their second run, after one "
          "of wine's symptoms",
          "summary: 2 passed, 0 failed, 0 skipped"],
         ["failed: windows64"]),
        ("windows64", [("e2e.program.Launch", "wine-twice")], 1,
         ["failed: windows64: e2e.program.Launch (first wine did not start the program; "
          "failed on its second run)", "summary: 0 passed, 1 failed, 0 skipped"],
         ["passed on its second run"]),
        ("windows64", [("e2e.program.Hangs", "wine-then-hang")], 1,
         ["failed: windows64: e2e.program.Hangs (timed out)",
          "summary: 0 passed, 1 failed, 0 skipped"],
         ["passed on its second run", "a second run of"]),
        ("linux-riscv64", [("e2e.program.Launch", "wine-once")], 1,
         ["failed: linux-riscv64: e2e.program.Launch", "summary: 0 passed, 1 failed, 0 skipped"],
         ["passed on its second run"]),
    )

    def test_table(self):
        for preset, cases, status, shown, not_shown in self.TABLE:
            fixture = Fixture(self, preset, cases)
            run = fixture.step("test", preset)
            self.assertEqual(run.returncode, 0, run.stdout)
            for ci in (True, False):
                with self.subTest(preset=preset, cases=cases, ci=ci):
                    result = fixture.step("summary", preset + ".build", preset + ".test", ci=ci)
                    text = run.stdout + result.stdout
                    self.assertEqual(result.returncode, status, text)
                    for line in shown:
                        self.assertIn(line, text)
                    for line in not_shown:
                        self.assertNotIn(line, text + fixture.log(preset + ".test"))
                    self.assertEqual(result.stdout.splitlines()[-1], shown[-1])

    def test_a_pass_on_a_second_run_keeps_the_first_runs_output(self):
        fixture = Fixture(self, "windows64", [("e2e.program.Launch", "wine-once")])
        fixture.step("test", "windows64")
        log = fixture.log("windows64.test")
        self.assertEqual(log.count("ShellExecuteEx failed"), 1, log)
        self.assertRegex(log, r"Test +#1: e2e\.program\.Launch \.+ +Passed")
        recorded = fixture.outcome("windows64.test")
        self.assertEqual((recorded["passed"], recorded["failed"]), (1, 0))
        self.assertEqual(len(recorded["second_runs"]), 1)
        table = fixture.step("summary", "windows64.test").stdout
        self.assertRegex(table, r"windows64\.test .* flaky\n")


class WineSymptoms(unittest.TestCase):
    """Each signature, and a near miss of it, in ctest_report.py."""

    def test_symptoms(self):
        sys.path.insert(0, os.path.join(TREE, "scripts"))
        import ctest_report
        terminal = "e2e.terminal.OnAWindowsConsole.test_prompts_listing_and_final_wait"
        table = (
            ("e2e.program.X", WINE_LAUNCH, "wine did not start the program"),
            ("unit.shard2", "noise\n" + WINE_LAUNCH + "\nmore", "wine did not start the program"),
            ("e2e.program.X", "Application could not be started", None),
            (terminal, "AssertionError: False is not true : (\"wine's console did not take the "
             "Enter key typed after '1 2009 18'\", ...)", "wine's console missed the Enter key"),
            (terminal, "AssertionError: False is not true : (\"the console's screen is not "
             "that of a missed Enter key\", ...)", None),
            ("e2e.program.X", "wine's console did not take the Enter key typed after 'x'", None),
            ("e2e.program.X", "AssertionError: b'' != b'1\\r\\n'", None),
        )
        for name, output, symptom in table:
            with self.subTest(name=name, output=output):
                self.assertEqual(ctest_report.wine_symptom(name, output), symptom)


# A stand-in for a GoogleTest binary: prints GoogleTest's lines for its
# cases and writes their results where --gtest_output names, as GoogleTest
# does; "hang" waits for a file before it goes on, "crash" ends by a signal
# in its second case, "garbled" leaves results that cannot be read.
FAKE_GTEST = textwrap.dedent('''\
    import os, signal, sys, time
    mode = sys.argv[1]
    results = [a.split("xml:", 1)[1] for a in sys.argv if a.startswith("--gtest_output=xml:")][0]
    print("[ RUN      ] Suite.First", flush=True)
    if mode == "hang":
        while not os.path.exists(sys.argv[2]):
            time.sleep(0.01)
    print("[       OK ] Suite.First (0 ms)", flush=True)
    print("[ RUN      ] Suite.Second", flush=True)
    if mode == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    if mode == "garbled":
        print("[  FAILED  ] Suite.Second (0 ms)")
        open(results, "w").write("<testsuites><testcase")
        sys.exit(1)
    cases = {"pass": '<testcase name="Second" classname="Suite" status="run" result="completed"/>',
             "hang": '<testcase name="Second" classname="Suite" status="run" result="completed"/>',
             "fail": '<testcase name="Second" value_param="&quot;\x80&quot;" classname="Suite" '
                     'status="run" result="completed"><failure message="x"/></testcase>',
             "skip": '<testcase name="Second" classname="Suite" status="run" result="skipped">'
                     '<skipped message="no addr2line"/></testcase>',
             "disabled": '<testcase name="DISABLED_Third" classname="Suite" status="notrun" '
                         'result="suppressed"/>'}
    with open(results, "w", encoding="latin-1") as xml:
        xml.write('<testsuites><testsuite name="Suite"><testcase name="First" classname="Suite" '
                  'status="run" result="completed"/>%s</testsuite></testsuites>' % cases[mode])
    if mode == "disabled":
        print("  YOU HAVE 1 DISABLED TEST")
    if mode == "skip":
        print("[  SKIPPED ] Suite.Second (0 ms)")
    sys.exit(1 if mode == "fail" else 0)
''')


class EmulatedCases(unittest.TestCase):
    """gtest_outcome.py names the cases of a binary, and ctest_report.py
    lists each under its test."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="gtest-outcome-test-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.fake = os.path.join(self.folder, "fake_gtest.py")
        with open(self.fake, "w") as file:
            file.write(FAKE_GTEST)

    def wrapper(self, *arguments):
        return [sys.executable, os.path.join(HERE, "gtest_outcome.py"), *arguments,
                sys.executable, self.fake]

    def test_outcomes(self):
        # (mode, exit code, the lines that name the cases)
        table = (
            ("pass", 0, []),
            ("fail", 1, ["case failed: Suite.Second"]),
            ("skip", 77, ["skipped: Suite.Second: no addr2line"]),
            ("disabled", 77, ["skipped: Suite.DISABLED_Third: disabled"]),
            ("crash", 1, ["case failed: Suite.Second (it was running when the binary ended)"]),
            ("garbled", 1, ["case failed: Suite.Second"]),
        )
        for mode, code, lines in table:
            with self.subTest(mode=mode):
                run = subprocess.run(self.wrapper() + [mode], stdout=subprocess.PIPE, text=True)
                self.assertEqual(run.returncode, code, run.stdout)
                named = [line for line in run.stdout.splitlines()
                         if line.startswith(("case failed:", "skipped:"))]
                self.assertEqual(named, lines, run.stdout)

    def test_output_reaches_the_log_while_the_case_runs(self):
        log = os.path.join(self.folder, "logs", "unit.shard1.log")
        release = os.path.join(self.folder, "release")
        child = subprocess.Popen(self.wrapper("--log", log) + ["hang", release],
                                 stdout=subprocess.DEVNULL)
        self.addCleanup(child.kill)
        deadline = time.monotonic() + 30
        seen = ""
        while "[ RUN      ] Suite.First" not in seen and time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as text:
                    seen = text.read()
            time.sleep(0.02)
        self.assertIn("[ RUN      ] Suite.First", seen)
        self.assertIsNone(child.poll())
        open(release, "w").close()
        self.assertEqual(child.wait(timeout=30), 0)

    def test_the_report_names_each_case(self):
        sys.path.insert(0, os.path.join(TREE, "scripts"))
        import ctest_report
        junit = os.path.join(self.folder, "junit.xml")
        ctest_output = os.path.join(self.folder, "ctest-output.log")
        with open(junit, "w") as file:
            file.write(
                '<testsuite>'
                '<testcase name="unit.shard1" status="fail"><failure message=""/><system-out>'
                '[ RUN      ] A.B\ncase failed: A.B\ncase failed: A.C\n</system-out></testcase>'
                '<testcase name="unit.shard2" status="fail"><failure message=""/><system-out>'
                '[ RUN      ] A.D\n[       OK ] A.D (1 ms)\n[ RUN      ] A.E\n</system-out>'
                '</testcase>'
                '<testcase name="unit.shard3" status="notrun"><skipped message="SKIP_RETURN_CODE'
                '=77"/><system-out>skipped: A.DISABLED_F: disabled\n</system-out></testcase>'
                '<testcase name="unit.shard5" status="notrun"><skipped message="SKIP_RETURN_CODE'
                '=77"/><system-out>[ RUN      ] A.G\nx.cpp:1: Skipped\nno addr2line\n\n'
                '[  SKIPPED ] A.G (0 ms)\nskipped: A.G: no addr2line\n</system-out></testcase>'
                '<testcase name="unit.shard4" status="fail"><failure message=""/><system-out>'
                'exit code 1\n</system-out></testcase>'
                '</testsuite>')
        with open(ctest_output, "w") as file:
            file.write("2/4 Test #2: unit.shard2 ......................***Timeout 900.01 sec\n")
        lines = ctest_report.report("linux-riscv64", junit, 8, ctest_output)
        self.assertEqual(lines, [
            "failed: linux-riscv64: unit.shard1: A.B",
            "failed: linux-riscv64: unit.shard1: A.C",
            "failed: linux-riscv64: unit.shard2: A.E (timed out while it ran)",
            "skipped: linux-riscv64: unit.shard3: A.DISABLED_F: disabled",
            "skipped: linux-riscv64: unit.shard5: A.G: no addr2line",
            "failed: linux-riscv64: unit.shard4",
            "0 3 2 0",
        ])


class StepsThatCouldNotRun(unittest.TestCase):
    """A test step whose build failed counts the tests it holds as not run,
    never as passed."""

    def test_not_run_counted(self):
        fixture = Fixture(self, "linux-riscv64", [("a", "pass"), ("b", "pass"), ("c", "pass")],
                          build_passed=False)
        run = fixture.step("test", "linux-riscv64")
        self.assertIn("linux-riscv64.test", run.stdout)
        recorded = fixture.outcome("linux-riscv64.test")
        self.assertEqual((recorded["passed"], recorded["not_run"]), (0, 3))
        self.assertIn("not run: linux-riscv64.test: 3 test(s)", recorded["not_passed"])
        result = fixture.step("summary", "linux-riscv64.build", "linux-riscv64.test", ci=True)
        lines = result.stdout.splitlines()
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("not run: 3 tests of steps that could not run", lines)
        self.assertEqual(lines[-1], "summary: 0 passed, 1 failed, 0 skipped")


class TimeLimits(unittest.TestCase):
    """A step past its kind's time limit is ended, with what it started,
    and fails, named, with the end of its log."""

    def test_a_step_past_its_limit(self):
        fixture = Fixture(self, "default", [("a", "pass")])
        script = os.path.join(fixture.folder, "scripts", "test_step.py")
        with open(script) as text:
            source = text.read()
        self.assertIn('"prepare": 600,', source)
        with open(script, "w") as text:
            text.write(source.replace('"prepare": 600,', '"prepare": 2,'))
        marker = os.path.join(fixture.folder, "child.pid")
        started = time.monotonic()
        run = fixture.step("prepare", "slow.prepare", "sh", "-c",
                           "echo the last words; sleep 60 & echo $! > %s; wait" % marker)
        self.assertLess(time.monotonic() - started, 30)
        self.assertIn("==== slow.prepare: passed its time limit of 2 s", run.stdout)
        self.assertIn("the last words", run.stdout)
        self.assertIn("failed: slow.prepare: passed its time limit of 2 s", run.stdout)
        recorded = fixture.outcome("slow.prepare")
        self.assertEqual(recorded["failed"], 1)
        with open(marker) as text:
            pid = int(text.read())
        # The sleep that the step's command started is gone too.
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().split()[2] == "Z":
                    break
            time.sleep(0.05)
        alive = os.path.exists("/proc/%d" % pid)
        if alive:
            with open("/proc/%d/stat" % pid) as stat:
                alive = stat.read().split()[2] != "Z"
        self.assertFalse(alive)

    def test_every_kind_has_a_limit(self):
        sys.path.insert(0, os.path.join(TREE, "scripts"))
        import test_step
        self.assertEqual(set(test_step.TIME_LIMITS), set(test_step.KINDS))


if __name__ == "__main__":
    case_runner.main(sys.argv[1:])
