"""A trace-driven timing model of the Cortex-R5 integer pipeline.

Every executed instruction comes from the trace with the registers it saw,
so addresses, alignment, condition outcomes, branch outcomes and divide
operands are facts. The rules are those of the Cortex-R4 TRM (ARM DDI
0363E) chapter 14 "Cycle Timings and Interlock Behavior", whose tables the
Cortex-R5 TRM (DDI 0460C) appendix B repeats; each rule names its table.
Memory is zero-wait tightly coupled memory: no cache misses, no bus waits.

The model is an in-order issue stage: an instruction issues once the
registers it reads are ready at the stage of the pipeline that reads them
(14.1.1): a Normal Reg when the producer's result latency has passed, an
Early Reg (shifter operands, multiplier inputs) one cycle later, a Very
Early Reg (load/store base and offset) two cycles later, one cycle later
only after a load (Table 14-2: LDR R1,[R2]; LDR R5,[R1] takes 4 cycles),
and a Late Reg (store data, the accumulators the R5's Table B.9 lists as
Late Regs) one cycle sooner.
"""
from kestralon.errors import INVALID, UserError
from kestralon.trace import decode as d
from kestralon.trace import register_trace
from kestralon.trace.reader import TraceError
from kestralon.trace.predictor import Predictor

# Causes of the cycles an instruction costs beyond its own issue cycle.
INTERLOCK, DIVIDE, BRANCH, MULTIPLE = range(4)
CAUSES = ("interlock", "divide", "branch", "ld/st multiple")
# A routine's row of Totals: its cycles, its instructions, then the stall
# cycles of each cause from STALLS on.
CYCLES, INSTRUCTIONS, STALLS = 0, 1, 2
ROW_WIDTH = STALLS + len(CAUSES)


def empty_row() -> list:
    return [0] * ROW_WIDTH

# Condition code -> passed, for each of the 16 values of the N, Z, C, V flags.
def _condition_table() -> list:
    table = []
    for code in d.CONDITIONS:
        row = []
        for flags in range(16):
            n, z, c, v = bool(flags & 8), bool(flags & 4), bool(flags & 2), bool(flags & 1)
            row.append({"eq": z, "ne": not z, "cs": c, "cc": not c, "mi": n, "pl": not n,
                        "vs": v, "vc": not v, "hi": c and not z, "ls": not c or z,
                        "ge": n == v, "lt": n != v, "gt": not z and n == v,
                        "le": z or n != v, "al": True}[code])
        table.append(row)
    return table


PASSES = _condition_table()


def _leading_zeros(value: int) -> int:
    return 32 - value.bit_length()


def divide_latency(signed: bool, dividend: int, divisor: int, passed: bool) -> int:
    """Result latency of UDIV/SDIV A/B (14.8): 3 (UDIV) or 4 (SDIV) plus
    max(floor((clz(B) - clz(A) + 1) / 2), 0), negative operands negated
    first; 3 when the condition fails or B is zero."""
    if not passed or divisor == 0:
        return 3
    if signed:
        dividend = -(dividend - (1 << 32)) if dividend & 0x80000000 else dividend
        divisor = -(divisor - (1 << 32)) if divisor & 0x80000000 else divisor
    steps = max((_leading_zeros(divisor) - _leading_zeros(dividend) + 1) // 2, 0)
    return (4 if signed else 3) + steps


class Program:
    """The decoded instructions of a program, decoded when first executed,
    each with the index of its routine."""

    def __init__(self, instructions: dict, routines):
        self.instructions = instructions
        self.routines = routines
        self.names = []
        self._index = {}
        self._decoded = {}

    def routine_index(self, name: str) -> int:
        index = self._index.get(name)
        if index is None:
            index = self._index[name] = len(self.names)
            self.names.append(name)
        return index

    def at(self, address: int, thumb: bool):
        entry = self._decoded.get(address)
        if entry is None:
            instruction = self.instructions.get(address)
            try:
                decoded = d.decode(instruction) if instruction is not None else None
            except (ValueError, IndexError, KeyError, TypeError, StopIteration):
                decoded = None  # operands in a form the classes do not know: one plain cycle
            if decoded is None:
                decoded = d.unknown(address, thumb)
            entry = self._decoded[address] = (decoded, self.routine_index(
                self.routines.routine(address)))
        return entry


def _value(record, number: int, decoded) -> int:
    if number == d.PC:  # the PC reads as the instruction's address plus 8 (ARM) or 4 (Thumb)
        pc = int(record[15], 16)
        return ((pc & ~3) + 4) if decoded.thumb else pc + 8
    return int(record[number], 16)


def _address(record, decoded) -> int:
    """The address a load or store actually uses."""
    kind = decoded.kind
    base = _value(record, decoded.base, decoded)
    if kind in (d.LOAD_MULTIPLE, d.STORE_MULTIPLE):
        count = len(decoded.register_list)
        return {"ia": base, "ib": base + 4, "da": base - 4 * count + 4,
                "db": base - 4 * count}[decoded.mode] & 0xFFFFFFFF
    if not decoded.pre_indexed:
        return base
    if decoded.offset_register is not None:
        offset = _value(record, decoded.offset_register, decoded) << max(decoded.offset_shift, 0)
        offset = -offset if decoded.offset_negative else offset
    else:
        offset = decoded.offset_immediate
    return (base + offset) & 0xFFFFFFFF


_MEMORY = (d.LOAD, d.STORE, d.LOAD_DOUBLE, d.STORE_DOUBLE, d.LOAD_MULTIPLE, d.STORE_MULTIPLE)


def read_events(log: str, program: Program, entry: int = None, calls: list = None) -> list:
    """events() of the register trace in the file LOG; a UserError when it
    cannot be read."""
    try:
        return events(register_trace.records(log), program, entry, calls)
    except (OSError, TraceError) as error:
        raise UserError(f"cannot read the register trace ({error}); check that the host "
                        "writes the registers with its instruction trace",
                        status=INVALID) from None


def events(records, program: Program, entry: int = None, calls: list = None) -> list:
    """One tuple per executed instruction: (decoded, routine index, passed,
    next PC, memory address or 0, divide latency or 0).

    With ENTRY (a routine's first address), CALLS gets (first index, index
    after the return) for every call of it: an arrival at ENTRY other than a
    branch from inside the routine, ended when execution reaches the return
    address (LR at entry) with the stack pointer it had at entry, so that
    recursive calls nest."""
    out = []
    append = out.append
    previous = None
    numbers = {}  # hex text -> value, for the PC and PSR, which repeat
    open_calls = []  # (return address, stack pointer, first index)
    for record in records:
        pc = numbers.get(record[15])
        if pc is None:
            pc = numbers[record[15]] = int(record[15], 16)
        if previous is not None:
            previous[3] = pc
            append(tuple(previous))
        if entry is not None:
            if open_calls and pc == open_calls[-1][0] and int(record[13], 16) == open_calls[-1][1]:
                calls.append((open_calls.pop()[2], len(out)))
            if pc == entry and not _loops_back(previous, program):
                open_calls.append((int(record[14], 16) & ~1, int(record[13], 16), len(out)))
        psr = numbers.get(record[16])
        if psr is None:
            psr = numbers[record[16]] = int(record[16], 16)
        decoded, routine = program.at(pc, bool(psr & 0x20))
        condition = decoded.condition
        passed = True if condition is None else PASSES[condition][psr >> 28]
        kind = decoded.kind
        address = _address(record, decoded) if kind in _MEMORY else 0
        latency = 0
        if kind == d.DIV:
            latency = divide_latency(decoded.text.startswith("sdiv"),
                                     int(record[decoded.normal[0]], 16),
                                     int(record[decoded.normal[1]], 16), passed)
        previous = [decoded, routine, passed, 0, address, latency]
    if previous is not None:
        previous[3] = -1  # the program's last instruction: no successor
        append(tuple(previous))
    return out


def _loops_back(previous, program) -> bool:
    """Whether the instruction before an arrival at a routine's entry is a
    branch inside that routine (a loop to its first instruction), not a call."""
    if previous is None:
        return False
    decoded, routine = previous[0], previous[1]
    entry_routine = program.routine_index(program.routines.routine(previous[3]))
    return routine == entry_routine and decoded.kind not in (d.CALL, d.CALL_REGISTER)


class Totals:
    """Cycles and instructions of one traced execution, per routine."""

    def __init__(self, routine_count: int):
        self.cycles = 0
        self.instructions = 0
        self.by_routine = [empty_row() for _ in range(routine_count)]
        self.detail = None  # Detail, when asked for

    def routine(self, index: int) -> list:
        while index >= len(self.by_routine):
            self.by_routine.append(empty_row())
        return self.by_routine[index]


# Why a branch cost more than its one cycle (the detail's branch reasons).
MISPREDICTED = "mispredicted"
RETURN_MISSED = "return not predicted"
UNPREDICTED = "not predicted"  # BLX Rm, TBB/TBH, writes and loads to the PC
BUBBLE = "taken-branch bubble"
FLAGS = 16  # the flags, as a register the detail can name


class Detail:
    """What each event of a trace cost: the cycles charged to it, and for
    the events that stalled, (interlock, divide, branch, multiple cycles,
    the register waited for or None, the address of the instruction that
    produces it or None, the branch reason or None)."""

    def __init__(self):
        self.cycles = []
        self.stalls = {}  # event index -> the tuple above


def simulate(trace: list, settings, routine_count: int, detail: bool = False) -> Totals:
    """The cycles of TRACE (from events()) under SETTINGS; with DETAIL, the
    cost of every event too (Totals.detail)."""
    totals = Totals(routine_count)
    record = totals.detail = Detail() if detail else None
    ready = [0] * 16  # first cycle a register can be read as a Normal Reg
    address_extra = [2] * 16  # extra cycles before it can be read as a Very Early Reg
    multiply_width = [0] * 16  # width of the multiply that wrote it last, or 0
    producer = [None] * 17  # address of the instruction that wrote it last (16: flags)
    predictor = Predictor(settings)
    bubble = settings.taken_branch_bubble
    dual = settings.dual_issue
    data_pairs = settings.dual_issue_data_pairs
    pair_at_target = settings.pair_at_branch_target
    multi_cycle_first = settings.dual_issue_multi_cycle_first
    base_forwarded = settings.multiple_base_latency == "forwarded"
    free = 0  # first cycle the issue stage is free
    divider_free = 0
    steal = -1  # the cycle a divide takes from the issue stage to write its result
    previous = None  # the last instruction that issued alone and can take a partner
    previous_t = 0  # the cycle in which a partner would issue with it
    after_flush = True
    divide_destination = -1  # the register the last divide writes
    divide_ready = -1  # and when its result is ready
    flags_ready = -1  # B.7: when the flags of a flag-setting multiply are ready
    for index, (decoded, routine, passed, next_pc, address, divide) in enumerate(trace):
        row = totals.routine(routine)
        kind = decoded.kind
        need = 0
        for r in decoded.normal:
            if ready[r] > need:
                need = ready[r]
        for r in decoded.early:
            if ready[r] + 1 > need:
                need = ready[r] + 1
        for r in decoded.very_early:
            if ready[r] + address_extra[r] > need:
                need = ready[r] + address_extra[r]
        for r in decoded.late:
            if ready[r] - 1 > need:
                need = ready[r] - 1
        if decoded.accumulators:
            width = decoded.result_width
            late = 1 if decoded.accumulator_late else 0
            for r in decoded.accumulators:
                # Table B.9 note: a multiply result of the same width is
                # forwarded to the accumulator one cycle sooner.
                at = ready[r] - late - (1 if multiply_width[r] == width else 0)
                if at > need:
                    need = at
        if flags_ready >= 0:
            # B.7: after a flag-setting multiply, a conditional instruction
            # waits one cycle (a conditional multiply two), a flag-setting
            # one one cycle unless it is a flag-setting multiply.
            if decoded.condition is not None:
                at = flags_ready + (1 if kind == d.MUL else 0)
                if at > need:
                    need = at
            if decoded.sets_flags and not (kind == d.MUL) and flags_ready > need:
                need = flags_ready
        cycles = 1
        branch_extra = 0  # cycles lost to branching: wrong predictions, bubbles, flushes
        multiple_extra = 0  # issue cycles of LDM/STM/LDRD/STRD beyond the first
        flush = False
        latency = 1
        loaded = False
        pc = decoded.address
        reason = None

        if kind == d.DP:
            if decoded.writes_pc and passed:
                cycles, flush = settings.pc_write_cycles, True
                branch_extra, reason = cycles - 1, UNPREDICTED
        elif kind in (d.LOAD, d.STORE):
            # Table 14-12: 1 or 3 issue cycles, one more when the access is
            # not aligned to its size; LDR result latency one more than that.
            cycles = 3 if decoded.three_cycle else 1
            if address % decoded.access_size:
                cycles += 1
            latency, loaded = cycles + 1, kind == d.LOAD
            if decoded.writes_pc:
                cycles, flush, reason = _load_pc(decoded, passed, next_pc, predictor, cycles,
                                                 bubble)
                branch_extra = cycles - 1
        elif kind in (d.LOAD_DOUBLE, d.STORE_DOUBLE):
            # Table 14-15: 1 cycle (2 with base writeback) if doubleword
            # aligned, 2 if not; 3 (4) for the negative register offset form.
            aligned = address % 8 == 0
            if decoded.three_cycle:
                cycles = 4 if decoded.writeback or not aligned else 3
            else:
                cycles = 2 if decoded.writeback or not aligned else 1
            latency, loaded = (4 if decoded.three_cycle else 2), kind == d.LOAD_DOUBLE
            multiple_extra = cycles - 1
        elif kind in (d.LOAD_MULTIPLE, d.STORE_MULTIPLE):
            # Two registers per cycle on the 64-bit path, the first alone when
            # the start address is not doubleword aligned (14.13; its
            # examples: LDMIA R0,{R1-R7} 4 issue cycles, R7 ready after 5).
            count = len(decoded.register_list)
            cycles = (count + 1) // 2 if address % 8 == 0 else count // 2 + 1
            multiple_extra, loaded = cycles - 1, kind == d.LOAD_MULTIPLE
            if decoded.writes_pc and passed:
                # Table 14-18: m cycles when the return stack predicts the
                # return, m + 8 when not, m + 7 for a wrongly predicted condition.
                branch_extra, reason = _return_penalty(decoded, passed, next_pc, predictor,
                                                       bubble)
                cycles, flush = cycles + branch_extra, True
        elif kind == d.MUL:
            cycles, latency = decoded.cycles, decoded.latency  # Table B.9
        elif kind == d.DIV:
            if divider_free > need:  # one divide at a time
                need = divider_free
        elif kind == d.BRANCH:
            # Table 14-10: 1 cycle when predicted correctly, 8 when not.
            if decoded.condition is None:
                predictor.unconditional()
                cycles = 1 + bubble
            else:
                backward = decoded.target is not None and decoded.target <= pc
                right = predictor.direction(pc, passed, backward)
                cycles = (1 + (bubble if passed else 0)) if right else 8
            branch_extra, flush = cycles - 1, passed or cycles == 8
            reason = MISPREDICTED if cycles == 8 else BUBBLE
        elif kind == d.CALL:
            # Table 14-10: BL, BLX <label> as B, and a return-stack push.
            if decoded.condition is None:
                predictor.unconditional()
                right = True
            else:
                right = predictor.direction(pc, passed)
            if passed:
                predictor.push(pc + decoded.size)
            cycles = (1 + (bubble if passed else 0)) if right else 8
            branch_extra, flush = cycles - 1, passed or not right
            reason = BUBBLE if right else MISPREDICTED
        elif kind == d.CALL_REGISTER:
            if passed:
                predictor.push(pc + decoded.size)
                cycles, flush, branch_extra = 9, True, 8  # Table 14-10: BLX <Rm> 9
                reason = UNPREDICTED
        elif kind == d.BRANCH_REGISTER:
            # Table 14-10: BX <Rm> 1 with a correct return-stack prediction,
            # 9 with a wrong one; 8 for a wrongly predicted condition.
            branch_extra, reason = _return_penalty(decoded, passed, next_pc, predictor, bubble)
            cycles, flush = 1 + branch_extra, passed or branch_extra == 7
        elif kind == d.COMPARE_BRANCH:
            taken = next_pc != pc + decoded.size
            right = predictor.direction(pc, taken)
            cycles = (1 + (bubble if taken else 0)) if right else 8  # Table 14-10
            branch_extra, flush = cycles - 1, taken or not right
            reason = BUBBLE if right else MISPREDICTED
        elif kind == d.TABLE_BRANCH:
            # Table 14-10: TBB, TBH 9 cycles, whether or not the condition passes.
            cycles, flush, branch_extra, reason = 9, True, 8, UNPREDICTED
        elif kind == d.IT:
            cycles = settings.it_cycles

        # Dual issue (14.23.1): an instruction joins the one before it when
        # the pair is permitted, neither is interlocked, the second reads
        # nothing the first writes and neither involves the PC (but for
        # B <label> second). The pair costs the longer one's cycles.
        if (dual and previous is not None and decoded.pair_class
                and cycles - branch_extra == 1 and need <= previous_t
                and decoded.thumb == previous.thumb and not decoded.reads_pc
                and not (decoded.sources & previous.written)
                and _permitted(previous.pair_class, decoded.pair_class, data_pairs)):
            previous = None
            row[0] += branch_extra
            row[1] += 1
            row[2 + BRANCH] += branch_extra
            totals.instructions += 1
            if record is not None:
                record.cycles.append(branch_extra)
                if branch_extra:
                    record.stalls[index] = (0, 0, branch_extra, 0, None, None, reason)
            free += branch_extra
            _write(decoded, previous_t, 1, latency, loaded, passed, ready, address_extra,
                   address, base_forwarded)
            _track(decoded, passed, multiply_width, producer)
            after_flush = flush
            continue

        t = free if free > need else need
        waited = t - free
        divide_wait = 0
        if kind == d.DIV and waited and divider_free > free:
            divide_wait = min(waited, divider_free - free)
        elif (waited and divide_destination in decoded.sources
              and ready[divide_destination] == divide_ready and need >= divide_ready):
            divide_wait = waited  # waiting for a divide's result
        if 0 <= steal <= t:
            if not free <= steal < t:  # unless the issue stage was waiting anyway
                t += 1
                divide_wait += 1
            steal = -1
        if kind == d.DIV:
            latency = divide
            divide_destination = decoded.destinations[0]
            if passed:
                steal = t + divide - 1  # 14.8: an issue cycle to write the result
                divider_free = t + divide
        end = t + cycles
        interlock = t - free - divide_wait
        row[0] += end - free
        row[1] += 1
        row[2 + INTERLOCK] += interlock
        row[2 + DIVIDE] += divide_wait
        row[2 + BRANCH] += branch_extra
        row[2 + MULTIPLE] += multiple_extra
        totals.instructions += 1
        if record is not None:
            record.cycles.append(end - free)
            if interlock or divide_wait or branch_extra or multiple_extra:
                waited_for = _waited_for(decoded, need, ready, address_extra, multiply_width,
                                         flags_ready) if interlock else None
                record.stalls[index] = (interlock, divide_wait, branch_extra, multiple_extra,
                                        waited_for, producer[waited_for]
                                        if waited_for is not None else None, reason)
        free = end
        _write(decoded, t, cycles, latency, loaded, passed, ready, address_extra, address,
               base_forwarded)
        _track(decoded, passed, multiply_width, producer)
        if kind == d.DIV:
            divide_ready = ready[divide_destination]
        if kind == d.MUL and decoded.sets_flags and passed:
            flags_ready = end + 1
        elif decoded.sets_flags and passed:
            flags_ready = -1
        first = decoded.pair_class and (pair_at_target or not after_flush)
        if first and decoded.pair_class in _MULTI_FIRST:
            first = multi_cycle_first and not flush
        elif first:
            first = cycles == 1
        if first:
            previous, previous_t = decoded, end - 1  # a partner issues in its last cycle
        else:
            previous = None
        after_flush = flush
    totals.cycles = free
    return totals


# Classes that may go first in a pair in their last issue cycle when the
# open parameter dual_issue_multi_cycle_first allows it.
_MULTI_FIRST = ("lsm", "mul")


def _track(decoded, passed, multiply_width, producer) -> None:
    """Who wrote each register last, and whether it was a multiply (for the
    accumulator forwarding of Table B.9 and the detail's causes); a failed
    instruction too, as _write sets its registers' readiness."""
    width = decoded.result_width if decoded.kind == d.MUL else 0
    for r in decoded.destinations:
        multiply_width[r] = width
        producer[r] = decoded.address
    if decoded.sets_flags and passed:
        producer[FLAGS] = decoded.address


def _waited_for(decoded, need, ready, address_extra, multiply_width, flags_ready):
    """The register (or FLAGS) whose readiness set NEED."""
    for r in decoded.normal:
        if ready[r] == need:
            return r
    for r in decoded.early:
        if ready[r] + 1 == need:
            return r
    for r in decoded.very_early:
        if ready[r] + address_extra[r] == need:
            return r
    for r in decoded.late:
        if ready[r] - 1 == need:
            return r
    for r in decoded.accumulators:
        late = 1 if decoded.accumulator_late else 0
        if ready[r] - late - (1 if multiply_width[r] == decoded.result_width else 0) == need:
            return r
    if need in (flags_ready, flags_ready + 1):
        return FLAGS
    return None


def _permitted(first: str, second: str, data_pairs: bool) -> bool:
    """Whether classes FIRST and SECOND may pair. The manual's table of
    permitted pairs (14.23.2) was not in the copies available; these are the
    pairs its rules (14.23.1) name or imply: a single load or store with a
    data-processing instruction either way round, and B <label> after
    either; two data-processing instructions only with the open parameter
    dual_issue_data_pairs. A multi-cycle first ('lsm': LDM/STM/LDRD/STRD,
    'mul': two-cycle multiplies, only with dual_issue_multi_cycle_first)
    takes a data-processing instruction or a branch (LDM/STM) or a single
    load or store or a branch (multiplies, which hold the ALU)."""
    if first is None or first == "b":
        return False
    if second in _MULTI_FIRST:
        return False  # they never go second
    if second == "b":
        return True
    if first == "lsm":
        return second == "dp"
    if first == "mul":
        return second == "ls"
    if first != second:
        return True  # a load or store with a data-processing instruction
    return first == "dp" and data_pairs


def _return_penalty(decoded, passed, next_pc, predictor, bubble, wrong_condition=7) -> tuple:
    """(cycles beyond the instruction's own, reason) of a return (BX Rm,
    LDM/POP with the PC): Table 14-10 and 14-18: a correct return-stack
    prediction costs nothing, a wrong one 8 more, a wrongly predicted
    condition 7 more."""
    if decoded.condition is not None:
        if not predictor.direction(decoded.address, passed):
            return wrong_condition, MISPREDICTED
    if not passed:
        return 0, None
    if not decoded.is_return:
        return 8, UNPREDICTED
    return (bubble, BUBBLE) if predictor.pop() == next_pc else (8, RETURN_MISSED)


def _load_pc(decoded, passed, next_pc, predictor, cycles, bubble) -> tuple:
    """(cycles, flush, reason) of LDR pc (Table 14-13): any load to the PC
    that is not a return 8 more than the load (9 or 11); a wrongly predicted
    condition 8. A return (LDR pc, [sp], #4) is taken as BX <Rm>: 1 with a
    right return-stack prediction, 9 without (the table's first rows were
    not legible in the copy read; its other rows agree with BX's)."""
    if not passed:
        if decoded.condition is not None and not predictor.direction(decoded.address, False):
            return 8, True, MISPREDICTED
        return cycles, False, None
    if decoded.is_return:
        extra, reason = _return_penalty(decoded, passed, next_pc, predictor, bubble)
        return 1 + extra, True, reason
    if decoded.condition is not None:
        predictor.direction(decoded.address, True)
    return cycles + 8, True, UNPREDICTED


def _write(decoded, t, cycles, latency, loaded, passed, ready, address_extra, address,
           base_forwarded=False) -> None:
    destinations = decoded.destinations
    if not destinations:
        return
    kind = decoded.kind
    if not passed and kind not in _MEMORY and kind != d.DIV:
        latency = 1  # 14.1.2: a failed instruction's result latency is one
    if kind == d.LOAD_MULTIPLE:
        aligned = address % 8 == 0
        for i, r in enumerate(decoded.register_list):
            ready[r] = t + (i // 2 if aligned else (i + 1) // 2) + 2
            address_extra[r] = 1
        if decoded.writeback:
            _multiple_base(decoded, t, cycles, ready, address_extra, base_forwarded)
        return
    if kind == d.STORE_MULTIPLE:
        _multiple_base(decoded, t, cycles, ready, address_extra, base_forwarded)
        return
    if kind == d.LOAD_DOUBLE:
        first, second = destinations[0], destinations[1]
        ready[first] = t + latency
        ready[second] = t + latency + (0 if address % 8 == 0 else 1)
        address_extra[first] = address_extra[second] = 1
        if decoded.writeback:
            ready[decoded.base] = t + latency
            address_extra[decoded.base] = 2
        return
    writeback = decoded.writeback and kind in _MEMORY
    for r in destinations:
        if writeback and r == decoded.base:
            # The updated base: latency of the issue cycles (Tables 14-12,
            # 14-15); pre-indexed single transfers forward it to the next
            # address (14.11.1).
            ready[r] = t + cycles
            address_extra[r] = 0 if decoded.pre_indexed and kind in (d.LOAD, d.STORE) else 2
        else:
            ready[r] = t + latency
            address_extra[r] = 1 if loaded else 2


def _multiple_base(decoded, t, cycles, ready, address_extra, forwarded) -> None:
    """The base an LDM/STM/PUSH/POP writes back. No table gives its latency;
    14.11.1 says the forwarding path to the next address serves single
    transfers only, so by default it is ready after the issue cycles and
    then waits as any address (Table 14-15's LDRD base: the issue cycles);
    the open parameter multiple_base_latency 'forwarded' lets the next
    address use it at once."""
    ready[decoded.base] = t + cycles
    address_extra[decoded.base] = 0 if forwarded else 2
