"""Makes the release twice and checks that both give the same bytes: every
file of dist/ (the packages of each processor, the source archive, the Arch
package and SHA256SUMS), and each build's program as built, with its debug
information.

The first release is made in the git checkout by scripts/release.sh, inside
the sources (build/reproducible/one), or it is the one given with --first,
as scripts/test.sh makes it from its own builds (build/PRESET, with the
tests). The second is made from the first's source archive, unpacked in
build/reproducible/another-place/two, which is no git checkout, with its
builds beside it (in the system's temporary folder instead where the
checkout lies in a folder that the other user cannot reach); there the install step and cpack take the time of the
top CMakeLists.txt, which the archive gives the commit's time, in place of
the commit's own (tests/package/package_test.py checks the
commit's).
SOURCE_DATE_EPOCH is unset.

The second release varies what Debian's reprotest varies, each to a value
that the first is unlikely to have: the build path (and its length), the
user and group (nobody:nogroup, through setpriv), HOME (a folder that does
not exist), the locale (fr_CH.UTF-8, whose collation and number format are
not C's), the time zone (GMT-14), the umask (077), the host and domain name
(in a UTS namespace of its own), the number of processors (half of those
that the first may use, through taskset), the order in which the file
system lists a folder (disorderfs, shuffled on every listing) and the time
(a year on, through faketime, beside the later real time). reprotest
itself is not run: it makes a control build of its own beside the one it
varies, a third release here. What cannot be varied here, such as the user
without root or the file order without FUSE, is named, and the rest is
varied all the same. Where the releases differ, diffoscope shows how,
where it is installed.

Then both releases are signed with the same throwaway keys
(tests/package/signing_keys.py) by scripts/release.sh --sign-only, the
second by its own tree and with the same variations, and the two signed
releases must give the same bytes too.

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
import pwd
import re
import shutil
import subprocess
import stat
import sys
import tempfile
import time

import signing_keys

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


# The values of the second release (reprotest's kind of values).
OTHER_USER = "nobody"
OTHER_HOME = "/nonexistent/second-release"
OTHER_LOCALE = "fr_CH.UTF-8"
OTHER_TIME_ZONE = "GMT-14"
OTHER_UMASK = 0o077
OTHER_HOST = "second-release"
OTHER_DOMAIN = "digitsum-build.invalid"
OTHER_TIME = "+373d"


class Variations:
    """How the second release is run: the command before release.sh, its
    environment and umask, and what was varied and what was not."""

    def __init__(self):
        self.wrapper = []
        self.environment = {name: value for name, value in os.environ.items()
                            if name != "SOURCE_DATE_EPOCH"}
        self.umask = None
        self.owner = None
        self.varied = ["build path"]
        self.not_varied = []

    def vary_all(self, place):
        """Everything but the file order, which needs a mount (disorderfs);
        `place` becomes the other user's."""
        root = os.geteuid() == 0
        if root:
            # A host and domain name of its own, in a UTS namespace.
            self.wrapper += ["unshare", "--uts", "--", "sh", "-c",
                             'hostname "$1" && domainname "$2" && shift 2 && exec "$@"',
                             "sh", OTHER_HOST, OTHER_DOMAIN]
            self.varied.append("host and domain name (%s, %s)" % (OTHER_HOST, OTHER_DOMAIN))
        else:
            self.not_varied.append("host and domain name (it takes root)")
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) > 1:
            fewer = cpus[:len(cpus) // 2]
            self.wrapper += ["taskset", "--cpu-list", ",".join(map(str, fewer))]
            self.varied.append("processors (%d of %d)" % (len(fewer), len(cpus)))
        else:
            self.not_varied.append("processors (one only)")
        if root:
            user = pwd.getpwnam(OTHER_USER)
            self.owner = (user.pw_uid, user.pw_gid)
            self.wrapper += ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                             "--clear-groups", "--"]
            self.environment.update(USER=OTHER_USER, LOGNAME=OTHER_USER)
            self.varied.append("user and group (%s)" % OTHER_USER)
        else:
            self.not_varied.append("user and group (it takes root)")
        if shutil.which("faketime"):
            # Monotonic clocks as they are: faked, they hang some programs.
            self.wrapper += ["faketime", "-f", OTHER_TIME]
            self.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
            self.varied.append("time (%s, faketime)" % OTHER_TIME)
        else:
            self.not_varied.append("time beyond the later start (no faketime: "
                                   "scripts/install-deps.sh package)")
        self.environment["HOME"] = OTHER_HOME
        self.varied.append("HOME (%s)" % OTHER_HOME)
        if locale_exists(OTHER_LOCALE):
            self.environment.update(LANG=OTHER_LOCALE, LC_ALL=OTHER_LOCALE,
                                    LANGUAGE=OTHER_LOCALE.split(".")[0])
            self.varied.append("locale (%s)" % OTHER_LOCALE)
        else:
            self.not_varied.append("locale (no %s: locales-all)" % OTHER_LOCALE)
        self.environment["TZ"] = OTHER_TIME_ZONE
        self.varied.append("time zone (%s)" % OTHER_TIME_ZONE)
        self.umask = OTHER_UMASK
        self.varied.append("umask (%04o)" % OTHER_UMASK)
        if self.owner:
            for folder, _, names in os.walk(place):
                for path in [folder] + [os.path.join(folder, name) for name in names]:
                    os.lchown(path, *self.owner)

    def start(self):
        if self.umask is not None:
            os.umask(self.umask)


def locale_exists(name):
    result = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, text=True)
    wanted = name.lower().replace("utf-8", "utf8")
    return wanted in result.stdout.lower().split()


class ShuffledFolder:
    """A folder whose listings come in another order each time, through
    disorderfs (FUSE) over a folder beside it; a plain folder where FUSE is
    not to be had, with the reason."""

    def __init__(self, path):
        self.path = path
        self.backing = path + "-files"
        self.mounted = False
        self.reason = None

    def __enter__(self):
        os.makedirs(self.backing)
        os.makedirs(self.path)
        if not shutil.which("disorderfs"):
            self.reason = "no disorderfs (scripts/install-deps.sh package)"
        elif not os.path.exists("/dev/fuse"):
            self.reason = "no /dev/fuse"
        else:
            result = subprocess.run(
                ["disorderfs", "--shuffle-dirents=yes", "--multi-user=yes", self.backing,
                 self.path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.mounted = result.returncode == 0
            if not self.mounted:
                self.reason = "disorderfs could not mount: " + result.stdout.strip()
        return self

    def __exit__(self, *_):
        if self.mounted:
            unmount(self.path)


def unmount(path):
    # Lazily: a program of the build that still holds a file there would
    # keep the mount busy.
    subprocess.run(["fusermount", "-u", "-z", path], check=False)


def reachable_by_others(path):
    """Whether a user of no group of the owners' can reach `path`."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def release(tree, build_root, dist, log, *options, variations=None):
    """Runs the release script of `tree`; gives whether it succeeded."""
    variations = variations or Variations()
    command = variations.wrapper + [os.path.join(tree, "scripts", "release.sh"), "--build-root",
                                    build_root, "--dist", dist, *options]
    with open(log, "a") as output:
        output.write("$ %s\n" % " ".join(command))
        output.flush()
        try:
            subprocess.run(command, check=True, stdout=output, stderr=subprocess.STDOUT,
                           timeout=RELEASE_SECONDS, env=variations.environment,
                           preexec_fn=variations.start)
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

    for left in glob.glob(os.path.join(WORK, "another-place")):
        if os.path.ismount(left):
            unmount(left)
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
    # The other user must reach the second release's folder: where the
    # checkout lies in a folder closed to others (as /root), it is made in
    # the system's temporary folder.
    places = WORK
    if os.geteuid() == 0 and not reachable_by_others(WORK):
        places = tempfile.mkdtemp(prefix="digitsum-reproducible-")
        os.chmod(places, 0o755)
    with ShuffledFolder(os.path.join(places, "another-place")) as shuffled:
        second_place = os.path.join(shuffled.path, "two")
        os.makedirs(second_place)
        # Unpacked as a user unpacks it: the files keep the commit's time.
        subprocess.run(["tar", "-xzf", os.path.join(first_dist, archives[0]), "-C",
                        second_place], check=True)
        # Read by the other user, beside the tree.
        archive = shutil.copy(os.path.join(first_dist, archives[0]), second_place)
        variations = Variations()
        if shuffled.mounted:
            variations.varied.append("file order (disorderfs)")
        else:
            variations.not_varied.append("file order (%s)" % shuffled.reason)
        variations.vary_all(shuffled.backing)
        print("reproducible: the second release varies: " + "; ".join(variations.varied))
        if variations.not_varied:
            print("reproducible: not varied here: " + "; ".join(variations.not_varied))
            if os.environ.get("CI") == "true":
                # CI must vary everything, as it runs every test.
                print("reproducible: CI varies every one")
                return 1
        top = re.sub(r"\.tar\.gz$", "", os.path.basename(archive))
        second_tree = os.path.join(second_place, top)
        second_builds = os.path.join(second_place, "build")
        second_dist = os.path.join(second_place, "dist")
        if not release(second_tree, second_builds, second_dist, log, "--source-archive", archive,
                       variations=variations):
            return 1
        outcome = compare_releases(first_dist, first_builds, second_dist, second_builds)
        if outcome == 0:
            outcome = compare_signed_releases(first_dist, first_builds, second_tree, second_dist,
                                              second_builds, places, variations, log)
    if places != WORK and outcome == 0:
        shutil.rmtree(places)
    return outcome


def compare_signed_releases(first_dist, first_builds, second_tree, second_dist, second_builds,
                            places, variations, log):
    """Both releases signed with the same throwaway keys, each by its own
    tree, the second with its variations: the same bytes again."""
    keys_folder = tempfile.mkdtemp(prefix="digitsum-test-keys-")
    try:
        keys = signing_keys.make(keys_folder)
        first_variations = Variations()
        first_variations.environment.update(keys.environment())
        first_signed = os.path.join(WORK, "one-signed")
        if not release(SOURCE_TREE, first_builds, first_signed, log, "--sign-only", first_dist,
                       variations=first_variations):
            return 1
        # The other user's own copy of the keys, which gpg wants to be its.
        second_keys_folder = os.path.join(places, "keys")
        shutil.copytree(keys_folder, second_keys_folder, symlinks=True,
                        ignore=shutil.ignore_patterns("S.*"))
        if variations.owner:
            for folder, _, names in os.walk(second_keys_folder):
                for path in [folder] + [os.path.join(folder, name) for name in names]:
                    os.lchown(path, *variations.owner)
        second_keys = signing_keys.Keys(second_keys_folder)
        variations.environment.update(second_keys.environment())
        second_signed = os.path.join(os.path.dirname(second_dist), "dist-signed")
        try:
            if not release(second_tree, second_builds, second_signed, log, "--sign-only",
                           second_dist, variations=variations):
                return 1
        finally:
            signing_keys.remove(second_keys_folder)

        def files(folder):
            return {name: os.path.join(folder, name) for name in os.listdir(folder)}
        return 0 if compare("signed dist", files(first_signed), files(second_signed)) else 1
    finally:
        signing_keys.remove(keys_folder)


def compare_releases(first_dist, first_builds, second_dist, second_builds):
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
