"""Whole-process figures of the program beside the baseline: instructions
(callgrind), peak resident memory, size, and system calls (strace), with
standard input and output redirected to files. A regular file, not
/dev/null: that is a character device, on which the program flushes at every
line end.

Both programs run with the same environment: the caller's, an empty one, and
the caller's with many more variables. The baseline's C library scans the
environment at start-up; the program reads none of it."""

import argparse
import math
import os
import re
import shutil
import subprocess
import tempfile
import time

WORST = b"-32768 32767 27\r\n"
START_UP = b"5 5 5\r\n"
EMPTY_ENVIRONMENT = {}
EXTRA_VARIABLES = 1000
VALGRIND = shutil.which("valgrind")
STRACE = shutil.which("strace")
STRIP = shutil.which("strip")
MINGW_STRIP = shutil.which("i686-w64-mingw32-strip")
MINGW64_STRIP = shutil.which("x86_64-w64-mingw32-strip")
# A call as qemu-user's -strace shows it: the process id, the call's name and
# its arguments (a result may follow on a later line).
QEMU_SYSTEM_CALL = re.compile(r"^\d+ \w+\(")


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


def row(label, ours, theirs, goal=""):
    print("%-40s %12s %12s %s" % (label, ours, theirs, goal))


def stripped_size(program, strip):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "program")
        subprocess.run([strip, "-o", copy, program], check=True)
        return os.path.getsize(copy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--exe", default="", help="the 32-bit Windows program, for its size")
    parser.add_argument("--exe64", default="", help="the 64-bit Windows program, for its size")
    parser.add_argument("--port", action="append", default=[],
                        help="PROCESSOR=PROGRAM: the Linux program for another processor")
    args = parser.parse_args()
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
        for processor, program in (port.split("=", 1) for port in args.port):
            strip = shutil.which("%s-linux-gnu-strip" % processor)
            # AArch64 is aligned for 64 KiB pages, and its relocated data ends
            # on such a page's end in the file.
            size_goal = "<= 65,536 + 4,096" if processor == "aarch64" else "<= 65,536"
            row("size, stripped, %s (bytes)" % processor, f"{stripped_size(program, strip):,}",
                "", "         " + size_goal)
            calls, size = runner.emulated_system_calls(processor, program, WORST)
            same_output = "" if size == worst_size else ", but %d bytes of output" % size
            row("system calls in all, worst case, %s" % processor, calls, "",
                "         = x86-64's = %d%s" % (worst_calls, same_output))
        for label, stdin_bytes in [("worst case", WORST), ("start-up only", START_UP)]:
            reads, writes, calls, size = runner.system_calls(args.program, stdin_bytes)
            base_reads, base_writes, base_calls, _ = runner.system_calls(args.baseline,
                                                                         stdin_bytes)
            blocks = math.ceil(size / 256)
            row("reads of standard input, " + label, reads, base_reads, "         = 2")
            row("writes of standard output, " + label, writes, base_writes,
                "         = ceil(%d / 256) = %d" % (size, blocks))
            # mprotect of the relocated data, rt_sigaction for SIGPIPE,
            # fstat of stdout, the reads, the writes, exit_group.
            row("system calls in all, " + label, calls, base_calls,
                "         = 1 + 1 + 1 + 2 + %d + 1 = %d" % (blocks, blocks + 6))


if __name__ == "__main__":
    main()
