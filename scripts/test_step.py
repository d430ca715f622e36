#!/usr/bin/env python3
"""Runs one step of scripts/test.sh (the graph is scripts/test.mk), or
counts them all.

Usage: test_step.py KIND [ARGUMENT...]
  build PRESET                 configures and builds the preset with its tests
  test PRESET [CTEST_ARG...]   runs the preset's suites, once its build passed
  release | bench-build | fuzz | lint
  release-cases SCRIPT | arch-package SCRIPT | msi-packages SCRIPT | source-rpm SCRIPT |
  debian-source SCRIPT | reproducible SCRIPT | release-signed SCRIPT | repository SCRIPT
  prepare NAME COMMAND...      runs a command that later steps need; counts
                               nothing itself
  summary STEP...              prints what did not pass, the steps by their
                               wall time and the summary line; fails as
                               scripts/test.sh does

A step writes its output to build/logs/STEP.log as it comes and its
outcome to build/steps/STEP.json: its counts, its "failed: ..." and
"skipped: ..." lines, the tests that passed only on a second run, the
tests it holds where it could not run, its wall and processor time and the
jobs it was given. The console gets one line as it ends, and of a step that
failed each failed case's own output, cut (scripts/failed_output.py), with
the path to the whole log; a step past its kind's time limit (TIME_LIMITS) is
ended and fails, and the console gets the end of its log.
"""

import contextlib
import fcntl
import glob
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

import failed_output
import machine
import step_cache

TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
LOGS = os.path.join(TREE, "build", "logs")
OUTCOMES = os.path.join(TREE, "build", "steps")
SKIPPED = 77


class Outcome:
    """What one step counts, and its lines for the list of what did not pass."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.not_passed = []
        # "passed on its second run: ..." (test_step), counted in passed too.
        self.second_runs = []
        # The tests of a step that could not run, where they could be
        # counted (tests_held); never counted as passed.
        self.not_run = 0

    def count(self, name, status, reason=""):
        """One case that passes, fails or skips (exit code 77) as a whole."""
        if status == SKIPPED:
            self.skipped += 1
            self.not_passed.append("skipped: %s: %s" % (name, reason))
        elif status == 0:
            self.passed += 1
        else:
            self.failed += 1
            self.not_passed.append("failed: %s" % name)


# --- make's jobserver -----------------------------------------------------

def make_jobs():
    """The -j that make was given, or 1."""
    return machine.make_jobs(os.environ.get("MAKEFLAGS", ""))


# The steps at the end of the longest chain, which take every token that
# lies free; any other takes at most a quarter of them, so that one step
# cannot keep the tokens of many from the steps that make starts after it.
WHOLE_MACHINE_STEPS = ("release", "reproducible")
# The static checks run clang-tidy on each file on its own, minutes of work
# in all, and start while every token is out: with two jobs they would end
# the run long after everything else. They run as many jobs as a step that
# found its quarter free.
QUARTER_AT_LEAST_STEPS = ("lint",)


@contextlib.contextmanager
def share_of_processors(name):
    """The jobs this step may run: the token make took for it, the tokens
    free at its start, up to its share, and one more, so that a step does
    not run one job at a time while its jobs wait for input or output. The
    tokens go back at the end. A jobserver that make names but this step
    cannot read is given with them, as the step's failure: without its
    share it would run one job at a time, and nothing would say so."""
    try:
        server, unreadable = machine.jobserver(os.environ.get("MAKEFLAGS", "")), None
    except machine.JobserverUnreadable as why:
        server, unreadable = None, why
    most = make_jobs() if name in WHOLE_MACHINE_STEPS else make_jobs() // 4
    taken = server.take(most) if server else b""
    least = 1 + make_jobs() // 4 + 1 if name in QUARTER_AT_LEAST_STEPS else 0
    try:
        yield max(1 + len(taken) + 1, least), unreadable
    finally:
        if server:
            server.give_back(taken)
            server.close()


def environment(jobs):
    """The step's environment: its share of jobs for every tool that takes a
    count. make's own flags name a jobserver that the step's processes
    cannot reach, and a make among them (the Arch package's build) would
    then run one job at a time: MAKEFLAGS holds the share instead."""
    values = {name: value for name, value in os.environ.items()
              if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    values.update(CMAKE_BUILD_PARALLEL_LEVEL=str(jobs), CTEST_PARALLEL_LEVEL=str(jobs),
                  DIGITSUM_JOBS=str(jobs), MAKEFLAGS="-j%d" % jobs, RPM_BUILD_NCPUS=str(jobs))
    return values


# --- running and logging ----------------------------------------------------

# The time each kind of step may take at most, in seconds: at least eight
# times what it took on two busy processors (doc/testing.md), where the
# whole run takes 20 minutes, and a test step's above its tests' own bounds.
# A step that is still running then fails, named, with the end of its log;
# the run goes on.
TIME_LIMITS = {
    "prepare": 600, "build": 1800, "test": 2400, "bench-build": 1800, "release": 2400,
    "release-cases": 1200, "arch-package": 900, "msi-packages": 1200, "source-rpm": 900,
    "debian-source": 900, "reproducible": 3000, "fuzz": 1200, "lint": 1800,
    "release-signed": 600, "repository": 900,
}


class TimeLimit(Exception):
    """A step ran past its time limit."""

    def __init__(self, seconds):
        super().__init__("passed its time limit of %d s" % seconds)
        self.seconds = seconds


def held_line(name, held):
    if held is None:
        return "not run: %s: its tests could not be counted" % name
    count, exact = held
    return "not run: %s: %s%d test(s)" % (name, "" if exact else "at least ", count)


class Step:
    """One step's log, the commands it runs and its outcome."""

    def __init__(self, name, jobs, kind):
        self.name = name
        self.jobs = jobs
        self.log_path = os.path.join(LOGS, name + ".log")
        self.log = open(self.log_path, "w")
        self.outcome = Outcome()
        self.environment = environment(jobs)
        # Set by a prepare step whose command failed.
        self.prepare_failed = False
        self.ran = True
        # Where given, the tests that the step holds and could not run, and
        # the preset and ctest arguments to count them again by at the end.
        self.held = None
        self.recount = None
        self.limit = TIME_LIMITS[kind]
        self.deadline = time.monotonic() + self.limit
        self.timed_out = None

    def run(self, command, extra_environment=None, output=None):
        """Runs a command with its output in the log as it comes, and also in
        the file `output` where given; gives its exit code. A command still
        running at the step's time limit is killed, with what it started,
        and the step fails (TimeLimit)."""
        self.log.write("$ %s\n" % " ".join(command))
        self.log.flush()
        start = self.log.tell()
        values = dict(self.environment, **(extra_environment or {}))
        # A group of its own, which can be ended whole.
        child = subprocess.Popen(command, cwd=TREE, env=values, stdin=subprocess.DEVNULL,
                                 stdout=self.log, stderr=subprocess.STDOUT, process_group=0)
        try:
            status = child.wait(timeout=max(self.deadline - time.monotonic(), 0))
        except BaseException as stop:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, 9)
            child.wait()
            if isinstance(stop, subprocess.TimeoutExpired):
                raise TimeLimit(self.limit) from None
            raise
        finally:
            self.log.seek(0, os.SEEK_END)
            if output:
                with open(self.log_path, "rb") as log, open(output, "wb") as copy:
                    log.seek(start)
                    copy.write(log.read())
        self.log.write("(exit code %d)\n" % status)
        self.log.flush()
        return status

    def not_run(self, reason):
        self.ran = False
        self.note("not run: " + reason)

    def outcome_lines(self):
        """The lines of a step that could not run, for the list of what did
        not pass: how many tests it holds."""
        return [] if self.ran else [held_line(self.name, self.held)]

    def note(self, text):
        self.log.write(text + "\n")
        self.log.flush()


def configure_and_build(step, preset, *options, extra_environment=None):
    werror = "-DDIGITSUM_WERROR=" + os.environ.get("DIGITSUM_WERROR", "OFF")
    return (step.run(["cmake", "--preset", preset, werror, *options], extra_environment) or
            step.run(["cmake", "--build", "--preset", preset, "-j", str(step.jobs)],
                     extra_environment))


def debian_flags():
    """dpkg-buildflags' flags with all hardening, as debhelper gives them to
    CMake (CPPFLAGS added to CXXFLAGS by the preset), or None without them."""
    flags = {}
    for name in ("CXXFLAGS", "CPPFLAGS", "LDFLAGS"):
        result = subprocess.run(["dpkg-buildflags", "--get", name], stdout=subprocess.PIPE,
                                text=True, env=dict(os.environ,
                                                    DEB_BUILD_MAINT_OPTIONS="hardening=+all"))
        if result.returncode != 0:
            return None
        flags[name] = result.stdout.strip()
    return flags if "-fstack-protector" in flags["CXXFLAGS"] else None


def outcome_of(name):
    """The recorded outcome of an earlier step, or None."""
    try:
        with open(os.path.join(OUTCOMES, name + ".json")) as text:
            return json.load(text)
    except (OSError, ValueError):
        return None


def passed(name):
    recorded = outcome_of(name)
    return bool(recorded) and recorded["failed"] == 0


# --- the kinds of step ---------------------------------------------------------

def build_step(step, preset):
    """A build that fails counts once, in place of its tests."""
    extra_environment = None
    if preset == "dist-debian":
        extra_environment = debian_flags()
        if extra_environment is None:
            step.outcome.count("dist-debian: dpkg-buildflags gave no hardening flags", 1)
            return
    status = configure_and_build(step, preset, "-DDIGITSUM_TESTS=ON",
                                 extra_environment=extra_environment)
    if status != 0:
        step.outcome.count(preset + ": build", status)


# Under wine, on a machine loaded by the other steps, a program now and then
# fails to start, or wine's console misses a key, whatever the program does.
# There a failed test whose output shows one of those symptoms (their
# signatures are in scripts/ctest_report.py, WINE_SYMPTOMS) runs once more,
# and a second failure fails it; any other failure, and a test that ctest
# ended for its time bound, fails at once. A test that passed only on its
# second run is an outcome of its own, named with its symptom on the
# console and in the summary, and the log keeps both runs.
def runs_again(preset):
    return preset.startswith("windows")


def report_lines(preset, *arguments):
    """What ctest_report.py prints for a run."""
    report = subprocess.run([sys.executable, os.path.join(TREE, "scripts", "ctest_report.py"),
                             preset, *arguments], stdout=subprocess.PIPE, text=True)
    lines = report.stdout.splitlines()
    if report.returncode != 0 or not lines:
        lines = ["failed: %s: the JUnit file could not be read" % preset, "0 1 0 0"]
    return lines


def ctest_command(step, preset, junit, *ctest_arguments):
    """ctest for a step. The output of passed and skipped tests is kept
    whole in the JUnit file, where the skip reasons are read from; a failed
    test's first and last lines are kept, where the case that failed or was
    running is named. ctest's own output alone names a binary that could
    not list its cases, and a test that it ended for its time bound.
    --timeout bounds a test that its CMakeLists left without one."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(junit)
    return ["ctest", "--preset", preset, "-j", str(step.jobs), "--no-tests=error",
            "--timeout", "1500", "--output-junit", junit, "--test-output-size-passed",
            "1048576", "--test-output-truncation", "middle", *ctest_arguments]


def test_step(step, preset, *ctest_arguments):
    if not passed(preset + ".build"):
        step.not_run("the build of %s did not pass" % preset)
        step.held = tests_held(preset, ctest_arguments)
        step.recount = [preset, *ctest_arguments]
        return
    build = os.path.join(TREE, "build", preset)
    junit = os.path.join(build, "ctest-junit.xml")
    ctest_output = os.path.join(build, "ctest-output.log")
    status = step.run(ctest_command(step, preset, junit, *ctest_arguments), output=ctest_output)
    arguments = [junit, str(status), ctest_output]
    again = []
    if runs_again(preset) and status != 0:
        again = [line.split("\t") for line in report_lines(
            "--to-run-again", junit, ctest_output) if "\t" in line]
    if again:
        names = [name for name, _ in again]
        step.note("== a second run of the tests that failed with one of wine's symptoms: " +
                  ", ".join("%s (%s)" % (name, symptom) for name, symptom in again))
        second_junit = os.path.join(build, "ctest-junit-second-run.xml")
        second_output = os.path.join(build, "ctest-output-second-run.log")
        exact = "^(%s)$" % "|".join(re.escape(name) for name in names)
        second_status = step.run(ctest_command(step, preset, second_junit, *ctest_arguments,
                                               "-R", exact), output=second_output)
        arguments += ["--second-run", second_junit, str(second_status), second_output, *names]
    lines = report_lines(preset, *arguments)
    step.outcome.not_passed += [line for line in lines
                                if line.startswith(("failed:", "skipped:"))]
    step.outcome.second_runs += [line for line in lines
                                 if line.startswith("passed on its second run:")]
    counts = lines[-1].split()
    step.outcome.passed += int(counts[0])
    step.outcome.failed += int(counts[1])
    step.outcome.skipped += int(counts[2])


def listed_tests(preset, arguments):
    """The names that `ctest -N` lists for the preset, or None."""
    listing = subprocess.run(["ctest", "--preset", preset, "-N", *arguments], cwd=TREE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if listing.returncode != 0:
        return None
    return re.findall(r"^ *Test +#\d+: (\S+)$", listing.stdout, re.M)


def discovered_cases(target):
    """The cases of a GoogleTest binary as another build for this machine
    lists them, the same sources for the same system, or None: as CTest
    discovered them (build/*/tests/TARGET[N]_tests.cmake), or as the binary
    lists them."""
    for listing in sorted(glob.glob(os.path.join(TREE, "build", "*", "tests",
                                                 glob.escape(target) + "[[]*[]]_tests.cmake"))):
        with open(listing, errors="replace") as text:
            return re.findall(r"^add_test\(\[=\[(.*?)\]=\]", text.read(), re.M)
    for binary in sorted(glob.glob(os.path.join(TREE, "build", "*", "tests",
                                                glob.escape(target)))):
        with open(os.path.join(os.path.dirname(os.path.dirname(binary)), "CMakeCache.txt"),
                  errors="replace") as cache:
            if "CMAKE_CROSSCOMPILING_EMULATOR" in cache.read():
                continue
        listed = subprocess.run([binary, "--gtest_list_tests"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, errors="replace",
                                timeout=60)
        if listed.returncode != 0:
            continue
        cases, suite = [], ""
        for line in listed.stdout.splitlines():
            if not line.startswith(" "):
                suite = line.split("#")[0].strip()
            elif line.strip():
                cases.append(suite + line.split("#")[0].strip())
        return cases
    return None


def tests_held(preset, ctest_arguments):
    """How many tests a preset whose build failed would have run, and
    whether that is all of them: what `ctest -N` lists of its configure,
    where a GoogleTest binary that was not built counts with the cases that
    another build of the same binary here listed. (count, exact), or None
    where its configure left nothing to list."""
    if not os.path.exists(os.path.join(TREE, "build", preset, "CTestTestfile.cmake")):
        return None
    chosen = listed_tests(preset, list(ctest_arguments))
    every = listed_tests(preset, [])
    if chosen is None or every is None:
        return None
    count = sum(1 for name in chosen if not name.endswith("_NOT_BUILT"))
    exact = True
    include = exclude = None
    for option, value in zip(ctest_arguments, ctest_arguments[1:]):
        include = value if option == "-R" else include
        exclude = value if option == "-E" else exclude
    for name in every:
        if not name.endswith("_NOT_BUILT"):
            continue
        cases = discovered_cases(name[:-len("_NOT_BUILT")])
        if cases is None:
            exact = False
            continue
        count += sum(1 for case in cases
                     if (include is None or re.search(include, case)) and
                     (exclude is None or not re.search(exclude, case)))
    return count, exact


def release_step(step):
    step.outcome.count("release", step.run(["scripts/release.sh", "--reuse-builds"]))


def release_cases_step(step, script, label="release"):
    """Each case of the release's test is a step of its own, as CTest runs
    the builds' scripts (tests/case_runner.py); so is each of the package
    repositories' test (label "repository")."""
    listing = subprocess.run([sys.executable, script, "--list"], cwd=TREE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not passed("release"):
        step.not_run("the release did not pass")
        if listing.returncode == 0:
            step.held = (len(listing.stdout.split()), True)
        return
    if listing.returncode != 0:
        step.note(listing.stdout)
        step.outcome.count("%s: the cases could not be listed" % label, 1)
        return
    for case in listing.stdout.split():
        output = os.path.join(LOGS, "%s.%s.log" % (step.name, case))
        status = step.run([sys.executable, script, "--dist", "dist", case], output=output)
        step.outcome.count("%s: %s" % (label, case), status, skip_reason(output, r"[^:]*"))


def release_signed_step(step, script):
    """The release signed with throwaway keys, which a temporary folder
    holds until the end, and each case of its test as a step of its own."""
    listing = subprocess.run([sys.executable, script, "--list"], cwd=TREE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not passed("release"):
        step.not_run("the release did not pass")
        if listing.returncode == 0:
            step.held = (1 + len(listing.stdout.split()), True)
        return
    keys = {"DIGITSUM_TEST_KEYS": tempfile.mkdtemp(prefix="digitsum-test-keys-")}
    try:
        signed = step.run([sys.executable, script, "--prepare", "--dist", "dist"], keys)
        step.outcome.count("release: signed", signed)
        if signed != 0:
            # Its cases could not run: they count as not run.
            if listing.returncode == 0:
                step.held = (len(listing.stdout.split()), True)
            return
        if listing.returncode != 0:
            step.note(listing.stdout)
            step.outcome.count("release signed: the cases could not be listed", 1)
            return
        for case in listing.stdout.split():
            output = os.path.join(LOGS, "release.signed.%s.log" % case)
            status = step.run([sys.executable, script, "--dist", "dist", case], keys,
                              output=output)
            step.outcome.count("release signed: " + case, status, skip_reason(output, r"[^:]*"))
    finally:
        step.run([sys.executable, script, "--clean"], keys)


def skip_reason(log, name_pattern):
    """The reason in the first "skipped: NAME: REASON" line of a log."""
    with open(log, errors="replace") as text:
        found = re.search(r"^skipped: %s: (.*)$" % name_pattern, text.read(), re.MULTILINE)
    return found.group(1) if found else ""


def release_passed(step):
    """Whether the release passed; where it did not, the step's one check
    is counted as not run."""
    if passed("release"):
        return True
    step.not_run("the release did not pass")
    step.held = (1, True)
    return False


def arch_package_step(step, script):
    """The release's Arch Linux package, which makepkg built from the source
    archive, installed, run and removed by pacman in a scratch root."""
    if not release_passed(step):
        return
    # The program's package, not its debug package beside it; makepkg's log
    # shows what check() ran.
    packages = glob.glob(os.path.join(TREE, "dist", "digitsum-[0-9]*-x86_64.pkg.tar.zst"))
    status = step.run([sys.executable, script, "--package", *packages,
                       "--build-log", os.path.join(TREE, "build", "arch-package.log")])
    step.outcome.count("arch package", status)


def msi_packages_step(step, script):
    """The Windows installers, installed, run, upgraded, repaired and
    removed by wine's msiexec in a wine prefix of the test's own."""
    if not release_passed(step):
        return
    step.outcome.count("msi packages", step.run([sys.executable, script, "--dist", "dist"]))


def source_rpm_step(step, script):
    """The release's source rpm, built with Fedora's debug packages, which
    are installed in a scratch root and turn the report into source lines."""
    if not release_passed(step):
        return
    step.outcome.count("source rpm", step.run([sys.executable, script, "--dist", "dist"]))


def debian_source_step(step, script):
    """The release's Debian source package, unpacked, checked by lintian,
    built by dpkg-buildpackage with its suites and without, and its .deb
    compared with the release's, installed and tested by autopkgtest."""
    if not release_passed(step):
        return
    output = os.path.join(TREE, "build", "debian-source.log")
    status = step.run([sys.executable, script, "--dist", "dist"], output=output)
    step.outcome.count("debian source package", status, skip_reason(output, "debian-source"))


def reproducible_step(step, script):
    """A second release, built from the source archive outside git in
    another folder at a later time, must give the same bytes, and the same
    programs as the builds."""
    if not release_passed(step):
        return
    output = os.path.join(TREE, "build", "reproducible.log")
    status = step.run([sys.executable, script, "--first", "dist", "--first-builds", "build"],
                      output=output)
    step.outcome.count("reproducible", status, skip_reason(output, "reproducible"))


def fuzz_step(step):
    """Each fuzz target is one step; a fuzz build that fails is one failure."""
    output = os.path.join(TREE, "build", "fuzz-steps.log")
    status = step.run(["scripts/fuzz.sh"], output=output)
    with open(output, errors="replace") as text:
        lines = text.read().splitlines()
    clean = sum(1 for line in lines if re.fullmatch(r"fuzz_[a-z_]*: .*, no findings", line))
    findings = sum(1 for line in lines if re.match(r"fuzz_[a-z_]*: FAILED, see ", line))
    step.outcome.passed += clean
    step.outcome.failed += findings
    if findings:
        step.outcome.not_passed.append("failed: fuzz: %d target(s) found a fault or did not "
                                       "finish, see build/fuzz" % findings)
    elif status != 0:
        step.outcome.count("fuzz: build", status)


def lint_step(step):
    step.outcome.count("lint", step.run(["scripts/lint.sh"]))


def bench_build_step(step):
    """The benchmarks only print figures (bench/run.sh); here they are built
    so that they keep building."""
    step.outcome.count("bench: build", configure_and_build(step, "release", "-DDIGITSUM_TESTS=OFF"))


def prepare_step(step, *command):
    status = step.run(list(command))
    if status != 0:
        # Not counted: the steps that need it fail, and count, in its place.
        step.note("%s failed with exit code %d" % (step.name, status))
        step.prepare_failed = True


KINDS = {
    "build": build_step, "test": test_step, "release": release_step,
    "release-cases": release_cases_step, "arch-package": arch_package_step,
    "msi-packages": msi_packages_step, "release-signed": release_signed_step,
    "source-rpm": source_rpm_step,
    "debian-source": debian_source_step,
    "repository": lambda step, script: release_cases_step(step, script, "repository"),
    "reproducible": reproducible_step, "fuzz": fuzz_step, "lint": lint_step,
    "bench-build": bench_build_step, "prepare": prepare_step,
}


def step_name(kind, arguments):
    if kind in ("build", "test"):
        return "%s.%s" % (arguments[0], kind)
    if kind == "prepare":
        return arguments[0]
    return {"release-cases": "release.cases", "bench-build": "bench.build",
            "release-signed": "release.signed"}.get(kind, kind)


# --- the console -----------------------------------------------------------------

@contextlib.contextmanager
def console():
    """The console, for one step at a time, so that one step's lines and log
    stay together."""
    with open(os.path.join(OUTCOMES, ".console.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield sys.stdout
        sys.stdout.flush()


def verdict(recorded):
    if recorded["failed"] or recorded.get("prepare_failed"):
        return "failed"
    if not recorded.get("ran", True):
        return "not run"
    if recorded["skipped"] and not recorded["passed"]:
        return "skipped"
    # Passed, some of it only on a second run after one of wine's symptoms.
    if recorded.get("second_runs"):
        return "flaky"
    return "passed"


def counts_text(recorded):
    text = "%d passed, %d failed, %d skipped" % (recorded["passed"], recorded["failed"],
                                                recorded["skipped"])
    if recorded.get("not_run"):
        text += ", %d not run" % recorded["not_run"]
    return text


# The lines of a step's log that the console shows when it passed its time
# limit.
TAIL_LINES = 60


def report_end(recorded, log_path):
    with console() as out:
        if recorded.get("time_limit"):
            out.write("==== %s: passed its time limit of %d s; the last %d lines of its log "
                      "(%s)\n" % (recorded["name"], recorded["time_limit"], TAIL_LINES,
                                   log_path))
            with open(log_path, errors="replace") as log:
                out.write("".join(log.readlines()[-TAIL_LINES:]))
            out.write("".join(line + "\n" for line in recorded["not_passed"]))
        elif verdict(recorded) == "failed":
            failed_output.write(out, recorded, log_path)
            out.write("".join(line + "\n" for line in recorded["not_passed"]))
        out.write("".join(line + "\n" for line in recorded.get("second_runs", [])))
        out.write("%-26s %-7s %-36s %7.1f s%s\n" % (recorded["name"], verdict(recorded),
                                                   counts_text(recorded), recorded["wall"],
                                                   step_cache.console_note(recorded)))


def run_step(kind, arguments):
    os.makedirs(LOGS, exist_ok=True)
    os.makedirs(OUTCOMES, exist_ok=True)
    name = step_name(kind, arguments)
    cache = step_cache.Entry(kind, arguments, name)
    reused = cache.reuse(all(passed_here(before) for before in prerequisites(kind, arguments)))
    if reused:
        report_end(reused, os.path.join(LOGS, name + ".log"))
        return
    started = time.time()
    start = time.monotonic()
    with share_of_processors(name) as (jobs, unreadable_jobserver):
        step = Step(name, jobs, kind)
        if cache.why_run():
            step.note(cache.why_run())
        try:
            if unreadable_jobserver:
                raise unreadable_jobserver
            KINDS[kind](step, *(arguments[1:] if kind == "prepare" else arguments))
        except TimeLimit as limit:
            step.note("%s: %s" % (name, limit))
            step.outcome.count("%s: %s" % (name, limit), 1)
            step.timed_out = limit.seconds
        except Exception as error:  # the step's own fault: one failure, and the run goes on
            step.note("%s: %r" % (name, error))
            step.outcome.count("%s: %s" % (name, error), 1)
        step.log.close()
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    recorded = {
        "name": name, "passed": step.outcome.passed, "failed": step.outcome.failed,
        "skipped": step.outcome.skipped,
        "not_passed": step.outcome.not_passed + step.outcome_lines(),
        "second_runs": step.outcome.second_runs,
        "not_run": step.held[0] if step.held else 0,
        "not_run_uncounted": not step.ran and (step.held is None or not step.held[1]),
        "time_limit": step.timed_out, "recount": step.recount,
        "prepare_failed": step.prepare_failed, "ran": step.ran, "jobs": jobs,
        "started": started, "wall": time.monotonic() - start,
        "cpu": used.ru_utime + used.ru_stime,
        "peak_mib": used.ru_maxrss // 1024,
    }
    with open(os.path.join(OUTCOMES, name + ".json"), "w") as text:
        json.dump(recorded, text)
    cache.keep(recorded, verdict(recorded) == "passed")
    report_end(recorded, step.log_path)


def passed_here(name):
    """Whether a step before this one passed in this run."""
    recorded = outcome_of(name)
    return bool(recorded) and verdict(recorded) == "passed"


def prerequisites(kind, arguments):
    """The steps that must have passed in this run for this one to run."""
    if kind == "test":
        return [arguments[0] + ".build"]
    if kind in step_cache.RELEASE_CHECKS:
        return ["release"]
    if kind == "release":
        return [preset + ".build" for preset in step_cache.release_presets()]
    if kind in ("lint", "fuzz"):
        return ["default.configure", "fuzz.configure"] if kind == "lint" else ["fuzz.configure"]
    return []


# --- the summary -------------------------------------------------------------------

def summary(names):
    """Prints what did not pass, the steps by wall time and the summary line;
    gives scripts/test.sh's exit code."""
    total = Outcome()
    steps = []
    for name in names:
        recorded = outcome_of(name)
        if recorded is None:
            recorded = {"name": name, "passed": 0, "failed": 1, "skipped": 0,
                        "not_passed": ["failed: %s: the step left no outcome" % name],
                        "jobs": 0, "started": None, "wall": 0.0, "cpu": 0.0, "peak_mib": 0}
        if recorded.get("not_run_uncounted") and recorded.get("recount"):
            count_again(recorded)
        steps.append(recorded)
        total.passed += recorded["passed"]
        total.failed += recorded["failed"]
        total.skipped += recorded["skipped"]
        total.not_passed += recorded["not_passed"]
        total.second_runs += recorded.get("second_runs", [])
        total.not_run += recorded.get("not_run", 0)
    uncounted = sum(1 for recorded in steps if recorded.get("not_run_uncounted"))
    print_table(steps)
    reused = sum(1 for recorded in steps if recorded.get("reused"))
    if reused:
        print("reused: %d of %d steps, whose inputs were those of their last passing run "
              "(CI=true or DIGITSUM_REUSE=off runs them all)" % (reused, len(steps)))
    if total.second_runs:
        print("== passed only on a second run, after one of wine's symptoms "
              "(scripts/ctest_report.py)")
        print("\n".join(total.second_runs))
    if total.not_passed:
        print("== not passed")
        print("\n".join(total.not_passed))
    status = 1 if total.failed else 0
    if os.environ.get("CI") == "true" and total.skipped:
        print("CI runs every test, and %d could not run here: install what the skips name"
              % total.skipped)
        status = 1
    if total.second_runs:
        print("second runs: %d of the passed tests passed only on their second run, after "
              "one of wine's symptoms" % len(total.second_runs))
    if total.not_run or uncounted:
        print("not run: %d tests of steps that could not run%s" % (
            total.not_run, ", and those of %d step(s) that could not be counted" % uncounted
            if uncounted else ""))
    print("summary: %d passed, %d failed, %d skipped" % (total.passed, total.failed,
                                                       total.skipped))
    return status


def count_again(recorded):
    """Counts the tests of a test step that could not run once more, at the
    end of the run: a GoogleTest binary that its build did not make counts
    with the cases of another build's, which may have been built since."""
    held = tests_held(recorded["recount"][0], recorded["recount"][1:])
    if held is None or held[0] < recorded["not_run"]:
        return
    recorded["not_run"], recorded["not_run_uncounted"] = held[0], not held[1]
    prefix = "not run: %s:" % recorded["name"]
    recorded["not_passed"] = [line for line in recorded["not_passed"]
                              if not line.startswith(prefix)] + [held_line(recorded["name"], held)]


def print_table(steps):
    """The steps, the slowest first: when each started (seconds into the
    run), its wall and processor seconds, the jobs it was given and its
    largest process."""
    starts = [recorded["started"] for recorded in steps if recorded["started"] is not None]
    first = min(starts, default=0)
    print("== steps, the slowest first")
    print("%-26s %6s %7s %7s %5s %9s  %s" % ("step", "start", "wall s", "cpu s", "jobs",
                                            "largest", "outcome"))
    for recorded in sorted(steps, key=lambda recorded: -recorded["wall"]):
        start = recorded["started"] - first if recorded["started"] is not None else 0
        print("%-26s %6.0f %7.1f %7.1f %5d %5d MiB  %s" % (
            recorded["name"], start, recorded["wall"], recorded["cpu"], recorded["jobs"],
            recorded["peak_mib"], verdict(recorded) + step_cache.table_note(recorded) + (
                ", %d tests" % recorded["not_run"] if recorded.get("not_run") else "")))
    run_seconds = os.environ.get("DIGITSUM_RUN_SECONDS")
    if run_seconds:
        print("%-26s %6s %7s %7.1f" % ("the whole run", "", run_seconds,
                                       sum(recorded["cpu"] for recorded in steps)))


def main():
    kind, arguments = sys.argv[1], sys.argv[2:]
    if kind == "summary":
        return summary(arguments)
    if kind not in KINDS:
        sys.exit("test_step.py: unknown kind of step %r" % kind)
    run_step(kind, arguments)
    return 0


if __name__ == "__main__":
    sys.exit(main())
