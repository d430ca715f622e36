#!/usr/bin/env python3
"""Builds the Windows Installer package of a Windows program from the
release's zip of it: digitsum-VERSION-windows-PROCESSOR.msi, which installs
the zip's three files for the machine, a Start menu entry and the program's
folder on the system PATH.

wixl (msitools) builds the package from packaging/windows/digitsum.wxs;
msibuild then adds what wixl 0.101 leaves out or gets wrong (ADDED_ROWS
and CHANGES below), and this script writes the summary information's package
code and times in place, so that the same files give the same bytes.

Usage: packaging/windows/build-msi.py ZIP OUT_DIR [--version VERSION]
  VERSION is the package's, the top CMakeLists.txt's by default; the
  processor is the program's own. SOURCE_DATE_EPOCH is every time the
  package holds.
"""

import argparse
import hashlib
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TREE = os.path.dirname(os.path.dirname(HERE))

# The product, package and component codes are name-based UUIDs in this
# namespace, so that no build draws one at random.
NAMESPACE = uuid.UUID("0337455a-c416-43ad-befd-9bec40aaee8b")
# Every version of either program, so that each replaces any other, keeps
# this one for all time.
UPGRADE_CODE = "{87C15BBA-56CB-4F7B-BD2C-2E9CEAA36D13}"
# Each processor by its PE machine: its name in the release, where Program
# Files is for it, and whether its components are 64-bit.
PROCESSORS = {
    0x8664: ("x86_64", "ProgramFiles64Folder", "yes"),
    0x014C: ("i686", "ProgramFilesFolder", "no"),
}
FILES = ("digitsum.exe", "readme.txt", "license.txt")

ADDED_ROWS = [
    # PATH gets the program's folder at its end, in the system's
    # environment (*), and loses it again when the program is removed (-);
    # wixl 0.101 has no Environment element. Its two actions take the
    # places that Windows Installer's documentation gives them.
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, "
    "`Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('Path', '=-*PATH', '[~];[INSTALLDIR]', 'Program')",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('RemoveEnvironmentStrings', 3300)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('WriteEnvironmentStrings', 5200)",
    # The uninstall key's InstallLocation and Readme, which Windows
    # Installer takes from ARPINSTALLLOCATION and ARPREADME once the folder
    # is known (wixl would give the actions an undefined type bit and place
    # them after InstallFinalize). The readme is the installed one, which
    # names the licence; there is no help link, as the project has no
    # public home for one.
    "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
    "VALUES ('SetInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('SetInstallLocation', 1001)",
    "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
    "VALUES ('SetReadme', 51, 'ARPREADME', '[INSTALLDIR]readme.txt')",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('SetReadme', 1002)",
    # The same package again, started as an install of it, repairs it: every
    # file missing or older, the registry and the shortcut are put back.
    "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
    "VALUES ('RepairWhenInstalled', 51, 'REINSTALL', 'ALL')",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('RepairWhenInstalled', 'Installed AND NOT REMOVE AND NOT REINSTALL', 790)",
    "INSERT INTO `InstallUISequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('RepairWhenInstalled', 'Installed AND NOT REMOVE AND NOT REINSTALL', 790)",
]
CHANGES = [
    # Repairs and upgrades compare the program by its version, which wixl
    # does not read from the file.
    "UPDATE `File` SET `Version` = '{version}', `Language` = '{language}' "
    "WHERE `File` = 'digitsum.exe'",
    # A versioned file has no hash: Windows Installer compares it by its
    # version, and a hash is only for unversioned files (wixl hashes all).
    "DELETE FROM `MsiFileHash` WHERE `File_` = 'digitsum.exe'",
    # The other program of the same version replaces this one too
    # (VersionMaxInclusive, 512, beside MigrateFeatures, 1), as does a
    # package of the same version built from other files: each has another
    # product code. The package itself has the same product code and is
    # repaired instead. wixl 0.101 ignores AllowSameVersionUpgrades.
    # The attributes are part of the row's key, so the row is made again.
    "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
    "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
    "VALUES ('{upgrade_code}', '{product_version}', 513, 'WIX_UPGRADE_DETECTED')",
]


def project():
    """The version and the summary of the top CMakeLists.txt, and the
    maintainer of every package."""
    with open(os.path.join(SOURCE_TREE, "CMakeLists.txt")) as top:
        line = re.search(r"^project\(digitsum .*$", top.read(), re.M).group(0)
    with open(os.path.join(SOURCE_TREE, "cmake", "packaging.cmake")) as packaging:
        maintainer = re.search(r'^set\(DIGITSUM_MAINTAINER "([^"]+)"\)$', packaging.read(),
                               re.M).group(1)
    return (re.search(r"VERSION ([0-9.]+)", line).group(1),
            re.search(r'DESCRIPTION "([^"]+)"', line).group(1), maintainer)


def code(*names):
    return "{%s}" % str(uuid.uuid5(NAMESPACE, "/".join(names))).upper()


def pe_machine(image):
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[:2] != b"MZ" or image[header:header + 4] != b"PE\0\0":
        raise ValueError("digitsum.exe is not a PE image")
    return struct.unpack_from("<H", image, header + 4)[0]


def file_version(image):
    """The version and language of the image's version resource: its
    VS_FIXEDFILEINFO, found by its signature, and its one translation."""
    at = image.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        raise ValueError("digitsum.exe has no version resource")
    high, low = struct.unpack_from("<II", image, at + 8)
    version = "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    translation = image.find("Translation".encode("utf-16-le"))
    if translation < 0:
        raise ValueError("digitsum.exe's version resource names no language")
    # The value follows the key's terminating zero, aligned to 4 bytes.
    value = (translation + 24 + 3) & ~3
    return version, struct.unpack_from("<H", image, value)[0]


# The compound file that holds the database: a FAT file system in sectors
# (Microsoft's [MS-CFB]). Only a stream's bytes are rewritten, in place.
FREE_SECTORS = {0xFFFFFFFE, 0xFFFFFFFF}


def stream_places(data, wanted):
    """The places in the file of the stream named `wanted`, a (offset,
    length) for each of its sectors, in order."""
    sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
    mini = 1 << struct.unpack_from("<H", data, 0x20)[0]
    fat_count, first_directory = struct.unpack_from("<II", data, 0x2C)
    cutoff, first_mini_fat, _, first_difat, _ = struct.unpack_from("<IIIII", data, 0x38)

    def at(number):
        return (number + 1) * sector

    fat_sectors = list(struct.unpack_from("<109I", data, 0x4C))
    next_difat = first_difat
    while next_difat not in FREE_SECTORS:
        entries = struct.unpack_from("<%dI" % (sector // 4), data, at(next_difat))
        fat_sectors += entries[:-1]
        next_difat = entries[-1]
    fat = []
    for number in fat_sectors[:fat_count]:
        fat += struct.unpack_from("<%dI" % (sector // 4), data, at(number))

    def chain(first, table):
        numbers = []
        while first not in FREE_SECTORS:
            numbers.append(first)
            first = table[first]
        return numbers

    directory = b"".join(data[at(n):at(n) + sector] for n in chain(first_directory, fat))
    entries = [directory[i:i + 128] for i in range(0, len(directory), 128)]
    root_start = struct.unpack_from("<I", entries[0], 116)[0]
    for entry in entries:
        length = struct.unpack_from("<H", entry, 64)[0]
        if entry[66] != 2 or entry[:max(length - 2, 0)].decode("utf-16-le") != wanted:
            continue
        start, size = struct.unpack_from("<IQ", entry, 116)
        if size >= cutoff:
            places = [(at(n), sector) for n in chain(start, fat)]
        else:
            mini_fat = []
            for number in chain(first_mini_fat, fat):
                mini_fat += struct.unpack_from("<%dI" % (sector // 4), data, at(number))
            mini_stream = chain(root_start, fat)
            places = []
            for number in chain(start, mini_fat):
                offset = number * mini
                places.append((at(mini_stream[offset // sector]) + offset % sector, mini))
        cut, left = [], size
        for offset, length in places:
            cut.append((offset, min(length, left)))
            left -= cut[-1][1]
        return cut
    raise ValueError("the package has no stream %r" % wanted)


# The summary information: a property set ([MS-OLEPS]) of one section.
SUMMARY = "\x05SummaryInformation"
REVISION = 9
VT_LPSTR, VT_FILETIME = 30, 64
FILETIME_EPOCH = 11644473600  # the seconds from 1601 to 1970


def summary_with(stream, package_code, seconds):
    """The summary information with this package code, and every time in it
    this many seconds after 1970, in UTC."""
    stream = bytearray(stream)
    section = struct.unpack_from("<I", stream, 44)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    for index in range(count):
        pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * index)
        value = section + offset
        kind = struct.unpack_from("<I", stream, value)[0]
        if kind == VT_FILETIME:
            struct.pack_into("<Q", stream, value + 4, (seconds + FILETIME_EPOCH) * 10_000_000)
        elif pid == REVISION and kind == VT_LPSTR:
            length = struct.unpack_from("<I", stream, value + 4)[0]
            text = package_code.encode("ascii") + b"\0"
            if length != len(text):
                raise ValueError("the package code's place holds %d bytes" % length)
            stream[value + 8:value + 8 + length] = text
    return bytes(stream)


def rewrite_summary(path, package_code, seconds):
    with open(path, "rb") as package:
        data = bytearray(package.read())
    places = stream_places(data, SUMMARY)
    stream = b"".join(data[offset:offset + length] for offset, length in places)
    stream = summary_with(stream, package_code, seconds)
    done = 0
    for offset, length in places:
        data[offset:offset + length] = stream[done:done + length]
        done += length
    with open(path, "wb") as package:
        package.write(data)


def product_version(version):
    """The version as Windows Installer compares it: major.minor.build,
    below 256, 256 and 65536."""
    found = re.fullmatch(r"([0-9]+)\.([0-9]+)\.([0-9]+)", version)
    limits = (255, 255, 65535)
    if not found or any(int(part) > limit for part, limit in zip(found.groups(), limits)):
        raise SystemExit("build-msi: %r is no version of a Windows Installer product" % version)
    return version


def build(zip_path, out_dir, version, seconds):
    default_version, summary, maintainer = project()
    version = product_version(version or default_version)
    work = tempfile.mkdtemp(prefix="build-msi.")
    try:
        # The files as the zip holds them, each with the same mode and time
        # for the cabinet, whoever unpacks them and with whatever umask.
        files = os.path.join(work, "files")
        os.makedirs(files)
        with zipfile.ZipFile(zip_path) as archive:
            for name in FILES:
                path = os.path.join(files, name)
                with open(path, "wb") as unpacked:
                    unpacked.write(archive.read(name))
                os.chmod(path, 0o644)
                os.utime(path, (seconds, seconds))
        with open(os.path.join(files, "digitsum.exe"), "rb") as program:
            image = program.read()
        processor, program_files, win64 = PROCESSORS[pe_machine(image)]
        exe_version, language = file_version(image)
        size = sum(os.path.getsize(os.path.join(files, name)) for name in FILES)

        msi = os.path.join(work, "digitsum.msi")
        variables = {
            "Version": version,
            "Summary": summary,
            "Maintainer": maintainer,
            "UpgradeCode": UPGRADE_CODE,
            "ProgramFilesFolder": program_files,
            "Win64": win64,
            # A component keeps its code while its file stays where it is:
            # one for each processor's folder, for every version.
            "ProgramComponent": code("component", processor, "digitsum.exe"),
            "ReadmeComponent": code("component", processor, "readme.txt"),
            "LicenceComponent": code("component", processor, "license.txt"),
            "StartMenuComponent": code("component", processor, "digitsum.lnk"),
            "SizeKiB": str(math.ceil(size / 1024)),
            # wixl takes a file's path relative to the folder it runs in.
            "Files": "files",
        }
        queries = ADDED_ROWS + [
            query.format(version=exe_version, language=language, upgrade_code=UPGRADE_CODE,
                         product_version=version)
            for query in CHANGES]
        # Windows Installer takes a package of an installed product code
        # for that product: one of other contents under the same code would
        # be refused (1638) or would repair the one installed with its own
        # files. So the product code names all that the package is made of,
        # and the same inputs give the same one: the same package again
        # repairs itself, and any other package of the version replaces it.
        variables["ProductCode"] = code("product", processor, version,
                                        contents_digest(files, variables, queries))
        command = ["wixl", "--arch", "x64" if win64 == "yes" else "x86", "-o", msi]
        for name, value in variables.items():
            command += ["-D", "%s=%s" % (name, value)]
        run(command + [os.path.join(HERE, "digitsum.wxs")], work)
        command = ["msibuild", msi]
        for query in queries:
            command += ["-q", query]
        run(command, work)

        # The package code names these bytes: packages that differ have
        # different codes, and the same files the same one.
        rewrite_summary(msi, "{%s}" % uuid.UUID(int=0), seconds)
        with open(msi, "rb") as package:
            digest = hashlib.sha256(package.read()).hexdigest()
        rewrite_summary(msi, code("package", processor, version, digest), seconds)

        os.makedirs(out_dir, exist_ok=True)
        name = os.path.join(out_dir, "digitsum-%s-windows-%s.msi" % (version, processor))
        shutil.copyfile(msi, name)
        return name
    finally:
        shutil.rmtree(work)


def contents_digest(files, variables, queries):
    """A digest of what the package holds: its files, the WiX source, and
    the values and queries it is built with."""
    digest = hashlib.sha256()

    def add(data):
        digest.update(b"%d:" % len(data) + data)

    for name in FILES:
        add(name.encode())
        with open(os.path.join(files, name), "rb") as member:
            add(member.read())
    with open(os.path.join(HERE, "digitsum.wxs"), "rb") as source:
        add(source.read())
    for name, value in sorted(variables.items()):
        add(("%s=%s" % (name, value)).encode())
    for query in queries:
        add(query.encode())
    return digest.hexdigest()


def run(command, folder):
    result = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout)
        raise SystemExit("build-msi: %s failed" % command[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("zip")
    parser.add_argument("out_dir")
    parser.add_argument("--version")
    args = parser.parse_args()
    if "SOURCE_DATE_EPOCH" not in os.environ:
        parser.error("SOURCE_DATE_EPOCH must be set: the package's times")
    print(build(args.zip, args.out_dir, args.version, int(os.environ["SOURCE_DATE_EPOCH"])))


if __name__ == "__main__":
    main()
