"""Reading a PE executable's headers and resources, for the tests of the
Windows program: its machine, flags and sections, its symbols and base
relocations, and the resources Windows shows of it."""

import collections
import struct

RT_VERSION = 16
RT_MANIFEST = 24
VERSION_SIGNATURE = 0xFEEF04BD
SCN_MEM_WRITE = 0x80000000
# The optional header's DllCharacteristics, by the names Microsoft gives them.
DLL_CHARACTERISTICS = {
    "HIGH_ENTROPY_VA": 0x0020,
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
    "NO_SEH": 0x0400,
    "TERMINAL_SERVER_AWARE": 0x8000,
}
# Base relocations that rewrite a whole pointer: 32 bits, and 64.
REL_BASED_HIGHLOW = 3
REL_BASED_DIR64 = 10
SYMBOL_SIZE = 18
# The data directory of debug records, and the kind of its CodeView record.
DEBUG_DIRECTORY = 6
DEBUG_TYPE_CODEVIEW = 2
DEBUG_ENTRY_SIZE = 28

Section = collections.namedtuple("Section", "name address size raw_offset characteristics")


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        self.header = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.header:self.header + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        (self.machine, sections, self.time_date_stamp, self.symbol_table, self.symbol_count,
         optional_size, _) = struct.unpack_from("<HHIIIHH", data, self.header + 4)
        optional = self.header + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        # At the same place in PE32 and PE32+.
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        # The data directories follow the fields of PE32 or of PE32+.
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * index)
                            for index in range(struct.unpack_from("<I", data, directories - 4)[0])]
        table = optional + optional_size
        self.sections = []
        for index in range(sections):
            name, size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", data, table + 40 * index)
            characteristics = struct.unpack_from("<I", data, table + 40 * index + 36)[0]
            self.sections.append(Section(name.rstrip(b"\0").decode(), address,
                                         max(size, raw_size), raw_offset, characteristics))

    def section_holding(self, address):
        """The section that holds a relative virtual address."""
        for section in self.sections:
            if section.address <= address < section.address + section.size:
                return section
        raise ValueError("address %#x lies in no section" % address)

    def at(self, address):
        """The file offset of a relative virtual address."""
        section = self.section_holding(address)
        return section.raw_offset + address - section.address

    def symbol_address(self, name):
        """The relative virtual address of a symbol of the COFF symbol table
        that the linker leaves in an unstripped image."""
        strings = self.symbol_table + SYMBOL_SIZE * self.symbol_count
        index = 0
        while index < self.symbol_count:
            entry = self.symbol_table + SYMBOL_SIZE * index
            short_name, value, section, _, _, aux_count = struct.unpack_from(
                "<8sIhHBB", self.data, entry)
            if short_name[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", short_name, 4)[0]
                symbol = self.data[start:self.data.index(b"\0", start)]
            else:
                symbol = short_name.rstrip(b"\0")
            # Section numbers count from 1; a value is an offset into the section.
            if symbol.decode() == name and section > 0:
                return self.sections[section - 1].address + value
            index += 1 + aux_count
        raise KeyError("no symbol %s" % name)

    def base_relocations(self):
        """{relative virtual address: kind} of the base relocations, which the
        loader applies where it places the image away from its base."""
        address, size = self.directories[5]
        found = {}
        block = self.at(address) if size else 0
        end = block + size
        while block < end:
            page, block_size = struct.unpack_from("<II", self.data, block)
            for entry in struct.unpack_from("<%dH" % ((block_size - 8) // 2), self.data, block + 8):
                if entry >> 12:  # kind 0 only pads a block
                    found[page + (entry & 0xFFF)] = entry >> 12
            block += block_size
        return found

    def codeview(self):
        """(signature, age, PDB name) of the image's CodeView record (RSDS),
        by which a debug file is matched to
        its image; None if it has none. Read through the record's address,
        not its file offset, since a debug file keeps the record at the
        image's address in a file laid out otherwise."""
        address, size = self.directories[DEBUG_DIRECTORY]
        if not size:
            return None
        directory = self.at(address)
        for entry in range(directory, directory + size, DEBUG_ENTRY_SIZE):
            kind, data_size, data_address = struct.unpack_from("<III", self.data, entry + 12)
            if kind != DEBUG_TYPE_CODEVIEW or data_size < 24:
                continue
            record = self.at(data_address)
            if self.data[record:record + 4] != b"RSDS":
                continue
            signature = self.data[record + 4:record + 20]
            age, = struct.unpack_from("<I", self.data, record + 20)
            name = self.data[record + 24:self.data.index(b"\0", record + 24)]
            return signature.hex(), age, name.decode("utf-8")
        return None

    def resources(self):
        """{(type, name, language): bytes} of the resource directory; numbered
        entries only, as the program's resources are."""
        address, size = self.directories[2]
        if size == 0:
            return {}
        root = self.at(address)
        found = {}

        def walk(directory, path):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            for index in range(named + numbered):
                key, value = struct.unpack_from("<II", self.data, directory + 16 + 8 * index)
                if value & 0x80000000:
                    walk(root + (value & 0x7FFFFFFF), path + (key,))
                else:
                    data_address, data_size = struct.unpack_from("<II", self.data, root + value)
                    start = self.at(data_address)
                    found[path + (key,)] = self.data[start:start + data_size]

        walk(root, ())
        return found


def version_info(resource):
    """(file version, product version, {string name: value}) of a
    VS_VERSIONINFO resource; each version as a tuple of four numbers."""
    strings = {}
    fixed = {}

    def read_block(offset):
        length, value_length, kind = struct.unpack_from("<HHH", resource, offset)
        key_end = offset + 6
        while resource[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = resource[offset + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        # A text value counts its characters, a binary one its bytes.
        value_size = value_length * 2 if kind == 1 else value_length
        if key == "VS_VERSION_INFO":
            words = struct.unpack_from("<13I", resource, value)
            assert words[0] == VERSION_SIGNATURE, hex(words[0])
            fixed["file"] = (words[2] >> 16, words[2] & 0xFFFF, words[3] >> 16, words[3] & 0xFFFF)
            fixed["product"] = (words[4] >> 16, words[4] & 0xFFFF, words[5] >> 16,
                                words[5] & 0xFFFF)
        elif kind == 1 and value_length:
            text = resource[value:value + value_size].decode("utf-16-le")
            strings[key] = text.rstrip("\0")
        child = (value + value_size + 3) & ~3
        while child < offset + length:
            child = (child + read_block(child) + 3) & ~3
        return length

    read_block(0)
    return fixed["file"], fixed["product"], strings
