"""scripts/machine.py: the tokens of make's jobserver in each of make's
forms, a jobserver that cannot be read, and the run's jobs as the
processors, the memory and the cgroup allow, read from cgroup folders made
here."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path[:0] = [HERE, SCRIPTS]
import case_runner  # noqa: E402
from case_runner import only_on  # noqa: E402
import machine  # noqa: E402
import test_step  # noqa: E402

GIB = 1 << 30
TOKENS = b"abcde"


@contextlib.contextmanager
def within(seconds, what):
    """Fails the case, naming what it waited for, if the block has not
    ended within `seconds`: a read that waits for a token never ends."""
    def expired(*_):
        raise AssertionError("%s did not end within %d s" % (what, seconds))
    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def drained(reading):
    """What a jobserver's pipe holds, read without waiting."""
    fd = os.open("/proc/self/fd/%d" % reading, os.O_RDONLY | os.O_NONBLOCK)
    held = b""
    try:
        while True:
            held += os.read(fd, 64)
    except BlockingIOError:
        return held
    finally:
        os.close(fd)


class MakesJobserver:
    """A jobserver as make sets it up, with TOKENS in it, in one form:
    make 4.3's pipe, whose ends a recipe marked with "+" inherits; make
    4.4's named fifo, which make opens for reading and writing and each job
    opens by its name."""

    def __init__(self, form, scratch):
        self.form = form
        if form == "fifo":
            path = os.path.join(scratch, "GMfifo%d" % os.getpid())
            os.mkfifo(path, 0o600)
            self.reading = self.writing = os.open(path, os.O_RDWR)
            self.makeflags = " -j6 --jobserver-auth=fifo:" + path
        else:
            self.reading, self.writing = os.pipe()
            option = "--jobserver-fds" if form == "fds" else "--jobserver-auth"
            self.makeflags = "k -j6 %s=%d,%d" % (option, self.reading, self.writing)
        os.write(self.writing, TOKENS)

    def close(self):
        os.close(self.reading)
        if self.writing != self.reading:
            os.close(self.writing)


FORMS = {"make 4.3's pipe": "auth", "make 4.1's pipe": "fds", "make 4.4's fifo": "fifo"}


class TakesTokens(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)

    def each_form(self):
        for name, form in FORMS.items():
            with self.subTest(name):
                made = MakesJobserver(form, self.scratch)
                try:
                    yield made
                finally:
                    made.close()

    def test_takes_up_to_its_share_and_gives_the_same_tokens_back(self):
        for made in self.each_form():
            server = machine.jobserver(made.makeflags)
            self.assertIsNotNone(server)
            with within(10, "taking tokens"):
                taken = server.take(3)
            self.assertEqual(len(taken), 3)
            self.assertEqual(sorted(taken + drained(made.reading)), sorted(TOKENS))
            os.write(made.writing, TOKENS[len(taken):])
            server.give_back(taken)
            self.assertEqual(sorted(drained(made.reading)), sorted(TOKENS))
            server.close()

    def test_takes_what_lies_free_and_never_waits_for_more(self):
        for made in self.each_form():
            server = machine.jobserver(made.makeflags)
            with within(10, "taking tokens from a jobserver with fewer than asked"):
                first = server.take(100)
                second = server.take(100)
            self.assertEqual((first, second), (TOKENS, b""))
            server.give_back(first)
            server.close()

    def test_leaves_makes_own_end_blocking(self):
        """make waits on its end for a token: made non-blocking under it,
        make would spin, or fail its read."""
        for made in self.each_form():
            server = machine.jobserver(made.makeflags)
            server.give_back(server.take(2))
            self.assertTrue(os.get_blocking(made.reading))
            server.close()

    def test_the_nearest_make_names_the_jobserver(self):
        made = MakesJobserver("auth", self.scratch)
        self.addCleanup(made.close)
        flags = "-j4 --jobserver-auth=fifo:%s/none %s" % (self.scratch, made.makeflags)
        server = machine.jobserver(flags)
        self.assertEqual(server.take(1), TOKENS[:1])
        server.give_back(TOKENS[:1])
        server.close()

    def test_no_jobserver_where_make_runs_none(self):
        for flags in ("", "k", " -j1", "-s -- VARIABLE=--jobserver"):
            with self.subTest(flags):
                self.assertIsNone(machine.jobserver(flags))

    def test_make_jobs(self):
        for flags, jobs in (("", 1), ("k -j15 --jobserver-auth=3,4", 15),
                            (" -j6 --jobserver-auth=fifo:/tmp/GMfifo1", 6), ("-k", 1)):
            with self.subTest(flags):
                self.assertEqual(machine.make_jobs(flags), jobs)


class UnreadableJobserver(unittest.TestCase):
    """Each way in which MAKEFLAGS names a jobserver that is not there: the
    step must fail, saying so, rather than run one job at a time."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)

    def closed_pipe(self):
        reading, writing = os.pipe()
        os.close(reading)
        os.close(writing)
        return "-j4 --jobserver-auth=%d,%d" % (reading, writing)

    def plain_file(self):
        path = os.path.join(self.scratch, "file")
        with open(path, "w"):
            pass
        fd = os.open(path, os.O_RDWR)
        self.addCleanup(os.close, fd)
        return "-j4 --jobserver-auth=%d,%d" % (fd, fd)

    def two_pipes(self):
        first, second = os.pipe(), os.pipe()
        for fd in first + second:
            self.addCleanup(os.close, fd)
        return "-j4 --jobserver-auth=%d,%d" % (first[0], second[1])

    def missing_fifo(self):
        return "-j4 --jobserver-auth=fifo:" + os.path.join(self.scratch, "GMfifo1")

    def file_for_a_fifo(self):
        path = os.path.join(self.scratch, "GMfifo2")
        with open(path, "w"):
            pass
        return "-j4 --jobserver-auth=fifo:" + path

    def test_fails_naming_the_jobserver(self):
        for case in (self.closed_pipe, self.plain_file, self.two_pipes, self.missing_fifo,
                     self.file_for_a_fifo, lambda: "-j4 --jobserver-auth=-1,-1",
                     lambda: "-j4 --jobserver-auth=sem:gmake_semaphore_1"):
            flags = case()
            with self.subTest(flags):
                with self.assertRaises(machine.JobserverUnreadable) as raised:
                    machine.jobserver(flags)
                self.assertIn(flags.split()[-1], str(raised.exception))


class StepsShare(unittest.TestCase):
    """scripts/test_step.py's share of the tokens, and its failure on a
    jobserver that it cannot read."""

    def share(self, name, flags):
        with unittest.mock.patch.dict(os.environ, {"MAKEFLAGS": flags}):
            with within(10, "taking the step's share"), \
                    test_step.share_of_processors(name) as (jobs, unreadable):
                return jobs, unreadable

    def test_each_form_gives_the_step_its_share(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        # -j6: a quarter is one token; release takes all that lie free.
        for step, jobs in (("default.test", 1 + 1 + 1), ("release", 1 + len(TOKENS) + 1)):
            for name, form in FORMS.items():
                with self.subTest(step=step, form=name):
                    made = MakesJobserver(form, scratch)
                    try:
                        self.assertEqual(self.share(step, made.makeflags), (jobs, None))
                        self.assertEqual(sorted(drained(made.reading)), sorted(TOKENS))
                    finally:
                        made.close()
                    if form == "fifo":
                        os.remove(made.makeflags.split("fifo:")[1])

    def test_an_unreadable_jobserver_is_the_steps_failure(self):
        jobs, unreadable = self.share("default.test", "-j6 --jobserver-auth=fifo:/nonexistent")
        self.assertIsInstance(unreadable, machine.JobserverUnreadable)


MAKEFILE = """\
all: plus plain
plus:
\t+@$(PYTHON) -c "$$TAKE"
plain:
\t@$(PYTHON) -c "$$TAKE"
"""

TAKE = """\
import os, sys
sys.path.insert(0, %r)
import machine
try:
    server = machine.jobserver(os.environ.get('MAKEFLAGS', ''))
    taken = server.take(100)
    print('took', len(taken))
    server.give_back(taken)
except machine.JobserverUnreadable as why:
    print('unreadable', why)
""" % SCRIPTS


def bounded(command, environment, seconds=60):
    """The output of a command and of everything it started, which is
    killed whole if it has not ended within `seconds`: a recipe that waits
    for a token would otherwise keep the output open after make is gone."""
    started = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, env=environment, start_new_session=True)
    try:
        return started.communicate(timeout=seconds)[0].strip()
    except subprocess.TimeoutExpired:
        os.killpg(started.pid, signal.SIGKILL)
        started.communicate()
        raise AssertionError("%s did not end within %d s" % (" ".join(command), seconds))


def make_version():
    said = subprocess.run(["make", "--version"], stdout=subprocess.PIPE, text=True).stdout
    found = re.match(r"GNU Make (\d+)\.(\d+)", said)
    return (int(found.group(1)), int(found.group(2))) if found else None


class UnderMake(unittest.TestCase):
    """The jobserver of the make installed here, in each of its forms: a
    recipe marked with "+" takes the free tokens; make 4.3 names its pipe to
    a recipe without "+" too, but closes it there."""

    def run_make(self, *options):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        with open(os.path.join(scratch, "Makefile"), "w") as text:
            text.write(MAKEFILE)
        # One recipe at a time, so that each finds every free token: -j4
        # leaves three, beside the job that make runs without one.
        # A make of its own, not a sub-make of the one that may run this
        # test (dpkg-buildpackage's debian/rules, say): that one's jobserver
        # and level would be inherited, and a sub-make names its folder.
        outer = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")
        environment = {name: value for name, value in os.environ.items() if name not in outer}
        return tuple(bounded(["make", "-s", "--no-print-directory", "-j4", "-C", scratch,
                              *options, "PYTHON=" + sys.executable, target],
                             dict(environment, TAKE=TAKE))
                     for target in ("plus", "plain"))

    def test_a_recipe_marked_with_plus_takes_the_free_tokens(self):
        # make 4.4 and later hand a fifo by default, and a pipe if asked.
        styles = [()]
        if make_version() >= (4, 4):
            styles += [("--jobserver-style=fifo",), ("--jobserver-style=pipe",)]
        for options in styles:
            with self.subTest(options):
                plus, plain = self.run_make(*options)
                self.assertEqual(plus, "took 3")
                if make_version() < (4, 4):
                    self.assertRegex(plain,
                                     r"^unreadable make's jobserver --jobserver-auth=\d+,\d+ ")


# --- the run's jobs -----------------------------------------------------------

V2_MOUNT = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate"


def v1_mount(controllers, root="/"):
    return "31 25 0:27 %s /sys/fs/cgroup/%s rw - cgroup cgroup rw,%s" % (
        root, controllers, controllers)


def machine_root(scratch, mounts, cgroups, files, available_gib=20):
    """A root folder with the files that machine.run_jobs reads: the
    process's mounts and cgroups, the cgroup files, /proc/meminfo."""
    files = dict(files)
    files["proc/self/mountinfo"] = "\n".join(mounts) + "\n"
    files["proc/self/cgroup"] = "\n".join(cgroups) + "\n"
    files["proc/meminfo"] = "MemTotal: 25165824 kB\nMemAvailable: %d kB\n" % (
        available_gib * 1024 * 1024)
    for name, content in files.items():
        path = os.path.join(scratch, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as text:
            text.write(content)
    return scratch


LEAF = "sys/fs/cgroup/user.slice/run-1.scope/"
PARENT = "sys/fs/cgroup/user.slice/"
# Each case: the mounts, the process's cgroups, the cgroup files, the free
# memory in GiB, and the jobs that 15 processors then give, with a word of
# what lowered them.
CASES = {
    "v2, a quota of two processors": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"], {LEAF + "cpu.max": "200000 100000\n"}, 20,
        2, "cpu.max"),
    "v2, one and a half processors keep two busy": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"], {LEAF + "cpu.max": "150000 100000\n"}, 20,
        2, "cpu.max"),
    "v2, no quota": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"], {LEAF + "cpu.max": "max 100000\n"}, 20,
        15, None),
    "v2, a quota above the process's cgroup": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"],
        {LEAF + "cpu.max": "max 100000\n", PARENT + "cpu.max": "400000 100000\n"}, 20,
        4, PARENT + "cpu.max"),
    "v2, a container's own cgroup at the mount's root": (
        [V2_MOUNT], ["0::/"], {"sys/fs/cgroup/cpu.max": "300000 100000\n"}, 20, 3, "cpu.max"),
    "v2, a quota above the machine's processors": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"], {LEAF + "cpu.max": "3200000 100000\n"}, 20,
        15, None),
    "v2, memory.max less what is used, its page cache aside": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"],
        {LEAF + "memory.max": "%d\n" % (6 * GIB), LEAF + "memory.high": "max\n",
         LEAF + "memory.current": "%d\n" % (GIB * 7 // 2),
         LEAF + "memory.stat": "anon 1\ninactive_file %d\nactive_file 5\n" % GIB}, 20,
        3, "memory.max"),
    "v2, memory.high below memory.max": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"],
        {LEAF + "memory.max": "%d\n" % (8 * GIB), LEAF + "memory.high": "%d\n" % (5 * GIB),
         LEAF + "memory.current": "0\n"}, 20,
        5, "memory.high"),
    "v2, no memory limit": (
        [V2_MOUNT], ["0::/user.slice/run-1.scope"],
        {LEAF + "memory.max": "max\n", LEAF + "memory.high": "max\n",
         LEAF + "memory.current": "%d\n" % GIB}, 20,
        15, None),
    "v1, a quota of the cpu controller": (
        [v1_mount("cpu,cpuacct"), v1_mount("memory")],
        ["5:memory:/user.slice", "4:cpu,cpuacct:/user.slice"],
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us": "300000\n",
         "sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us": "100000\n",
         "sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes": "9223372036854771712\n",
         "sys/fs/cgroup/memory/user.slice/memory.usage_in_bytes": "%d\n" % GIB}, 20,
        3, "cpu.cfs_quota_us"),
    "v1, no quota": (
        [v1_mount("cpu,cpuacct")], ["4:cpu,cpuacct:/"],
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us": "-1\n",
         "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us": "100000\n"}, 20,
        15, None),
    "v1, a memory limit, in a container that sees its cgroup as the root": (
        [v1_mount("memory", "/docker/abc")], ["6:memory:/docker/abc"],
        {"sys/fs/cgroup/memory/memory.limit_in_bytes": "%d\n" % (6 * GIB),
         "sys/fs/cgroup/memory/memory.usage_in_bytes": "%d\n" % (2 * GIB),
         "sys/fs/cgroup/memory/memory.stat": "total_inactive_file %d\n" % GIB}, 20,
        5, "memory.limit_in_bytes"),
    "free memory below the processors": ([], [], {}, 3, 3, "MemAvailable"),
    "less than a job's worth of memory still runs one": ([], [], {}, 0, 1, "MemAvailable"),
    "a cgroup's limit below the free memory, and a quota": (
        [V2_MOUNT], ["0::/a"],
        {"sys/fs/cgroup/a/cpu.max": "800000 100000\n",
         "sys/fs/cgroup/a/memory.max": "%d\n" % (4 * GIB),
         "sys/fs/cgroup/a/memory.current": "0\n"}, 10,
        4, "sys/fs/cgroup/a/memory.max"),
    "no cgroup files": ([V2_MOUNT], ["0::/gone"], {}, 20, 15, None),
}


@only_on("linux")
class RunJobs(unittest.TestCase):
    def test_each_machine(self):
        for name, (mounts, cgroups, files, available, jobs, why) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                root = machine_root(scratch, mounts, cgroups, files, available)
                got, reasons = machine.run_jobs(root, processors=15)
                self.assertEqual(got, jobs, reasons)
                if why is None:
                    self.assertEqual(reasons, [])
                else:
                    # The last to lower them says why there are so few.
                    self.assertTrue(reasons)
                    self.assertIn(why, reasons[-1])
                    self.assertIn("%d jobs" % jobs, reasons[-1])

    def test_the_processors_this_process_may_run_on(self):
        """nproc's count, which follows the affinity too, and this
        machine's own cgroup: a run under taskset gets one job."""
        script = os.path.join(SCRIPTS, "machine.py")
        pinned = subprocess.run([sys.executable, script, "jobs"], stdout=subprocess.PIPE,
                                text=True, check=True, timeout=60,
                                preexec_fn=lambda: os.sched_setaffinity(0, {min(
                                    os.sched_getaffinity(0))})).stdout
        self.assertEqual(pinned, "1\n")
        whole = subprocess.run([sys.executable, script, "jobs"], stdout=subprocess.PIPE,
                               text=True, check=True, timeout=60).stdout
        self.assertLessEqual(int(whole), len(os.sched_getaffinity(0)))
        self.assertGreaterEqual(int(whole), 1)


if __name__ == "__main__":
    case_runner.main(sys.argv[1:])
