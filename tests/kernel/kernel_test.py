"""The Linux program on its own processor's Debian kernel, booted under
qemu-system: the kernel's loader, page size, signal delivery, BTI and
seccomp, not qemu-user's.

One boot per kernel. The initramfs holds busybox, the program, the start's
probes, the unit suites and a helper for the handles the guest's shell
cannot make (guest_helper.cpp); its init runs every case, packs the results
with tar and sends them over the serial console in base64 between two
marks, so that they come back byte for byte, then powers off. The cases and
their expected bytes are the suites' own: the end-to-end tests run here as
they are, on the guest's results in place of runs on this machine.

`--list PROCESSOR` names the kernels of a processor, one a line.
"""

import argparse
import base64
import collections
import gzip
import io
import itertools
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "runner"), os.path.join(HERE, "..", "e2e"),
                os.path.join(HERE, "..", "freestanding")]
import case_runner  # noqa: E402
import common  # noqa: E402
import debian_archive  # noqa: E402
import error_test  # noqa: E402
import gtest_outcome  # noqa: E402
import program_test  # noqa: E402
import start_test  # noqa: E402
import terminal_test  # noqa: E402

ARGS = None
STARTED = time.monotonic()  # the test's start, as near as this script sees it
RESULTS = None  # {run name: Run} as the guest gave them
RESULTS_FILES = None  # {file name: bytes} of every file the guest sent back

# Each Debian kernel a program is booted on: the Debian release and
# architecture it comes from, its package (a meta-package that names the
# current kernel), how qemu runs it, the page size it maps programs with,
# and the words its command line needs beside the console's. busybox-static
# comes from the same release and architecture.
Kernel = collections.namedtuple("Kernel", "processor release architecture package qemu machine "
                                          "console page_size arguments", defaults=((),))
# An x86 kernel checks at its start that the timer's interrupt reaches it
# through the IO-APIC, within a few ticks of a delay loop it calibrated a
# moment before; under qemu's emulation on a busy machine the processor's
# thread may not run for longer than that, and the kernel then panics ("IO-
# APIC + timer doesn't work!") with nothing wrong. The check is for broken
# boards; qemu's q35 delivers the timer, and no_timer_check skips it, as
# virtual machines' kernels do.
X86_ARGUMENTS = ("no_timer_check",)
KERNELS = {
    "amd64": Kernel("x86_64", "bookworm", "amd64", "linux-image-amd64", "qemu-system-x86_64",
                    ["-M", "q35", "-cpu", "max"], "ttyS0", 4096, X86_ARGUMENTS),
    # pauth-impdef keeps pointer authentication real and runs about three
    # times faster than qemu's default algorithm.
    "arm64": Kernel("aarch64", "bookworm", "arm64", "linux-image-arm64", "qemu-system-aarch64",
                    ["-M", "virt", "-cpu", "max,pauth-impdef=on"], "ttyAMA0", 4096),
    "arm64-16k": Kernel("aarch64", "trixie", "arm64", "linux-image-arm64-16k",
                        "qemu-system-aarch64", ["-M", "virt", "-cpu", "max,pauth-impdef=on"],
                        "ttyAMA0", 16384),
    "riscv64": Kernel("riscv64", "trixie", "riscv64", "linux-image-riscv64", "qemu-system-riscv64",
                      ["-M", "virt", "-bios",
                       "/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_dynamic.bin"],
                      "ttyS0", 4096),
    "armhf": Kernel("armv7l", "bookworm", "armhf", "linux-image-armmp", "qemu-system-arm",
                    ["-M", "virt", "-cpu", "max"], "ttyAMA0", 4096),
    # The armel program's ARMv5TE code on the same kernel, which an ARMv7
    # processor runs: its atomics go through the kernel's helpers at the
    # top of memory, which qemu-user only stands in for.
    "armel": Kernel("armv5tel", "bookworm", "armhf", "linux-image-armmp", "qemu-system-arm",
                    ["-M", "virt", "-cpu", "max"], "ttyAMA0", 4096),
    "i386": Kernel("i686", "bookworm", "i386", "linux-image-686-pae", "qemu-system-i386",
                   ["-M", "q35", "-cpu", "max"], "ttyS0", 4096, X86_ARGUMENTS),
    # x-vof boots without the SLOF firmware, in a third of the time.
    "ppc64el": Kernel("ppc64le", "bookworm", "ppc64el", "linux-image-powerpc64le",
                      "qemu-system-ppc64", ["-M", "pseries,x-vof=on"], "hvc0", 65536),
    "s390x": Kernel("s390x", "bookworm", "s390x", "linux-image-s390x", "qemu-system-s390x",
                    ["-M", "s390-ccw-virtio", "-cpu", "max"], "ttysclp0", 4096),
}
KERNEL_FILE = r"boot/vmlinu[xz]-.*"
BUSYBOX_FILE = r"(usr/)?bin/busybox"
MEMORY = "512M"
# The test has one time limit, CTest's (--time-limit). Emulated, the guest's
# work takes what the machine gives it: 15 s on a quiet one, several times
# that on a busy one, its unit suites most of it. So no run in the guest has
# a bound of its own; the boot and the guest have what is left of the limit
# less these. Kept back from the limit for this script's own start and its
# checks after the boot:
CHECKS_SECONDS = 30
# And from the boot's time for the guest's deadline: the kernel's start
# before its clock runs, the packing and sending of the results, the power
# off. A run still going at the guest's deadline is killed there, and the
# results name it; a guest that does not give its results by the boot's
# deadline fails naming the run it was in, as the console's marks show.
RESULTS_SECONDS = 45
BEGIN = b"@@@digitsum-results"
END = b"@@@digitsum-end"
RUN_MARK = b"@@@digitsum-run "
CONSOLE_TAIL_LINES = 40

GUEST_PROGRAM = "/t/digitsum"
GUEST_HELPER = "/t/helper"

Run = collections.namedtuple("Run", "stdout stderr returncode")
# One run in the guest: its name, the shell command, standard input's bytes
# (None: the command redirects it), and whether standard output is the
# command's own.
GuestRun = collections.namedtuple("GuestRun", "name command stdin own_output")


def guest_run(name, command, stdin=b"", own_output=False):
    return GuestRun(name, command, stdin, own_output)


def returncode_of(shell_status):
    """A shell's status as subprocess gives it: a signal's as its negative."""
    return -(shell_status - 128) if shell_status > 128 else shell_status


# The end-to-end suites' cases, answered from the guest. Each input runs
# twice, so that a case that compares two runs sees two.
E2E_REPEATS = 2


def e2e_inputs():
    """Every input that the end-to-end cases run here give the program: the
    tables', and the few that a case names itself. A case that asks for an
    input not run in the guest fails, naming it."""
    inputs = [stdin for stdin, _, _ in program_test.CASES.values()]
    inputs += [b"1 2009 18\r\n\r\n", b"1 2009 x\r\n\r\n", b"abc"] + error_test.READS
    for position, tokens in enumerate(error_test.MALFORMED_AT_READ):
        inputs += [b"1 " * position + token + b"\r\n\r\n" for token in tokens]
    return list(dict.fromkeys(inputs))


def e2e_run_names():
    return {stdin: ["e2e-%03d-%d" % (index, repeat) for repeat in range(E2E_REPEATS)]
            for index, stdin in enumerate(e2e_inputs())}


# The end-to-end cases that need nothing of this machine but the program's
# results: each runs as the suites define it.
E2E_CASES = [
    "program_test.EndToEnd.test_cases",
    "program_test.EndToEnd.test_typical_listing_as_described",
    "error_test.MalformedNumbers.test_each_malformed_token_stops_with_106",
    "error_test.MalformedNumbers.test_bad_target_writes_no_listing",
    "error_test.MalformedNumbers.test_locations_are_the_same_in_every_run",
    "error_test.MalformedNumbers.test_each_read_has_a_location_of_its_own",
    "error_test.Locations.test_each_read_names_its_own_source_line",
]


class GuestAnswers:
    """Program.run answered from the guest's runs of the same input."""

    asked = collections.Counter()

    @classmethod
    def run(cls, stdin, stdout=subprocess.PIPE, **_):
        assert stdout is subprocess.PIPE, "only runs on a pipe are answered from the guest"
        names = e2e_run_names().get(stdin)
        assert names, "the guest did not run the input %r" % stdin
        name = names[cls.asked[stdin] % len(names)]
        cls.asked[stdin] += 1
        result = RESULTS[name]
        return subprocess.CompletedProcess(name, returncode_of(result.returncode), result.stdout,
                                           result.stderr)


# The real faults of error_test.RealFaults that the shell can make: each
# input with standard output on /dev/full and closed, and standard input a
# folder and closed, with the exit code or the error number each must give.
def fault_runs():
    outputs = [("full", "> /dev/full"), ("closed", ">&-")]
    runs = []
    for index, stdin in enumerate([error_test.RealFaults.LONG, error_test.RealFaults.SHORT]):
        for kind, redirect in outputs:
            runs.append(guest_run("output-%s-%d" % (kind, index),
                                  "%s %s" % (GUEST_PROGRAM, redirect), stdin, own_output=True))
        runs.append(guest_run("broken-pipe-%d" % index,
                              "%s broken-pipe %s" % (GUEST_HELPER, GUEST_PROGRAM), stdin))
    runs.append(guest_run("input-folder", GUEST_PROGRAM + " < /", None))
    runs.append(guest_run("input-closed", GUEST_PROGRAM + " <&-", None))
    runs.append(helper_run("input-hung-up-terminal", "hung-up-terminal"))
    return runs


# Standard input as error_test.RealFaults makes it, and the error number its
# report must give: EISDIR, EBADF and EIO.
READ_FAULTS = {"input-folder": 5, "input-closed": 6, "input-hung-up-terminal": 1117}


def escaped(data):
    """Bytes as the helper's TEXT, within single quotes of the shell."""
    return "".join(chr(byte) if 0x20 <= byte < 0x7F and byte not in b"\\'" else "\\x%02x" % byte
                   for byte in data)


def helper_run(name, setup, *steps, stdin=b""):
    words = " ".join("'%s'" % step for step in steps)
    return guest_run(name, "%s %s %s %s" % (GUEST_HELPER, setup, GUEST_PROGRAM, words), stdin)


def typed(data):
    return "type:" + escaped(data)


def awaited(data):
    return "await:" + escaped(data)


TYPICAL = b"1 2009 18"
TYPICAL_LISTING = common.listing(common.matches(1, 2009, 18))
# terminal_test's sessions on a Linux terminal, each with the output the
# terminal must have got; all end with exit code 0.
TERMINAL_SESSIONS = {
    "terminal-listing-and-final-wait": (
        [awaited(common.PROMPTS), typed(TYPICAL + b"\r"), awaited(common.PROMPTS + TYPICAL_LISTING),
         "running", typed(b"\r")],
        common.PROMPTS + TYPICAL_LISTING),
    "terminal-ctrl-d-at-the-first-prompt": (
        [awaited(common.PROMPTS), typed(terminal_test.CTRL_D)], common.PROMPTS),
    "terminal-ctrl-d-hands-over-a-line": (
        [awaited(common.PROMPTS), typed(b"1 30 3" + terminal_test.CTRL_D),
         typed(terminal_test.CTRL_D)],
        common.PROMPTS + common.listing(common.matches(1, 30, 3))),
}
# A handle left non-blocking: the input, typed only once the program waits
# in poll for it; the output, a pipe already full when the program starts.
NONBLOCKING_SESSIONS = {
    "nonblocking-input": (
        "nonblocking-input",
        [awaited(common.PROMPTS), "blocked", typed(TYPICAL + b"\r\n"), "blocked", typed(b"\r\n")],
        b""),
    "nonblocking-output": ("nonblocking-output", ["blocked"], TYPICAL + b"\r\n\r\n"),
}
# The program held at its first prompt while /proc is read: three runs, for
# the load address.
HELD_RUNS = 3


def held_runs():
    runs = []
    for index in range(HELD_RUNS):
        steps = [awaited(common.PROMPTS[:common.PROMPTS.index(b"\n") + 1])]
        steps += ["copy:%s:/out/held-%d.%s" % (name, index, name) for name in ("maps", "smaps")]
        runs.append(helper_run("held-%d" % index, "held-input", *steps))
    return runs


# How a parent may hand SIGABRT on to the guard probe, besides its default:
# the guest helper's setups abort-blocked and abort-ignored.
ABORT_SIGNALS_HANDED_ON = ("blocked", "ignored")


def probe_runs():
    """The start's probes, as start_test runs them."""
    runs = []
    for probe in ("start_probe", "start_probe_plain"):
        for index, environment in enumerate(start_test.ENVIRONMENTS):
            variables = " ".join("%s=%s" % item for item in environment.items())
            runs.append(guest_run("%s-environment-%d" % (probe, index),
                                  "env -i %s /t/%s" % (variables, probe)))
    runs.append(guest_run("start_probe-write", "env -i /t/start_probe", b"w"))
    for asked in (b"s", b"i", b"b"):
        runs.append(guest_run("guard_probe-" + asked.decode(), "env -i /t/guard_probe", asked))
    for asked, abort_signal in itertools.product((b"s", b"i"), ABORT_SIGNALS_HANDED_ON):
        runs.append(guest_run("guard_probe-%s-abort-%s" % (asked.decode(), abort_signal),
                              "env -i %s abort-%s /t/guard_probe" % (GUEST_HELPER, abort_signal),
                              asked))
    for index, environment in enumerate(start_test.ENVIRONMENTS):
        variables = " ".join("%s=%s" % item for item in environment.items())
        for repeat in range(2):
            runs.append(guest_run("guard_probe-g-%d-%d" % (index, repeat),
                                  "env -i %s /t/guard_probe" % variables, b"g"))
    return runs


UNIT_SUITES = {"unit": "/t/digitsum_tests", "os": "/t/digitsum_os_tests"}


def all_runs():
    runs = [guest_run(name, GUEST_PROGRAM, stdin)
            for stdin, names in e2e_run_names().items() for name in names]
    runs.append(guest_run("output-to-a-file", "%s > /tmp/listing; status=$?; cat /tmp/listing; "
                          "exit $status" % GUEST_PROGRAM, b"-32768 32767 27\r\n\r\n"))
    runs += fault_runs()
    runs += [helper_run(name, "terminal", *steps) for name, (steps, _) in TERMINAL_SESSIONS.items()]
    runs += [helper_run(name, setup, *steps, stdin=stdin)
             for name, (setup, steps, stdin) in NONBLOCKING_SESSIONS.items()]
    runs += held_runs()
    runs += probe_runs()
    runs += [guest_run(name, path, None) for name, path in UNIT_SUITES.items()]
    runs.append(guest_run("cpuinfo", "cat /proc/cpuinfo", None))
    return runs


# Runs a case until the guest's deadline, seconds after the kernel's start:
# its name goes to the console first; a case that the deadline killed is
# named in /out/past-deadline, each one after it in /out/not-run.
RUN_FUNCTION = r"""
run() {
  name=$1
  shift
  now=$(cut -d. -f1 /proc/uptime)
  if [ "$now" -ge "$deadline" ]; then
    echo "$name" >> /out/not-run
    return
  fi
  echo "%s$name" > /dev/console
  timeout -s KILL $((deadline - now)) "$@"
  echo $? > "/out/$name.rc"
  if [ "$(cut -d. -f1 /proc/uptime)" -ge "$deadline" ]; then
    echo "$name" >> /out/past-deadline
  fi
}
""" % RUN_MARK.decode()


def guest_script(runs, deadline):
    """The shell script that runs every case, until `deadline` seconds after
    the kernel's start; each leaves NAME.out, NAME.err and NAME.rc in /out.
    Only the command's own standard error goes to NAME.err: what timeout and
    the shells say of a signal that ended it goes to the log, as a plain
    command replaces the shell that starts it."""
    lines = ["cd /", "deadline=%d" % deadline, RUN_FUNCTION.strip()]
    for run in runs:
        errors = "2> /out/%s.err" % run.name
        if re.search(r"[;&|<>$]", run.command):
            inner = "{ %s; } %s" % (run.command, errors)
        else:
            inner = "exec %s %s" % (run.command, errors)
        # A command that redirects its input itself does so inside; none
        # reads the console.
        stdin = "< /in/%s" % run.name if run.stdin is not None else "< /dev/null"
        output = "" if run.own_output else "> /out/%s.out" % run.name
        lines.append("run %s sh -c '%s' %s %s"
                     % (run.name, inner.replace("'", "'\\''"), stdin, output))
    return "\n".join(lines) + "\n"


INIT = """#!/bin/sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
sh /run.sh > /out/run.log 2>&1
echo
echo {begin}
tar -czf - -C /out . | base64
echo {end}
poweroff -f
""".format(begin=BEGIN.decode(), end=END.decode())


class Initramfs:
    """A cpio archive of the newc kind, which every kernel unpacks."""

    def __init__(self):
        self.data = io.BytesIO()
        self.inode = 1

    def entry(self, name, mode, content=b"", device=(0, 0)):
        fields = [self.inode, mode, 0, 0, 1, 0, len(content), 0, 0, device[0], device[1],
                  len(name) + 1, 0]
        self.inode += 1
        self.data.write(b"070701" + b"".join(b"%08X" % field for field in fields))
        self.data.write(name.encode() + b"\0")
        self.pad()
        self.data.write(content)
        self.pad()

    def pad(self):
        self.data.write(b"\0" * (-self.data.tell() % 4))

    def folder(self, name):
        self.entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, content, mode=0o755):
        self.entry(name, stat.S_IFREG | mode, content)

    def copy(self, name, path):
        with open(path, "rb") as source:
            self.file(name, source.read())

    def symlink(self, name, target):
        self.entry(name, stat.S_IFLNK | 0o777, target.encode())

    def character_device(self, name, major, minor):
        self.entry(name, stat.S_IFCHR | 0o600, device=(major, minor))

    def finished(self):
        self.entry("TRAILER!!!", 0)
        return self.data.getvalue()


def needed_libraries(binary):
    """The libraries and the loader a dynamic binary of this machine loads,
    as the loader itself lists them; none for a static one."""
    listing = subprocess.run([ARGS.readelf, "-lW", binary], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
    if "Requesting program interpreter" not in listing:
        return []
    said = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, text=True, check=True).stdout
    return sorted(set(re.findall(r"(/\S+) \(0x", said)))


def initramfs(busybox, runs, deadline):
    image = Initramfs()
    for folder in ("bin", "dev", "proc", "sys", "tmp", "in", "out", "t"):
        image.folder(folder)
    image.character_device("dev/console", 5, 1)
    image.copy("bin/busybox", busybox)
    image.symlink("bin/sh", "busybox")
    image.file("init", INIT.encode())
    image.file("run.sh", guest_script(runs, deadline).encode())
    binaries = {"digitsum": ARGS.program, "helper": ARGS.helper, "start_probe": ARGS.start_probe,
                "start_probe_plain": ARGS.plain_probe, "guard_probe": ARGS.guard_probe,
                "digitsum_tests": ARGS.unit_tests, "digitsum_os_tests": ARGS.os_tests}
    libraries = set()
    for name, path in binaries.items():
        image.copy("t/" + name, path)
        libraries.update(needed_libraries(path))
    made = set()
    for library in sorted(libraries):
        parts = os.path.dirname(library).strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            folder = "/".join(parts[:depth])
            if folder not in made:
                image.folder(folder)
                made.add(folder)
        image.copy(library.strip("/"), os.path.realpath(library))
    for run in runs:
        if run.stdin is not None:
            image.file("in/" + run.name, run.stdin, 0o644)
    return image.finished()


class BootFailed(Exception):
    """A kernel that gave no whole results, with what its console showed."""


def console_tail(console):
    lines = console.decode(errors="replace").splitlines()[-CONSOLE_TAIL_LINES:]
    return "\n".join(lines)


def results_between_marks(console):
    """{file name: bytes} of the archive between the marks, or None before
    the end mark. A line of the kernel's own amid the base64, or a byte
    lost, fails the decoding, the unpacking or gzip's check."""
    begin = console.rfind(BEGIN)
    end = console.find(END, begin + 1) if begin >= 0 else -1
    if end < 0:
        return None
    encoded = console[begin + len(BEGIN):end]
    files = {}
    try:
        packed = base64.b64decode(b"".join(encoded.split()), validate=True)
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(packed))) as archive:
            for member in archive:
                if member.isfile():
                    files[os.path.normpath(member.name)] = archive.extractfile(member).read()
    except (ValueError, OSError, EOFError, tarfile.TarError) as why:
        raise BootFailed("the results did not come back whole (%s); the console's last "
                         "lines:\n%s" % (why, console_tail(console)))
    return files


def running_at_the_end(console):
    """What the console last said the guest started: a run, or the
    packing of the results."""
    marks = re.findall(re.escape(RUN_MARK) + rb"(\S+)", console)
    if BEGIN in console:
        return "sending its results"
    return "in run %s" % marks[-1].decode() if marks else "before its first run"


def boot(kernel, vmlinuz, image_path, deadline):
    """Boots the kernel until `deadline` (time.monotonic()'s), by which it
    must have given its results."""
    command = [shutil.which(kernel.qemu), *kernel.machine, "-m", MEMORY, "-smp", "1", "-nodefaults",
               "-no-reboot", "-display", "none", "-monitor", "none", "-serial", "stdio",
               "-kernel", vmlinuz, "-initrd", image_path,
               "-append", " ".join(["console=" + kernel.console, "panic=-1", "quiet", "loglevel=1",
                                    "rdinit=/init", *kernel.arguments])]
    started = time.monotonic()
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = b""
    files = None
    try:
        while files is None and time.monotonic() < deadline:
            ready, _, _ = select.select([qemu.stdout], [], [], deadline - time.monotonic())
            if not ready:
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            console += chunk
            if END in chunk or END in console[-len(chunk) - len(END):]:
                files = results_between_marks(console)
        if files is None:
            why = "qemu ended" if qemu.poll() is not None else \
                "no results by the boot's deadline, %.0f s after its start (the test's time " \
                "limit less %d s for its checks), the guest %s" % (
                    deadline - started, CHECKS_SECONDS, running_at_the_end(console))
            raise BootFailed("%s: %s; the console's last lines:\n%s"
                             % (" ".join(command), why, console_tail(console)))
        try:
            qemu.wait(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            raise BootFailed("the kernel did not power off; the console's last lines:\n%s"
                             % console_tail(console))
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        qemu.stdout.close()
    print("kernel %s: booted, ran the cases and powered off in %.1f s"
          % (ARGS.kernel, time.monotonic() - started), flush=True)
    return files, console


def running_case(output):
    """The last GoogleTest case that a suite's output started and did not
    end, or None."""
    started = re.findall(rb"^\[ RUN      \] (\S+)", output, re.M)
    ended = set(re.findall(rb"^\[ +(?:OK|FAILED|SKIPPED) +\] (\S+)", output, re.M))
    running = [case for case in started if case not in ended]
    return running[-1].decode() if running else None


def past_the_deadline(files, deadline):
    """What the guest's deadline cut short, or None: the run still going
    there (and the case a unit suite was in), and the runs after it."""
    cut = files.get("past-deadline", b"").split()
    not_run = files.get("not-run", b"").split()
    if not cut and not not_run:
        return None
    said = []
    for name in (run.decode() for run in cut):
        case = running_case(files.get(name + ".out", b"") + files.get(name + ".err", b""))
        said.append("run %s%s, exit code %s" % (
            name, ", in case %s" % case if case else "",
            files.get(name + ".rc", b"").strip().decode(errors="replace")))
    if not_run:
        said.append("not run: " + " ".join(run.decode() for run in not_run))
    return "the guest's deadline, %d s after its kernel started, passed: %s" % (
        deadline, "; ".join(said))


def results_of(files, runs):
    results = {}
    for run in runs:
        status = files.get(run.name + ".rc", b"").strip()
        assert status.isdigit(), "run %s left no exit code; the guest's log:\n%s" % (
            run.name, files.get("run.log", b"").decode(errors="replace"))
        results[run.name] = Run(files.get(run.name + ".out", b""),
                                files.get(run.name + ".err", b""), int(status))
    return results


def processor_marks():
    """What the program's note says the processor protects: BTI, PAC."""
    notes = subprocess.run([ARGS.readelf, "-nW", ARGS.program], stdout=subprocess.PIPE,
                           text=True, check=True).stdout
    found = re.search(r"AArch64 feature: (.*)", notes)
    return {mark.strip() for mark in found.group(1).split(",")} if found else set()


def program_mappings(maps):
    """[(start, end, permissions, line)] of the program's own mappings in a
    /proc/PID/maps text."""
    found = []
    for line in maps.decode().splitlines():
        fields = line.split()
        if fields and fields[-1] == GUEST_PROGRAM:
            low, high = (int(bound, 16) for bound in fields[0].split("-"))
            found.append((low, high, fields[1], line))
    return found


def smaps_entries(smaps):
    """{first line of a mapping: {field: value}} of the program's mappings."""
    entries = {}
    current = None
    for line in smaps.decode().splitlines():
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            current = {} if line.split()[-1] == GUEST_PROGRAM else None
            if current is not None:
                entries[line] = current
        elif current is not None and ":" in line:
            field, _, value = line.partition(":")
            current[field] = value.strip()
    return entries


class E2EOnTheKernel(unittest.TestCase):
    def test_output_to_a_file_is_exact(self):
        result = RESULTS["output-to-a-file"]
        self.assertEqual(result.stdout,
                         common.PROMPTS + common.listing(common.matches(-32768, 32767, 27)))
        self.assertEqual(result.returncode, 0)

    def test_failed_output_exits_with_101(self):
        names = [run.name for run in fault_runs() if run.name not in READ_FAULTS]
        for name in names:
            with self.subTest(name):
                # A signal would show as 128 and more: SIGPIPE's 141 above all.
                self.assertEqual(RESULTS[name].returncode, 101, RESULTS[name])

    def test_failed_input_stops_with_its_error(self):
        for name, error in READ_FAULTS.items():
            with self.subTest(name):
                result = RESULTS[name]
                self.assertEqual(error_test.report_of(result.stdout)[0], error)
                self.assertEqual(result.returncode, error % 256)

    def test_on_a_terminal(self):
        for name, (_, expected) in TERMINAL_SESSIONS.items():
            with self.subTest(name):
                self.assertEqual(RESULTS[name].stderr, b"")
                self.assertEqual(RESULTS[name].stdout, expected)
                self.assertEqual(RESULTS[name].returncode, 0)

    def test_handles_left_non_blocking(self):
        for name in NONBLOCKING_SESSIONS:
            with self.subTest(name):
                self.assertEqual(RESULTS[name].stderr, b"")
                self.assertEqual(RESULTS[name].stdout, common.PROMPTS + TYPICAL_LISTING)
                self.assertEqual(RESULTS[name].returncode, 0)


class LoadedByTheKernel(unittest.TestCase):
    def held(self, index):
        result = RESULTS["held-%d" % index]
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        return RESULTS_FILES["held-%d.maps" % index], RESULTS_FILES["held-%d.smaps" % index]

    def test_loaded_at_a_random_address_in_every_run(self):
        addresses = []
        for index in range(HELD_RUNS):
            mappings = program_mappings(self.held(index)[0])
            self.assertTrue(mappings, "%s not mapped" % GUEST_PROGRAM)
            addresses.append(min(low for low, _, _, _ in mappings))
        self.assertNotIn(0, addresses)
        # A program loaded where it was linked, or at one place every time,
        # has one address in all runs. Two runs of a randomised load may meet
        # by chance (seen on s390x, whose kernel picks among few places), so
        # it asks for another address, not for all of them to differ.
        self.assertGreater(len(set(addresses)), 1, [hex(address) for address in addresses])

    def test_every_relocated_word_and_the_guard_read_only_while_the_program_runs(self):
        offsets = start_test.relocated_offsets(ARGS.program)
        self.assertIn(start_test.symbol_offset(ARGS.program, "_ZN7console17stop_at_statementE"),
                      offsets)
        guards = [start_test.symbol_offset(ARGS.program, name)
                  for name in start_test.guard_symbols(ARGS.program)]
        self.assertTrue(guards)
        mappings = program_mappings(self.held(0)[0])
        load = min(low for low, _, _, _ in mappings)
        for offset in sorted(offsets) + guards:
            with self.subTest(offset=hex(offset)):
                holding = [permissions for low, high, permissions, _ in mappings
                           if low <= load + offset < high]
                self.assertEqual(holding, ["r--p"])

    def test_mapped_with_the_kernels_page_size(self):
        entries = smaps_entries(self.held(0)[1])
        self.assertTrue(entries)
        expected = "%d kB" % (KERNELS[ARGS.kernel].page_size // 1024)
        for line, fields in entries.items():
            with self.subTest(line):
                self.assertEqual(fields.get("KernelPageSize"), expected)

    def test_branch_targets_enforced_where_the_program_is_marked(self):
        marks = processor_marks()
        code = [fields for line, fields in smaps_entries(self.held(0)[1]).items()
                if line.split()[1] == "r-xp"]
        self.assertEqual(len(code), 1, code)
        flags = code[0].get("VmFlags", "").split()
        self.assertEqual("bt" in flags, "BTI" in marks, flags)
        guarded = RESULTS["guard_probe-b"]
        expected = -signal.SIGILL if "BTI" in marks else 1
        self.assertEqual(returncode_of(guarded.returncode), expected, guarded)

    def test_pointer_authentication_where_the_program_signs(self):
        if "PAC" not in processor_marks():
            return
        features = re.search(rb"^Features\s*:(.*)$", RESULTS["cpuinfo"].stdout, re.M)
        self.assertTrue(features, RESULTS["cpuinfo"].stdout[:400])
        self.assertLessEqual({b"paca", b"pacg"}, set(features.group(1).split()))


class StartOnTheKernel(unittest.TestCase):
    def test_every_pointer_relocated_from_either_table(self):
        for name in [run.name for run in probe_runs() if "environment" in run.name]:
            with self.subTest(name):
                self.assertEqual((RESULTS[name].returncode, RESULTS[name].stderr), (0, b""),
                                 RESULTS[name])

    def test_a_write_to_relocated_data_faults(self):
        result = RESULTS["start_probe-write"]
        self.assertEqual(returncode_of(result.returncode), -signal.SIGSEGV, result)

    def test_a_failed_check_stops_the_run_with_one_line_and_sigabrt(self):
        # Whatever the probe inherited of SIGABRT: its default, or blocked or
        # ignored by its parent.
        checks = [("s", start_test.SMASHED_STACK), ("i", start_test.FAILED_INDEX_CHECK)]
        for (asked, line), handed_on in itertools.product(
                checks, ("",) + tuple("-abort-" + way for way in ABORT_SIGNALS_HANDED_ON)):
            with self.subTest(asked=asked, handed_on=handed_on):
                result = RESULTS["guard_probe-" + asked + handed_on]
                self.assertEqual(returncode_of(result.returncode), -signal.SIGABRT, result)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(line.fullmatch(result.stderr), result.stderr)

    def test_the_guard_differs_between_runs_and_begins_with_a_zero_byte(self):
        runs = [run.name for run in probe_runs() if run.name.startswith("guard_probe-g-")]
        guards = []
        for name in runs:
            self.assertEqual(RESULTS[name].returncode, 0, RESULTS[name])
            guards.append(start_test.guard_of(RESULTS[name].stdout))
            # Made of the kernel's random bytes, not of a word that merely
            # differs between runs.
            self.assertEqual(
                hex(guards[-1]),
                hex(start_test.expected_linux_guard(RESULTS[name].stdout, ARGS.guard_probe)))
        start_test.check_guards(self, guards, ARGS.guard_probe)


def failures_of(result):
    """What a unit suite's output says of its failures: each failed check
    with the lines below it, and the suite's summary."""
    text = (result.stdout + result.stderr).decode(errors="replace")
    checks = re.findall(r"^.*: Failure\n(?:(?!\[ ).*\n){0,8}", text, re.M)
    summary = text[text.rfind("[==========]"):]
    return "exit code %d\n%s%s" % (result.returncode, "".join(checks)[:6000], summary[-2000:])


class UnitSuitesOnTheKernel(unittest.TestCase):
    """The unit suites, the errno table through seccomp among them, on the
    kernel: a failed case fails, a skipped one skips, as gtest_outcome.py
    tells them under the emulators."""

    def test_each_suite_passes(self):
        skipped = []
        for name in UNIT_SUITES:
            with self.subTest(name):
                result = RESULTS[name]
                output = result.stdout + result.stderr
                outcome = gtest_outcome.outcome(result.returncode, output)
                self.assertIn(outcome, (0, gtest_outcome.SKIPPED), failures_of(result))
                if outcome == gtest_outcome.SKIPPED:
                    skipped += re.findall(rb"^\[  SKIPPED \] (\S+)", output, re.M)
        if skipped:
            self.skipTest("cases skipped on the kernel: " + b" ".join(skipped).decode())


def tests():
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(loader.loadTestsFromNames(E2E_CASES))
    for case in (E2EOnTheKernel, LoadedByTheKernel, StartOnTheKernel, UnitSuitesOnTheKernel):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


def skip(reason):
    print("skipped: kernel.%s: %s" % (ARGS.kernel, reason), flush=True)
    sys.exit(case_runner.SKIPPED)


def booted_results(kernel):
    if not shutil.which(kernel.qemu):
        skip("no %s (scripts/install-deps.sh kernel)" % kernel.qemu)
    firmware = [part for part in kernel.machine if part.startswith("/")]
    for path in firmware:
        if not os.path.exists(path):
            skip("no firmware %s (scripts/install-deps.sh kernel)" % path)
    try:
        started = time.monotonic()
        files = debian_archive.fetched(kernel.release, kernel.architecture,
                                       {kernel.package: KERNEL_FILE,
                                        "busybox-static": BUSYBOX_FILE})
        print("kernel %s: %s and busybox-static of %s %s in %.1f s" % (
            ARGS.kernel, os.path.basename(files[kernel.package]), kernel.release,
            kernel.architecture, time.monotonic() - started), flush=True)
    except debian_archive.Unavailable as why:
        skip(str(why))
    runs = all_runs()
    deadline = STARTED + ARGS.time_limit - CHECKS_SECONDS
    guest_deadline = int(deadline - time.monotonic() - RESULTS_SECONDS)
    with tempfile.TemporaryDirectory() as scratch:
        image_path = os.path.join(scratch, "initramfs.cpio")
        with open(image_path, "wb") as image:
            image.write(initramfs(files["busybox-static"], runs, guest_deadline))
        try:
            guest_files, _ = boot(kernel, files[kernel.package], image_path, deadline)
        except BootFailed as why:
            print("failed: kernel.%s: %s" % (ARGS.kernel, why), flush=True)
            sys.exit(1)
    cut = past_the_deadline(guest_files, guest_deadline)
    if cut:
        print("failed: kernel.%s: %s" % (ARGS.kernel, cut), flush=True)
        sys.exit(1)
    return guest_files, results_of(guest_files, runs)


def main():
    global ARGS, RESULTS, RESULTS_FILES
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", metavar="PROCESSOR")
    parser.add_argument("--kernel", choices=sorted(KERNELS))
    for option in ("program", "helper", "start-probe", "plain-probe", "guard-probe",
                   "unit-tests", "os-tests", "readelf"):
        parser.add_argument("--" + option)
    parser.add_argument("--keep", metavar="FOLDER", help="where to leave the guest's result files")
    parser.add_argument("--time-limit", type=float, metavar="SECONDS",
                        help="the whole test's bound, CTest's TIMEOUT for it")
    ARGS = parser.parse_args()
    if ARGS.kernel and not ARGS.time_limit:
        parser.error("--kernel needs --time-limit")
    if ARGS.list:
        for name, kernel in KERNELS.items():
            if kernel.processor == ARGS.list:
                print(name)
        return
    start_test.ARGS = argparse.Namespace(readelf=ARGS.readelf)
    common.Program.command = [ARGS.program]
    common.Program.run = GuestAnswers.run
    RESULTS_FILES, RESULTS = booted_results(KERNELS[ARGS.kernel])
    if ARGS.keep:
        os.makedirs(ARGS.keep, exist_ok=True)
        for name, content in RESULTS_FILES.items():
            with open(os.path.join(ARGS.keep, name), "wb") as kept:
                kept.write(content)
    result = unittest.TextTestRunner(verbosity=2).run(tests())
    sys.stderr.flush()
    for test, reason in result.skipped:
        print("skipped: %s: %s" % (case_runner.case_name(test), reason), flush=True)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(case_runner.SKIPPED if result.skipped else 0)


if __name__ == "__main__":
    main()
