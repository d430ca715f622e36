"""The release's Windows Installer packages (packaging/windows/build-msi.py):
their tables and cabinet as msiinfo and msiextract read them, and each
package installed, run, upgraded, repaired and removed by wine's msiexec in
a wine prefix of the test's own, made afresh for each run and shared by its
cases. Each case that installs leaves the prefix as it found it.

Windows Installer itself is not here: what only Windows could show is in
doc/windows.md ("The installer").

Usage: tests/package/msi_package_test.py --dist DIST [CASE...]   (--list lists the cases)
"""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "runner"), os.path.join(HERE, "..", "e2e")]
import case_runner  # noqa: E402
from common import PROMPTS, listing, matches  # noqa: E402

SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_MSI = os.path.join(SOURCE_TREE, "packaging", "windows", "build-msi.py")
WORK = os.path.join(SOURCE_TREE, "build", "msi-package")
DIST = ""
EXAMPLE_INPUT = b"1 2009 18\n\n"
EXAMPLE_OUTPUT = PROMPTS + listing(matches(1, 2009, 18))
# The one upgrade code of every version of either program, for all time.
UPGRADE_CODE = "{87C15BBA-56CB-4F7B-BD2C-2E9CEAA36D13}"
# Each package's processor: its summary's platform, the Program Files folder
# of its program, and the bit that marks a 64-bit component.
PROCESSORS = {
    "x86_64": ("x64;1033", "ProgramFiles64Folder", "Program Files", 256),
    "i686": ("Intel;1033", "ProgramFilesFolder", "Program Files (x86)", 0),
}
FILES = ("digitsum.exe", "readme.txt", "license.txt")
# A wine prefix's first start is slow; every other call is bounded tighter.
BOOT_SECONDS = 600
WINE_SECONDS = 180
# msiexec's exit code, of which a Unix parent sees the low 8 bits.
INSTALL_FAILURE = 1603 % 256
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
CODE = r"^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def version():
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
        return re.search(r"^project\(digitsum VERSION ([0-9.]+) ", top.read(), re.M).group(1)


def source_date_epoch():
    """The time the release holds, as scripts/release.sh takes it."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    result = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=SOURCE_TREE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if result.returncode == 0:
        return int(result.stdout)
    return int(os.stat(os.path.join(SOURCE_TREE, "CMakeLists.txt")).st_mtime)


def package(processor, package_version=None, folder=None):
    return os.path.join(folder or DIST, "digitsum-%s-windows-%s.msi"
                        % (package_version or version(), processor))


def zip_files(processor):
    path = os.path.join(DIST, "digitsum-%s-windows-%s.zip" % (version(), processor))
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in FILES}


def build_package(processor, package_version, folder, zip_path=None, **environment):
    """A package of the release's zip, or of another one, built again, with
    a version of its own."""
    zip_path = zip_path or os.path.join(DIST, "digitsum-%s-windows-%s.zip" % (version(), processor))
    subprocess.run([sys.executable, BUILD_MSI, zip_path, folder, "--version", package_version],
                   check=True, stdout=subprocess.DEVNULL, timeout=120,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=str(source_date_epoch()),
                            **environment))
    return package(processor, package_version, folder)


def other_files_zip(processor, folder):
    """The release's zip of the processor with another readme, as a
    rebuild of the same version with a mended text would have: its path,
    and its files."""
    files = dict(zip_files(processor), **{"readme.txt": zip_files(processor)["readme.txt"]
                                          + b"Rebuilt.\r\n"})
    path = os.path.join(folder, "other", "digitsum-%s-windows-%s.zip" % (version(), processor))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as archive:
        for name in FILES:
            archive.writestr(name, files[name])
    return path, files


# Windows Installer's conditional statements, as far as the package uses
# them: properties, which are true when they have a value, NOT, AND, OR and
# brackets. Anything else is refused, not guessed at.
CONDITION_TOKEN = re.compile(r"\s*(?:(\()|(\))|([A-Za-z_][A-Za-z0-9_.]*))")


def condition_holds(condition, properties):
    """Whether a condition is true with these properties set (by name;
    an unset property is absent)."""
    tokens, at = [], 0
    while condition[at:].strip():
        found = CONDITION_TOKEN.match(condition, at)
        if not found:
            raise ValueError("no condition of the package's kinds: %r" % condition)
        tokens.append(found.group(found.lastindex))
        at = found.end()
    tokens.append(None)
    place = [0]

    def peek():
        return tokens[place[0]]

    def take():
        place[0] += 1
        return tokens[place[0] - 1]

    def either():
        value = both()
        while peek() == "OR":
            take()
            value = both() or value
        return value

    def both():
        value = single()
        while peek() == "AND":
            take()
            value = single() and value
        return value

    def single():
        token = take()
        if token == "NOT":
            return not single()
        if token == "(":
            value = either()
            if take() != ")":
                raise ValueError("unbalanced brackets: %r" % condition)
            return value
        if token in (None, ")", "AND", "OR"):
            raise ValueError("a term is missing: %r" % condition)
        return bool(properties.get(token))

    value = either()
    if peek() is not None:
        raise ValueError("more than one condition: %r" % condition)
    return value


def table(path, name):
    """A table's rows as msiinfo exports it: a dict per row, by column."""
    text = subprocess.run(["msiinfo", "export", path, name], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    lines = text.replace("\r", "").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def properties(path):
    return {row["Property"]: row["Value"] for row in table(path, "Property")}


def summary(path):
    text = subprocess.run(["msiinfo", "suminfo", path], check=True, stdout=subprocess.PIPE,
                          text=True, env=dict(os.environ, TZ="UTC")).stdout
    return dict(line.split(": ", 1) for line in text.splitlines())


def cabinet_members(cabinet):
    """The name, DOS date and DOS time of each member of a cabinet, in order
    (Microsoft's cabinet format: CFHEADER, then the CFFILE entries)."""
    if cabinet[:4] != b"MSCF":
        raise ValueError("not a cabinet")
    first_file, = struct.unpack_from("<I", cabinet, 16)
    count, = struct.unpack_from("<H", cabinet, 28)
    members, at = [], first_file
    for _ in range(count):
        date, clock = struct.unpack_from("<HH", cabinet, at + 10)
        end = cabinet.index(b"\0", at + 16)
        members.append((cabinet[at + 16:end].decode(), date, clock))
        at = end + 1
    return members


def dos_time(seconds):
    moment = time.gmtime(seconds)
    return (((moment.tm_year - 1980) << 9) | (moment.tm_mon << 5) | moment.tm_mday,
            (moment.tm_hour << 11) | (moment.tm_min << 5) | (moment.tm_sec // 2))


def shortcut_target(data):
    """The local path and the arguments of a shell link ([MS-SHLLINK])."""
    flags, = struct.unpack_from("<I", data, 0x14)
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if not flags & 0x02:  # HasLinkInfo
        return None, None
    info = data[at:]
    local_path_offset, = struct.unpack_from("<I", info, 16)
    path = info[local_path_offset:info.index(b"\0", local_path_offset)].decode("latin-1")
    at += struct.unpack_from("<I", info, 0)[0]
    arguments = ""
    unicode = flags & 0x80
    for flag in (0x04, 0x08, 0x10, 0x20):  # name, relative path, working folder, arguments
        if flags & flag:
            length, = struct.unpack_from("<H", data, at)
            size = length * 2 if unicode else length
            text = data[at + 2:at + 2 + size].decode("utf-16-le" if unicode else "latin-1")
            at += 2 + size
            if flag == 0x20:
                arguments = text
    return path, arguments


class Tables(unittest.TestCase):
    """What each package holds, read without installing it."""

    def test_tables_install_for_the_machine_with_shortcut_path_and_uninstall_entry(self):
        v = version()
        for processor, (template, program_files, _, component_bit) in PROCESSORS.items():
            with self.subTest(processor):
                path = package(processor)
                found = properties(path)
                self.assertEqual(
                    {name: found.get(name) for name in (
                        "ProductName", "ProductVersion", "Manufacturer", "UpgradeCode",
                        "ALLUSERS", "ARPNOMODIFY", "ARPCONTACT")},
                    {"ProductName": "digitsum", "ProductVersion": v,
                     "Manufacturer": "digitsum developers", "UpgradeCode": UPGRADE_CODE,
                     "ALLUSERS": "1", "ARPNOMODIFY": "1",
                     "ARPCONTACT": "digitsum developers <digitsum@digitsum.invalid>"})
                self.assertIn("MIT licence", found["ARPCOMMENTS"])
                # The readme is no help link: the uninstall key's Readme
                # names it, and there is no public home to link to.
                self.assertNotIn("ARPHELPLINK", found)
                files = zip_files(processor)
                self.assertEqual(found["ARPSIZE"],
                                 str(-(-sum(len(data) for data in files.values()) // 1024)))
                self.assertRegex(found["ProductCode"], CODE)

                directories = {row["Directory"]: row for row in table(path, "Directory")}
                self.assertEqual((directories["INSTALLDIR"]["Directory_Parent"],
                                  directories["INSTALLDIR"]["DefaultDir"]),
                                 (program_files, "digitsum"))
                self.assertEqual(directories[program_files]["Directory_Parent"], "TARGETDIR")
                components = {row["Component"]: row for row in table(path, "Component")}
                self.assertEqual({name: int(row["Attributes"]) & 256
                                  for name, row in components.items()},
                                 dict.fromkeys(("Program", "Readme", "Licence", "StartMenu"),
                                               component_bit))
                # Each file is its component's key path; the shortcut's
                # component, which is not advertised, has a value under
                # HKCU (ICE43), and nothing else is in the Registry table.
                self.assertEqual({name: (row["Directory_"], row["KeyPath"],
                                         int(row["Attributes"]) & 4)
                                  for name, row in components.items() if name != "StartMenu"},
                                 {"Program": ("INSTALLDIR", "digitsum.exe", 0),
                                  "Readme": ("INSTALLDIR", "readme.txt", 0),
                                  "Licence": ("INSTALLDIR", "license.txt", 0)})
                (value,) = table(path, "Registry")
                self.assertEqual((components["StartMenu"]["Directory_"],
                                  components["StartMenu"]["KeyPath"],
                                  int(components["StartMenu"]["Attributes"]) & 4),
                                 ("ProgramMenuFolder", value["Registry"], 4))
                self.assertEqual({name: value[name] for name in ("Root", "Key", "Name",
                                                                  "Component_")},
                                 {"Root": "1", "Key": "Software\\digitsum developers\\digitsum",
                                  "Name": "StartMenuShortcut", "Component_": "StartMenu"})
                rows = {row["File"]: row for row in table(path, "File")}
                self.assertEqual(sorted(rows), sorted(FILES))
                for name, data in files.items():
                    self.assertEqual((rows[name]["FileName"], int(rows[name]["FileSize"])),
                                     (name, len(data)))
                self.assertEqual(rows["digitsum.exe"]["Version"], v + ".0")
                # Only the unversioned files have a hash: Windows Installer's
                # MD5 of each, as four little-endian words.
                self.assertEqual(
                    {row["File_"]: (int(row["Options"]),) + tuple(
                        int(row["HashPart%d" % part]) for part in range(1, 5))
                     for row in table(path, "MsiFileHash")},
                    {name: (0,) + struct.unpack("<4i", hashlib.md5(files[name]).digest())
                     for name in ("readme.txt", "license.txt")})

                # A shortcut to the program itself, not to the feature
                # (advertised), and with no argument: no cmd /c around it.
                (shortcut,) = table(path, "Shortcut")
                self.assertEqual((shortcut["Directory_"], shortcut["Name"], shortcut["Target"],
                                  shortcut["Arguments"], shortcut["Component_"]),
                                 ("ProgramMenuFolder", "digitsum", "[#digitsum.exe]", "",
                                  "StartMenu"))
                # Nothing registered in the registry but by Windows Installer
                # itself and the shortcut's key path, and no service.
                tables = set(subprocess.run(["msiinfo", "tables", path], check=True,
                                            stdout=subprocess.PIPE, text=True).stdout.split())
                for name in ("Class", "Extension", "ProgId", "Verb", "MIME",
                             "TypeLib", "AppId", "ServiceInstall", "IniFile"):
                    if name in tables:
                        self.assertEqual(table(path, name), [], name)
                self.assertEqual(table(path, "Environment"), [
                    {"Environment": "Path", "Name": "=-*PATH", "Value": "[~];[INSTALLDIR]",
                     "Component_": "Program"}])
                sequence = {row["Action"]: int(row["Sequence"])
                            for row in table(path, "InstallExecuteSequence")}
                self.assertLess(sequence["InstallFiles"], sequence["WriteEnvironmentStrings"])
                self.assertLess(sequence["RemoveEnvironmentStrings"], sequence["InstallFiles"])
                self.assertLess(sequence["CostFinalize"], sequence["SetInstallLocation"])
                self.assertLess(sequence["SetInstallLocation"], sequence["RegisterProduct"])
                self.assertLess(sequence["CostFinalize"], sequence["SetReadme"])
                self.assertLess(sequence["SetReadme"], sequence["RegisterProduct"])
                actions = {row["Action"]: (int(row["Type"]), row["Source"], row["Target"])
                           for row in table(path, "CustomAction")}
                self.assertEqual(actions, {
                    "SetInstallLocation": (51, "ARPINSTALLLOCATION", "[INSTALLDIR]"),
                    "SetReadme": (51, "ARPREADME", "[INSTALLDIR]readme.txt"),
                    "RepairWhenInstalled": (51, "REINSTALL", "ALL")})
                self.assertLess(sequence["RepairWhenInstalled"], sequence["CostInitialize"])
                self.assertLess(sequence["InstallValidate"], sequence["RemoveExistingProducts"])
                self.assertLess(sequence["RemoveExistingProducts"],
                                sequence["InstallInitialize"])

                # Every version older than this one, or this one of the other
                # processor, is replaced; a newer one refuses this one.
                upgrades = {row["ActionProperty"]: row for row in table(path, "Upgrade")}
                self.assertEqual(
                    {name: (row["UpgradeCode"], row["VersionMin"], row["VersionMax"],
                            int(row["Attributes"]))
                     for name, row in upgrades.items()},
                    {"WIX_UPGRADE_DETECTED": (UPGRADE_CODE, "", v, 513),
                     "WIX_DOWNGRADE_DETECTED": (UPGRADE_CODE, v, "", 2)})
                self.assertEqual(set(found["SecureCustomProperties"].split(";")),
                                 set(upgrades))
                (condition,) = table(path, "LaunchCondition")
                self.assertEqual(condition["Condition"], "NOT WIX_DOWNGRADE_DETECTED")
                self.assertIn("A newer version of digitsum is installed already",
                              condition["Description"])

                information = summary(path)
                moment = time.asctime(time.gmtime(source_date_epoch()))
                self.assertEqual(
                    {name: information[name] for name in (
                        "Template", "Created", "Last saved", "Version", "Source")},
                    {"Template": template, "Created": moment, "Last saved": moment,
                     "Version": "200 (c8)", "Source": "2 (2)"})
                self.assertRegex(information["Revision number (UUID)"], CODE)

    def test_cabinet_holds_the_zips_files_in_a_fixed_order_and_time(self):
        date, clock = dos_time(source_date_epoch())
        for processor in PROCESSORS:
            with self.subTest(processor):
                path = package(processor)
                cabinet = subprocess.run(["msiinfo", "extract", path, "digitsum.cab"],
                                         check=True, stdout=subprocess.PIPE).stdout
                self.assertEqual(cabinet_members(cabinet),
                                 [(name, date, clock) for name in FILES])
                with tempfile.TemporaryDirectory() as scratch:
                    subprocess.run(["msiextract", "-C", scratch, path], check=True,
                                   stdout=subprocess.DEVNULL)
                    # msiextract names the 64-bit Program Files folder not at all.
                    unpacked = {}
                    for folder, _, names in os.walk(scratch):
                        for name in names:
                            self.assertEqual(os.path.basename(folder), "digitsum")
                            with open(os.path.join(folder, name), "rb") as member:
                                unpacked[name] = member.read()
                self.assertEqual(unpacked, zip_files(processor))

    def test_same_files_give_the_same_bytes_and_each_version_its_own_codes(self):
        with tempfile.TemporaryDirectory() as scratch:
            for processor in PROCESSORS:
                with self.subTest(processor):
                    released = package(processor)
                    # Another folder, time zone, locale and umask.
                    old_umask = os.umask(0o077)
                    try:
                        again = build_package(processor, version(), scratch,
                                              TZ="Pacific/Kiritimati", LC_ALL="C")
                    finally:
                        os.umask(old_umask)
                    with open(released, "rb") as one, open(again, "rb") as other:
                        self.assertTrue(one.read() == other.read(), "%s differs" % again)
                    newer = build_package(processor, "1.0.1", scratch)
                    # Windows Installer takes a package whose product code
                    # is installed for that product: one of other files
                    # under it would be refused (1638).
                    other = build_package(processor, version(), scratch,
                                          other_files_zip(processor, scratch)[0])
                    codes = [(properties(path)["ProductCode"], properties(path)["UpgradeCode"],
                              summary(path)["Revision number (UUID)"])
                             for path in (released, newer, other)]
                    for index in (1, 2):
                        self.assertNotEqual(codes[0][0], codes[index][0])
                        self.assertEqual(codes[0][1], codes[index][1])
                        self.assertNotEqual(codes[0][2], codes[index][2])
            products = {properties(package(processor))["ProductCode"] for processor in PROCESSORS}
            self.assertEqual(len(products), len(PROCESSORS))


    def test_same_package_again_and_only_it_is_made_a_repair(self):
        """The action that makes the same package started again a repair
        sets REINSTALL before costing, in both sequences, and fires only
        then: wine repairs such a package even without it, so that its
        condition is held here to the states Windows Installer gives."""
        # The properties that Windows Installer sets in each state.
        states = [
            ("first install", {}, False),
            ("the same package started again", {"Installed": "1"}, True),
            ("install over another package of the upgrade code",
             {"WIX_UPGRADE_DETECTED": "{%s}" % uuid.UUID(int=2)}, False),
            ("removal", {"Installed": "1", "REMOVE": "ALL"}, False),
            ("removal by another package's upgrade",
             {"Installed": "1", "REMOVE": "ALL", "UPGRADINGPRODUCTCODE": "{%s}" % uuid.UUID(int=2)},
             False),
            ("repair from Installed apps or msiexec /f",
             {"Installed": "1", "REINSTALL": "ALL", "REINSTALLMODE": "omus"}, False),
        ]
        for processor in PROCESSORS:
            path = package(processor)
            for sequence_name in ("InstallExecuteSequence", "InstallUISequence"):
                with self.subTest(processor, sequence=sequence_name):
                    rows = {row["Action"]: row for row in table(path, sequence_name)}
                    action = rows["RepairWhenInstalled"]
                    self.assertLess(int(action["Sequence"]),
                                    int(rows["CostInitialize"]["Sequence"]))
                    self.assertEqual(
                        [(state, condition_holds(action["Condition"], given))
                         for state, given, _ in states],
                        [(state, fires) for state, _, fires in states])

    def test_condition_reading(self):
        """The reading of conditions that the repair's test uses."""
        for condition, given, holds in [
                ("Installed", {"Installed": "1"}, True),
                ("Installed", {"Installed": ""}, False),
                ("NOT Installed", {}, True),
                ("A AND NOT B", {"A": "1", "B": "1"}, False),
                ("A OR B AND C", {"A": "1"}, True),
                ("(A OR B) AND C", {"A": "1"}, False),
                ("Never", {"Installed": "1"}, False)]:
            with self.subTest(condition, **given):
                self.assertEqual(condition_holds(condition, given), holds)
        for condition in ("Installed = 1", "A AND", "(A", "A B", ""):
            with self.subTest(condition):
                with self.assertRaises(ValueError):
                    condition_holds(condition, {})


class Prefix:
    """The test's wine prefix, made once for all the cases."""

    path = os.path.join(WORK, "prefix")
    log = os.path.join(WORK, "wine.log")
    environment = {}

    @classmethod
    def make(cls):
        cls.environment = dict(
            os.environ, WINEPREFIX=cls.path, WINEDEBUG="-all",
            # No menu entries for the user's desktop, made by wine for the
            # Start menu's shortcut; no offer of wine's Mono and Gecko.
            WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
        if os.path.isdir(cls.path):
            # The server of an earlier run's prefix, if it still runs.
            cls.end()
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(cls.path)
        # wine's services inherit the standard handles of the program that
        # starts them and keep them open: they get the log, and the server
        # stays between the calls so that they keep running.
        with open(cls.log, "ab") as log:
            subprocess.run(["wineserver", "-p60"], env=cls.environment, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, timeout=WINE_SECONDS)
            subprocess.run(["wine", "wineboot", "--init"], env=cls.environment, check=True,
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           timeout=BOOT_SECONDS)

    @classmethod
    def end(cls):
        """Ends the prefix's server and every program in it, and waits for
        the server to be gone."""
        for option in ("-k", "-w"):
            subprocess.run(["wineserver", option], env=cls.environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=WINE_SECONDS)

    @classmethod
    def wine(cls, *arguments, stdin=b"", cwd=None):
        """Runs a Windows program; gives its exit code and standard output."""
        with tempfile.TemporaryFile() as output, open(cls.log, "ab") as log:
            result = subprocess.run(["wine", *arguments], input=stdin, stdout=output,
                                    stderr=log, cwd=cwd, env=cls.environment,
                                    timeout=WINE_SECONDS)
            output.seek(0)
            return result.returncode, output.read()

    @classmethod
    def msiexec(cls, *arguments):
        """msiexec's exit code, and its log."""
        log = os.path.join(WORK, "msiexec.log")
        status, _ = cls.wine("msiexec", *arguments, "/qn", "/l*v", windows_path(log))
        with open(log, "rb") as text:
            return status, text.read().decode("utf-8", errors="replace")

    # The registry's views: a 64-bit package's uninstall key is in the
    # 64-bit one, a 32-bit package's in the 32-bit one, on Windows as under
    # wine.
    VIEWS = ("/reg:64", "/reg:32")

    @classmethod
    def key(cls, name):
        """A registry key's values, by name, from the first view that has
        the key, or None."""
        for view in cls.VIEWS:
            status, output = cls.wine("reg", "query", name, view)
            if status == 0:
                return values(output)
        return None

    @classmethod
    def tree(cls, name):
        """The values of each key below this one, by the key's name, from
        both views."""
        found = {}
        prefix = name.replace("HKLM", "HKEY_LOCAL_MACHINE") + "\\"
        for view in cls.VIEWS:
            _, output = cls.wine("reg", "query", name, "/s", view)
            for block in output.split(b"\r\n\r\n"):
                lines = block.decode("utf-8", errors="replace").strip().splitlines()
                if lines and lines[0].startswith(prefix):
                    found.setdefault(lines[0][len(prefix):], values(block))
        return found

    @classmethod
    def subkeys(cls, name):
        """The names of a key's subkeys in either view."""
        prefix = name.replace("HKLM", "HKEY_LOCAL_MACHINE") + "\\"
        names = set()
        for view in cls.VIEWS:
            _, output = cls.wine("reg", "query", name, view)
            names.update(line[len(prefix):]
                         for line in output.decode(errors="replace").splitlines()
                         if line.startswith(prefix))
        return sorted(names)

    # Where a package writes in the registry: Windows Installer's record of
    # the machine's products, the uninstall keys and the rest of the
    # system's software settings, in both views (the 32-bit one is
    # Wow6432Node in the 64-bit one), the machine's environment, and all of
    # the user's registry; and the vendors' keys in the machine's software,
    # by name. The register of COM classes and file types, the most of the
    # machine's software, is left out for its size: the package registers
    # none (its Tables case), and the rest is the system's own, where wine's
    # services keep the state of devices.
    REGISTRY = (r"HKLM\Software\Microsoft", r"HKLM\Software\Wow6432Node\Microsoft",
                r"HKLM\Software\Classes\Installer", ENVIRONMENT_KEY, "HKCU")
    VENDORS = (r"HKLM\Software", r"HKLM\Software\Wow6432Node")

    @classmethod
    def registry(cls):
        """Every key and value of the registry where a package writes."""
        entries = {(vendor, None) for key in cls.VENDORS for vendor in cls.subkeys(key)}
        for number, part in enumerate(cls.REGISTRY):
            export = os.path.join(WORK, "%d.reg" % number)
            status, _ = cls.wine("reg", "export", part, windows_path(export), "/reg:64", "/y")
            if status != 0:
                # Windows Installer's keys are made by its first install.
                if cls.key(part) is None:
                    continue
                raise RuntimeError("reg export %s failed" % part)
            with open(export, "rb") as text:
                key = None
                # A value's continued lines belong to it.
                for line in text.read().decode("utf-16").replace("\\\r\n", "").splitlines():
                    if line.startswith("["):
                        key = line
                        entries.add((key, None))
                    elif line:
                        entries.add((key, line))
        return entries

    @classmethod
    def files(cls):
        drive = os.path.join(cls.path, "drive_c")
        found = set()
        for folder, folders, names in os.walk(drive):
            for name in folders + names:
                found.add(os.path.relpath(os.path.join(folder, name), drive))
        return found

    @classmethod
    def path_entries(cls):
        return [entry for entry in cls.key(ENVIRONMENT_KEY)["PATH"].split(";") if entry]


def values(output):
    """The values of a key as reg query lists them, by name."""
    found = {}
    for line in output.decode("utf-8", errors="replace").splitlines():
        value = re.match(r"^    (\S.*?)    (REG_\w+)    ?(.*)$", line)
        if value:
            found[value.group(1)] = value.group(3)
    return found


def windows_path(path):
    """A Unix path as wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Installed(unittest.TestCase):
    maxDiff = None
    """Each package installed, used, changed and removed by wine's msiexec."""

    @classmethod
    def setUpClass(cls):
        Prefix.make()
        cls.addClassCleanup(Prefix.end)
        # The prefix as Windows Installer leaves it once it has run, with
        # what wine makes when it first starts it.
        Prefix.msiexec("/x", "{%s}" % uuid.UUID(int=1))
        cls.bare_files = Prefix.files()
        cls.bare_registry = Prefix.registry()
        cls.bare_path = Prefix.path_entries()
        cls.bare_path_value = Prefix.key(ENVIRONMENT_KEY)["PATH"]
        cls.scratch = tempfile.mkdtemp(dir=WORK)
        # Each package of the next version, from the same files.
        cls.newer = {processor: build_package(processor, "1.0.1", cls.scratch)
                     for processor in PROCESSORS}

    def setUp(self):
        self.addCleanup(self.remove_everything)

    def remove_everything(self):
        """Removes whatever a failed case left installed, so that the next
        case finds the prefix as it was."""
        for product in self.installed_products():
            Prefix.msiexec("/x", product)
        self.restore_path()

    def restore_path(self):
        """wine takes the folder off PATH but leaves its separator, and its
        cmd stops looking through PATH at an empty entry: what comes next
        starts from PATH as it was."""
        status, _ = Prefix.wine("reg", "add", ENVIRONMENT_KEY, "/v", "PATH", "/t", "REG_EXPAND_SZ",
                                "/d", self.bare_path_value, "/f")
        self.assertEqual(status, 0)

    def remove(self, path):
        """Removes the package, and finds nothing of it left."""
        status, log = Prefix.msiexec("/x", windows_path(path))
        self.assertEqual(status, 0, log[-3000:])
        self.assert_nothing_left()
        self.restore_path()

    def install(self, path):
        status, log = Prefix.msiexec("/i", windows_path(path))
        self.assertEqual(status, 0, log[-3000:])

    def installed_products(self):
        """The uninstall key of each installed package, by its product."""
        return {product: entry for product, entry in Prefix.tree(UNINSTALL_KEY).items()
                if entry.get("DisplayName") == "digitsum"}

    def folder(self, processor):
        return os.path.join(Prefix.path, "drive_c", PROCESSORS[processor][2], "digitsum")

    def windows_folder(self, processor):
        return "C:\\%s\\digitsum\\" % PROCESSORS[processor][2]

    def assert_installed(self, processor, package_version, path=None, expected_files=None):
        path = path or package(processor, package_version, None if package_version == version()
                               else self.scratch)
        product = properties(path)["ProductCode"]
        files = {}
        for name in FILES:
            with open(os.path.join(self.folder(processor), name), "rb") as installed:
                files[name] = installed.read()
        self.assertEqual(files, expected_files or zip_files(processor))

        # Windows Installer puts the shortcut in the Start menu of all users
        # for an install for the machine; wine's in the user's.
        shortcuts = [path for path in Prefix.files()
                     if path.endswith(os.path.join("Start Menu", "Programs", "digitsum.lnk"))]
        self.assertEqual(len(shortcuts), 1, shortcuts)
        with open(os.path.join(Prefix.path, "drive_c", shortcuts[0]), "rb") as link:
            self.assertEqual(shortcut_target(link.read()),
                             (self.windows_folder(processor) + "digitsum.exe", ""))

        installed = self.installed_products()
        self.assertEqual({code: entry.get("DisplayVersion") for code, entry in installed.items()},
                         {product: package_version})
        # A value's name is the same in any case; wine writes ReadMe, and
        # writes the properties that the package leaves unset as empty.
        entry = {name.lower(): value for name, value in installed[product].items()}
        self.assertEqual({name: entry.get(name.lower()) for name in (
            "DisplayName", "DisplayVersion", "Publisher", "InstallLocation", "Readme",
            "NoModify")},
            {"DisplayName": "digitsum", "DisplayVersion": package_version,
             "Publisher": "digitsum developers",
             "InstallLocation": self.windows_folder(processor),
             "Readme": self.windows_folder(processor) + "readme.txt", "NoModify": "0x1"})
        self.assertIn(entry.get("helplink"), (None, ""))
        self.assertIn("MIT licence", entry["comments"])
        # PATH keeps what it held, and gets the folder once, at its end.
        self.assertEqual(Prefix.path_entries(), self.bare_path + [self.windows_folder(processor)])

    def assert_nothing_left(self):
        self.assertEqual(self.installed_products(), {})
        self.assertEqual(Prefix.path_entries(), self.bare_path)
        left = Prefix.files() - self.bare_files
        # Windows Installer's cache of packages, which the first install
        # makes, stays, empty.
        cache = os.path.join("windows", "Installer")
        if cache in left and not os.listdir(os.path.join(Prefix.path, "drive_c", cache)):
            left.remove(cache)
        # wine's device services compile the system's own INF files
        # (windows/inf/input.pnf, winehid.pnf) whenever they come to them,
        # which may be in the middle of a case: the state of devices, as in
        # the registry above, and no file of a package's (its File table
        # holds the program, the readme and the licence alone).
        inf = os.path.join("windows", "inf")
        left = {path for path in left
                if not (os.path.dirname(path) == inf and path.endswith(".pnf"))}
        self.assertEqual(sorted(left), [])

    def assert_registry_as_it_was(self):
        """No registry value that a case's installs wrote is left, and none
        that was there has gone. Each case checks it once at its end, since
        an export of the machine's software takes seconds."""
        now = Prefix.registry()
        # wine takes the folder off PATH but leaves its separator: PATH is
        # compared entry by entry above. wine records the machine's network
        # adapters when a program first asks for them.
        changed = {(key, value) for key, value in now ^ self.bare_registry
                   if not (key == "[%s]" % ENVIRONMENT_KEY.replace("HKLM", "HKEY_LOCAL_MACHINE")
                           and value is not None and value.upper().startswith('"PATH"='))
                   and "\\CurrentVersion\\NetworkCards" not in key}
        # Windows Installer's own keys, which its first install makes, stay,
        # as empty as they are on Windows before any install; none names the
        # program or holds a code.
        changed = {(key, value) for key, value in changed
                   if not (value is None and (key, None) in now and "\\Installer" in key
                           and not re.search(r"digitsum|[0-9A-F]{32}|\{[0-9A-F-]{36}\}", key,
                                             re.I))}
        self.assertEqual(sorted(changed, key=str), [])

    def test_install_puts_everything_in_place_and_removal_leaves_nothing(self):
        for processor in PROCESSORS:
            with self.subTest(processor):
                self.install(package(processor))
                self.assert_installed(processor, version())
                self.remove(package(processor))
                self.assertFalse(os.path.exists(self.folder(processor)))
        self.assert_registry_as_it_was()

    def test_installed_program_runs_the_example_through_path_in_another_folder(self):
        elsewhere = tempfile.mkdtemp(dir=self.scratch)
        for processor in PROCESSORS:
            with self.subTest(processor):
                self.install(package(processor))
                status, output = Prefix.wine("cmd", "/c", "digitsum", stdin=EXAMPLE_INPUT,
                                             cwd=elsewhere)
                self.assertEqual(output, EXAMPLE_OUTPUT)
                self.assertEqual(status, 0)
                self.assertEqual(os.listdir(elsewhere), [])
                self.remove(package(processor))
        self.assert_registry_as_it_was()

    def test_newer_version_replaces_it_and_an_older_one_is_refused(self):
        for processor in PROCESSORS:
            with self.subTest(processor):
                self.install(package(processor))
                self.install(self.newer[processor])
                self.assert_installed(processor, "1.0.1")
                status, log = Prefix.msiexec("/i", windows_path(package(processor)))
                self.assertEqual(status, INSTALL_FAILURE, log[-3000:])
                self.assert_installed(processor, "1.0.1")
                self.remove(self.newer[processor])
        self.assert_registry_as_it_was()

    def test_same_package_again_repairs_it(self):
        for processor in PROCESSORS:
            with self.subTest(processor):
                self.install(package(processor))
                for name in ("digitsum.exe", "readme.txt"):
                    os.remove(os.path.join(self.folder(processor), name))
                self.install(package(processor))
                self.assert_installed(processor, version())
                self.remove(package(processor))
        self.assert_registry_as_it_was()

    def test_package_of_other_files_of_the_same_version_replaces_it(self):
        """A rebuild of the version with other files is another product of
        the upgrade code, which replaces the one installed with its own
        files; under one product code Windows would refuse it (1638) and
        wine would repair the installed one with the old files."""
        for processor in PROCESSORS:
            with self.subTest(processor):
                zip_path, files = other_files_zip(processor, self.scratch)
                other = build_package(processor, version(),
                                      os.path.join(self.scratch, "other-" + processor), zip_path)
                self.install(package(processor))
                self.install(other)
                self.assert_installed(processor, version(), other, files)
                self.install(package(processor))
                self.assert_installed(processor, version())
                self.remove(package(processor))
        self.assert_registry_as_it_was()

    def test_other_processors_package_of_the_same_version_replaces_it(self):
        for first, second in (("i686", "x86_64"), ("x86_64", "i686")):
            with self.subTest(first):
                self.install(package(first))
                self.install(package(second))
                self.assert_installed(second, version())
                self.assertFalse(os.path.exists(self.folder(first)))
                self.remove(package(second))
        self.assert_registry_as_it_was()


if __name__ == "__main__":
    case_runner.main_on_folder("dist")
