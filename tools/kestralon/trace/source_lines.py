"""The source file and line of each instruction address, from the
program's DWARF line tables (pyelftools), where it has them; and the
source file of the unit that holds an address, from the units alone."""
import bisect
import os


class LineTable:
    """Finds the source line whose code holds an address."""

    def __init__(self, rows: list):
        rows.sort()
        self.addresses = [row[0] for row in rows]
        self.places = [row[1] for row in rows]
        self.ends = [row[2] for row in rows]

    def at(self, address: int):
        """'file.c:12' for ADDRESS, or None outside every sequence."""
        index = bisect.bisect_right(self.addresses, address) - 1
        if index < 0 or address >= self.ends[index]:
            return None
        return self.places[index]


def read(path: str):
    """The line table of the ELF at PATH, or None when it has no DWARF
    line information."""
    # Imported here: the command line imports this module before the set-up
    # has installed pyelftools.
    from elftools.common.exceptions import ELFError, DWARFError
    from elftools.elf.elffile import ELFFile
    try:
        with open(path, "rb") as f:
            elf = ELFFile(f)
            if not elf.has_dwarf_info():
                return None
            dwarf = elf.get_dwarf_info()
            rows = []
            for unit in dwarf.iter_CUs():
                program = dwarf.line_program_for_CU(unit)
                if program is not None:
                    rows.extend(_rows(program))
    except (OSError, ELFError, DWARFError, KeyError, IndexError, AttributeError):
        return None
    return LineTable(rows) if rows else None


def _rows(program) -> list:
    """(start address, 'file:line', end address) for each run of addresses
    that one line produced."""
    files = program["file_entry"]
    first_file = 0 if program.header["version"] >= 5 else 1  # DWARF 5 counts files from 0
    rows, pending = [], None
    for entry in program.get_entries():
        state = entry.state
        if state is None:
            continue
        if pending is not None and state.address > pending[0]:
            rows.append((pending[0], pending[1], state.address))
        pending = None
        if state.end_sequence:
            continue
        index = state.file - first_file
        if not 0 <= index < len(files):
            continue
        name = files[index].name
        name = name.decode("utf-8", "replace") if isinstance(name, bytes) else str(name)
        pending = (state.address, f"{os.path.basename(name)}:{state.line}")
    return rows


def unit_files(path: str, addresses) -> dict:
    """Address -> the base name of the source file of the compilation unit
    that holds it, for each of ADDRESSES the ELF at PATH places (its
    address ranges, not its line tables, which are far longer to read)."""
    from elftools.common.exceptions import ELFError, DWARFError
    from elftools.elf.elffile import ELFFile
    try:
        with open(path, "rb") as f:
            elf = ELFFile(f)
            if not elf.has_dwarf_info():
                return {}
            dwarf = elf.get_dwarf_info()
            aranges = dwarf.get_aranges()
            if aranges is None:
                return {}
            names, out = {}, {}
            for address in addresses:
                offset = aranges.cu_offset_at_addr(address)
                if offset is None:
                    continue
                if offset not in names:
                    name = dwarf.get_CU_at(offset).get_top_DIE().attributes.get("DW_AT_name")
                    value = name.value if name is not None else None
                    names[offset] = (os.path.basename(value.decode("utf-8", "replace")
                                                      if isinstance(value, bytes) else value)
                                     if value else None)
                if names[offset]:
                    out[address] = names[offset]
            return out
    except (OSError, ELFError, DWARFError, KeyError, IndexError, AttributeError, ValueError):
        return {}
