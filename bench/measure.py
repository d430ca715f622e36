"""Whole-process figures of the program beside the baseline: instructions
(callgrind), peak resident memory, and reads and writes of the standard
handles (strace), with standard input and output redirected to files.

Both programs run with the same environment, the caller's unless
--clean-environment is given. glibc's start-up scans the environment, so the
start-up figures depend on its size."""

import argparse
import math
import os
import re
import subprocess
import tempfile
import time

WORST = b"-32768 32767 27\r\n"
START_UP = b"5 5 5\r\n"
CLEAN_ENVIRONMENT = {"PATH": "/usr/bin:/bin"}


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
        self.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                  "--log-file=" + log, program], stdin_bytes)
        with open(log) as text:
            return int(re.search(r"Collected : (\d+)", text.read()).group(1))

    def system_calls(self, program, stdin_bytes):
        trace = os.path.join(self.scratch, "strace.log")
        size = self.run(["strace", "-qq", "-e", "trace=read,write", "-o", trace, program],
                        stdin_bytes)
        with open(trace) as text:
            lines = text.read().splitlines()
        reads = sum(1 for line in lines if line.startswith("read(0,"))
        writes = sum(1 for line in lines if line.startswith("write(1,"))
        return reads, writes, size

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
    print("%-36s %12s %12s %s" % (label, ours, theirs, goal))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        runner = Runner(scratch, dict(os.environ))
        clean = Runner(scratch, CLEAN_ENVIRONMENT)
        row("", "digitsum", "baseline", "  ratio  goal")
        for label, use, stdin_bytes, goal in [
                ("instructions, worst case", runner, WORST, 0.25),
                ("instructions, start-up only", runner, START_UP, 1.5),
                ("  the same, clean environment", clean, START_UP, 1.5)]:
            ours = use.instructions(args.program, stdin_bytes)
            theirs = use.instructions(args.baseline, stdin_bytes)
            row(label, f"{ours:,}", f"{theirs:,}", "  %5.3f  <= %g" % (ours / theirs, goal))
        for label, stdin_bytes in [("worst case", WORST), ("start-up only", START_UP)]:
            ours = runner.peak_memory_kib(args.program, stdin_bytes)
            theirs = runner.peak_memory_kib(args.baseline, stdin_bytes)
            row("peak memory (KiB), " + label, ours, theirs, "         <= 1024")
        for label, stdin_bytes in [("worst case", WORST), ("start-up only", START_UP)]:
            reads, writes, size = runner.system_calls(args.program, stdin_bytes)
            base_reads, base_writes, _ = runner.system_calls(args.baseline, stdin_bytes)
            row("reads of standard input, " + label, reads, base_reads, "         = 2")
            row("writes of standard output, " + label, writes, base_writes,
                "         = ceil(%d / 256) = %d" % (size, math.ceil(size / 256)))


if __name__ == "__main__":
    main()
