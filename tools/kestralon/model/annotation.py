"""Per-instruction figures of a measured region: for every address, how
often it ran, the cycles charged to it and its stall cycles by cause (the
register waited for and the instruction producing it, a branch's reason,
divide latency, load/store-multiple beats, a wait for the floating-point
unit). Figures only: the listing's
text is report/annotation_report.py's."""
from dataclasses import dataclass

from kestralon.model import decode as d
from kestralon.model import engine

CAUSE_KEYS = ("interlock", "divide", "branch", "multiple", "vfp")  # as engine.CAUSES, for JSON
_WAITS = ("interlock", "vfp")  # the causes that wait for a register and its producer
_NAMES = {number: name for name, number in d.REGISTERS.items()
          if not name.startswith("r") or number < 13}
_NAMES[engine.FLAGS] = "flags"
_NAMES[d.FPSCR_FLAGS] = "fpscr flags"
_NAMES.update({d.S0 + n: f"s{n}" for n in range(d.VFP_SINGLE_REGISTERS)})


def register_name(number: int) -> str:
    return _NAMES.get(number, f"r{number}")


class Tally:
    """Sums per address over the events of a region, as the engine tallied
    them: address -> [executions, cycles, its stalls by cause, {cause:
    cycles}, routine index]; a cause is ('interlock', register, producer),
    ('vfp', register, producer), ('divide',), ('branch', reason) or
    ('multiple',)."""

    def __init__(self, rows=()):
        self.by_address = {}
        for address, routine, executions, cycles, *rest in rows:
            stalls, listed = rest[:len(CAUSE_KEYS)], rest[len(CAUSE_KEYS)]
            causes = {_cause_key(*cause[:4]): cause[4] for cause in listed}
            self.by_address[address] = [executions, cycles, *stalls, causes, routine]


def _cause_key(cause: int, register: int, producer: int, reason: int) -> tuple:
    if CAUSE_KEYS[cause] in _WAITS:
        return (CAUSE_KEYS[cause], None if register < 0 else register,
                None if producer < 0 else producer)
    if cause == 2:
        return ("branch", engine.REASONS[reason])
    return (CAUSE_KEYS[cause],)


@dataclass(frozen=True)
class Cause:
    kind: str  # one of CAUSE_KEYS
    cycles: float
    register: str = None  # interlock, vfp: the register (or flags) waited for
    producer: int = None  # interlock, vfp: the address of the instruction that writes it
    producer_text: str = None
    reason: str = None  # branch: why it cost more than one cycle

    def to_dict(self) -> dict:
        out = {"kind": self.kind, "cycles": round(self.cycles, 3)}
        if self.kind in _WAITS:
            out.update(register=self.register,
                       producer=f"{self.producer:#x}" if self.producer is not None else None,
                       producer_text=self.producer_text)
        if self.kind == "branch":
            out["reason"] = self.reason
        return out


@dataclass(frozen=True)
class Row:
    address: int
    text: str
    routine: str
    executions: float  # per run or per call
    cycles: float
    stalls: tuple  # one figure per CAUSE_KEYS
    causes: tuple = ()  # Cause, most cycles first
    source: str = None  # 'file.c:12' where the program has line information

    def to_dict(self) -> dict:
        return {"address": f"{self.address:#x}", "disassembly": self.text,
                "routine": self.routine, "executions": round(self.executions, 6),
                "cycles": round(self.cycles, 3),
                "stalls": {key: round(value, 3) for key, value in zip(CAUSE_KEYS, self.stalls)},
                "causes": [cause.to_dict() for cause in self.causes], "source": self.source}


@dataclass
class Annotation:
    rows: list  # Row, address order
    per: str  # 'run' or 'call'
    cycles: float  # the region's cycles per run or per call: the rows' sum
    instructions: float
    has_source: bool = False

    def hottest_first(self) -> list:
        return sorted(self.rows, key=lambda row: (-row.cycles, row.address))

    def to_dict(self) -> dict:
        return {"per": self.per, "cycles": round(self.cycles, 3),
                "instructions": round(self.instructions, 6), "has_source": self.has_source,
                "rows": [row.to_dict() for row in self.rows]}


def build(after: Tally, divisor: float, program, per: str, lines=None,
          before: Tally = None) -> Annotation:
    """The rows of AFTER (less BEFORE, when given), each figure divided by
    DIVISOR (runs or calls); PROGRAM (engine_table.TracedProgram) names the
    instructions and routines, and LINES (source_lines.LineTable or None)
    the source lines."""
    rows = []
    causes_at = 2 + len(CAUSE_KEYS)  # a tally entry's {cause: cycles}
    empty = [0, 0] + [0] * len(CAUSE_KEYS) + [{}]
    for address in sorted(after.by_address):
        a = after.by_address[address]
        b = before.by_address.get(address, empty) if before is not None else empty
        executions = a[0] - b[0]
        cycles = a[1] - b[1]
        if not executions and not cycles:
            continue
        routine = program.routines.names[a[causes_at + 1]]
        causes = []
        for key in set(a[causes_at]) | set(b[causes_at]):
            value = (a[causes_at].get(key, 0) - b[causes_at].get(key, 0)) / divisor
            if value:
                causes.append(_cause(key, value, program))
        causes.sort(key=lambda cause: (-cause.cycles, cause.kind))
        rows.append(Row(address, program.text(address), routine, executions / divisor,
                        cycles / divisor,
                        tuple((a[i] - b[i]) / divisor for i in range(2, causes_at)),
                        tuple(causes),
                        lines.at(address) if lines is not None else None))
    return Annotation(rows, per, sum(row.cycles for row in rows),
                      sum(row.executions for row in rows), lines is not None)


def _cause(key: tuple, cycles: float, program) -> Cause:
    kind = key[0]
    if kind in _WAITS:
        register, producer = key[1], key[2]
        text = None
        if producer is not None:
            instruction = program.listing.get(producer)
            text = (f"{instruction.mnemonic} {instruction.operands}".strip()
                    if instruction is not None else None)
        return Cause(kind, cycles, register_name(register) if register is not None else None,
                     producer, text)
    if kind == "branch":
        return Cause(kind, cycles, reason=key[1])
    return Cause(kind, cycles)
