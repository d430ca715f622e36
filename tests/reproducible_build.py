"""Builds the sources twice, in two folders and at two times, and checks that
both builds give the same bytes: the program as built and as installed
stripped, and the packages, of the Linux build and both Windows builds.

The first copy of the sources is built inside itself, the second beside
itself, at a path of another length. SOURCE_DATE_EPOCH is unset. The copies
are like unpacked archives of the sources: no git trees, their files keep
their times, and the install step and cpack take the time of the top
CMakeLists.txt in place of the commit's (tests/package_test.py checks the
commit's). Where the builds differ, diffoscope shows how, where it is
installed. The copies stay in build/reproducible.

Usage: tests/reproducible_build.py   (DIGITSUM_WERROR=ON turns warnings into errors)
"""

import filecmp
import os
import shutil
import subprocess
import sys
import time

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
WORK = os.path.join(SOURCE_TREE, "build", "reproducible")
PRESETS = ["default", "windows", "windows64"]
# A build of the program alone, on two busy cores, takes well under this.
STEP_SECONDS = 1200
# Of diffoscope's report on each pair that differs.
SHOWN_LINES = 60


def run(command, log, **options):
    with open(log, "a") as output:
        output.write("$ %s\n" % " ".join(command))
        output.flush()
        subprocess.run(command, check=True, stdout=output, stderr=subprocess.STDOUT,
                       timeout=STEP_SECONDS, **options)


def source_files():
    """The files of the sources as they stand: tracked and new ones, less ignored ones."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=SOURCE_TREE, check=True, stdout=subprocess.PIPE).stdout
    names = [name.decode() for name in listed.split(b"\0") if name]
    return [name for name in names if os.path.isfile(os.path.join(SOURCE_TREE, name))]


def copy_sources(destination):
    for name in source_files():
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE_TREE, name), target)


def build(tree, build_root, log):
    """Builds every preset of `tree` in build_root/PRESET; gives the files to
    compare, by name, for each preset."""
    environment = {name: value for name, value in os.environ.items()
                   if name != "SOURCE_DATE_EPOCH"}
    results = {}
    for preset in PRESETS:
        build_dir = os.path.join(build_root, preset)
        run(["cmake", "--preset", preset, "-B", build_dir, "-DDIGITSUM_TESTS=OFF",
             "-DDIGITSUM_WERROR=%s" % os.environ.get("DIGITSUM_WERROR", "OFF")], log, cwd=tree,
            env=environment)
        run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)], log,
            env=environment)
        stripped = os.path.join(build_dir, "stripped")
        run(["cmake", "--install", build_dir, "--strip", "--prefix", stripped], log,
            env=environment)
        packages = os.path.join(build_dir, "packages")
        run(["cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", packages],
            log, cwd=build_dir, env=environment)
        files = {}
        for program in ["digitsum", "digitsum.exe"]:
            if os.path.isfile(os.path.join(build_dir, program)):
                files[program] = os.path.join(build_dir, program)
        for root, _, names in os.walk(stripped):
            for name in names:
                path = os.path.join(root, name)
                files["installed, stripped: " + os.path.relpath(path, stripped)] = path
        for name in os.listdir(packages):
            if name.endswith((".deb", ".zip")):
                files[name] = os.path.join(packages, name)
        results[preset] = files
    return results


def show_difference(first, second):
    diffoscope = shutil.which("diffoscope")
    if not diffoscope:
        print("  (diffoscope would show how: scripts/install-deps.sh package)")
        return
    result = subprocess.run([diffoscope, "--text", "-", first, second], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=STEP_SECONDS)
    lines = result.stdout.splitlines()
    print("\n".join(lines[:SHOWN_LINES]))
    if len(lines) > SHOWN_LINES:
        print("  ... %d lines more: diffoscope %s %s" % (len(lines) - SHOWN_LINES, first, second))


def compare(first_results, second_results):
    """Prints each preset's verdict; gives whether all are the same."""
    same = True
    for preset in PRESETS:
        first, second = first_results[preset], second_results[preset]
        if sorted(first) != sorted(second):
            print("reproducible: %s: the builds made other files: %s and %s"
                  % (preset, sorted(first), sorted(second)))
            same = False
            continue
        if not any(not name.startswith("installed") for name in first) or not any(
                name.endswith((".deb", ".zip")) for name in first):
            print("reproducible: %s: no program or no package to compare: %s" % (preset, first))
            same = False
        differing = [name for name in sorted(first)
                     if not filecmp.cmp(first[name], second[name], shallow=False)]
        for name in differing:
            print("reproducible: %s: %s differs: %s and %s"
                  % (preset, name, first[name], second[name]))
            show_difference(first[name], second[name])
        if differing:
            same = False
        else:
            print("reproducible: %s: the same bytes in both builds: %s"
                  % (preset, ", ".join(sorted(first))))
    return same


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    log = os.path.join(WORK, "build.log")
    os.makedirs(WORK)
    # The build inside its sources, and the build beside them.
    first_tree = os.path.join(WORK, "one", "digitsum")
    second_tree = os.path.join(WORK, "another-place", "two", "src")
    layouts = [(first_tree, os.path.join(first_tree, "build")),
               (second_tree, os.path.join(WORK, "another-place", "two", "build"))]
    results = []
    started = []
    try:
        for tree, build_root in layouts:
            started.append(int(time.time()))
            copy_sources(tree)
            results.append(build(tree, build_root, log))
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
        print("reproducible: a build failed (%s); the end of %s:" % (failure, log))
        with open(log) as output:
            print("".join(output.readlines()[-40:]))
        return 1
    if started[1] <= started[0]:
        print("reproducible: both builds started within one second, so their times "
              "do not differ")
        return 1
    print("reproducible: built at %s and %s, in %s and %s"
          % (time.strftime("%H:%M:%S", time.gmtime(started[0])),
             time.strftime("%H:%M:%S", time.gmtime(started[1])), first_tree, second_tree))
    return 0 if compare(*results) else 1


if __name__ == "__main__":
    sys.exit(main())
