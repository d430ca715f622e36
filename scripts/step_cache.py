#!/usr/bin/env python3
"""Reuses the outcome of a step of scripts/test.sh whose inputs are those of
its last passing run, as a build system reuses what is up to date; and the
per-file part of the static checks (clang-tidy) the same way.

A step's inputs, each by content:
- the tree: every file that git tracks or would track (the untracked ones
  that no .gitignore names), as the tree object that `git write-tree`
  makes of them through an index of its own, so that neither the index nor
  any branch changes; outside git, a hash of every file but build/ and
  dist/;
- the step's command (its kind and arguments);
- the environment that can change an outcome: DIGITSUM_* but the jobs, CI,
  the compilers' and the tools' variables, PATH, the locale and the time
  zone;
- the tools: dpkg's status file (every installed package's version) and
  the running kernel, and for a leg's suites the Debian packages that the
  kernel tests keep in ~/.cache/digitsum;
- what the step reads of earlier steps: a test step its build's programs
  and test lists, the release its ten builds', the release's checks the
  release (dist/), lint the compile databases.
A build, a configure and the benchmarks' build always run: ninja is their
cache, and takes a second where nothing changed. A step whose own outputs
later steps read (the release's dist/) is reused only while they are as it
left them.

Only a step that passed (nothing failed, nothing passed on a second run)
is kept (under CI=true too, for the same inputs with CI=true), one entry
per step, in build/steps-cache/STEP.json with its logs;
a step that runs and does not pass drops its entry, so that a failure is
never hidden by an earlier pass of the same inputs. A reused step counts
exactly what it counted when it ran, says so on its console line and in
the table, and its log is that run's, under a first line that says when it
ran. CI=true never reuses (CI runs everything from a fresh clone), nor
does DIGITSUM_REUSE=off.

Usage: step_cache.py tidy DATABASE FILE...   clang-tidy on each file whose
                                             inputs changed since it last
                                             passed (DIGITSUM_JOBS at once)
       step_cache.py inputs STEP_KIND [ARGUMENT...]   prints a step's inputs
"""

import concurrent.futures
import glob
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(TREE, "build")
CACHE = os.path.join(BUILD, "steps-cache")
TIDY_CACHE = os.path.join(BUILD, "tidy-cache")
LOGS = os.path.join(BUILD, "logs")
OUTCOMES = os.path.join(BUILD, "steps")

# The kinds of step whose outcome may be reused. The others build or
# configure, which ninja and CMake already do only where out of date.
# The kinds that check the release.
RELEASE_CHECKS = ("release-cases", "release-signed", "arch-package", "msi-packages",
                  "source-rpm", "debian-source", "repository", "reproducible")
REUSED_KINDS = ("test", "release", "fuzz", "lint") + RELEASE_CHECKS
# The kinds whose cases each have a log of their own, STEP.CASE.log.
CASE_LOGS = ("release-cases", "release-signed", "repository")

# Environment variables that can change a step's outcome, by name or by
# prefix; the jobs a step is given and the run's own bookkeeping cannot.
ENVIRONMENT_NAMES = re.compile(
    r"DIGITSUM_.*|CI|CC|CXX|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|PATH|LANG|LANGUAGE|LC_.*|TZ|"
    r"SOURCE_DATE_EPOCH|QEMU_.*|WINE.*|CMAKE_.*|CTEST_.*|PYTHON.*|DEB_.*|LD_.*|HOME|"
    r"GTEST_.*|ASAN_OPTIONS|UBSAN_OPTIONS")
NOT_INPUTS = ("DIGITSUM_JOBS", "DIGITSUM_RUN_SECONDS", "DIGITSUM_REUSE",
              "CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL")

# The files of a build that its tests and the release read: its programs
# and libraries, CMake's cache and the lists of its tests, the packaging
# settings and the files that configure filled in. Not its objects, nor
# what its tests write into it as they run.
BUILD_FILES = re.compile(r".*\.(exe|dll|cmake|rpmbuild|ld|rc|manifest)|CMakeCache\.txt")
# CMake's and CPack's own, and the Windows legs' wine prefix, which the
# suites make and wine updates as they run.
SKIPPED_FOLDERS = ("CMakeFiles", "Testing", "_CPack_Packages", "wineprefix")


def enabled():
    return os.environ.get("CI") != "true" and os.environ.get("DIGITSUM_REUSE") != "off"


def digest(*parts):
    hashed = hashlib.sha256()
    for part in parts:
        hashed.update(part if isinstance(part, bytes) else str(part).encode())
        hashed.update(b"\0")
    return hashed.hexdigest()


def file_digest(path):
    hashed = hashlib.sha256()
    with open(path, "rb") as content:
        for block in iter(lambda: content.read(1 << 20), b""):
            hashed.update(block)
    return hashed.hexdigest()


class Unreadable(Exception):
    """A step's inputs could not be read."""


def git(*arguments, environment=None):
    result = subprocess.run(["git", *arguments], cwd=TREE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **(environment or {})))
    if result.returncode != 0:
        raise Unreadable("git %s: exit code %d: %s" % (" ".join(arguments), result.returncode,
                                                       result.stderr.strip()))
    return result.stdout.strip()


def in_git_checkout():
    result = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=TREE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and os.path.realpath(result.stdout.strip()) == TREE


def tree_digest():
    """The tree as git would commit it with every new file added."""
    if not in_git_checkout():
        return folder_digest(TREE, skipped=("build", "dist", ".git"))
    with tempfile.TemporaryDirectory() as scratch:
        # A copy of the index, so that git hashes again only the files whose
        # times changed since it last looked.
        index = os.path.join(scratch, "index")
        real_index = git("rev-parse", "--path-format=absolute", "--git-path", "index")
        if os.path.exists(real_index):
            shutil.copyfile(real_index, index)
        # The objects of new and changed files go to a store of this call's
        # own beside the checkout's, which it only reads: the steps that run
        # side by side, and git's own upkeep of the shared store, never meet.
        os.makedirs(os.path.join(scratch, "objects"))
        environment = {"GIT_INDEX_FILE": index,
                       "GIT_OBJECT_DIRECTORY": os.path.join(scratch, "objects"),
                       "GIT_ALTERNATE_OBJECT_DIRECTORIES": git(
                           "rev-parse", "--path-format=absolute", "--git-path", "objects")}
        git("add", "--all", ".", environment=environment)
        return git("write-tree", environment=environment)


def folder_files(folder, skipped=(), wanted=None):
    """{path: digest} of every file under a folder (or of those that
    `wanted` takes)."""
    found = {}
    for path, folders, names in os.walk(folder):
        folders[:] = sorted(name for name in folders if name not in skipped and
                            os.path.relpath(os.path.join(path, name), folder) not in skipped)
        for name in sorted(names):
            full = os.path.join(path, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            if wanted and not wanted(full, name):
                continue
            found[os.path.relpath(full, folder)] = file_digest(full)
    return found


def folder_digest(folder, skipped=(), wanted=None):
    """Every file under a folder, by its path and content."""
    return digest(*[part for item in sorted(folder_files(folder, skipped, wanted).items())
                    for part in item])


def build_digest(preset):
    """What the tests and the release read of build/PRESET, file by file,
    so that a step's log can say which changed."""
    folder = os.path.join(BUILD, preset)
    if not os.path.isdir(folder):
        return {}

    # Not GoogleTest's lists of cases, which ctest writes from the binaries
    # (counted already) as it starts, nor the programs that the start's
    # tests build as they run (EXCLUDE_FROM_ALL), of the tree and the
    # build's settings, counted already.
    def wanted(path, name):
        return ((BUILD_FILES.fullmatch(name) or os.access(path, os.X_OK)) and
                not name.endswith("_tests.cmake") and not name.startswith("digitsum_refused_"))
    files = folder_files(folder, skipped=SKIPPED_FOLDERS, wanted=wanted)
    if "CMakeCache.txt" in files:
        files["CMakeCache.txt"] = cache_digest(os.path.join(folder, "CMakeCache.txt"))
    return files


def cache_digest(path):
    """CMake's cache by its settings: not its comments, which the second
    configure of a build rewrites, nor CMake's INTERNAL entries, which it
    derives from the settings, the tools and the tree."""
    with open(path, errors="replace") as cache:
        settings = sorted(line.rstrip("\n") for line in cache
                          if line.strip() and not line.startswith(("//", "#")) and
                          ":INTERNAL=" not in line)
    return digest(*settings)


def release_digest():
    """The release's files. Not the Arch package's build log beside the
    builds, which tests/package/arch_package_test.py reads too: makepkg
    stamps it with the time of each build, and the package it made is in
    dist/ already."""
    return folder_digest(os.path.join(TREE, "dist"))


def release_presets():
    """The builds that scripts/release.sh packages, from its own list."""
    with open(os.path.join(TREE, "scripts", "release.sh")) as script:
        found = re.search(r"^presets=\(([^)]*)\)", script.read(), re.MULTILINE)
    return found.group(1).split() if found else []


def environment_digest():
    return {name: value for name, value in sorted(os.environ.items())
            if ENVIRONMENT_NAMES.fullmatch(name) and name not in NOT_INPUTS}


def tools_digest():
    """The running kernel, and every installed package's version."""
    parts = [platform.release()]
    # The tests of this file name a status of their own, which no install
    # of another package on the machine changes while they run.
    for status in (os.environ.get("DIGITSUM_TOOLS_STATUS", "/var/lib/dpkg/status"),):
        parts.append(file_digest(status) if os.path.exists(status) else "no " + status)
    return digest(*parts)


def kernels_digest():
    """The Debian packages that the kernel tests boot, as they keep them."""
    kernels = os.path.join(os.path.expanduser("~"), ".cache", "digitsum")
    return digest(*sorted("%s %d" % (os.path.relpath(path, kernels), os.path.getsize(path))
                          for path in glob.glob(os.path.join(kernels, "**", "*.deb"),
                                                recursive=True)))


def reads(kind, arguments):
    """What the step reads of earlier steps, by content."""
    if kind == "test":
        return {"build " + arguments[0]: build_digest(arguments[0]), "kernels": kernels_digest()}
    if kind == "lint":
        return {"compile database " + preset:
                file_digest(path) if os.path.exists(path) else "missing"
                for preset in ("default", "fuzz")
                for path in [os.path.join(BUILD, preset, "compile_commands.json")]}
    builds = {}
    if kind in ("release", "reproducible"):
        builds = {"build " + preset: build_digest(preset) for preset in release_presets()}
    if kind in RELEASE_CHECKS:
        builds["release"] = release_digest()
    return builds


def inputs(kind, arguments):
    return {"command": [kind, *arguments], "tree": tree_digest(),
            "environment": environment_digest(), "tools": tools_digest(),
            **reads(kind, arguments)}


# The steps whose outputs later steps read, and what they are.
OUTPUTS = {"release": release_digest}


class Entry:
    """A step's inputs as it starts, and its entry in the cache."""

    def __init__(self, kind, arguments, name):
        self.kind = kind
        self.name = name
        self.path = os.path.join(CACHE, name + ".json")
        self.logs = os.path.join(CACHE, name + ".logs")
        self.unreadable = None
        try:
            self.inputs = inputs(kind, arguments) if kind in REUSED_KINDS else None
        except (OSError, Unreadable) as error:
            # Run, neither reused nor kept, and the entry before dropped.
            self.inputs = None
            self.unreadable = str(error)

    def reuse(self, prerequisites_passed):
        """The recorded outcome of the last passing run, if this run may
        reuse it, else None; also writes the step's outcome and its log."""
        if self.inputs is None or not enabled() or not prerequisites_passed:
            return None
        try:
            with open(self.path) as text:
                kept = json.load(text)
        except (OSError, ValueError):
            return None
        if kept.get("inputs") != self.inputs:
            self.changed = differences(kept.get("inputs", {}), self.inputs)
            return None
        outputs = OUTPUTS.get(self.kind)
        if outputs and kept.get("outputs") != outputs():
            self.changed = ["its outputs"]
            return None
        recorded = dict(kept["recorded"], reused={"started": kept["recorded"]["started"],
                                                  "wall": kept["recorded"]["wall"]})
        recorded.update(started=time.time(), wall=0.0, cpu=0.0, jobs=0, peak_mib=0)
        os.makedirs(LOGS, exist_ok=True)
        for log in sorted(os.listdir(self.logs)) if os.path.isdir(self.logs) else []:
            with open(os.path.join(self.logs, log), errors="replace") as kept_log, \
                    open(os.path.join(LOGS, log), "w") as out:
                if log == self.name + ".log":
                    out.write("reused: the outcome of the run of %s with the same inputs "
                              "(build/steps-cache/%s.json); that run's log:\n"
                              % (clock(recorded["reused"]["started"]), self.name))
                out.write(kept_log.read())
        write_json(os.path.join(OUTCOMES, self.name + ".json"), recorded)
        return recorded

    def keep(self, recorded, passing):
        """Keeps a passing outcome (nothing failed, nothing passed only on a
        second run, nothing past its time limit, nothing not run) for a later
        run, if the inputs did not change while the step ran; drops the entry
        of any other."""
        if self.unreadable:
            self.drop()
        if self.inputs is None:
            return
        passing = (passing and recorded["failed"] == 0 and recorded.get("ran", True) and
                   not recorded.get("prepare_failed") and not recorded.get("second_runs") and
                   not recorded.get("time_limit") and not recorded.get("not_run"))
        self.drop()
        if not passing:
            return
        now = inputs(self.kind, self.inputs["command"][1:])
        if now != self.inputs:
            with open(os.path.join(LOGS, self.name + ".log"), "a") as log:
                log.write("not kept for reuse: its inputs changed while it ran: %s\n"
                          % ", ".join(differences(self.inputs, now)))
            return
        os.makedirs(self.logs)
        # Its log, and each release case's of its own.
        logs = [os.path.join(LOGS, self.name + ".log")]
        if self.kind in CASE_LOGS:
            logs += glob.glob(os.path.join(LOGS, glob.escape(self.name) + ".*.log"))
        for log in logs:
            if os.path.exists(log):
                shutil.copy(log, self.logs)
        kept = {"inputs": self.inputs, "recorded": recorded}
        outputs = OUTPUTS.get(self.kind)
        if outputs:
            kept["outputs"] = outputs()
        write_json(self.path, kept)

    def drop(self):
        if os.path.exists(self.path):
            os.remove(self.path)
        shutil.rmtree(self.logs, ignore_errors=True)

    changed = None

    def why_run(self):
        """Why a step of a reused kind ran, for its log."""
        if self.unreadable:
            return "run: its inputs could not be read, so it is neither reused nor kept: " + \
                self.unreadable
        if self.inputs is None or not enabled():
            return None
        if self.changed is None:
            return "run: no passing run with these inputs is kept"
        return "run: changed since the last passing run: " + ", ".join(self.changed)


def differences(before, now):
    """The inputs that differ, and of a build the files (the first few)."""
    changed = []
    for name in sorted(set(before) | set(now)):
        if before.get(name) == now.get(name):
            continue
        files = before.get(name), now.get(name)
        if all(isinstance(value, dict) for value in files):
            paths = sorted(path for path in set(files[0]) | set(files[1])
                           if files[0].get(path) != files[1].get(path))
            name += " (%s%s)" % (", ".join(paths[:5]), ", ..." if len(paths) > 5 else "")
        changed.append(name)
    return changed


def clock(seconds):
    return time.strftime("%H:%M:%S", time.localtime(seconds))


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(path), delete=False) as text:
        json.dump(value, text)
    os.replace(text.name, path)


def console_note(recorded):
    """The end of a reused step's console line."""
    reused = recorded.get("reused")
    if not reused:
        return ""
    return "  reused: passed so at %s (%.1f s), the same inputs" % (clock(reused["started"]),
                                                                   reused["wall"])


def table_note(recorded):
    return " (reused)" if recorded.get("reused") else ""


# --- clang-tidy, file by file ------------------------------------------------

def headers_digest(database):
    """Every header of the tree and of the build, which any file may
    include: a header that changes checks every file again."""
    parts = []
    for root, skipped in ((TREE, ("build", "dist", ".git")), (os.path.dirname(database), ())):
        parts.append(folder_digest(root, skipped=skipped + SKIPPED_FOLDERS, wanted=lambda _, name:
                                   re.fullmatch(r".*\.(h|hpp|inc|ipp)", name)))
    return digest(*parts)


def tidy(database, files):
    """clang-tidy on each file, DIGITSUM_JOBS at once; a file whose inputs
    (its content, its compile command, every header, .clang-tidy and the
    tools) are those of a run that passed is not checked again."""
    with open(os.path.join(database, "compile_commands.json")) as text:
        commands = {os.path.realpath(os.path.join(entry["directory"], entry["file"])):
                    entry.get("command") or entry.get("arguments") for entry in json.load(text)}
    # The flags are in the compile command; of the environment, only where
    # the tools are found.
    common = digest(headers_digest(database), file_digest(os.path.join(TREE, ".clang-tidy")),
                    tools_digest(), os.environ.get("PATH", ""))

    def key(path):
        full = os.path.realpath(os.path.join(TREE, path))
        return digest(common, path, json.dumps(commands.get(full)), file_digest(full))

    def check(path):
        stamp = os.path.join(TIDY_CACHE, key(path))
        if enabled() and os.path.exists(stamp):
            return 0, None
        result = subprocess.run(["clang-tidy", "-p", database, "--quiet", path], cwd=TREE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
        if result.returncode == 0 and enabled():
            os.makedirs(TIDY_CACHE, exist_ok=True)
            with open(stamp, "w") as text:
                text.write(path + "\n")
        return result.returncode, result.stdout

    jobs = int(os.environ.get("DIGITSUM_JOBS") or os.cpu_count() or 1)
    status = 0
    with concurrent.futures.ThreadPoolExecutor(max(jobs, 1)) as pool:
        results = list(pool.map(check, files))
    for returncode, output in results:
        sys.stdout.write(output or "")
        status = status or returncode
    checked = sum(1 for returncode, output in results if output is not None)
    print("clang-tidy: %d of %d files checked, the others unchanged since they passed"
          % (checked, len(files)))
    return 1 if status else 0


def main():
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "tidy":
        return tidy(arguments[0], arguments[1:])
    if command == "inputs":
        print(json.dumps(inputs(arguments[0], arguments[1:]), indent=1, sort_keys=True))
        return 0
    sys.exit("step_cache.py: unknown command %r" % command)


if __name__ == "__main__":
    sys.exit(main())
