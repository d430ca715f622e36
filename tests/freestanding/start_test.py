"""The program's own start: on Linux it applies both tables of relocations,
makes what they relocated read-only, and gives up with one line on standard
error at a relocation it does not know; it sets a random stack guard, whose
failed check, as the C++ library's assertions, stops the run as a C library
does, on Windows by the system's fail-fast where it has one; on both
platforms the link refuses a program that needs what the start does not
prepare."""

import argparse
import collections
import itertools
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "runner"), os.path.join(HERE, "..", "windows")]
import case_runner  # noqa: E402
import pe_file  # noqa: E402
from case_runner import only_on  # noqa: E402

ARGS = None
DEADLINE_SECONDS = 20
# The start's exit code and line when it cannot prepare the process.
START_FAILED = 70
UNKNOWN_RELOCATION = (b"digitsum: the executable holds a relocation of a kind its start does "
                      b"not apply\r\n")
LEADING_BITMAP = b"digitsum: the executable's packed relocations begin with a bitmap\r\n"
# The start finds the auxiliary vector past the environment: each probe
# runs with none, one and two variables, so that a start that looked for it
# a word off would miss it in one of them.
ENVIRONMENTS = [{}, {"DIGITSUM_ONE": "1"}, {"DIGITSUM_ONE": "1", "DIGITSUM_TWO": "2"}]
# What a failed check writes on standard error, all of it.
SMASHED_STACK = re.compile(re.escape(b"digitsum: stack smashing detected\r\n"))
FAILED_INDEX_CHECK = re.compile(rb"digitsum: \S+/array:\d+: [^\r\n]*operator\[\][^\r\n]*: "
                                rb"Assertion '__n < this->size\(\)' failed\.\r\n")
# A check named by a function of 600 letters: its line cut at 512 bytes, of
# which the line end is the last two.
CUT_LINE = re.compile(re.escape(b"digitsum: long:1: " + b"f" * (510 - 18) + b"\r\n"))
# What the guard probe is asked for each failed check, and its line.
FAILED_CHECKS = [(b"s", SMASHED_STACK), (b"i", FAILED_INDEX_CHECK), (b"l", CUT_LINE)]
# How a failed check ends a Windows process: with this status, and where the
# system has fail-fast, at an int 0x29 with this reason.
STACK_BUFFER_OVERRUN = 0xC0000409
FAST_FAIL_STACK_COOKIE_CHECK_FAILURE = 2
INT_0X29 = b"\xcd\x29"
# What detach_note_windows.cpp writes when the system runs its code at the
# process's end.
DETACH_NOTES = sorted([b"detach_note: DLL_PROCESS_DETACH\r\n", b"detach_note: TLS callback\r\n"])
# A kind no static link leaves in the plain table, and the relative one on no
# processor the start knows (R_X86_64_COPY on x86-64).
FOREIGN_KIND = 5


def output_of(*command):
    return subprocess.run(command, check=True, text=True, stdout=subprocess.PIPE).stdout


def relocation_tables(program):
    """{section name: number of entries} of the relocation tables. An empty
    one may have no entry size (lld keeps the plain table that the
    processor does not use, empty, as the script names both)."""
    sections = re.findall(r"^\s+\[\s*\d+\]\s+(\.rel\S*)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+"
                          r"([0-9a-f]+)\s+([0-9a-f]+)", output_of(ARGS.readelf, "-SW", program),
                          re.M)
    return {name: int(size, 16) // max(int(entry_size, 16), 1)
            for name, size, entry_size in sections}


def plain_entries(tables):
    """The entries of the plain table, with addends (.rela.dyn) or without
    (.rel.dyn, where each relocated word holds its own)."""
    return tables.get(".rela.dyn", 0) + tables.get(".rel.dyn", 0)


def word_size(program):
    """4 for a 32-bit ELF program, 8 for a 64-bit one."""
    with open(program, "rb") as image:
        header = image.read(5)
    assert header[:4] == b"\x7fELF", program
    return {1: 4, 2: 8}[header[4]]


def command_for(program, page_size=None):
    """The command that runs `program`: under the build's emulator, if any,
    which qemu-user gives pages of `page_size` bytes where one is named."""
    emulator = [ARGS.emulator] if ARGS.emulator else []
    if page_size:
        emulator += ["-p", str(page_size)]
    return emulator + [program]


def run_probe(probe, stdin=b"", environment=None, page_size=None, abort_signal="default",
              stderr=subprocess.PIPE):
    """Runs `probe`, on Linux with the environment given (none at all by
    default) and SIGABRT as ABORT_SIGNALS names it; wine needs the caller's
    environment, so a Windows probe has that."""
    if os.environ.get("DIGITSUM_PLATFORM") == "windows":
        environment = None
    elif environment is None:
        environment = ENVIRONMENTS[0]
    return subprocess.run(command_for(probe, page_size), input=stdin, stdout=subprocess.PIPE,
                          stderr=stderr, env=environment, timeout=DEADLINE_SECONDS,
                          preexec_fn=ABORT_SIGNALS[abort_signal])


def block_abort_signal():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGABRT})


def ignore_abort_signal():
    signal.signal(signal.SIGABRT, signal.SIG_IGN)


# What a process may hand its child of SIGABRT across exec: its mask and an
# ignored disposition. A failed check must end the child by the signal
# whatever it inherited.
ABORT_SIGNALS = {"default": None, "blocked": block_abort_signal, "ignored": ignore_abort_signal}


def inherited_abort_signals():
    """The ways SIGABRT can be handed to a probe here: on Linux all of them;
    on Windows, which has no signals, the default only."""
    if os.environ.get("DIGITSUM_PLATFORM") == "windows":
        return ["default"]
    return list(ABORT_SIGNALS)


# The largest pages a Linux kernel uses on the processors the program runs on.
LARGEST_PAGE = 65536


def page_sizes(program):
    """The page sizes to run `program` with: the system's (None), and under
    qemu-user, which can give a process larger pages than the machine's,
    the largest a kernel uses, where the program is aligned for them
    (AArch64, POWER): its start must then protect the relocated data whole."""
    sizes = [None]
    if "qemu" in ARGS.emulator:
        alignments = re.findall(r"^\s+LOAD\s.*\s(0x[0-9a-f]+)$",
                                output_of(ARGS.readelf, "-lW", program), re.M)
        if min(int(alignment, 16) for alignment in alignments) >= LARGEST_PAGE:
            sizes.append(LARGEST_PAGE)
    return sizes


def failed_check_status():
    """How a run that a failed check ended shows to this test: killed by
    SIGABRT on Linux; on Windows the exit status 0xC0000409, of which wine
    hands a Unix parent the low 8 bits."""
    if os.environ.get("DIGITSUM_PLATFORM") == "windows":
        overrun = 0xC0000409  # STATUS_STACK_BUFFER_OVERRUN
        return overrun & 0xFF if "wine" in ARGS.emulator else overrun
    return -signal.SIGABRT


def own_lines(stderr):
    """Standard error less the emulator's own report of a signal."""
    return b"".join(line for line in stderr.splitlines(keepends=True)
                    if not line.startswith(b"qemu: uncaught target signal"))


@only_on("linux")
class Relocations(unittest.TestCase):
    def test_the_probe_has_what_each_decoder_reads(self):
        # Without these the probes below would not exercise both decoders.
        packed = relocation_tables(ARGS.probe)
        if ARGS.packs_relocations:
            self.assertGreater(packed.get(".relr.dyn", 0), 1, packed)
            # The pointer at an odd address, which only the plain table can
            # hold; the probe has none on POWER (start_probe.cpp).
            if "PowerPC64" not in output_of(ARGS.readelf, "-h", ARGS.probe):
                self.assertGreater(plain_entries(packed), 0, packed)
        else:
            # A linker that cannot pack leaves every relocation plain.
            self.assertEqual(packed.get(".relr.dyn", 0), 0, packed)
            self.assertGreater(plain_entries(packed), 100, packed)
        plain = relocation_tables(ARGS.plain_probe)
        self.assertEqual(plain.get(".relr.dyn", 0), 0, plain)
        self.assertGreater(plain_entries(plain), 100, plain)

    def test_every_pointer_relocated_from_either_table(self):
        # The probe also finds the stack aligned at its first call (exit 5
        # where not), whatever the environment's size.
        for probe in [ARGS.probe, ARGS.plain_probe]:
            for environment, page_size in itertools.product(ENVIRONMENTS, page_sizes(probe)):
                with self.subTest(probe=os.path.basename(probe), environment=environment,
                                  page_size=page_size):
                    result = run_probe(probe, environment=environment, page_size=page_size)
                    self.assertEqual(result.returncode, 0, result)
                    self.assertEqual(result.stderr, b"")

    def test_the_program_packs_its_relocations(self):
        tables = relocation_tables(ARGS.program)
        if ARGS.packs_relocations:
            self.assertGreater(tables.get(".relr.dyn", 0), 0, tables)
        else:
            self.assertEqual(tables.get(".relr.dyn", 0), 0, tables)
            self.assertGreater(plain_entries(tables), 0, tables)


def byte_order(program):
    """The struct module's mark of the program's byte order, as its ELF
    header tells it."""
    with open(program, "rb") as image:
        header = image.read(6)
    assert header[:4] == b"\x7fELF", program
    return {1: "<", 2: ">"}[header[5]]  # EI_DATA: little or big endian


def word_format(program):
    """The struct format of a word of the ELF program: 4 or 8 bytes, in its
    byte order."""
    return byte_order(program) + {4: "I", 8: "Q"}[word_size(program)]


def patched_copy(program, scratch, section, patch):
    """A copy of `program` with the word `patch[0]` words into `section`
    changed by the function `patch[1]`, which gets the word and the number
    of bits a word has."""
    listing = output_of(ARGS.readelf, "-SW", program)
    found = re.search(r"%s\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)" % re.escape(section),
                      listing)
    assert found and int(found.group(2), 16) > 0, listing
    form = word_format(program)
    place = int(found.group(1), 16) + patch[0] * struct.calcsize(form)
    copy = os.path.join(scratch, "patched")
    shutil.copyfile(program, copy)
    os.chmod(copy, 0o755)
    with open(copy, "r+b") as image:
        image.seek(place)
        (word,) = struct.unpack(form, image.read(struct.calcsize(form)))
        image.seek(place)
        image.write(struct.pack(form, patch[1](word, 8 * struct.calcsize(form))))
    return copy


def with_kind(info, bits):
    """A plain entry's info with the kind FOREIGN_KIND: the kind is its low
    half in 64-bit ELF, its low byte in 32-bit ELF."""
    kind_mask = 0xFFFFFFFF if bits == 64 else 0xFF
    return (info & ~kind_mask) | FOREIGN_KIND


# A plain entry's second word, its info (after the offset), given a foreign
# kind; the same with or without an addend, which comes after it.
FOREIGN_KIND_PATCH = (1, with_kind)
# A packed table's first entry, an offset, made a bitmap.
LEADING_BITMAP_PATCH = (0, lambda entry, bits: entry | 1)


@only_on("linux")
class BrokenRelocations(unittest.TestCase):
    def test_the_start_gives_up_with_one_line_on_standard_error(self):
        tables = relocation_tables(ARGS.plain_probe)
        plain_table = ".rela.dyn" if ".rela.dyn" in tables else ".rel.dyn"
        cases = [(ARGS.plain_probe, plain_table, FOREIGN_KIND_PATCH, UNKNOWN_RELOCATION)]
        if ARGS.packs_relocations:
            cases.append((ARGS.probe, ".relr.dyn", LEADING_BITMAP_PATCH, LEADING_BITMAP))
        for probe, section, patch, line in cases:
            with self.subTest(section=section), tempfile.TemporaryDirectory() as scratch:
                result = run_probe(patched_copy(probe, scratch, section, patch))
                self.assertEqual(result.returncode, START_FAILED)
                self.assertEqual(result.stderr, line)
                self.assertEqual(result.stdout, b"")


def mapping_of(pid, address):
    """The permissions of the mapping of process `pid` that holds `address`."""
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            bounds, permissions = line.split()[:2]
            low, high = (int(bound, 16) for bound in bounds.split("-"))
            if low <= address < high:
                return permissions
    return None


def load_address(pid, program):
    path = os.path.realpath(program)
    with open("/proc/%d/maps" % pid) as maps:
        starts = [int(line.split()[0].split("-")[0], 16) for line in maps
                  if line.split()[-1] == path]
    return min(starts)


def symbol_offset(program, name):
    listing = output_of(ARGS.readelf, "-sW", program)
    found = re.search(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+OBJECT\s+\S+\s+\S+\s+\S+\s+%s$"
                      % re.escape(name), listing, re.M)
    assert found, name
    return int(found.group(1), 16)


@only_on("linux")
class ReadOnlyAfterStart(unittest.TestCase):
    def test_a_write_to_relocated_data_faults(self):
        for page_size in page_sizes(ARGS.probe):
            with self.subTest(page_size=page_size):
                result = run_probe(ARGS.probe, stdin=b"w", page_size=page_size)
                # 4 would mean the write went through, 1 to 3 a wrong pointer.
                self.assertEqual(result.returncode, -signal.SIGSEGV, result)

    def test_every_relocated_word_and_the_guard_read_only_while_the_program_runs(self):
        offsets = relocated_offsets(ARGS.program)
        # The pointer through which every check reaches the error stop is
        # one of them.
        self.assertIn(symbol_offset(ARGS.program, "_ZN7console17stop_at_statementE"), offsets)
        guards = [symbol_offset(ARGS.program, name) for name in guard_symbols(ARGS.program)]
        self.assertTrue(guards)
        # On a terminal the first prompt is written at once, after the start
        # has done its work; the program then waits for its numbers.
        terminal, terminal_end = os.openpty()
        process = subprocess.Popen(command_for(ARGS.program), stdin=subprocess.PIPE,
                                   stdout=terminal_end)
        os.close(terminal_end)
        try:
            deadline = time.monotonic() + DEADLINE_SECONDS
            prompt = b""
            while b"\n" not in prompt and time.monotonic() < deadline:
                ready, _, _ = select.select([terminal], [], [], deadline - time.monotonic())
                if ready:
                    prompt += os.read(terminal, 256)
            self.assertTrue(prompt.startswith(b"Please input number!"), prompt)
            load = load_address(process.pid, ARGS.program)
            for offset in sorted(offsets) + guards:
                with self.subTest(offset=hex(offset)):
                    self.assertEqual(mapping_of(process.pid, load + offset), "r--p")
        finally:
            process.stdin.close()
            process.wait(timeout=DEADLINE_SECONDS)
            os.close(terminal)


def relocated_offsets(program):
    """The offset of every word that either table relocates, as readelf
    decodes them."""
    listing = output_of(ARGS.readelf, "-rW", program)
    # An offset and an info of 8 hexadecimal digits each in 32-bit ELF, 16
    # in 64-bit ELF.
    word = "[0-9a-f]{%d}" % (2 * word_size(program))
    plain = re.findall(r"^(%s)\s+%s\s+R_\S+" % (word, word), listing, re.M)
    packed = re.findall(r"^(%s)$" % word, listing, re.M)
    return {int(offset, 16) for offset in plain + packed}


def guard_symbols(program):
    """The stack guard's symbol, and the thread block that holds it where
    the code reads it through the thread pointer."""
    listing = output_of(ARGS.readelf, "-sW", program)
    names = re.findall(r"\sOBJECT\s+\S+\s+\S+\s+\S+\s+(\S*(?:__stack_chk_guard|g_thread_block)\S*)$",
                       listing, re.M)
    return sorted(set(names))


class StackGuard(unittest.TestCase):
    def test_a_failed_check_stops_the_run_with_one_line_and_the_c_library_status(self):
        for (asked, line), abort_signal in itertools.product(FAILED_CHECKS,
                                                             inherited_abort_signals()):
            with self.subTest(asked=asked, abort_signal=abort_signal):
                result = run_probe(ARGS.guard_probe, stdin=asked, abort_signal=abort_signal)
                # 1 would mean that the fault went unnoticed.
                self.assertEqual(result.returncode, failed_check_status(), result)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(line.fullmatch(own_lines(result.stderr)), result.stderr)

    # Standard error on a socket that keeps each write a message of its own,
    # which a pipe does not: several writes in a row read as one there.
    # qemu-user hands each of the program's writes to the kernel as one.
    @only_on("linux")
    def test_each_failed_checks_line_reaches_standard_error_in_one_write(self):
        for asked, line in FAILED_CHECKS:
            with self.subTest(asked=asked):
                reader, writer = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                with reader:
                    with writer:
                        result = run_probe(ARGS.guard_probe, stdin=asked, stderr=writer)
                    # Every writer has gone: the messages, then the end.
                    reader.settimeout(DEADLINE_SECONDS)
                    messages = list(iter(lambda: reader.recv(65536), b""))
                self.assertEqual(result.returncode, failed_check_status(), result)
                # The emulator's own report of the signal is a write of its own.
                own = [message for message in messages if not message.startswith(b"qemu: ")]
                self.assertEqual(len(own), 1, messages)
                self.assertTrue(line.fullmatch(own[0]), messages)

    @only_on("linux")
    def test_a_call_past_a_landing_pad_faults_where_branch_targets_are_enforced(self):
        # On AArch64 the kernel, or qemu-user, guards the code pages of a
        # program whose note says it has a landing pad at every indirect
        # branch's target; elsewhere the probe makes no such call.
        enforced = "AArch64" in output_of(ARGS.readelf, "-h", ARGS.guard_probe)
        result = run_probe(ARGS.guard_probe, stdin=b"b")
        self.assertEqual(result.returncode, -signal.SIGILL if enforced else 1, result)

    def test_the_guard_differs_between_runs_and_begins_with_a_zero_byte(self):
        guards = []
        for environment in ENVIRONMENTS:
            for _ in range(2):
                result = run_probe(ARGS.guard_probe, stdin=b"g", environment=environment)
                self.assertEqual(result.returncode, 0, result)
                guards.append(guard_of(result.stdout))
        check_guards(self, guards, ARGS.guard_probe)


def guard_of(probe_output):
    """The guard that the guard probe read where the compiled code reads it."""
    return int(probe_output.splitlines()[0], 16)


def check_guards(test, guards, probe):
    """Guards of several runs of the guard probe differ and begin with a zero
    byte in memory: the lowest on a little-endian processor, the highest on
    the one big-endian processor, 64-bit s390x (the Windows exes are
    little-endian)."""
    test.assertEqual(len(set(guards)), len(guards), [hex(guard) for guard in guards])
    big_endian = (os.environ.get("DIGITSUM_PLATFORM") != "windows" and
                  byte_order(probe) == ">")
    for guard in guards:
        first_byte = guard >> (8 * word_size(probe) - 8) if big_endian else guard & 0xFF
        test.assertEqual(first_byte, 0, hex(guard))


def expected_linux_guard(probe_output, probe):
    """On Linux: the guard that the start makes of the kernel's random bytes
    (AT_RANDOM), which the probe's second line gives: the first word of them
    in the processor's byte order, its first byte in memory zeroed."""
    random_bytes = bytes.fromhex(probe_output.splitlines()[1].decode())
    assert len(random_bytes) == 16, probe_output
    word = word_format(probe)
    first_word = b"\0" + random_bytes[1:struct.calcsize(word)]
    return struct.unpack(word, first_word)[0]


@only_on("linux")
class GuardFromTheKernel(unittest.TestCase):
    def test_the_guard_is_the_kernels_random_bytes_with_a_zero_first_byte(self):
        # Not a word that merely looks random: a pointer to the bytes, say,
        # differs between runs too.
        for environment in ENVIRONMENTS:
            with self.subTest(environment=environment):
                result = run_probe(ARGS.guard_probe, stdin=b"g", environment=environment)
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(hex(guard_of(result.stdout)),
                                 hex(expected_linux_guard(result.stdout, ARGS.guard_probe)))


class RuntimeLast(unittest.TestCase):
    def test_the_start_keeps_its_own_unchecked_code_whatever_the_link_order(self):
        # Unoptimised and with every function checked, the program's objects
        # hold checked copies of whatever inline code they share with the
        # start; linked first, they are the copies the linker keeps.
        example = b"1 2009 18\n\n"
        expected = run_probe(ARGS.program, stdin=example)
        self.assertEqual(expected.returncode, 0, expected)
        self.assertIn(b"total:118\r\n", expected.stdout)
        result = run_probe(ARGS.runtime_last, stdin=example)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, expected.stdout, b""))


Seen = collections.namedtuple("Seen", "fail_fast exceptions exit_status stderr")
Raised = collections.namedtuple("Raised", "code chance continuable address parameters")


def debugged(program, stdin):
    """What a debugger sees of `program` run with `stdin` (the debug
    launcher's lines): whether the system says it has fail-fast, each
    exception raised, the exit status; and the program's standard error."""
    emulator = [ARGS.emulator] if ARGS.emulator else []
    result = subprocess.run(emulator + [ARGS.debug_launcher, program], input=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=DEADLINE_SECONDS * 4)
    assert result.returncode == 0, result
    lines = result.stdout.decode().splitlines()
    fail_fast = {"fail-fast present": True, "fail-fast absent": False}[lines[0]]
    exceptions = []
    for line in lines[1:-1]:
        fields = line.split()
        assert fields[0] == "exception", result
        exceptions.append(Raised(int(fields[1], 16), fields[2], fields[3], int(fields[4], 16),
                                 [int(field, 16) for field in fields[5:]]))
    kind, status = lines[-1].split()
    assert kind == "exit", result
    return Seen(fail_fast, exceptions, int(status, 16), result.stderr)


def stderr_lines(stderr):
    """The lines of standard error, in the order of DETACH_NOTES."""
    return sorted(stderr.splitlines(keepends=True))


@only_on("windows")
class FailedCheckEnd(unittest.TestCase):
    """Where the system has fail-fast, a failed check ends the process by it:
    in the system, at the program's int 0x29 with the reason of the stack
    cookie's check, which a debugger sees as a second-chance exception it
    cannot continue, and no code of the process runs after it, the loaded
    DLLs' neither. Elsewhere ExitProcess ends it, after the DLLs' code. Both
    with the status STATUS_STACK_BUFFER_OVERRUN."""

    def assert_ended(self, program, seen, by_fail_fast):
        self.assertEqual(seen.exit_status, STACK_BUFFER_OVERRUN, seen)
        if not by_fail_fast:
            self.assertEqual(seen.exceptions, [], seen)
            return
        self.assertEqual([raised[:3] + raised[4:] for raised in seen.exceptions],
                         [(STACK_BUFFER_OVERRUN, "second", "noncontinuable",
                           [FAST_FAIL_STACK_COOKIE_CHECK_FAILURE])], seen)
        # At the instruction, as wine tells it, or just past it.
        with open(program, "rb") as image:
            pe = pe_file.PeFile(image.read())
        place = pe.at(seen.exceptions[0].address)
        self.assertIn(INT_0X29, (pe.data[place:place + 2], pe.data[place - 2:place]),
                      hex(seen.exceptions[0].address))

    def test_a_failed_check_ends_by_fail_fast_where_the_system_has_it(self):
        for asked, line in FAILED_CHECKS:
            with self.subTest(asked=asked):
                seen = debugged(ARGS.guard_probe, asked)
                self.assert_ended(ARGS.guard_probe, seen, seen.fail_fast)
                self.assertTrue(line.fullmatch(seen.stderr), seen.stderr)

    def test_each_way_after_a_table_that_says_which(self):
        # The loaded DLL's notes tell whether any code ran after the end
        # began: under a debugger, and without one.
        system_has_fail_fast = debugged(ARGS.fail_fast_probe, b"r").fail_fast
        for asked, by_fail_fast in [(b"r", system_has_fail_fast), (b"a", False), (b"p", True)]:
            with self.subTest(asked=asked):
                if by_fail_fast and not system_has_fail_fast:
                    self.skipTest("the system has no fail-fast")
                seen = debugged(ARGS.fail_fast_probe, asked)
                self.assert_ended(ARGS.fail_fast_probe, seen, by_fail_fast)
                self.assertEqual(stderr_lines(seen.stderr), [] if by_fail_fast else DETACH_NOTES)
                result = run_probe(ARGS.fail_fast_probe, stdin=asked)
                self.assertEqual(result.returncode, failed_check_status(), result)
                self.assertEqual(stderr_lines(result.stderr),
                                 [] if by_fail_fast else DETACH_NOTES)


class RefusedLinks(unittest.TestCase):
    def build(self, target):
        return subprocess.run([ARGS.cmake, "--build", ARGS.build, "--target", target],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=300)

    def test_each_link_fails_and_says_why(self):
        self.assertTrue(ARGS.refused)
        for refused in ARGS.refused:
            target, reason = refused.split("=", 1)
            with self.subTest(target=target):
                result = self.build(target)
                # What the link says comes last.
                said = result.stdout[-3000:]
                self.assertNotEqual(result.returncode, 0, said)
                self.assertIn(reason, said)
        # Where the linker puts what the start does not apply among the
        # relative relocations, no script can refuse it: the start does,
        # before the program runs.
        for refused in ARGS.refused_at_start:
            target, program = refused.split("=", 1)
            with self.subTest(target=target):
                result = self.build(target)
                self.assertEqual(result.returncode, 0, result.stdout[-3000:])
                started = run_probe(program)
                self.assertEqual(started.returncode, START_FAILED, started)
                self.assertEqual(started.stderr, UNKNOWN_RELOCATION)
                self.assertEqual(started.stdout, b"")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build")
    parser.add_argument("--refused", action="append", default=[],
                        help="TARGET=REASON: a target whose link fails, and what it says")
    parser.add_argument("--refused-at-start", action="append", default=[],
                        help="TARGET=PROGRAM: a target that links, and whose start refuses it")
    parser.add_argument("--probe")
    parser.add_argument("--plain-probe")
    parser.add_argument("--program")
    parser.add_argument("--guard-probe")
    parser.add_argument("--runtime-last",
                        help="the program, unoptimised and checked, with the runtime linked last")
    parser.add_argument("--fail-fast-probe")
    parser.add_argument("--debug-launcher")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--packs-relocations", type=int, default=1,
                        help="0 where the linker cannot pack relocations: both probes are plain")
    ARGS, names = parser.parse_known_args()
    case_runner.main(names)
