#!/usr/bin/env python3
"""What the machine gives scripts/test.sh: make's jobserver, whose free
tokens each step takes (scripts/test_step.py), and the number of jobs the
whole run may have at once.

Usage: machine.py jobs
  prints the run's jobs: one per processor that this process may run on,
  no more than its cgroup's processor quota, and no more than the memory
  holds at 1 GiB a job, the cgroup's limit included; what lowered it goes
  to standard error.
"""

import math
import os
import re
import stat
import sys

GIB = 1 << 30


# --- make's jobserver ----------------------------------------------------------

class JobserverUnreadable(Exception):
    """make names a jobserver in MAKEFLAGS that this process cannot use: a
    step that went on without its share would run one job at a time, and
    say nothing."""


class Jobserver:
    """make's jobserver: a pipe (make 4.3's `--jobserver-auth=R,W`, and the
    older `--jobserver-fds=R,W`) or a named fifo (make 4.4's default,
    `--jobserver-auth=fifo:PATH`), with one byte in it for each free job."""

    def __init__(self, reading, writing, named):
        self.reading = reading
        self.writing = writing
        self.named = named

    def take(self, most):
        """The tokens that lie free, up to `most`; never waits for one. The
        reading end is this process's own, opened non-blocking, so that a
        token that another job takes first between a poll and a read does
        not leave this one waiting for the next."""
        taken = b""
        while len(taken) < most:
            try:
                token = os.read(self.reading, 1)
            except BlockingIOError:
                break
            if not token:
                break
            taken += token
        return taken

    def give_back(self, tokens):
        """The same bytes: make 4.4 reads a token's byte, and may one day
        tell tokens apart by it."""
        while tokens:
            tokens = tokens[os.write(self.writing, tokens):]

    def close(self):
        os.close(self.reading)
        os.close(self.writing)


def opened(path, flags, named):
    try:
        return os.open(path, flags | os.O_CLOEXEC)
    except OSError as error:
        raise JobserverUnreadable("make's jobserver %s cannot be opened: %s" % (named, error))


def inherited_pipe(reading, writing, named):
    """The pipe of make 4.3: make leaves its two ends open only for a recipe
    marked with "+", but names them in MAKEFLAGS for every recipe, so the
    numbers may be closed, or reused by a file of this process's own."""
    try:
        ends = [os.fstat(reading), os.fstat(writing)]
    except OSError as error:
        raise JobserverUnreadable("make's jobserver %s is not open here (a recipe not marked "
                                  "with \"+\"?): %s" % (named, error))
    if not all(stat.S_ISFIFO(end.st_mode) for end in ends) or \
            (ends[0].st_dev, ends[0].st_ino) != (ends[1].st_dev, ends[1].st_ino):
        raise JobserverUnreadable("make's jobserver %s is not the two ends of one pipe here "
                                  "(a recipe not marked with \"+\"?)" % named)
    # A non-blocking reading end of its own: O_NONBLOCK set on the one that
    # make handed down would be set for make and every other job too.
    own = opened("/proc/self/fd/%d" % reading, os.O_RDONLY | os.O_NONBLOCK, named)
    return Jobserver(own, os.dup(writing), named)


def named_fifo(path, named):
    """make 4.4's fifo, which each job opens by its name."""
    try:
        if not stat.S_ISFIFO(os.stat(path).st_mode):
            raise JobserverUnreadable("make's jobserver %s is not a fifo" % named)
    except OSError as error:
        raise JobserverUnreadable("make's jobserver %s cannot be opened: %s" % (named, error))
    reading = opened(path, os.O_RDONLY | os.O_NONBLOCK, named)
    return Jobserver(reading, opened(path, os.O_WRONLY, named), named)


def jobserver(makeflags):
    """The jobserver that MAKEFLAGS names, or None where make runs none (no
    -j, or -j1). make names it once for each make above this process, the
    nearest last."""
    named = re.findall(r"--jobserver-(?:auth|fds)=(\S+)", makeflags)
    if not named:
        return None
    auth = named[-1]
    shown = "--jobserver-auth=" + auth
    if auth.startswith("fifo:"):
        return named_fifo(auth[len("fifo:"):], shown)
    ends = re.fullmatch(r"(\d+),(\d+)", auth)
    if not ends:
        raise JobserverUnreadable("make's jobserver %s is of a form not known here" % shown)
    reading, writing = int(ends.group(1)), int(ends.group(2))
    if reading < 0 or writing < 0:  # make's own mark of a jobserver it took away
        raise JobserverUnreadable("make's jobserver %s was closed by make" % shown)
    return inherited_pipe(reading, writing, shown)


def make_jobs(makeflags):
    """The -j that make was given, or 1."""
    found = re.search(r"(?:^| )-j(\d+)", makeflags)
    return int(found.group(1)) if found else 1


# --- the run's jobs ------------------------------------------------------------

def read(path):
    try:
        with open(path) as text:
            return text.read()
    except OSError:
        return None


def unescaped(field):
    """A path of /proc/self/mountinfo, where a space stands as \\040."""
    return re.sub(r"\\([0-7]{3})", lambda found: chr(int(found.group(1), 8)), field)


def cgroup_mounts(root):
    """[(type, controllers, root of the mount, where it is mounted)] of the
    cgroup file systems that /proc/self/mountinfo under `root` lists."""
    mounts = []
    for line in (read(os.path.join(root, "proc/self/mountinfo")) or "").splitlines():
        fields = line.split()
        if " - " not in line or len(fields) < 5:
            continue
        after = line.split(" - ", 1)[1].split()
        if len(after) < 3 or after[0] not in ("cgroup", "cgroup2"):
            continue
        controllers = set(after[2].split(",")) if after[0] == "cgroup" else set()
        mounts.append((after[0], controllers, unescaped(fields[3]), unescaped(fields[4])))
    return mounts


def cgroup_folders(root):
    """{"cpu" and "memory": [folder]}: the folders of this process's cgroup
    and of each one above it to the root of its mount, the lowest first,
    under `root`, of cgroup v2 and of v1's cpu and memory controllers."""
    mounts = cgroup_mounts(root)
    found = {"cpu": [], "memory": []}
    for line in (read(os.path.join(root, "proc/self/cgroup")) or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        hierarchy, controllers, path = parts
        if hierarchy == "0" and controllers == "":
            kinds, matching = ("cpu", "memory"), [mount for mount in mounts if mount[0] == "cgroup2"]
        else:
            named = set(controllers.split(","))
            kinds = [kind for kind in ("cpu", "memory") if kind in named]
            matching = [mount for mount in mounts
                        if mount[0] == "cgroup" and named & mount[1]]
        for _, _, mount_root, mount_point in matching:
            # In a cgroup namespace the mount's root is the process's own
            # cgroup, and the path is "/"; outside it the path lies below the
            # mount's root. Any other path is not below this mount: the
            # mount's root stands for it.
            below = os.path.relpath(path, mount_root) if \
                (path + "/").startswith(mount_root.rstrip("/") + "/") else "."
            top = os.path.join(root, mount_point.lstrip("/"))
            folder = os.path.normpath(os.path.join(top, below))
            if not os.path.isdir(folder):
                folder = top
            chain = [folder]
            while folder != top:
                folder = os.path.dirname(folder)
                chain.append(folder)
            for kind in kinds:
                found[kind] += chain
    return found


def number(text):
    """A limit's bytes or microseconds, None for "max" or no file."""
    text = (text or "").strip()
    return int(text) if re.fullmatch(r"-?\d+", text) else None


def cgroup_processors(folders):
    """The fewest processors that a quota on the way up allows, rounded up
    (1.5 processors' worth of time keeps 2 busy), with the file that set
    it; None without a quota."""
    least = None
    for folder in folders:
        quota = period = None
        v2 = read(os.path.join(folder, "cpu.max"))
        if v2 is not None:
            words = v2.split()
            if len(words) == 2:
                quota, period = number(words[0]), number(words[1])
            where = os.path.join(folder, "cpu.max")
        else:
            quota = number(read(os.path.join(folder, "cpu.cfs_quota_us")))
            period = number(read(os.path.join(folder, "cpu.cfs_period_us")))
            where = os.path.join(folder, "cpu.cfs_quota_us")
        if quota is None or period is None or quota <= 0 or period <= 0:
            continue
        processors = max(1, math.ceil(quota / period))
        if least is None or processors < least[0]:
            least = (processors, where)
    return least


def reclaimable(folder, field):
    """The page cache of a cgroup that it gives back when it needs memory."""
    found = re.search(r"^%s (\d+)$" % field, read(os.path.join(folder, "memory.stat")) or "",
                      re.M)
    return int(found.group(1)) if found else 0


def cgroup_memory(folders):
    """The fewest bytes that a memory limit on the way up leaves free (its
    limit less what its processes use, their page cache aside), with the
    file that set it; None without a limit."""
    least = None
    for folder in folders:
        v2 = [(name, number(read(os.path.join(folder, name))))
              for name in ("memory.max", "memory.high")]
        if os.path.exists(os.path.join(folder, "memory.current")):
            limits = [(name, value) for name, value in v2 if value is not None]
            used = number(read(os.path.join(folder, "memory.current"))) or 0
            used -= reclaimable(folder, "inactive_file")
        else:
            value = number(read(os.path.join(folder, "memory.limit_in_bytes")))
            limits = [("memory.limit_in_bytes", value)] if value is not None else []
            used = number(read(os.path.join(folder, "memory.usage_in_bytes"))) or 0
            used -= reclaimable(folder, "total_inactive_file")
        for name, limit in limits:
            free = max(limit - max(used, 0), 0)
            if least is None or free < least[0]:
                least = (free, os.path.join(folder, name))
    return least


def available_memory(root):
    found = re.search(r"^MemAvailable:\s+(\d+) kB", read(os.path.join(root, "proc/meminfo")) or "",
                      re.M)
    return int(found.group(1)) * 1024 if found else None


def run_jobs(root="/", processors=None):
    """(jobs, [why each lowered them]): one per processor this process may
    run on (`processors`, its affinity by default), no more than its
    cgroup's quota, and no more than the memory free, the cgroup's limit
    included, holds at 1 GiB a job (a step runs at most two processes for
    each of its jobs, and few take more than 0.5 GiB: doc/testing.md)."""
    if processors is None:
        processors = len(os.sched_getaffinity(0))
    jobs, why = processors, []
    folders = cgroup_folders(root)
    quota = cgroup_processors(folders["cpu"])
    if quota and quota[0] < jobs:
        jobs = quota[0]
        why.append("%d jobs at once, as many as the processor quota in %s allows"
                   % (jobs, quota[1]))
    free = available_memory(root)
    limit = cgroup_memory(folders["memory"])
    memory = [(free, "free memory (MemAvailable)")] if free is not None else []
    if limit:
        memory.append((limit[0], "memory that the limit in %s leaves" % limit[1]))
    if memory:
        least, named = min(memory)
        if least // GIB < jobs:
            jobs = max(least // GIB, 1)
            why.append("%d jobs at once, as many as the %.1f GiB of %s hold"
                       % (jobs, least / GIB, named))
    return jobs, why


def main():
    if sys.argv[1:] != ["jobs"]:
        sys.exit(__doc__)
    jobs, why = run_jobs()
    for line in why:
        print("test: " + line, file=sys.stderr)
    print(jobs)


if __name__ == "__main__":
    main()
