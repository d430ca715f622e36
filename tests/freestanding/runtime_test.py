"""The shipped program is its own runtime: on Linux a position-independent
executable without interpreter, dynamic section or C library, loaded at a
random address; on Windows an exe that imports six kernel32 calls and nothing
else, keeps ASLR and NX, is marked aware of terminal servers, installs no
exception handler (and says so, NO_SEH, where 32-bit code could plant one),
holds no link time, keeps the error stop's pointer read-only, and carries a
version resource and a manifest."""

import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import sys
import unittest
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "runner"), os.path.join(HERE, "..", "windows")]
import case_runner  # noqa: E402
import pe_file  # noqa: E402
from case_runner import only_on  # noqa: E402

ARGS = None

# What the program gives of a C library: the functions the compiler calls on
# its own, and the stack guard with its handler.
OWN_C_LIBRARY_NAMES = {"memcpy", "memmove", "memset", "strlen", "__stack_chk_fail",
                       "__stack_chk_guard"}
KERNEL32_CALLS = {"GetStdHandle", "ReadFile", "WriteFile", "GetFileType", "GetLastError",
                  "ExitProcess"}
# The one kind of relocation the program's start applies, by the processor
# that readelf names.
RELATIVE_RELOCATION = {"Advanced Micro Devices X86-64": "R_X86_64_RELATIVE",
                       "Intel 80386": "R_386_RELATIVE", "ARM": "R_ARM_RELATIVE",
                       "AArch64": "R_AARCH64_RELATIVE", "RISC-V": "R_RISCV_RELATIVE",
                       "PowerPC64": "R_PPC64_RELATIVE", "IBM S/390": "R_390_RELATIVE"}
MACHINE_I386 = 0x14C
MACHINE_X86_64 = 0x8664
# The DllCharacteristics that every exe carries, as Microsoft's linker sets
# them by default: address-space randomisation, no-execute data, and no
# compatibility layer of a terminal server. The 64-bit one is randomised over
# the whole 64-bit address space too; the 32-bit one says that it has no
# structured exception handler, so that the system calls none in it.
DLL_CHARACTERISTICS = ["DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"]
DLL_CHARACTERISTICS_32 = DLL_CHARACTERISTICS + ["NO_SEH"]
DLL_CHARACTERISTICS_64 = DLL_CHARACTERISTICS + ["HIGH_ENTROPY_VA"]
# The data directory of the exception tables, through which 64-bit Windows
# finds an image's handlers.
EXCEPTION_DIRECTORY = 3
# Where 32-bit code finds the head of the chain of handlers on its stack: the
# first word of the thread's block, at %fs:0, which a handler's installation
# reads and writes.
HANDLER_CHAIN_HEAD = re.compile(r"%fs:0x0\b")
# The base relocation that moves a whole pointer with the image.
POINTER_RELOCATION = {MACHINE_I386: pe_file.REL_BASED_HIGHLOW,
                      MACHINE_X86_64: pe_file.REL_BASED_DIR64}
# The ids of the Windows versions an application manifest may declare.
SUPPORTED_WINDOWS = {
    "7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SECURITY = "{urn:schemas-microsoft-com:asm.v3}"
# Sections whose code or pointers only a C library's start would run.
START_UP_SECTIONS = {".init", ".fini", ".init_array", ".fini_array", ".preinit_array", ".ctors",
                     ".dtors"}


# How readelf tells a function's local entry point on POWER.
LOCAL_ENTRY = re.compile(r"\[<localentry>: \d+\]\s*")


def output_of(*command):
    return subprocess.run(command, check=True, text=True, stdout=subprocess.PIPE).stdout


@only_on("linux")
class LinuxProgram(unittest.TestCase):
    def readelf(self, *options):
        return output_of(ARGS.readelf, "-W", *options, ARGS.program)

    def test_a_position_independent_executable_bound_at_the_start(self):
        # As a C library's static PIE is, so that checkers see a PIE with
        # full RELRO: a header for the program headers, the dynamic section's
        # marks, and neither an interpreter nor a library to load.
        self.assertRegex(self.readelf("-h"), r"Type:\s+DYN ")
        segments = re.findall(r"^\s+([A-Z_]+)\s+0x", self.readelf("-l"), re.M)
        self.assertEqual(segments[0], "PHDR")
        self.assertIn("LOAD", segments)
        self.assertIn("GNU_RELRO", segments)
        self.assertNotIn("INTERP", segments)
        dynamic = dict(re.findall(r"^\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*\S)", self.readelf("-d"),
                                  re.M))
        self.assertEqual(dynamic.get("FLAGS"), "BIND_NOW")
        self.assertEqual(set(dynamic.get("FLAGS_1", "").split()), {"Flags:", "NOW", "PIE"})
        self.assertIn("DEBUG", dynamic)
        self.assertNotIn("NEEDED", dynamic)
        self.assertNotIn("JMPREL", dynamic)

    def test_the_protections_marked_where_the_processor_has_them(self):
        notes = self.readelf("-n")
        machine = re.search(r"Machine:\s+(.*\S)", self.readelf("-h")).group(1)
        marks = {"Advanced Micro Devices X86-64": "x86 feature: IBT, SHSTK",
                 "AArch64": "AArch64 feature: BTI, PAC"}
        segments = re.findall(r"^\s+([A-Z_]+)\s+0x", self.readelf("-l"), re.M)
        if machine in marks:
            self.assertIn(marks[machine], notes)
            self.assertIn("GNU_PROPERTY", segments)
        else:
            # The compiler marks nothing here (RISC-V, POWER, s390x), and a
            # segment for marks that are not there is one that the kernel
            # may refuse to start.
            self.assertNotIn("GNU_PROPERTY", segments)
            self.assertNotIn("feature:", notes)

    def test_nothing_left_for_a_c_library_to_run(self):
        sections = set(re.findall(r"^\s+\[\s*\d+\]\s+(\S+)", self.readelf("-S"), re.M))
        self.assertFalse(sections & START_UP_SECTIONS, sections)
        # Anything else would need a dynamic loader; the start applies these.
        machine = re.search(r"Machine:\s+(.*\S)", self.readelf("-h")).group(1)
        self.assertIn(machine, RELATIVE_RELOCATION)
        kinds = set(re.findall(r"^[0-9a-f]+\s+[0-9a-f]+\s+(R_\S+)", self.readelf("-r"), re.M))
        self.assertLessEqual(kinds, {RELATIVE_RELOCATION[machine]})

    def test_no_unwind_tables(self):
        # The error stop walks frame pointers and nothing unwinds; tables
        # here mean that a link-time optimisation or a build's flags brought
        # them back past the program's own options.
        sections = re.findall(r"^\s+\[\s*\d+\]\s+(\S+)\s+\S+\s+\S+\s+\S+\s+([0-9a-f]+)",
                              self.readelf("-S"), re.M)
        tables = {name: int(size, 16) for name, size in sections
                  if name in (".eh_frame", ".eh_frame_hdr", ".gcc_except_table")}
        self.assertEqual({name: size for name, size in tables.items() if size}, {})

    def test_no_symbol_of_the_c_library(self):
        # POWER's readelf adds a function's local entry point as a field of
        # its own, which is left out here.
        symbols = [LOCAL_ENTRY.sub("", line).split() for line in self.readelf("-s").splitlines()
                   if re.match(r"\s*\d+:", line)]
        undefined = [fields[7] for fields in symbols if len(fields) > 7 and fields[6] == "UND"]
        self.assertEqual(undefined, [])
        names = {fields[7].split("@")[0] for fields in symbols if len(fields) > 7}
        # Without symbols, a program full of the C library would pass: the
        # program's own start and entry must be among them.
        self.assertIn("_start", names)
        self.assertTrue(any("search" in name and "run" in name for name in names),
                        "no symbol of the search routine")
        libc = output_of(ARGS.nm, "-D", "--defined-only", ARGS.libc)
        libc_names = {line.split()[-1].split("@")[0] for line in libc.splitlines() if line}
        self.assertGreater(len(libc_names), 1000, "not the C library: " + ARGS.libc)
        self.assertEqual(sorted((names & libc_names) - OWN_C_LIBRARY_NAMES), [])

    def load_address(self):
        command = ([ARGS.emulator] if ARGS.emulator else []) + [ARGS.program]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            # Popen returns once the exec has closed the descriptors marked
            # close-on-exec, which the kernel does before it maps the new
            # program; an emulator maps it itself, later still. Mapped, the
            # program waits for input.
            program = os.path.realpath(ARGS.program)
            deadline = time.monotonic() + 10
            starts = []
            while not starts and time.monotonic() < deadline:
                with open("/proc/%d/maps" % process.pid) as maps:
                    mappings = [line.split() for line in maps]
                starts = [int(fields[0].split("-")[0], 16) for fields in mappings
                          if fields[-1] == program]
            self.assertTrue(starts, "%s not mapped: %s" % (program, mappings))
            return min(starts)
        finally:
            process.stdin.close()
            process.wait(timeout=10)

    def test_loaded_at_a_random_address(self):
        with open("/proc/sys/kernel/randomize_va_space") as setting:
            if setting.read().strip() == "0":
                self.skipTest("address-space randomisation is off on this machine")
        addresses = {self.load_address() for _ in range(4)}
        # The program is linked at 0, so it runs only where its start has
        # applied its relocations.
        self.assertNotIn(0, addresses)
        # qemu-user loads a program at an address of its own choosing, the
        # same in every run; only the kernel's loader randomises it.
        if not ARGS.emulator:
            self.assertGreater(len(addresses), 1, addresses)


@only_on("linux")
class ProtectionCheckers(unittest.TestCase):
    """What the tools that distributions and auditors run on a package's
    programs say of the program. hardening-check's "Stack protected" line
    looks only for an imported __stack_chk_fail, which a static program has
    not; checksec finds the guard's symbols instead."""

    def hardening_check(self, program):
        tool = shutil.which("hardening-check")
        if not tool:
            self.skipTest("no hardening-check (scripts/install-deps.sh package)")
        result = subprocess.run([tool, program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, check=False)
        return dict(re.findall(r"^ (\S[^:]*): (.*)$", result.stdout, re.M))

    def checksec(self, program):
        tool = shutil.which("checksec")
        if not tool:
            self.skipTest("no checksec (scripts/install-deps.sh package)")
        result = subprocess.run([tool, "--output=json", "--file=" + program],
                                stdout=subprocess.PIPE, text=True, check=True)
        return json.loads(result.stdout)[program]

    def expected_hardening_lines(self):
        lines = {"Position Independent Executable": "yes", "Read-only relocations": "yes",
                 "Immediate binding": "yes"}
        # Its control-flow line reads x86-64's note only.
        if "X86-64" in output_of(ARGS.readelf, "-h", ARGS.program):
            lines["Control flow integrity"] = "yes"
        return lines

    def test_hardening_check_and_checksec_on_the_built_program(self):
        said = self.hardening_check(ARGS.program)
        for line, answer in self.expected_hardening_lines().items():
            self.assertEqual(said.get(line), answer, (line, said))
        found = self.checksec(ARGS.program)
        self.assertEqual({key: found[key] for key in ("relro", "canary", "nx", "pie")},
                         {"relro": "full", "canary": "yes", "nx": "yes", "pie": "yes"}, found)

    def test_the_stripped_program_keeps_its_marks(self):
        # Stripping takes the symbol table, so checksec may find no guard
        # there (only RISC-V's linker lists it among the dynamic symbols);
        # the marks in the headers stay.
        with tempfile.TemporaryDirectory() as scratch:
            stripped = os.path.join(scratch, "digitsum")
            subprocess.run([ARGS.strip, "-o", stripped, ARGS.program], check=True)
            said = self.hardening_check(stripped)
            for line, answer in self.expected_hardening_lines().items():
                self.assertEqual(said.get(line), answer, (line, said))
            found = self.checksec(stripped)
        self.assertEqual({key: found[key] for key in ("relro", "nx", "pie")},
                         {"relro": "full", "nx": "yes", "pie": "yes"}, found)


@only_on("windows")
class WindowsProgram(unittest.TestCase):
    def setUp(self):
        self.headers = output_of(ARGS.objdump, "-p", ARGS.program)
        with open(ARGS.program, "rb") as program:
            self.pe = pe_file.PeFile(program.read())

    def test_imports_six_kernel32_calls_and_nothing_else(self):
        libraries = re.findall(r"DLL Name: (\S+)", self.headers)
        self.assertEqual([name.upper() for name in libraries], ["KERNEL32.DLL"])
        table = self.headers.split("DLL Name:")[1]
        imported = set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", table, re.M))
        self.assertEqual(imported, KERNEL32_CALLS)

    def c_name(self, name):
        """The symbol of a C or C++ name: 32-bit Windows prefixes an underscore."""
        return name if self.pe.machine == MACHINE_X86_64 else "_" + name

    def test_marked_for_aslr_nx_and_terminal_servers(self):
        expected = (DLL_CHARACTERISTICS_64 if self.pe.machine == MACHINE_X86_64
                    else DLL_CHARACTERISTICS_32)
        missing = [name for name in expected
                   if not self.pe.dll_characteristics & pe_file.DLL_CHARACTERISTICS[name]]
        self.assertEqual(missing, [], "DllCharacteristics %#06x" % self.pe.dll_characteristics)

    def test_installs_no_structured_exception_handler(self):
        # What the 32-bit exe's NO_SEH mark promises, and on 64-bit Windows,
        # where handlers are found only through the exception directory,
        # that the image names none there.
        if self.pe.machine == MACHINE_X86_64:
            self.assertEqual(self.pe.directories[EXCEPTION_DIRECTORY][1], 0)
            self.assertNotIn(".pdata", [section.name for section in self.pe.sections])
        else:
            code = output_of(ARGS.objdump, "-d", ARGS.program)
            self.assertIn("_digitsum_start", code)
            self.assertEqual(HANDLER_CHAIN_HEAD.findall(code), [])

    def test_carries_a_build_id_that_names_no_file(self):
        # The debug file keeps the record and is matched to the exe by it;
        # a PDB name would be a path of the build machine.
        record = self.pe.codeview()
        self.assertIsNotNone(record, "no CodeView record in the debug directory")
        signature, age, name = record
        self.assertNotEqual(signature, "00" * 16)
        self.assertEqual((age, name), (1, ""))

    def test_header_holds_no_link_time(self):
        # What --no-insert-timestamp writes, whatever SOURCE_DATE_EPOCH says;
        # only strip, for the packages, writes SOURCE_DATE_EPOCH there.
        self.assertEqual(self.pe.time_date_stamp, 0)

    def test_error_stop_pointer_is_read_only_once_relocated(self):
        # The checks call the error stop through it: writable, it would be a
        # place where an overflow could send the next failed check anywhere.
        address = self.pe.symbol_address(self.c_name("_ZN7console17stop_at_statementE"))
        section = self.pe.section_holding(address)
        self.assertFalse(section.characteristics & pe_file.SCN_MEM_WRITE,
                         "%s in writable %s" % (hex(address), section.name))
        # The loader moves it with the image before the section is read-only.
        self.assertEqual(self.pe.base_relocations().get(address),
                         POINTER_RELOCATION[self.pe.machine])

    def test_console_program_with_aslr_and_nx(self):
        self.assertRegex(self.headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        characteristics = self.headers.split("DllCharacteristics")[1].split("SizeOf")[0]
        flags = set(re.findall(r"^\s+([A-Z_]+)$", characteristics, re.M))
        self.assertLessEqual({"DYNAMIC_BASE", "NX_COMPAT"}, flags)
        # Moving the image needs its relocations.
        relocations = re.search(r"Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation", self.headers)
        self.assertIsNotNone(relocations)
        self.assertGreater(int(relocations.group(1), 16), 0)
        kinds = set(re.findall(r"^\s+reloc\s+\d+ offset\s+[0-9a-f]+ \[[0-9a-f]+\] (\w+)$",
                               self.headers, re.M)) - {"ABSOLUTE"}  # ABSOLUTE only pads
        if self.pe.machine == MACHINE_X86_64:
            # Randomised over the whole address space, and the image, though
            # linked below 4 GiB, holds no address that would not move above.
            self.assertIn("HIGH_ENTROPY_VA", flags)
            self.assertEqual(kinds, {"DIR64"})
        else:
            self.assertEqual(kinds, {"HIGHLOW"})

    def test_version_resource_names_the_product_and_its_version(self):
        (version,) = [data for (kind, _, _), data in self.pe.resources().items()
                      if kind == pe_file.RT_VERSION]
        file_version, product_version, strings = pe_file.version_info(version)
        numbers = tuple(int(part) for part in ARGS.version.split(".")) + (0,)
        self.assertEqual(file_version, numbers)
        self.assertEqual(product_version, numbers)
        self.assertEqual(strings["ProductName"], "digitsum")
        self.assertEqual(strings["FileDescription"], ARGS.description)
        self.assertEqual(strings["FileVersion"], ARGS.version)
        self.assertEqual(strings["ProductVersion"], ARGS.version)
        self.assertEqual(strings["OriginalFilename"], "digitsum.exe")

    def test_manifest_declares_windows_7_to_11_and_the_callers_rights(self):
        manifests = [(name, data) for (kind, name, _), data in self.pe.resources().items()
                     if kind == pe_file.RT_MANIFEST]
        # Windows reads the manifest of an executable under id 1.
        self.assertEqual([name for name, _ in manifests], [1])
        assembly = ElementTree.fromstring(manifests[0][1])
        supported = {element.get("Id") for element in assembly.iter(COMPATIBILITY + "supportedOS")}
        self.assertEqual(supported, set(SUPPORTED_WINDOWS.values()))
        levels = [element.get("level") for element in assembly.iter(SECURITY + "requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--strip", default="strip")
    parser.add_argument("--libc", default="")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--version", default="", help="the project's version, as CMake has it")
    parser.add_argument("--description", default="", help="the project's description")
    ARGS, names = parser.parse_known_args()
    if names != ["--list"] and not ARGS.program:
        parser.error("--program is required")
    case_runner.main(names)
