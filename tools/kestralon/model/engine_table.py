"""The table the trace engine (tools/engine) reads: every instruction of the
program as decode.py classifies it, one line each, the routines, and the
settings of the open parameters to run in one pass over the trace. The
engine knows the timing rules; this side knows objdump's text."""
import errno
import os
import resource

from kestralon.errors import UserError
from kestralon.model import decode as d
from kestralon.model import engine_protocol as protocol

HEADER = f"kestralon-engine-table {protocol.TABLE_VERSION}"
# The engine's instruction kinds (protocol.def) are decode.py's names, and
# two of its own: VENEER is a linker veneer's BX, VFP_DIVIDE a VDIV or
# VSQRT, the kinds of the open parameters veneer_branch and
# vfp_divide_blocks.
VENEER, VFP_DIVIDE = "veneer", "vfp_divide"
KINDS = protocol.KINDS
_KIND = {kind: index for index, kind in enumerate(KINDS)}
# decode.py's kinds of the floating-point unit, as the engine's kinds whose
# rules they follow: a VFP data-processing instruction, a transfer and
# VMRS/VMSR as FIXED (the issue cycles and latency of their vfp_timing
# class), VLDR/VSTR as LDR/STR and VLDM/VSTM/VPUSH/VPOP as LDM/STM (Table
# 14-12, 14.13: two words a cycle). An MRC of CP15 has a kind of its own
# (open parameter cp15_read_cycles).
AS_KIND = {d.VFP: d.FIXED, d.VFP_SYSTEM: d.FIXED,
           d.VFP_LOAD: d.LOAD, d.VFP_STORE: d.STORE, d.VFP_LOAD_MULTIPLE: d.LOAD_MULTIPLE,
           d.VFP_STORE_MULTIPLE: d.STORE_MULTIPLE}
_PAIR = {None if name == "none" else name: index for index, name in enumerate(protocol.PAIRS)}
_MODE = {name: index for index, name in enumerate(protocol.MODES)}


class Routines:
    """The routines of a program by index, as the engine names them: each
    name once, UNKNOWN last."""

    def __init__(self, routines):
        self.map = routines
        self.names = list(dict.fromkeys(routines.names)) + [routines.routine(-1)]
        self.index = {name: i for i, name in enumerate(self.names)}
        self.unknown = len(self.names) - 1

    def of(self, address: int) -> int:
        return self.index[self.map.routine(address)]


def _registers(numbers) -> str:
    return ",".join(str(number) for number in numbers) if numbers else "-"


def instruction_line(decoded, routine: int) -> str:
    # Two flags of the engine's own (an instruction of the floating-point
    # unit, for vfp_divide_blocks; a signed divide); the others decode.py's.
    own = {"vfp": decoded.vfp_class is not None,
           "signed_divide": decoded.kind == d.DIV and decoded.text.startswith("sdiv")}
    flags = {name: own[name] if name in own else getattr(decoded, name)
             for name in protocol.FLAG_BITS}
    kind = AS_KIND.get(decoded.kind, decoded.kind)
    if decoded.is_veneer:
        kind = VENEER  # what its BX costs is the open parameter veneer_branch
    resource = decoded.resource
    if decoded.vfp_class is not None and decoded.vfp_class.divide:
        kind, resource = VFP_DIVIDE, protocol.VFP_DIVIDER
    none = -1
    fields = {
        "address": decoded.address, "size": decoded.size, "thumb": int(decoded.thumb),
        "kind": _KIND[kind], "condition": none if decoded.condition is None else decoded.condition,
        "routine": routine, "cycles": decoded.cycles, "latency": decoded.latency,
        "flags": sum(1 << n for n, name in enumerate(protocol.FLAG_BITS) if flags[name]),
        "access_size": decoded.access_size,
        "base": none if decoded.base is None else decoded.base,
        "offset_register": none if decoded.offset_register is None else decoded.offset_register,
        "offset_immediate": decoded.offset_immediate, "offset_shift": decoded.offset_shift,
        "mode": _MODE[decoded.mode], "pair": _PAIR[decoded.pair_class],
        "target": none if decoded.target is None else decoded.target,
        "result_width": decoded.result_width, "resource": none if resource is None else resource,
        "accumulator_forwarded": decoded.accumulator_forwarded}
    return ("i " + " ".join(str(fields[name]) for name in protocol.FIELDS) + " "
            + " ".join(_registers(getattr(decoded, name)) for name in protocol.LISTS))


def _word(value) -> str:
    """A setting's value as the engine reads it: a name, a number, true or false."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def settings_line(s) -> str:
    """Every value of S (timing_parameters.Settings) by name."""
    return "setting " + " ".join(f"{name}={_word(value)}" for name, value in s.to_dict().items())


def instruction_lines(listing: dict, routines: Routines) -> tuple:
    """(a line for every instruction of LISTING that decode.py classifies,
    their addresses); the engine gives the others (operands in a form the
    classes do not know) one plain cycle."""
    out, decoded_at = [], set()
    for address, instruction in listing.items():
        try:
            decoded = d.decode(instruction)
        except (ValueError, IndexError, KeyError, TypeError, StopIteration):
            continue
        d.mark_veneer(decoded, routines.map.routine(address))
        out.append(instruction_line(decoded, routines.of(address)))
        decoded_at.add(address)
    return out, decoded_at


class TracedProgram:
    """The static side of one program for the engine: objdump's LISTING
    (address -> disassembly.Instruction), its ROUTINES (reader.RoutineMap)
    and the table lines of the instructions decode.py classifies."""

    def __init__(self, listing: dict, routines):
        self.listing = listing
        self.routines = Routines(routines)
        self.lines, self.decoded = instruction_lines(listing, self.routines)

    @classmethod
    def counting_only(cls, routines) -> "TracedProgram":
        """No instructions: for a count without the model."""
        return cls({}, routines)

    def text(self, address: int) -> str:
        """The instruction at ADDRESS as the annotation shows it."""
        instruction = self.listing.get(address)
        if instruction is None or address not in self.decoded:
            return "(unknown)"
        return f"{instruction.mnemonic} {instruction.operands}".strip()


def write(path: str, program: TracedProgram, settings: list, entry: int = None,
          region: tuple = None, detail: bool = False, limit: int = None) -> None:
    """The table at PATH: PROGRAM's instructions and routines, each of
    SETTINGS; ENTRY (a routine's first address) to count its calls,
    REGION (from, to addresses) to count its passes, DETAIL for the first
    setting's per-address tally, LIMIT the most bytes of trace to read."""
    routines = program.routines
    lines = [HEADER, f"routines {len(routines.names)} {routines.unknown}"]
    lines += [settings_line(s) for s in settings]
    lines.append(f"function {entry if entry is not None else -1}")
    lines.append(f"detail {int(detail)}")
    if limit is not None:
        lines.append(f"limit {limit}")
    if region is not None:
        lines.append(f"region {region[0]} {region[1]}")
    rmap = routines.map
    for start, end, name in zip(rmap.starts, rmap.ends, rmap.names):
        lines.append(f"routine {start} {end} {routines.index[name]}")
        lines.append(f"entry {start}")
    try:
        with open(path, "w", encoding="ascii") as table:
            table.write("\n".join(lines + program.lines) + "\n")
    except OSError as error:
        raise UserError(_unwritable(path, error)) from None


def _unwritable(path: str, error: OSError) -> str:
    folder = os.path.dirname(path)
    if error.errno == errno.EFBIG:
        soft, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
        return (f"cannot write the trace engine's table: files may be at most {soft} bytes "
                "here (ulimit -f); raise the limit")
    if error.errno == errno.ENOSPC:
        return (f"cannot write the trace engine's table: the disk of {folder} is full; free "
                "some space, or set TMPDIR to a folder on a disk with room")
    return f"cannot write the trace engine's table in {folder}: {error.strerror}"
