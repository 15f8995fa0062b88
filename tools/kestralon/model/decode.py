"""Sorts objdump's instructions into the classes of the Cortex-R5 timing
tables, with the registers each one reads (and how early it needs them) and
writes. Only the mnemonic and operand text are read; binutils did the
decoding."""
import re
from typing import Optional

from kestralon.model import engine_protocol as protocol
from kestralon.model import vfp_timing
from kestralon.trace.disassembly import Instruction

# Instruction classes.
DP = "dp"  # data processing, one issue cycle
MUL = "mul"
DIV = "div"
LOAD = "load"
STORE = "store"
LOAD_DOUBLE = "ldrd"
STORE_DOUBLE = "strd"
LOAD_MULTIPLE = "ldm"
STORE_MULTIPLE = "stm"
BRANCH = "b"  # B <label>
CALL = "bl"  # BL/BLX <label>
BRANCH_REGISTER = "bx"
CALL_REGISTER = "blxr"
COMPARE_BRANCH = "cbz"
TABLE_BRANCH = "tb"
IT = "it"
VFP = "vfp"  # a VFP data-processing instruction or a core<->VFP transfer: vfp_timing's classes
VFP_LOAD = "vldr"
VFP_STORE = "vstr"
VFP_LOAD_MULTIPLE = "vldm"  # VLDM, VPOP
VFP_STORE_MULTIPLE = "vstm"  # VSTM, VPUSH
VFP_SYSTEM = "vmrs"  # VMRS, VMSR: wait for every VFP operation in flight
COPROCESSOR_READ = "mrc"  # MRC, MRRC of the system control coprocessor
OTHER = "other"  # system, hints, semihosting calls: one cycle
FIXED = "fixed"  # issue cycles and result latency as the class gives them (and a unit it holds)

PC, LR, SP = 15, 14, 13
REGISTERS = {f"r{n}": n for n in range(16)}
REGISTERS.update({"sb": 9, "sl": 10, "fp": 11, "ip": 12, "sp": 13, "lr": 14, "pc": 15})
# Register numbers beyond the core's: the N, Z, C, V flags, the FPSCR's
# flags (which VCMP writes and VMRS APSR_nzcv reads) and the VFP registers,
# one number each single-precision register S0-S63 (D0-D31 as pairs of them:
# Dn is S2n and S2n+1, so a write of one is a write of both).
FLAGS = protocol.FLAGS
FPSCR_FLAGS = protocol.FPSCR_FLAGS
S0 = protocol.S0
VFP_SINGLE_REGISTERS = 64
REGISTER_COUNT = S0 + VFP_SINGLE_REGISTERS
ALL_VFP_REGISTERS = tuple(range(S0, REGISTER_COUNT))

CONDITIONS = ("eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt",
              "le", "al")
_CONDITION_ALIASES = {"hs": "cs", "lo": "cc"}
CONDITION_INDEX = {name: index for index, name in enumerate(CONDITIONS)}
CONDITION_INDEX.update({alias: CONDITION_INDEX[name] for alias, name in _CONDITION_ALIASES.items()})

_DATA = ("mov", "mvn", "add", "adc", "sub", "sbc", "rsb", "rsc", "and", "orr", "eor", "bic",
         "orn", "cmp", "cmn", "tst", "teq", "lsl", "lsr", "asr", "ror", "rrx", "movw", "movt",
         "clz", "uxtb", "uxth", "sxtb", "sxth", "uxtab", "uxtah", "sxtab", "sxtah", "ubfx",
         "sbfx", "bfi", "bfc", "rev", "rev16", "revsh", "rbit", "usat", "ssat", "adr", "neg",
         "addw", "subw", "sel", "qadd", "qsub", "uadd8", "usub8", "nop", "pkhbt", "pkhtb")
_NO_DESTINATION = ("cmp", "cmn", "tst", "teq", "nop")
_SHIFTS = ("lsl", "lsr", "asr", "ror", "rrx")
# Two-operand forms that read their destination (Thumb 'ands r0, r1').
_UNARY = ("mov", "mvn", "movw", "movt", "clz", "uxtb", "uxth", "sxtb", "sxth", "rev", "rev16",
          "revsh", "rbit", "adr", "neg", "cmp", "cmn", "tst", "teq", "rrx")
# Multiplies of the R5's Table B.9 (DDI 0460C): (issue cycles, result
# latency, operand roles, result width). Roles: 'd' destination, 'e' Early
# Reg (multiplicand, multiplier), 'r' accumulator read as a Late Reg, 'a' an
# accumulator read late and written (RdLo, RdHi of SMLAL), 'n' an
# accumulator the table lists as no Late Reg (SMLAxy, SMLAWy, SMLAD: read as
# a Normal Reg). The width is that of the result, for the table's note: a
# result used as the accumulator of the next multiply-accumulate of the same
# width comes one cycle sooner.
_MULTIPLIES = {
    "mul": (2, 3, "dee", 32), "mla": (2, 3, "deer", 32), "mls": (2, 3, "deer", 32),
    "smull": (2, 3, "ddee", 64), "umull": (2, 3, "ddee", 64),
    "smlal": (2, 3, "aaee", 64), "umlal": (2, 3, "aaee", 64), "umaal": (2, 3, "aaee", 64),
    "smmul": (2, 3, "dee", 32), "smmulr": (2, 3, "dee", 32),
    "smmla": (2, 3, "deer", 32), "smmlar": (2, 3, "deer", 32),
    "smmls": (2, 3, "deer", 32), "smmlsr": (2, 3, "deer", 32),
}
for _xy in ("bb", "bt", "tb", "tt"):
    _MULTIPLIES["smul" + _xy] = (1, 2, "dee", 32)
    _MULTIPLIES["smla" + _xy] = (1, 2, "deen", 32)
    _MULTIPLIES["smlal" + _xy] = (2, 3, "aaee", 64)
for _y in ("b", "t"):
    _MULTIPLIES["smulw" + _y] = (1, 2, "dee", 32)
    _MULTIPLIES["smlaw" + _y] = (1, 2, "deen", 32)
for _x in ("", "x"):
    _MULTIPLIES["smuad" + _x] = (1, 2, "dee", 32)
    _MULTIPLIES["smusd" + _x] = (1, 2, "dee", 32)
    _MULTIPLIES["smlad" + _x] = (1, 2, "deen", 32)
    _MULTIPLIES["smlsd" + _x] = (1, 2, "deen", 32)
    _MULTIPLIES["smlald" + _x] = (1, 2, "nnee", 64)
    _MULTIPLIES["smlsld" + _x] = (1, 2, "nnee", 64)
_LOADS = {"ldr": 4, "ldrb": 1, "ldrh": 2, "ldrsb": 1, "ldrsh": 2, "ldrt": 4, "ldrbt": 1,
          "ldrht": 2, "ldrex": 4, "ldrexb": 1, "ldrexh": 2, "pld": 1}
_STORES = {"str": 4, "strb": 1, "strh": 2, "strt": 4, "strbt": 1, "strht": 2, "strex": 4,
           "strexb": 1, "strexh": 2}
_MULTIPLE = {"ldm": ("ia", True), "ldmia": ("ia", True), "ldmfd": ("ia", True),
             "ldmib": ("ib", True), "ldmed": ("ib", True), "ldmda": ("da", True),
             "ldmfa": ("da", True), "ldmdb": ("db", True), "ldmea": ("db", True),
             "stm": ("ia", False), "stmia": ("ia", False), "stmea": ("ia", False),
             "stmib": ("ib", False), "stmfa": ("ib", False), "stmda": ("da", False),
             "stmed": ("da", False), "stmdb": ("db", False), "stmfd": ("db", False),
             "push": ("db", False), "pop": ("ia", True)}
_BRANCHES = {"b": BRANCH, "bl": CALL, "blx": CALL, "bx": BRANCH_REGISTER, "cbz": COMPARE_BRANCH,
             "cbnz": COMPARE_BRANCH, "tbb": TABLE_BRANCH, "tbh": TABLE_BRANCH}
_FLAG_SETTING = set(_DATA) | set(_MULTIPLIES)
_BASES = sorted(set(_DATA) | set(_MULTIPLIES) | set(_LOADS) | set(_STORES) | set(_MULTIPLE)
                | set(_BRANCHES) | {"sdiv", "udiv", "ldrd", "strd"}, key=len, reverse=True)
_IT = re.compile(r"^it[te]{0,3}$")


class Decoded:
    """One static instruction as the timing model sees it."""
    __slots__ = ("address", "size", "thumb", "kind", "condition", "normal", "early",
                 "very_early", "late", "destinations", "cycles", "latency", "writes_pc",
                 "reads_pc", "access_size", "base", "offset_register", "offset_immediate",
                 "offset_negative", "offset_shift", "pre_indexed", "writeback", "three_cycle",
                 "register_list", "mode", "is_return", "pair_class", "text", "target",
                 "sources", "written", "sets_flags", "accumulators",
                 "accumulator_late", "result_width", "resource", "vfp_class", "waits_for_vfp",
                 "accumulator_forwarded", "is_veneer")

    def __init__(self, instruction, kind: str, condition: Optional[int]):
        self.address = instruction.address
        self.size = instruction.size
        self.thumb = instruction.thumb
        self.text = f"{instruction.mnemonic} {instruction.operands}".strip()
        self.kind = kind
        self.condition = condition  # None: always executes
        self.normal = ()
        self.early = ()  # needed one cycle early: shifter operands, multiplier inputs
        self.very_early = ()  # needed two cycles early: addresses
        self.late = ()  # needed one cycle late: store data, accumulators
        self.destinations = ()
        self.cycles = 1
        self.latency = 1
        self.writes_pc = False
        self.reads_pc = False
        self.access_size = 4
        self.base = None
        self.offset_register = None
        self.offset_immediate = 0
        self.offset_negative = False
        self.offset_shift = 0
        self.pre_indexed = True
        self.writeback = False
        self.three_cycle = False
        self.register_list = ()
        self.mode = "ia"
        self.is_return = False
        self.pair_class = None  # 'dp', 'ls', 'b', ... (engine_protocol.PAIRS) when it can pair
        self.target = None  # a direct branch's target
        self.sources = frozenset()
        self.written = frozenset()
        self.sets_flags = False  # writes the N, Z, C, V flags
        self.accumulators = ()  # a multiply-accumulate's accumulator registers
        self.accumulator_late = False  # read as Late Regs (else as Normal Regs)
        self.result_width = 0  # a multiply's result width, 32 or 64 bits
        # The unit a FIXED class holds for its latency, one at a time: 1 to 3
        # (0 is the integer divider, which DIV holds by its own rule).
        self.resource = None
        self.vfp_class = None  # a vfp_timing.VfpClass for VFP instructions
        self.waits_for_vfp = False  # VMRS, VMSR: issues once every VFP result is ready
        # Cycles after its issue at which a VFP multiply-accumulate's result
        # reaches the next one's accumulator (vfp_timing.ACCUMULATOR_FORWARDED),
        # which reads it from there; 0 for every other instruction.
        self.accumulator_forwarded = 0
        self.is_veneer = False  # a linker veneer's branch (BX PC, or a BX in a veneer routine)


def split_mnemonic(mnemonic: str):
    """('ldr', 'eq', False) for 'ldreq.w'; (base, condition or '', sets_flags)."""
    word = mnemonic.split(".")[0].lower()
    for base in _BASES:
        if not word.startswith(base):
            continue
        rest = word[len(base):]
        flags = False
        if rest.startswith("s") and base in _FLAG_SETTING and rest[1:] in ("", *CONDITION_INDEX):
            flags, rest = True, rest[1:]
        if rest == "" or rest in CONDITION_INDEX:
            return base, rest, flags
    return word, "", False


def split_operands(text: str) -> list:
    """Top-level comma-separated operands; brackets and braces kept whole."""
    parts, depth, current = [], 0, []
    for char in text:
        if char in "[{":
            depth += 1
        elif char in "]}":
            depth -= 1
        if char == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(char)
    if current and "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


def register(text: str) -> Optional[int]:
    return REGISTERS.get(text.strip().rstrip("!").lower())


def register_list(text: str) -> tuple:
    """(4, 5, 14) for '{r4, r5, lr}'; ranges such as 'r4-r7' expanded."""
    numbers = []
    for item in text.strip("{}^ ").split(","):
        item = item.strip()
        if "-" in item:
            low, high = (register(part) for part in item.split("-"))
            numbers.extend(range(low, high + 1))
        elif register(item) is not None:
            numbers.append(register(item))
    return tuple(sorted(numbers))


def decode(instruction) -> Decoded:
    decoded = _decode(instruction)
    if decoded.vfp_class is not None:
        decoded.cycles, decoded.latency = decoded.vfp_class.cycles, decoded.vfp_class.latency
        if decoded.kind == VFP and decoded.vfp_class.pairs_with_integer:
            decoded.pair_class = "vfp"  # beside an integer instruction: vfp_integer_pairs
    decoded.sources = frozenset(decoded.normal + decoded.early + decoded.very_early + decoded.late
                                + decoded.accumulators)
    decoded.written = frozenset(decoded.destinations)
    return decoded


# The names GNU ld gives the veneers it writes: __NAME_veneer (a long
# branch), __NAME_from_thumb and __NAME_from_arm (a change of state).
_VENEER_NAME = re.compile(r"__.+_(?:veneer|from_thumb|from_arm)")


def mark_veneer(decoded: Decoded, routine: str) -> Decoded:
    """DECODED, a BX in the routine named ROUTINE marked as a veneer's
    branch when the routine is one of the linker's veneers."""
    if decoded.kind == BRANCH_REGISTER and _VENEER_NAME.fullmatch(routine or ""):
        decoded.is_veneer = True
    return decoded


def unknown(address: int, thumb: bool):
    """An executed address that objdump did not list (code outside the
    program's text): one plain cycle."""
    decoded = Decoded(Instruction(address, 2 if thumb else 4, thumb, "(unknown)", ""), OTHER, None)
    return decoded


def _decode(instruction) -> Decoded:
    decoded = _classify(instruction)
    base, _, flags = split_mnemonic(instruction.mnemonic)
    decoded.sets_flags = decoded.sets_flags or flags or base in _COMPARES
    return decoded


_COMPARES = ("cmp", "cmn", "tst", "teq")


def _classify(instruction) -> Decoded:
    base, condition_text, _ = split_mnemonic(instruction.mnemonic)
    condition = None
    if condition_text and condition_text != "al":
        condition = CONDITION_INDEX[condition_text]
    operands = split_operands(instruction.operands)
    if _IT.match(base):
        return Decoded(instruction, IT, None)
    if base in _BRANCHES:
        return _branch(instruction, _BRANCHES[base], base, condition, operands)
    if base in ("sdiv", "udiv"):
        decoded = Decoded(instruction, DIV, condition)
        regs = [register(op) for op in operands]
        decoded.destinations = (regs[0],)
        decoded.normal = tuple(regs[1:3])
        return decoded
    if base in _MULTIPLIES:
        return _multiply(instruction, base, condition, operands)
    if base in _LOADS or base in _STORES:
        return _single_transfer(instruction, base, condition, operands)
    if base in ("ldrd", "strd"):
        return _double_transfer(instruction, base, condition, operands)
    if base in _MULTIPLE:
        return _multiple_transfer(instruction, base, condition, operands)
    if base in _DATA:
        return _data(instruction, base, condition, operands)
    if base.startswith("v"):
        return _floating_point(instruction, base, condition, operands)
    decoded = Decoded(instruction, OTHER, condition)
    regs = [register(op) for op in operands if register(op) is not None]
    if base in ("mrs",) and regs:
        decoded.destinations = (regs[0],)
    if base in _COPROCESSOR_READS and operands and operands[0].strip() == "15":
        # 'mrc 15, 0, r3, cr9, cr13, {0}': a read of the system control
        # coprocessor, whose cycles are the open parameter cp15_read_cycles.
        decoded.kind = COPROCESSOR_READ
        decoded.destinations = tuple(regs)
    elif base in ("mcr", "mcrr") and regs:
        decoded.normal = tuple(regs)
    return decoded


def _branch(instruction, kind, base, condition, operands) -> Decoded:
    decoded = Decoded(instruction, kind, condition)
    decoded.writes_pc = True
    if operands and kind in (BRANCH, CALL, COMPARE_BRANCH):
        words = operands[-1].split()
        if words and re.fullmatch(r"[0-9a-f]+", words[0]):
            decoded.target = int(words[0], 16)
    if kind in (BRANCH, CALL):
        target = register(operands[0]) if operands else None
        if target is not None:  # BLX <Rm>
            decoded.kind = CALL_REGISTER
            decoded.normal = (target,)
        if decoded.kind in (CALL, CALL_REGISTER):
            decoded.destinations = (LR,)
        if kind == BRANCH:
            decoded.pair_class = "b"
    elif kind == BRANCH_REGISTER:
        decoded.normal = (register(operands[0]),)
        decoded.is_return = True  # the prefetch unit treats every BX Rm as a return (5.3)
        decoded.is_veneer = decoded.normal == (PC,)  # GNU ld's Thumb-to-ARM veneer: bx pc
    elif kind == COMPARE_BRANCH:
        decoded.normal = (register(operands[0]),)
    elif kind == TABLE_BRANCH:
        inside = operands[0].strip("[]")
        parts = split_operands(inside)
        decoded.very_early = tuple(r for r in (register(p.split()[0]) for p in parts) if r is not None)
        decoded.cycles = 9
    return decoded


def _multiply(instruction, base, condition, operands) -> Decoded:
    decoded = Decoded(instruction, MUL, condition)
    decoded.cycles, decoded.latency, roles, decoded.result_width = _MULTIPLIES[base]
    regs = [register(op) for op in operands]
    if len(regs) == 2 and roles == "dee":  # Thumb 'muls r0, r1': r0 = r0 * r1
        regs = [regs[0], regs[0], regs[1]]
    destinations, early, accumulators = [], [], []
    for role, reg in zip(roles, regs):
        if role in "dan" and role != "n":
            destinations.append(reg)
        if role in "arn":
            accumulators.append(reg)
        if role == "e":
            early.append(reg)
    if roles.startswith("nn"):  # SMLALD RdLo, RdHi: accumulated and written
        destinations = [regs[0], regs[1]]
    decoded.destinations, decoded.early = tuple(destinations), tuple(early)
    decoded.accumulators = tuple(accumulators)
    decoded.accumulator_late = "n" not in roles
    if decoded.cycles == 2:
        decoded.pair_class = "mul"  # first of a pair only with dual_issue_multi_cycle_first
    return decoded


def _address(decoded: Decoded, address: str, after: list) -> None:
    """Fills in the addressing of '[rn, #imm]!' / '[rn], #imm' / '[rn, -rm, lsl #2]'."""
    writeback = address.endswith("!")
    inside = split_operands(address.rstrip("!").strip()[1:-1])
    decoded.base = register(inside[0])
    decoded.pre_indexed = not after
    decoded.writeback = writeback or bool(after)
    offset = inside[1:] if inside[1:] else after
    if offset:
        first = offset[0].strip()
        if first.startswith("#"):
            value = int(first[1:].strip(), 0)
            decoded.offset_immediate = value
        else:
            decoded.offset_negative = first.startswith("-")
            decoded.offset_register = register(first.lstrip("+-"))
            if len(offset) > 1:
                shift = offset[1].split()
                if shift[0].lower() == "lsl" and len(shift) > 1:
                    decoded.offset_shift = int(shift[1].lstrip("#"), 0)
                else:
                    decoded.offset_shift = -1  # any other shift
    decoded.very_early = tuple(r for r in (decoded.base, decoded.offset_register) if r is not None)
    # Table 14-12/14-15: three issue cycles for pre-indexed addressing with a
    # negative register offset or (single transfers) a shift other than LSL #1-3.
    if decoded.pre_indexed and decoded.offset_register is not None:
        odd_shift = decoded.offset_shift == -1 or decoded.offset_shift > 3
        decoded.three_cycle = decoded.offset_negative or odd_shift
    decoded.reads_pc = decoded.base == PC


def _single_transfer(instruction, base, condition, operands) -> Decoded:
    load = base in _LOADS
    decoded = Decoded(instruction, LOAD if load else STORE, condition)
    decoded.access_size = (_LOADS if load else _STORES)[base]
    if base == "pld":
        _address(decoded, operands[0], operands[1:])
        decoded.pair_class = "ls"
        return decoded
    rt = register(operands[0])
    memory = next(i for i, op in enumerate(operands) if op.startswith("["))
    _address(decoded, operands[memory], operands[memory + 1:])
    if base.startswith("strex"):  # 'strex rd, rt, [rn]': rd is the status
        status, rt = rt, register(operands[1])
        decoded.destinations = (status,)
    if load:
        decoded.destinations = (rt,)
        decoded.writes_pc = rt == PC
        decoded.is_return = rt == PC and decoded.base == SP and not decoded.pre_indexed \
            and decoded.offset_immediate == 4
    else:
        decoded.late = (rt,)
    if decoded.writeback:
        decoded.destinations += (decoded.base,)
    decoded.latency = 2
    decoded.cycles = 3 if decoded.three_cycle else 1
    if not decoded.writes_pc and not decoded.three_cycle:
        decoded.pair_class = "ls"
    return decoded


def _double_transfer(instruction, base, condition, operands) -> Decoded:
    load = base == "ldrd"
    decoded = Decoded(instruction, LOAD_DOUBLE if load else STORE_DOUBLE, condition)
    memory = next(i for i, op in enumerate(operands) if op.startswith("["))
    first = register(operands[0])
    second = register(operands[1]) if memory == 2 else first + 1
    _address(decoded, operands[memory], operands[memory + 1:])
    decoded.three_cycle = decoded.pre_indexed and decoded.offset_negative
    decoded.access_size = 8
    if load:
        decoded.destinations = (first, second)
    else:
        decoded.late = (first, second)
    if decoded.writeback:
        decoded.destinations += (decoded.base,)
    decoded.pair_class = "lsm"  # first of a pair only with dual_issue_multi_cycle_first
    return decoded


def _multiple_transfer(instruction, base, condition, operands) -> Decoded:
    mode, load = _MULTIPLE[base]
    decoded = Decoded(instruction, LOAD_MULTIPLE if load else STORE_MULTIPLE, condition)
    decoded.mode = mode
    if base in ("push", "pop"):
        decoded.base, decoded.writeback, listed = SP, True, operands[0]
    else:
        decoded.base = register(operands[0])
        decoded.writeback = operands[0].strip().endswith("!")
        listed = operands[1]
    decoded.register_list = register_list(listed)
    decoded.very_early = (decoded.base,)
    if load:
        decoded.destinations = decoded.register_list
        decoded.writes_pc = PC in decoded.register_list
        # Table 14-18 and the prefetch unit's return stack: any LDM or POP
        # that loads the PC is predicted as a procedure return.
        decoded.is_return = decoded.writes_pc
    else:
        decoded.late = decoded.register_list
    if decoded.writeback:
        decoded.destinations += (decoded.base,)
    if not decoded.writes_pc:
        decoded.pair_class = "lsm"  # first of a pair only with dual_issue_multi_cycle_first
    return decoded


def _data(instruction, base, condition, operands) -> Decoded:
    decoded = Decoded(instruction, DP, condition)
    regs = []  # (register, early)
    for index, op in enumerate(operands):
        words = op.split()
        if words and words[0].lower() in _SHIFTS and index > 0:
            # '..., rm, lsl #3' or '..., rm, lsl rs': the shifted register and
            # a shift-amount register go through the shifter (Early Regs).
            if regs:
                regs[-1] = (regs[-1][0], True)
            if len(words) > 1 and register(words[1]) is not None:
                regs.append((register(words[1]), True))
            continue
        reg = register(op)
        if reg is not None:
            regs.append((reg, False))
    shift_next = base in _SHIFTS
    destination = None
    if base not in _NO_DESTINATION and regs:
        destination = regs[0][0]
        sources = regs[1:]
        if len(operands) == 2 and base not in _UNARY:
            sources = [(destination, False)] + sources  # 'ands r0, r1'
        if base in ("movt", "bfi", "bfc"):
            sources = [(destination, False)] + sources
    else:
        sources = regs
    if shift_next:  # 'lsl r0, r1, #3', 'lsl r0, r1, r2': every source is shifted
        sources = [(reg, True) for reg, _ in sources]
    decoded.normal = tuple(reg for reg, early in sources if not early)
    decoded.early = tuple(reg for reg, early in sources if early)
    decoded.reads_pc = PC in decoded.normal or PC in decoded.early
    if destination is not None:
        decoded.destinations = (destination,)
        decoded.writes_pc = destination == PC
    if not decoded.writes_pc:
        decoded.pair_class = "dp"
    return decoded


def vfp_registers(text: str) -> tuple:
    """The register numbers of 's5', 'd3' (S6 and S7), or of a list such as
    '{s0-s3}' or '{d8-d9}'; () for anything else."""
    numbers = []
    for item in text.strip("{}^ ").split(","):
        item = item.strip().lower()
        low, _, high = item.partition("-")
        first, last = _vfp_number(low), _vfp_number(high or low)
        if first is None or last is None or first[0] != last[0]:
            continue
        kind = first[0]
        for n in range(first[1], last[1] + 1):
            numbers.extend((S0 + 2 * n, S0 + 2 * n + 1) if kind == "d" else (S0 + n,))
    return tuple(r for r in numbers if r < REGISTER_COUNT)


def _vfp_number(text: str):
    """('s', 5) for 's5', ('d', 3) for 'd3', None otherwise."""
    text = text.strip()
    if len(text) > 1 and text[0] in "sd" and text[1:].isdigit():
        return text[0], int(text[1:])
    return None


# VFP data-processing mnemonics by vfp_timing class: (single, double).
_VFP_OPERATIONS = {
    "vadd": ("arith", "arith_d"), "vsub": ("arith", "arith_d"), "vmul": ("arith", "arith_d"),
    "vnmul": ("arith", "arith_d"),
    "vmla": ("mac", "mac_d"), "vmls": ("mac", "mac_d"), "vnmla": ("mac", "mac_d"),
    "vnmls": ("mac", "mac_d"), "vfma": ("mac", "mac_d"), "vfms": ("mac", "mac_d"),
    "vfnma": ("mac", "mac_d"), "vfnms": ("mac", "mac_d"),
    "vdiv": ("divide", "divide_d"), "vsqrt": ("divide", "divide_d"),
    "vabs": ("simple", "simple_d"), "vneg": ("simple", "simple_d"),
    "vcmp": ("simple", "compare_d"), "vcmpe": ("simple", "compare_d"),
    "vcvt": ("convert", "convert"), "vcvtr": ("convert", "convert"),
}
_VFP_BASES = sorted(set(_VFP_OPERATIONS) | {"vmov", "vldr", "vstr", "vldm", "vldmia", "vldmdb",
                                           "vstm", "vstmia", "vstmdb", "vpush", "vpop", "vmrs",
                                           "vmsr"}, key=len, reverse=True)
_COPROCESSOR_READS = ("mrc", "mrrc", "mrc2")


def _vfp_mnemonic(mnemonic: str):
    """('vadd', condition text, 'f32') for 'vaddeq.f32'; the base None when
    it is no VFP mnemonic the classes know."""
    word, _, types = mnemonic.lower().partition(".")
    for base in _VFP_BASES:
        if word.startswith(base) and (word[len(base):] in CONDITION_INDEX
                                      or word[len(base):] == ""):
            return base, word[len(base):], types
    return None, "", types


def _floating_point(instruction, base, condition, operands) -> Decoded:
    """A VFP instruction in vfp_timing's classes, with the core and VFP
    registers it reads (its VFP sources as Normal Regs at the class's
    latency, a copy's source, a store's data and an accumulator as Late
    Regs) and writes."""
    base, condition_text, types = _vfp_mnemonic(instruction.mnemonic)
    if base is None:
        return Decoded(instruction, OTHER, condition)
    if condition_text and condition_text != "al":
        condition = CONDITION_INDEX[condition_text]
    double = "f64" in types.split(".")[:1] or any(op.strip().lower().startswith("d")
                                                  and _vfp_number(op) for op in operands[:1])
    if base in ("vldr", "vstr"):
        return _vfp_single_transfer(instruction, base, condition, operands)
    if base.startswith(("vldm", "vstm")) or base in ("vpush", "vpop"):
        return _vfp_multiple_transfer(instruction, base, condition, operands)
    if base in ("vmrs", "vmsr"):
        decoded = Decoded(instruction, VFP_SYSTEM, condition)
        decoded.waits_for_vfp = True
        decoded.vfp_class = vfp_timing.CLASSES["to_core" if base == "vmrs" else "to_vfp"]
        # They wait for every VFP operation in flight: they read every VFP
        # register and the FPSCR's flags, each when its last writer's result
        # is in.
        waits = (FPSCR_FLAGS,) + ALL_VFP_REGISTERS
        first = operands[0].strip().lower() if operands else ""
        if base == "vmrs" and first == "apsr_nzcv":
            decoded.normal, decoded.destinations = waits, ()
            decoded.sets_flags = True
        elif base == "vmrs":
            regs = [register(op) for op in operands[:1] if register(op) is not None]
            decoded.normal, decoded.destinations = waits, tuple(regs)
        else:
            decoded.normal = waits + tuple(r for r in (register(op) for op in operands[1:])
                                           if r is not None)
        return decoded
    decoded = Decoded(instruction, VFP, condition)
    vfp = [vfp_registers(op) for op in operands]
    core = [register(op) for op in operands]
    if base == "vmov":
        if core and core[0] is not None:  # VMOV Rt, Sn / VMOV Rt, Rt2, Dm
            decoded.vfp_class = vfp_timing.CLASSES["to_core"]
            decoded.destinations = tuple(r for r in core if r is not None)
            decoded.normal = tuple(r for regs in vfp for r in regs)
        elif any(r is not None for r in core):  # VMOV Sn, Rt / VMOV Dm, Rt, Rt2
            decoded.vfp_class = vfp_timing.CLASSES["to_vfp"]
            decoded.destinations = tuple(r for regs in vfp for r in regs)
            decoded.normal = tuple(r for r in core if r is not None)
        else:  # VMOV Sd, Sm / Dd, Dm, or an immediate
            decoded.vfp_class = vfp_timing.CLASSES["simple_d" if double else
                                                   ("copy" if len(vfp) > 1 and vfp[1]
                                                    else "simple")]
            decoded.destinations = vfp[0]
            decoded.late = tuple(r for regs in vfp[1:] for r in regs)
        return decoded
    single, double_class = _VFP_OPERATIONS[base]
    decoded.vfp_class = vfp_timing.CLASSES[double_class if double else single]
    if base in ("vcmp", "vcmpe"):
        decoded.destinations = (FPSCR_FLAGS,)
        decoded.normal = tuple(r for regs in vfp for r in regs)
        return decoded
    decoded.destinations = vfp[0] if vfp else ()
    decoded.normal = tuple(r for regs in vfp[1:] for r in regs)
    if decoded.vfp_class.forwards_accumulator:
        decoded.accumulators, decoded.accumulator_late = decoded.destinations, True
        decoded.accumulator_forwarded = vfp_timing.ACCUMULATOR_FORWARDED
    elif decoded.vfp_class.accumulates:
        decoded.late = decoded.destinations
    return decoded


def _vfp_single_transfer(instruction, base, condition, operands) -> Decoded:
    """VLDR, VSTR: addressed as LDR and STR (Table 14-12), the VFP register
    loaded or stored."""
    load = base == "vldr"
    decoded = Decoded(instruction, VFP_LOAD if load else VFP_STORE, condition)
    data = vfp_registers(operands[0])
    memory = next(i for i, op in enumerate(operands) if op.startswith("["))
    _address(decoded, operands[memory], operands[memory + 1:])
    double = len(data) == 2
    decoded.access_size = 8 if double else 4
    if load:
        decoded.vfp_class = vfp_timing.CLASSES["load_d" if double else "load"]
        decoded.destinations = data
    else:
        decoded.vfp_class = vfp_timing.CLASSES["store"]
        decoded.late = data
    decoded.three_cycle = False
    return decoded


def _vfp_multiple_transfer(instruction, base, condition, operands) -> Decoded:
    """VLDM, VSTM, VPUSH, VPOP: as LDM and STM, 64 bits a cycle."""
    load = base.startswith("vldm") or base == "vpop"
    decoded = Decoded(instruction, VFP_LOAD_MULTIPLE if load else VFP_STORE_MULTIPLE, condition)
    decoded.vfp_class = vfp_timing.CLASSES["load" if load else "store"]
    if base in ("vpush", "vpop"):
        decoded.base, decoded.writeback, listed = SP, True, operands[0]
        decoded.mode = "db" if base == "vpush" else "ia"
    else:
        decoded.base = register(operands[0])
        decoded.writeback = operands[0].strip().endswith("!")
        listed = operands[1]
        decoded.mode = "db" if base.endswith("db") else "ia"
    decoded.register_list = vfp_registers(listed)
    decoded.very_early = (decoded.base,)
    if load:
        decoded.destinations = decoded.register_list
    else:
        decoded.late = decoded.register_list
    if decoded.writeback:
        decoded.destinations += (decoded.base,)
    return decoded
