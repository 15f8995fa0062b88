"""Reads what the tools need from a 32-bit little-endian ARM ELF program:
its sections, segments, symbols, build attributes and the notes the
compiler left in it. The parsing is Debian's pyelftools; everything it
reads is checked against the file, so a damaged file is an ElfError."""
import io
import re
import struct
from dataclasses import dataclass
from itertools import islice
from typing import Optional

from kestralon import bounded_files
from kestralon.errors import UserError

# Kinds and flags as pyelftools names them.
SHT_NOBITS = "SHT_NOBITS"
SHT_ARM_ATTRIBUTES = "SHT_ARM_ATTRIBUTES"
STT_OBJECT = "STT_OBJECT"
STT_FUNC = "STT_FUNC"
PF_X = 0x1
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4

# A damaged attributes section can describe sub-sections that never end.
_MOST_ATTRIBUTE_ENTRIES = 1000
# The benchmark's ELF is a few hundred kilobytes; a file far larger is not a
# program for a core whose tightly coupled memories hold a few hundred.
MOST_BYTES = 64 << 20

# The offsets and sizes of the segment and section tables in a 32-bit ELF
# header: e_phoff, e_shoff, then e_phentsize, e_phnum, e_shentsize, e_shnum.
_HEADER = struct.Struct("<28xII6xHHHH2x")
_MANGLED_GLOBAL = re.compile(r"_Z([0-9]+)")
# What a damaged file can make the library raise, besides its own errors.
_PARSE_FAILURES = (struct.error, ValueError, IndexError, KeyError, TypeError, AttributeError,
                   EOFError, UnicodeDecodeError, ArithmeticError, RecursionError)


class ElfError(UserError, ValueError):
    """The file is not a program the tools can read (a usage error). The
    message says what is wrong; callers add what to do."""


@dataclass(frozen=True)
class Section:
    name: str
    kind: str
    flags: int
    address: int
    offset: int
    size: int

    @property
    def allocated(self) -> bool:
        """Whether the section takes memory on the target."""
        return bool(self.flags & SHF_ALLOC)

    @property
    def executable(self) -> bool:
        return bool(self.flags & SHF_EXECINSTR)


@dataclass(frozen=True)
class Segment:
    """A loadable segment: what a loader copies to memory."""
    physical_address: int
    offset: int
    file_size: int
    flags: int

    @property
    def executable(self) -> bool:
        return bool(self.flags & PF_X)


@dataclass(frozen=True)
class Symbol:
    name: str
    address: int  # for Thumb functions without the state bit
    size: int
    kind: str
    section: Optional[str]
    thumb: bool

    @property
    def plain_name(self) -> str:
        """The name as written in the source: a C++ function in the global
        namespace, such as _Z6Proc_1P6record, becomes Proc_1."""
        mangled = _MANGLED_GLOBAL.match(self.name)
        if mangled:
            length = int(mangled.group(1))
            return self.name[mangled.end():mangled.end() + length]
        return self.name

    @property
    def is_function(self) -> bool:
        return self.kind == STT_FUNC

    @property
    def is_object(self) -> bool:
        return self.kind == STT_OBJECT


class Elf:
    def __init__(self, path: str):
        self.path = path
        # Imported here, not at the top: the set-up may have only just
        # installed it, and --help does without it.
        try:
            from elftools.common.exceptions import ELFError
            from elftools.construct import ConstructError
            from elftools.elf.elffile import ELFFile
        except ImportError:
            raise UserError("python3-pyelftools is missing; install it with: "
                            "sudo apt-get install python3-pyelftools") from None
        self._data = _read_program_file(path)
        if self._data[:4] != b"\x7fELF":
            raise ElfError(f"{path} is not an ELF file")
        self._check_tables()
        try:
            self._read(ELFFile(io.BytesIO(self._data)))
        except ElfError:
            raise
        except (ELFError, ConstructError) + _PARSE_FAILURES as error:
            raise ElfError(f"{path} is a damaged ELF file ({_reason(error)})") from None

    def _check_tables(self) -> None:
        """A file cut short is told as such; the library would only fail
        somewhere in the missing part."""
        if self._data[4:6] != b"\x01\x01":
            raise ElfError(f"{self.path} is not a 32-bit little-endian ELF file")
        self._check_inside("the ELF header", None, 0, _HEADER.size)
        phoff, shoff, phentsize, phnum, shentsize, shnum = _HEADER.unpack_from(self._data)
        self._check_inside("the segment table", None, phoff, phnum * phentsize)
        self._check_inside("the section table", None, shoff, shnum * shentsize)

    def _read(self, elf) -> None:
        header = elf.header
        if header["e_machine"] != "EM_ARM":
            raise ElfError(f"{self.path} is not an ARM program")
        self.entry = header["e_entry"]
        self.sections = []
        raw_sections = []
        for section in elf.iter_sections():
            self._check_inside(section.name or "a section", section["sh_type"],
                               section["sh_offset"], section["sh_size"])
            self.sections.append(Section(section.name, section["sh_type"],
                                         section["sh_flags"], section["sh_addr"],
                                         section["sh_offset"], section["sh_size"]))
            raw_sections.append(section)
        if not self.sections:
            raise ElfError(f"{self.path} has no section table")
        self.segments = []
        for segment in elf.iter_segments("PT_LOAD"):
            self._check_inside("a loadable segment", None, segment["p_offset"],
                               segment["p_filesz"])
            self.segments.append(Segment(segment["p_paddr"], segment["p_offset"],
                                         segment["p_filesz"], segment["p_flags"]))
        self.symbols = self._read_symbols(raw_sections)
        self.attributes = self._read_attributes(raw_sections)

    def _check_inside(self, what: str, kind, offset: int, size: int) -> None:
        if kind != SHT_NOBITS and offset + size > len(self._data):
            raise ElfError(f"{self.path} is cut short: {what} ends at byte {offset + size} "
                           f"of a {len(self._data)}-byte file")

    def _read_symbols(self, raw_sections: list) -> list:
        symtab = next((s for s in raw_sections if s["sh_type"] == "SHT_SYMTAB"), None)
        if symtab is None:
            return []
        symbols = []
        for symbol in symtab.iter_symbols():
            kind = symbol["st_info"]["type"]
            index = symbol["st_shndx"]
            section = (self.sections[index].name
                       if isinstance(index, int) and 0 < index < len(self.sections) else None)
            value = symbol["st_value"]
            thumb = kind == STT_FUNC and bool(value & 1)
            symbols.append(Symbol(symbol.name, value & ~1 if thumb else value,
                                  symbol["st_size"], kind, section, thumb))
        return symbols

    @staticmethod
    def _read_attributes(raw_sections: list) -> dict:
        """The whole-file build attributes of the 'aeabi' vendor, by tag name
        as pyelftools gives them (e.g. 'TAG_CPU_ARCH_PROFILE')."""
        section = next((s for s in raw_sections if s["sh_type"] == SHT_ARM_ATTRIBUTES), None)
        if section is None:
            return {}
        found = {}
        # Filtered here, not by the library: its filters loop over damaged
        # entries without yielding, beyond the reach of islice.
        for subsection in islice(section.iter_subsections(), _MOST_ATTRIBUTE_ENTRIES):
            if subsection["vendor_name"] != "aeabi":
                continue
            for subsubsection in islice(subsection.iter_subsubsections(),
                                        _MOST_ATTRIBUTE_ENTRIES):
                if subsubsection.header.tag != "TAG_FILE":
                    continue
                for attribute in islice(subsubsection.iter_attributes(),
                                        _MOST_ATTRIBUTE_ENTRIES):
                    found.setdefault(attribute.tag, attribute.value)
        return found

    @property
    def data(self) -> bytes:
        """The whole file, as read."""
        return self._data

    def section(self, name: str) -> Optional[Section]:
        return next((s for s in self.sections if s.name == name), None)

    def section_bytes(self, name: str) -> bytes:
        section = self.section(name)
        if section is None or section.kind == SHT_NOBITS:
            return b""
        return self._data[section.offset:section.offset + section.size]

    def loaded_bytes(self, address: int, size: int) -> Optional[bytes]:
        """The SIZE bytes a loader puts at physical ADDRESS from one
        executable segment, or None when no such segment holds them all."""
        for segment in self.segments:
            start = address - segment.physical_address
            if segment.executable and 0 <= start and start + size <= segment.file_size:
                return self._data[segment.offset + start:segment.offset + start + size]
        return None

    def symbol(self, name: str) -> Optional[Symbol]:
        """The defined function or object NAME (as written in the source), if
        the program has it."""
        return next((s for s in self.symbols
                     if s.plain_name == name and s.section is not None
                     and s.kind in (STT_FUNC, STT_OBJECT)),
                    None)

    def functions(self) -> list:
        """Every defined function, lowest address first."""
        return sorted((s for s in self.symbols if s.is_function and s.section is not None),
                      key=lambda s: s.address)

    def holds(self, text: bytes) -> bool:
        """Whether the file holds TEXT anywhere (a string the program prints)."""
        return text in self._data

    def strings(self, section_name: str) -> list:
        """The NUL-separated texts of a note section such as .comment."""
        raw = self.section_bytes(section_name)
        return [text.decode("utf-8", "replace") for text in raw.split(b"\0") if text]

    def compilers(self) -> list:
        """Compiler identifications, e.g. 'GCC: (15:12.2.rel1-1) 12.2.1 20221205'."""
        return self.strings(".comment")

    def command_lines(self) -> list:
        """Compiler switches recorded with -frecord-gcc-switches, one per entry."""
        return self.strings(".GCC.command.line")


def _read_program_file(path: str) -> bytes:
    """The bytes of the regular file PATH: a device, a pipe or a folder is
    not a program."""
    try:
        return bounded_files.read(path, MOST_BYTES)
    except bounded_files.Unreadable as error:
        if error.too_large:
            raise ElfError(f"{path} is larger than {MOST_BYTES >> 20} MiB, so not a program "
                           "for the target") from None
        raise ElfError(f"cannot read {path}: {error}") from None


def _reason(error: Exception) -> str:
    text = str(error).strip().splitlines()
    return text[0][:120] if text and text[0] else type(error).__name__
