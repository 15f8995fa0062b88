"""The table the trace engine (tools/engine) reads: every instruction of the
program as decode.py classifies it, one line each, the routines, and the
settings of the open parameters to run in one pass over the trace. The
engine knows the timing rules; this side knows objdump's text."""
import errno
import os
import resource

from kestralon.errors import UserError
from kestralon.trace import decode as d

HEADER = "kestralon-engine-table 2"
# The engine's instruction kinds, in the order of its enum Kind.
# VENEER is a linker veneer's BX, VFP_DIVIDE a VDIV or VSQRT: the kinds of
# the open parameters veneer_branch and vfp_divide_blocks.
VENEER, VFP_DIVIDE = "veneer", "vfp_divide"
KINDS = (d.DP, d.MUL, d.DIV, d.LOAD, d.STORE, d.LOAD_DOUBLE, d.STORE_DOUBLE, d.LOAD_MULTIPLE,
         d.STORE_MULTIPLE, d.BRANCH, d.CALL, d.BRANCH_REGISTER, d.CALL_REGISTER,
         d.COMPARE_BRANCH, d.TABLE_BRANCH, d.IT, d.OTHER, d.FIXED, d.COPROCESSOR_READ, VENEER,
         VFP_DIVIDE)
_KIND = {kind: index for index, kind in enumerate(KINDS)}
# decode.py's kinds of the floating-point unit, as the engine's kinds whose
# rules they follow: a VFP data-processing instruction, a transfer and
# VMRS/VMSR as FIXED (the issue cycles and latency of their vfp_timing
# class), VLDR/VSTR as LDR/STR and VLDM/VSTM/VPUSH/VPOP as LDM/STM (Table
# 14-12, 14.13: two words a cycle). An MRC of CP15 has a kind of its own
# (open parameter cp15_read_cycles).
_AS_KIND = {d.VFP: d.FIXED, d.VFP_SYSTEM: d.FIXED,
            d.VFP_LOAD: d.LOAD, d.VFP_STORE: d.STORE, d.VFP_LOAD_MULTIPLE: d.LOAD_MULTIPLE,
            d.VFP_STORE_MULTIPLE: d.STORE_MULTIPLE}
# The units a FIXED class holds (the engine's 0 is the integer divider):
# VDIV and VSQRT, one at a time.
VFP_DIVIDER = 1
_PAIR = {None: 0, "dp": 1, "ls": 2, "b": 3, "lsm": 4, "mul": 5}
_MODE = {"ia": 0, "ib": 1, "da": 2, "db": 3}
_HYSTERESIS = {"none": 0, "hold": 1, "private": 2}
_VENEER_BRANCH = {"unpredicted": 0, "return": 1, "predicted": 2}
_VFP_DIVIDE_BLOCKS = {"divides": 0, "vfp": 1, "nothing": 2}
# Flag bits of an instruction line, as the engine's table.cpp reads them.
_BITS = ("writes_pc", "reads_pc", "offset_negative", "pre_indexed", "writeback", "three_cycle",
         "is_return", "sets_flags", "accumulator_late")
_SIGNED_DIVIDE = 1 << len(_BITS)
_VFP = _SIGNED_DIVIDE << 1  # an instruction of the floating-point unit (vfp_divide_blocks)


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
    bits = sum(1 << n for n, name in enumerate(_BITS) if getattr(decoded, name))
    kind = _AS_KIND.get(decoded.kind, decoded.kind)
    if decoded.is_veneer:
        kind = VENEER  # what its BX costs is the open parameter veneer_branch
    resource = decoded.resource
    if decoded.vfp_class is not None:
        bits |= _VFP
        if decoded.vfp_class.divide:
            kind, resource = VFP_DIVIDE, VFP_DIVIDER
    if decoded.kind == d.DIV and decoded.text.startswith("sdiv"):
        bits |= _SIGNED_DIVIDE
    none = -1
    fields = (decoded.address, decoded.size, int(decoded.thumb), _KIND[kind],
              none if decoded.condition is None else decoded.condition, routine,
              decoded.cycles, decoded.latency, bits, decoded.access_size,
              none if decoded.base is None else decoded.base,
              none if decoded.offset_register is None else decoded.offset_register,
              decoded.offset_immediate, decoded.offset_shift, _MODE[decoded.mode],
              _PAIR[decoded.pair_class], none if decoded.target is None else decoded.target,
              decoded.result_width, none if resource is None else resource,
              decoded.accumulator_forwarded)
    lists = (decoded.normal, decoded.early, decoded.very_early, decoded.late,
             decoded.accumulators, decoded.destinations, decoded.register_list)
    return "i " + " ".join(str(f) for f in fields) + " " + " ".join(map(_registers, lists))


def settings_line(s) -> str:
    values = (s.taken_branch_bubble, s.it_cycles, s.history_bits, s.index_hash == "gshare",
              s.history_all_branches, s.dual_issue_data_pairs, s.pair_at_branch_target,
              s.dual_issue_multi_cycle_first, _HYSTERESIS[s.thrash_hysteresis],
              s.multiple_base_latency == "forwarded", s.pc_write_cycles, s.cp15_read_cycles,
              _VENEER_BRANCH[s.veneer_branch], _VFP_DIVIDE_BLOCKS[s.vfp_divide_blocks],
              s.dual_issue)
    return "setting " + " ".join(str(int(v)) for v in values)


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


class Program:
    """The static side of one program for the engine: objdump's LISTING
    (address -> disassembly.Instruction), its ROUTINES (reader.RoutineMap)
    and the table lines of the instructions decode.py classifies."""

    def __init__(self, listing: dict, routines):
        self.listing = listing
        self.routines = Routines(routines)
        self.lines, self.decoded = instruction_lines(listing, self.routines)

    @classmethod
    def counting_only(cls, routines) -> "Program":
        """No instructions: for a count without the model."""
        return cls({}, routines)

    def text(self, address: int) -> str:
        """The instruction at ADDRESS as the annotation shows it."""
        instruction = self.listing.get(address)
        if instruction is None or address not in self.decoded:
            return "(unknown)"
        return f"{instruction.mnemonic} {instruction.operands}".strip()


def write(path: str, program: Program, settings: list, entry: int = None,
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
