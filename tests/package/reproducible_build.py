"""Makes the release twice, in two folders at two times, and checks that both
give the same bytes: every file of dist/ (the packages of each processor,
the source archive, the Arch package and SHA256SUMS), and each build's
program as built, with its debug information.

The first release is made in the git checkout by scripts/release.sh, inside
the sources (build/reproducible/one), or it is the one given with --first,
as scripts/test.sh makes it from its own builds (build/PRESET, with the
tests). The second is made from the first's source archive, unpacked in
build/reproducible/another-place/two, which is no git checkout, with its
builds beside it, at a path of another length: there the install step and
cpack take the time of the top CMakeLists.txt, which the archive gives the
commit's time, in place of the commit's own (tests/package/package_test.py checks
the commit's). SOURCE_DATE_EPOCH is unset. Where the releases differ,
diffoscope shows how, where it is installed.

Both releases are of HEAD: the working tree must not differ from it.
Outside a git checkout there is no source archive to make the second
release from, and the check is skipped (exit code 77).

Usage: tests/package/reproducible_build.py [--first DIST --first-builds DIR]
       (DIGITSUM_WERROR=ON turns warnings into errors)
"""

import argparse
import filecmp
import glob
import os
import re
import shutil
import subprocess
import sys
import time

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.path.join(SOURCE_TREE, "build", "reproducible")
# A whole release, on two busy cores, takes well under this.
RELEASE_SECONDS = 2400
# Of diffoscope's report on each pair that differs.
SHOWN_LINES = 60
SKIPPED = 77


def in_git_checkout():
    result = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=SOURCE_TREE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and os.path.realpath(result.stdout.strip()) == SOURCE_TREE


def release(tree, build_root, dist, log, *options):
    """Runs the release script of `tree`; gives whether it succeeded."""
    environment = {name: value for name, value in os.environ.items()
                   if name != "SOURCE_DATE_EPOCH"}
    command = [os.path.join(tree, "scripts", "release.sh"), "--build-root", build_root,
               "--dist", dist, *options]
    with open(log, "a") as output:
        output.write("$ %s\n" % " ".join(command))
        output.flush()
        try:
            subprocess.run(command, check=True, stdout=output, stderr=subprocess.STDOUT,
                           timeout=RELEASE_SECONDS, env=environment)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
            print("reproducible: a release failed (%s); the end of %s:" % (failure, log))
            with open(log) as text:
                print("".join(text.readlines()[-40:]))
            return False
    return True


def programs(build_root):
    """The program of each build under build_root, by the build's name."""
    found = {}
    for program in sorted(glob.glob(os.path.join(build_root, "*", "digitsum")) +
                          glob.glob(os.path.join(build_root, "*", "digitsum.exe"))):
        found[os.path.basename(os.path.dirname(program))] = program
    return found


def show_difference(first, second):
    diffoscope = shutil.which("diffoscope")
    if not diffoscope:
        print("  (diffoscope would show how: scripts/install-deps.sh package)")
        return
    result = subprocess.run([diffoscope, "--text", "-", first, second], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=600)
    lines = result.stdout.splitlines()
    print("\n".join(lines[:SHOWN_LINES]))
    if len(lines) > SHOWN_LINES:
        print("  ... %d lines more: diffoscope %s %s" % (len(lines) - SHOWN_LINES, first, second))


def compare(kind, first, second):
    """Compares two {name: path} maps; prints the verdict, gives whether the
    same names have the same bytes."""
    if not first:
        print("reproducible: %s: the first release has none" % kind)
        return False
    if sorted(first) != sorted(second):
        print("reproducible: %s: the releases made other files: %s and %s"
              % (kind, sorted(first), sorted(second)))
        return False
    differing = [name for name in sorted(first)
                 if not filecmp.cmp(first[name], second[name], shallow=False)]
    for name in differing:
        print("reproducible: %s: %s differs: %s and %s" % (kind, name, first[name], second[name]))
        show_difference(first[name], second[name])
    if differing:
        return False
    print("reproducible: %s: the same bytes in both releases: %s" % (kind, ", ".join(sorted(first))))
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--first", help="the dist/ of a release already made")
    parser.add_argument("--first-builds", help="the builds that it was made from")
    args = parser.parse_args()
    if bool(args.first) != bool(args.first_builds):
        parser.error("--first and --first-builds go together")
    if not in_git_checkout():
        print("skipped: reproducible: not a git checkout, so no source archive to build the "
              "second release from")
        return SKIPPED
    changed = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                             cwd=SOURCE_TREE, check=True, stdout=subprocess.PIPE,
                             text=True).stdout
    if changed:
        print("reproducible: the working tree differs from HEAD, whose source archive the second "
              "release is built from; commit first:\n" + changed)
        return 1

    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    log = os.path.join(WORK, "release.log")
    if args.first:
        first_dist = os.path.realpath(args.first)
        first_builds = os.path.realpath(args.first_builds)
    else:
        first_builds = os.path.join(WORK, "one", "build")
        first_dist = os.path.join(WORK, "one", "dist")
        if not release(SOURCE_TREE, first_builds, first_dist, log):
            return 1
    archives = [name for name in os.listdir(first_dist)
                if re.fullmatch(r"digitsum-[0-9][0-9.]*\.tar\.gz", name)]
    if len(archives) != 1:
        print("reproducible: the first release holds no one source archive: %s" % archives)
        return 1
    archive = os.path.join(first_dist, archives[0])
    second_place = os.path.join(WORK, "another-place", "two")
    os.makedirs(second_place)
    # Unpacked as a user unpacks it: the files keep the commit's time.
    subprocess.run(["tar", "-xzf", archive, "-C", second_place], check=True)
    top = re.sub(r"\.tar\.gz$", "", os.path.basename(archive))
    second_tree = os.path.join(second_place, top)
    second_builds = os.path.join(second_place, "build")
    second_dist = os.path.join(second_place, "dist")
    if not release(second_tree, second_builds, second_dist, log, "--source-archive", archive):
        return 1
    first_made, second_made = (int(os.stat(os.path.join(dist, "SHA256SUMS")).st_mtime)
                               for dist in (first_dist, second_dist))
    if second_made <= first_made:
        print("reproducible: both releases were made within one second, so their times do not "
              "differ")
        return 1
    print("reproducible: released at %s and %s, from %s and %s"
          % (time.strftime("%H:%M:%S", time.gmtime(first_made)),
             time.strftime("%H:%M:%S", time.gmtime(second_made)), first_builds, second_builds))

    def files(folder):
        return {name: os.path.join(folder, name) for name in os.listdir(folder)}
    same = compare("dist", files(first_dist), files(second_dist))
    second_programs = programs(second_builds)
    first_programs = {name: path for name, path in programs(first_builds).items()
                      if name in second_programs}
    same = compare("programs as built", first_programs, second_programs) and same
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
