"""Whole-process figures of the program beside the baseline: instructions
(callgrind), peak resident memory, size, and system calls (strace), with
standard input and output redirected to files. A regular file, not
/dev/null: that is a character device, on which the program flushes at every
line end.

Both programs run with the same environment: the caller's, an empty one, and
the caller's with many more variables. The baseline's C library scans the
environment at start-up; the program reads none of it.

Beside the reference (bench/reference.cpp), which makes the program's reads
and writes of the worst case with its output made beforehand: the wall time
of a whole run, exec to exit, on a tmpfs and on the disk, and the page
faults and instructions behind it."""

import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

WORST = b"-32768 32767 27\r\n"
# The worst case as it is typed: the numbers, then the Enter the program
# waits for. The reference's output is made from this (bench/CMakeLists.txt).
WORST_WITH_ENTER = WORST + b"\r\n"
START_UP = b"5 5 5\r\n"
EMPTY_ENVIRONMENT = {}
EXTRA_VARIABLES = 1000
VALGRIND = shutil.which("valgrind")
STRACE = shutil.which("strace")
PERF = shutil.which("perf")
STRIP = shutil.which("strip")
MINGW_STRIP = shutil.which("i686-w64-mingw32-strip")
MINGW64_STRIP = shutil.which("x86_64-w64-mingw32-strip")
# The Linux programs for other processors, by the name --port gives them:
# the target of their binutils, qemu-user's name of the processor, the goal
# of the stripped size, and the system calls beyond x86-64's: one fewer
# where no thread block holds the guard (arch_prctl on x86-64), as many on
# 32-bit x86, where set_thread_area stands for it. 32-bit processors call
# fstat64 in place of fstat, which changes no count.
PORTS = {
    # AArch64 is aligned for 64 KiB pages, and its relocated data ends on
    # such a page's end in the file.
    "aarch64": ("aarch64-linux-gnu", "aarch64", "<= 65,536 + 4,096", -1),
    "riscv64": ("riscv64-linux-gnu", "riscv64", "<= 65,536", -1),
    "armhf": ("arm-linux-gnueabihf", "arm", "<= 65,536", -1),
    "armel": ("arm-linux-gnueabi", "arm", "<= 65,536", -1),
    "i386": ("i686-linux-gnu", "i386", "<= 65,536", 0),
    # POWER is aligned for 64 KiB pages too; it and s390x set their thread
    # pointer without a system call.
    "ppc64le": ("powerpc64le-linux-gnu", "ppc64le", "<= 65,536 + 4,096", -1),
    "s390x": ("s390x-linux-gnu", "s390x", "<= 65,536", -1),
}
# A call as qemu-user's -strace shows it: the process id, the call's name and
# its arguments (a result may follow on a later line).
QEMU_SYSTEM_CALL = re.compile(r"^\d+ \w+\(")
# A read of standard input or a write of standard output as strace shows it,
# with its result.
STANDARD_IO_CALL = re.compile(r"^(read\(0|write\(1),.*\)\s+= (-?\d+)")
# Runs of each program in the wall-time figure, alternated so that both see
# the same load; and runs of each for the page faults.
WALL_TIME_RUNS = 2001
PAGE_FAULT_RUNS = 51


class Runner:
    def __init__(self, scratch, environment):
        self.scratch = scratch
        self.environment = environment
        self.stdin_path = os.path.join(scratch, "stdin")
        self.stdout_path = os.path.join(scratch, "stdout")

    def run(self, command, stdin_bytes):
        """Runs with standard input and output on files; returns the output's size."""
        with open(self.stdin_path, "wb") as stdin:
            stdin.write(stdin_bytes)
        with open(self.stdin_path, "rb") as stdin, open(self.stdout_path, "wb") as stdout:
            subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                           env=self.environment, check=False)
        return os.path.getsize(self.stdout_path)

    def instructions(self, program, stdin_bytes):
        log = os.path.join(self.scratch, "callgrind.log")
        self.run([VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null",
                  "--log-file=" + log, program], stdin_bytes)
        with open(log) as text:
            return int(re.search(r"Collected : (\d+)", text.read()).group(1))

    def system_calls(self, program, stdin_bytes):
        """Every system call after the exec: (reads of stdin, writes of stdout,
        all calls, output size)."""
        trace = os.path.join(self.scratch, "strace.log")
        size = self.run([STRACE, "-qq", "-o", trace, program], stdin_bytes)
        with open(trace) as text:
            calls = [line for line in text.read().splitlines()
                     if not line.startswith(("execve(", "+++", "---"))]
        reads = sum(1 for line in calls if line.startswith("read(0,"))
        writes = sum(1 for line in calls if line.startswith("write(1,"))
        return reads, writes, len(calls), size

    def system_call_sequence(self, program, stdin_bytes):
        """Every system call after the exec, in order, by its name, with the
        result of each read of standard input and write of standard output;
        and the output."""
        trace = os.path.join(self.scratch, "strace.log")
        self.run([STRACE, "-qq", "-o", trace, program], stdin_bytes)
        calls = []
        with open(trace) as text:
            for line in text.read().splitlines():
                if line.startswith(("execve(", "+++", "---")):
                    continue
                io = STANDARD_IO_CALL.match(line)
                calls.append((io.group(1), int(io.group(2))) if io else (line.split("(")[0],))
        with open(self.stdout_path, "rb") as output:
            return calls, output.read()

    def page_faults(self, program, stdin_bytes):
        """The median of the minor page faults of a run: (faults, the row's
        label). perf counts them from the exec to the exit; without it, the
        child's own count from wait4 holds the few of the spawn before the
        exec too."""
        with open(self.stdin_path, "wb") as stdin:
            stdin.write(stdin_bytes)
        if self.perf_page_faults(program) is not None:
            count, label = self.perf_page_faults, "page faults, exec to exit"
        else:
            def count(program):
                return spawned_run(program, self.stdin_path, self.stdout_path,
                                   self.environment)[1]
            label = "page faults, spawn to exit (wait4)"
        return statistics.median(count(program) for _ in range(PAGE_FAULT_RUNS)), label

    def perf_page_faults(self, program):
        if PERF is None:
            return None
        counts = os.path.join(self.scratch, "perf.csv")
        with open(self.stdin_path, "rb") as stdin, open(self.stdout_path, "wb") as stdout:
            done = subprocess.run([PERF, "stat", "-x", ",", "-o", counts, "-e", "minor-faults",
                                   "--", program], stdin=stdin, stdout=stdout,
                                  stderr=subprocess.DEVNULL, env=self.environment, check=False)
        if done.returncode != 0:
            return None
        with open(counts) as text:
            for line in text:
                fields = line.split(",")
                if len(fields) > 2 and fields[2] == "minor-faults" and fields[0].isdigit():
                    return int(fields[0])
        return None

    def emulated_system_calls(self, processor, program, stdin_bytes):
        """Every system call of the program under qemu-user: (all calls, output size)."""
        trace = os.path.join(self.scratch, "qemu-strace.log")
        with open(self.stdin_path, "wb") as stdin:
            stdin.write(stdin_bytes)
        with open(self.stdin_path, "rb") as stdin, open(self.stdout_path, "wb") as stdout, \
                open(trace, "wb") as log:
            subprocess.run(["qemu-%s-static" % processor, "-strace", program], stdin=stdin,
                           stdout=stdout, stderr=log, env=self.environment, check=False)
        with open(trace) as text:
            calls = [line for line in text if QEMU_SYSTEM_CALL.match(line)]
        return len(calls), os.path.getsize(self.stdout_path)

    def peak_memory_kib(self, program, first_line):
        """Peak resident memory, read while the program waits for its last line:
        by then it has done all its work but the final flush."""
        with open(self.stdout_path, "wb") as stdout:
            process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=stdout,
                                       env=self.environment)
            process.stdin.write(first_line)
            process.stdin.flush()
            peak = None
            deadline = time.monotonic() + 10
            while peak is None and time.monotonic() < deadline:
                try:
                    with open("/proc/%d/syscall" % process.pid) as syscall:
                        waiting = syscall.read().startswith("0 0x0 ")  # read(0, ...)
                except OSError:
                    # Without leave to look, give it time to reach the wait.
                    time.sleep(0.5)
                    waiting = True
                if waiting:
                    with open("/proc/%d/status" % process.pid) as status:
                        peak = int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))
                else:
                    time.sleep(0.01)
            process.stdin.write(b"\r\n")
            process.stdin.close()
            process.wait()
        return peak


def spawned_run(program, stdin_path, stdout_path, environment):
    """One run with standard input and output on the files, the output
    emptied before the clock starts: (wall time in ns from the spawn to the
    exit status, the child's minor page faults)."""
    stdin = os.open(stdin_path, os.O_RDONLY)
    stdout = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdout, 1)]
        started = time.perf_counter_ns()
        pid = os.posix_spawn(program, [program], environment, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter_ns() - started
    finally:
        os.close(stdin)
        os.close(stdout)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise RuntimeError("%s ended with status %d" % (program, status))
    return elapsed, usage.ru_minflt


def wall_times(ours, theirs, stdin_bytes, folder, environment):
    """Runs the two programs in turn, with standard output on a file in the
    folder: (median time of ours in µs, of theirs, median of the pairs'
    ratios)."""
    # On one processor, which the children inherit: the spawn, the run and
    # the wait for it then stay there, and the times are the programs' own
    # rather than those of wake-ups across processors.
    processors = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(processors)})
    try:
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            stdin_path = os.path.join(scratch, "stdin")
            stdout_path = os.path.join(scratch, "stdout")
            with open(stdin_path, "wb") as stdin:
                stdin.write(stdin_bytes)
            for _ in range(20):  # the page cache and the processor's caches warm
                spawned_run(ours, stdin_path, stdout_path, environment)
                spawned_run(theirs, stdin_path, stdout_path, environment)
            pairs = [(spawned_run(ours, stdin_path, stdout_path, environment)[0],
                      spawned_run(theirs, stdin_path, stdout_path, environment)[0])
                     for _ in range(WALL_TIME_RUNS)]
    finally:
        os.sched_setaffinity(0, processors)
    return (statistics.median(pair[0] for pair in pairs) / 1000,
            statistics.median(pair[1] for pair in pairs) / 1000,
            statistics.median(pair[0] / pair[1] for pair in pairs))


def file_system_of(path):
    """The type of the file system that holds the path, from /proc/mounts."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def tmpfs_folder():
    """A writable folder on a tmpfs, or else the temporary folder: (folder,
    what the row calls it)."""
    candidates = ["/dev/shm", os.environ.get("XDG_RUNTIME_DIR", ""),
                  "/run/user/%d" % os.getuid(), tempfile.gettempdir()]
    for folder in candidates:
        if folder and os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK) \
                and file_system_of(folder) == "tmpfs":
            return folder, "tmpfs"
    folder = tempfile.gettempdir()
    return folder, "%s, no tmpfs found" % file_system_of(folder)


def reference_rows(program, reference, scratch):
    """The program beside the reference on the worst case with its Enter."""
    runner = Runner(scratch, dict(os.environ))
    row("", "digitsum", "reference", "  ratio  goal")
    ours_calls, ours_output = runner.system_call_sequence(program, WORST_WITH_ENTER)
    theirs_calls, theirs_output = runner.system_call_sequence(reference, WORST_WITH_ENTER)
    # The figures compare like with like only when both make the same calls
    # and write the same bytes.
    same = "yes" if ours_calls == theirs_calls and ours_output == theirs_output else "NO"
    row("system calls, worst case with Enter", len(ours_calls), len(theirs_calls),
        "         = the same, in order, sizes and bytes: %s" % same)
    tmpfs, tmpfs_label = tmpfs_folder()
    # The disk the program was built on.
    on_disk = os.path.dirname(os.path.abspath(program))
    for folder, label, goal in [(tmpfs, tmpfs_label, "<= 1.1"),
                                (on_disk, "disk (%s)" % file_system_of(on_disk), "")]:
        ours, theirs, ratio = wall_times(program, reference, WORST_WITH_ENTER, folder,
                                         dict(os.environ))
        row("wall time, µs, stdout on " + label, "%.1f" % ours, "%.1f" % theirs,
            "  %5.3f  %s" % (ratio, goal))
    ours, label = runner.page_faults(program, WORST_WITH_ENTER)
    theirs, _ = runner.page_faults(reference, WORST_WITH_ENTER)
    row(label, "%g" % ours, "%g" % theirs)
    ours = runner.instructions(program, WORST_WITH_ENTER)
    theirs = runner.instructions(reference, WORST_WITH_ENTER)
    row("instructions, worst case with Enter", f"{ours:,}", f"{theirs:,}")


def row(label, ours, theirs, goal=""):
    print("%-40s %12s %12s %s" % (label, ours, theirs, goal))


def stripped_size(program, strip):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "program")
        subprocess.run([strip, "-o", copy, program], check=True)
        return os.path.getsize(copy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list-ports", action="store_true",
                        help="print each port of PORTS as its name, the target of its binutils "
                        "and qemu-user's name, a line each, and measure nothing")
    parser.add_argument("--program")
    parser.add_argument("--baseline")
    parser.add_argument("--reference", default="",
                        help="the program's reads and writes with its output made beforehand")
    parser.add_argument("--exe", default="", help="the 32-bit Windows program, for its size")
    parser.add_argument("--exe64", default="", help="the 64-bit Windows program, for its size")
    parser.add_argument("--port", action="append", default=[],
                        help="NAME=PROGRAM: the Linux program for another processor, "
                        "named as in PORTS")
    args = parser.parse_args()
    if args.list_ports:
        for name, (target, qemu_processor, _, _) in PORTS.items():
            print(name, target, qemu_processor)
        return
    if not args.program or not args.baseline:
        parser.error("--program and --baseline are needed")
    crowded_environment = dict(os.environ)
    crowded_environment.update(("DIGITSUM_BENCH_%d" % n, "x" * 20) for n in range(EXTRA_VARIABLES))
    with tempfile.TemporaryDirectory() as scratch:
        runner = Runner(scratch, dict(os.environ))
        row("", "digitsum", "baseline", "  ratio  goal")
        for label, environment, stdin_bytes, goal in [
                ("instructions, worst case", os.environ, WORST, 0.05),
                ("instructions, start-up only", os.environ, START_UP, 0.1),
                ("  the same, empty environment", EMPTY_ENVIRONMENT, START_UP, 0.1),
                ("  the same, %d more variables" % EXTRA_VARIABLES, crowded_environment,
                 START_UP, 0.1)]:
            use = Runner(scratch, dict(environment))
            ours = use.instructions(args.program, stdin_bytes)
            theirs = use.instructions(args.baseline, stdin_bytes)
            row(label, f"{ours:,}", f"{theirs:,}", "  %5.3f  <= %g" % (ours / theirs, goal))
        for label, stdin_bytes in [("worst case", WORST), ("start-up only", START_UP)]:
            ours = runner.peak_memory_kib(args.program, stdin_bytes)
            theirs = runner.peak_memory_kib(args.baseline, stdin_bytes)
            row("peak memory (VmHWM, KiB), " + label, ours, theirs, "         <= 128")
        row("size, stripped (bytes)", f"{stripped_size(args.program, STRIP):,}",
            f"{stripped_size(args.baseline, STRIP):,}", "         <= 65,536")
        for label, exe, strip in [("size of the exe, stripped (bytes)", args.exe, MINGW_STRIP),
                                  ("size of the 64-bit exe, stripped (bytes)", args.exe64,
                                   MINGW64_STRIP)]:
            if exe and strip:
                row(label, f"{stripped_size(exe, strip):,}", "", "         <= 32,768")
            else:
                row(label, "not built", "")
        worst_calls, worst_size = runner.system_calls(args.program, WORST)[2:]
        for name, program in (port.split("=", 1) for port in args.port):
            target, qemu_processor, size_goal, more_calls = PORTS[name]
            strip = shutil.which("%s-strip" % target)
            row("size, stripped, %s (bytes)" % name, f"{stripped_size(program, strip):,}",
                "", "         " + size_goal)
            calls, size = runner.emulated_system_calls(qemu_processor, program, WORST)
            same_output = "" if size == worst_size else ", but %d bytes of output" % size
            row("system calls in all, worst case, %s" % name, calls, "",
                "         = x86-64's %s %d = %d%s" % ("-" if more_calls < 0 else "+",
                                                      abs(more_calls),
                                                      worst_calls + more_calls, same_output))
        for label, stdin_bytes in [("worst case", WORST), ("start-up only", START_UP)]:
            reads, writes, calls, size = runner.system_calls(args.program, stdin_bytes)
            base_reads, base_writes, base_calls, _ = runner.system_calls(args.baseline,
                                                                         stdin_bytes)
            blocks = math.ceil(size / 256)
            row("reads of standard input, " + label, reads, base_reads, "         = 2")
            row("writes of standard output, " + label, writes, base_writes,
                "         = ceil(%d / 256) = %d" % (size, blocks))
            # arch_prctl for the thread block that holds the stack guard
            # (x86-64), mprotect of the relocated data, rt_sigaction for
            # SIGPIPE, fstat of stdout, the reads, the writes, exit_group.
            row("system calls in all, " + label, calls, base_calls,
                "         = 1 + 1 + 1 + 1 + 2 + %d + 1 = %d" % (blocks, blocks + 7))
        if args.reference:
            print()
            reference_rows(args.program, args.reference, scratch)


if __name__ == "__main__":
    main()
