"""Debian packages of any architecture, fetched with `apt-get download`
against an apt state of this test's own (sources list, lists, cache and
architecture under a cache folder), so that the machine's apt configuration
and dpkg architectures stay as they are. What was fetched is kept, and
reused for a week without asking apt; after that apt's lists are read
again, and updated from the archive only where they no longer name a
package or its version is gone."""

import fcntl
import json
import os
import re
import subprocess
import tarfile
import time

ARCHIVE = "http://deb.debian.org/debian"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# How long the archive is not asked again for what was fetched: a kernel
# package updated meanwhile is taken up a week later at most.
RECHECK_SECONDS = 7 * 24 * 3600


class Unavailable(Exception):
    """A package that could not be had, with the reason."""


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "digitsum", "kernel")


class AptState:
    """apt's view of one release of one architecture, in a folder of its own."""

    def __init__(self, release, architecture):
        self.folder = os.path.join(cache_root(), "apt", "%s-%s" % (release, architecture))
        self.debs = os.path.join(self.folder, "debs")
        for folder in ("lists/partial", "archives/partial", "debs"):
            os.makedirs(os.path.join(self.folder, folder), exist_ok=True)
        sources = os.path.join(self.folder, "sources.list")
        # Replaced whole, as another test of the same state may be reading it.
        written = "%s.%d" % (sources, os.getpid())
        with open(written, "w") as listing:
            listing.write("deb [arch=%s signed-by=%s] %s %s main\n"
                          % (architecture, KEYRING, ARCHIVE, release))
        os.replace(written, sources)
        self.options = [
            "-o", "Dir::Etc::SourceList=" + sources,
            "-o", "Dir::Etc::SourceParts=/nonexistent",
            "-o", "Dir::State::Lists=" + os.path.join(self.folder, "lists"),
            "-o", "Dir::Cache=" + self.folder,
            "-o", "Dir::Cache::Archives=" + os.path.join(self.folder, "archives"),
            "-o", "Dir::State::status=/dev/null",
            "-o", "APT::Architecture=" + architecture,
            "-o", "APT::Architectures::=" + architecture,
            "-o", "Acquire::Languages=none",
            # The folder is this state's alone, and the lock below keeps
            # two tests of one state apart.
            "-o", "Debug::NoLocking=1",
            # Root's download goes to a folder that apt's own user may not
            # write; it warns and downloads all the same.
            "-o", "APT::Sandbox::User=root",
        ]

    def apt(self, tool, *arguments):
        result = subprocess.run([tool, *self.options, *arguments], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=600)
        return result.returncode, result.stdout + result.stderr

    def update(self):
        status, said = self.apt("apt-get", "-q", "update")
        if status != 0:
            raise Unavailable("apt-get update failed: " + said.strip()[-400:])

    def exact_name(self, package):
        """The package that a meta-package such as linux-image-arm64 stands
        for, as its first dependency names it; a package of its own as it is."""
        status, said = self.apt("apt-cache", "show", "--no-all-versions", package)
        if status != 0 or not said.strip():
            return None
        found = re.search(r"^Depends: ([^\s,(]+)", said, re.M)
        if package.startswith("linux-image-") and found and found.group(1).startswith(
                "linux-image-"):
            return found.group(1)
        return package

    def version_of(self, package):
        status, said = self.apt("apt-cache", "show", "--no-all-versions", package)
        found = re.search(r"^Version: (\S+)", said, re.M) if status == 0 else None
        return found.group(1) if found else None

    def cached_deb(self, package, version):
        # apt-get download names the file PACKAGE_VERSION_ARCH.deb, with the
        # epoch's colon escaped.
        prefix = "%s_%s_" % (package, version.replace(":", "%3a"))
        for name in os.listdir(self.debs):
            if name.startswith(prefix) and name.endswith(".deb"):
                return os.path.join(self.debs, name)
        return None

    def resolved(self, package):
        """(exact package, version), updating the lists once where they do
        not name it yet."""
        exact = self.exact_name(package)
        if exact is None or self.version_of(exact) is None:
            self.update()
            exact = self.exact_name(package)
        version = self.version_of(exact) if exact else None
        if version is None:
            raise Unavailable("the archive has no package %s" % package)
        return exact, version

    def deb(self, package):
        """The path of the package's .deb, downloaded where not cached."""
        exact, version = self.resolved(package)
        cached = self.cached_deb(exact, version)
        if cached:
            return cached
        status, said = subprocess_in(self.debs, ["apt-get", *self.options, "-q", "download",
                                                 "%s=%s" % (exact, version)])
        if status != 0:
            # Lists older than the archive name a version it no longer holds.
            self.update()
            exact, version = self.resolved(package)
            status, said = subprocess_in(self.debs, ["apt-get", *self.options, "-q",
                                                     "download", "%s=%s" % (exact, version)])
        cached = self.cached_deb(exact, version)
        if status != 0 or not cached:
            raise Unavailable("apt-get download %s failed: %s" % (exact, said.strip()[-400:]))
        return cached


def subprocess_in(folder, command):
    result = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, timeout=1200)
    return result.returncode, result.stdout + result.stderr


def unpacked_file(deb, pattern, folder):
    """The first file of `deb` whose path matches `pattern`, unpacked once
    into `folder`; the rest of the package (a kernel's modules) is not."""
    target = os.path.join(folder, os.path.basename(deb) + ".d")
    for root, _, names in os.walk(target):
        for name in names:
            path = os.path.join(root, name)
            if re.fullmatch(pattern, os.path.relpath(path, target)):
                return path
    contents = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    try:
        with tarfile.open(fileobj=contents.stdout, mode="r|") as archive:
            for member in archive:
                name = os.path.normpath(member.name)
                if member.isfile() and re.fullmatch(pattern, name):
                    partial = os.path.join(target, name + ".partial")
                    os.makedirs(os.path.dirname(partial), exist_ok=True)
                    with archive.extractfile(member) as source, open(partial, "wb") as copy:
                        copy.write(source.read())
                    os.chmod(partial, 0o755)
                    os.replace(partial, partial[:-len(".partial")])
                    return partial[:-len(".partial")]
    finally:
        contents.stdout.close()
        contents.kill()
        contents.wait()
    raise Unavailable("%s holds no file %s" % (os.path.basename(deb), pattern))


def fetched(release, architecture, wanted):
    """{package: path of the file the pattern names} for `wanted`, a dict of
    package to file pattern, all of one release and architecture. What an
    earlier run fetched is taken as it is for a week, without asking apt."""
    state = AptState(release, architecture)
    record = os.path.join(state.folder, "fetched.json")
    with open(os.path.join(state.folder, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(record) as saved:
                known = json.load(saved)
            fresh = time.time() - os.path.getmtime(record) < RECHECK_SECONDS
        except (OSError, ValueError):
            known, fresh = {}, False
        paths = {package: known.get(package) for package in wanted}
        if fresh and all(path and os.path.isfile(path) for path in paths.values()):
            return paths
        paths = {package: unpacked_file(state.deb(package), pattern,
                                        os.path.join(state.folder, "unpacked"))
                 for package, pattern in wanted.items()}
        known.update(paths)
        with open(record + ".new", "w") as saved:
            json.dump(known, saved)
        os.replace(record + ".new", record)
        return paths
