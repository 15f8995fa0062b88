"""What the Cortex-R5 manual leaves open, each named once with its default,
the values it plausibly takes and why. The estimate is given at the
defaults; its range is the lowest and highest estimate over these values.

Sources: Cortex-R4 and Cortex-R4F TRM, ARM DDI 0363E chapter 14 "Cycle
Timings and Interlock Behavior" (= DDI 0363G appendix C; the Cortex-R5 TRM,
DDI 0460C appendix B, has the same tables) and chapter 5 "Prefetch Unit".
"""
from dataclasses import dataclass, field, fields, make_dataclass, replace
from typing import Any, Optional


@dataclass(frozen=True)
class Parameter:
    """An open parameter. CHEAPEST and DEAREST are its values in the range's
    two corners, where its direction is plain; the predictor's history and
    hashing have none and stay as they are there (None)."""
    name: str
    default: Any
    values: tuple  # every value the range is taken over, the default among them
    why: str
    cheapest: Any = None
    dearest: Any = None

    def __post_init__(self):
        corners = () if self.cheapest is None else (self.cheapest, self.dearest)
        if any(value not in self.values for value in (self.default,) + corners):
            raise ValueError(f"{self.name}: its default and corners must be among its values")


PARAMETERS = (
    Parameter(
        "taken_branch_bubble", 0, (0, 1, 2),
        "Fetch cycles lost after a correctly predicted taken branch. Table 14-10 gives such a "
        "branch 1 cycle, which reads as no bubble; the prefetch unit predicts in the Pd stage, "
        "so one or two cycles are lost where its instruction queue runs dry.",
        cheapest=0, dearest=2),
    Parameter(
        "it_cycles", 1, (0, 1),
        "Issue cycles of an IT instruction. The timing tables do not list IT; it is an "
        "instruction of its own (1) unless the decoder folds it into the next one (0).",
        cheapest=0, dearest=1),
    Parameter(
        "history_bits", 8, (4, 6, 8),
        "Length of the global branch history. Chapter 5 gives a 256-entry pattern history "
        "table of 2-bit hints, so at most 8 bits index it; the length is not published."),
    Parameter(
        "index_hash", "history", ("history", "gshare"),
        "How the history indexes the table: by the pattern alone, as chapter 5 describes "
        "('for each pattern of branch behavior'), or hashed with the branch address."),
    Parameter(
        "history_all_branches", False, (False, True),
        "Whether unconditional branches enter the history too, or only branches whose "
        "direction is predicted."),
    Parameter(
        "dual_issue_data_pairs", False, (False, True),
        "Whether two data-processing instructions may dual-issue. The pairs modelled are a "
        "load or store with a data-processing instruction and any pairable instruction "
        "followed by B <label>; the manual's table of permitted pairs (section 14.23.2) was "
        "not available to check the rest.",
        cheapest=True, dearest=False),
    Parameter(
        "pair_at_branch_target", False, (False, True),
        "Whether the first instruction fetched after a taken branch can dual-issue with the "
        "next. Section 14.23.1: both must reach the issue stage together, 'unlikely if there "
        "are many branches'.",
        cheapest=True, dearest=False),
    Parameter(
        "dual_issue_multi_cycle_first", False, (False, True),
        "Whether a multi-cycle instruction (LDM/STM/PUSH/POP, LDRD/STRD, a two-cycle "
        "multiply) can go first in a pair, its partner issuing in its last cycle. Section "
        "14.23 says the instruction with the smaller cycle count of a pair executes in zero "
        "cycles, so pairs of unequal counts exist; which classes they are is in the table of "
        "14.23.2, not available.",
        cheapest=True, dearest=False),
    Parameter(
        "thrash_hysteresis", "hold", ("none", "hold", "private"),
        "What the predictor's logic against thrashing does. Chapter 5 (5.2.2): where several "
        "branch histories index one hint, 'logic in the branch predictor detects these cases "
        "and provides some hysteresis for the hint value', without saying how. 'hold': a "
        "hint mispredicted twice running is marked, and a marked hint then moves only after "
        "two wrong predictions running; 'none': plain 2-bit hints; 'private': no two "
        "branches share a hint, the most any such logic can give.",
        cheapest="private", dearest="none"),
    Parameter(
        "multiple_base_latency", "issue", ("issue", "forwarded"),
        "When the base an LDM/STM/PUSH/POP writes back can be the next address. No table "
        "gives it; 14.11.1 says the base forwarding path serves single loads and stores "
        "only, so 'issue': ready after the issue cycles and then needed two cycles early as "
        "any address (as Table 14-15's LDRD base); 'forwarded': usable at once, as if the "
        "path served multiples too (back-to-back PUSH, POP).",
        cheapest="forwarded", dearest="issue"),
    Parameter(
        "pc_write_cycles", 9, (8, 9),
        "Cycles of a data-processing instruction that writes the PC (MOV pc, lr; ADD pc): "
        "not predicted (chapter 5: 'MOV PC, LR is not predicted as a return'), so a flush "
        "like an unpredicted load to the PC (Table 14-13: 9) or a wrong prediction (8).",
        cheapest=8, dearest=9),
    Parameter(
        "cp15_read_cycles", 9, (1, 9),
        "Cycles of an MRC from the system control coprocessor (CP15: the cycle counter, the "
        "IDs). The manual's table of coprocessor instructions was in no copy found; 9 waits "
        "for the pipeline to drain as a flush does, which puts TI's published AM263x blocks "
        "within 2 cycles of silicon (docs/cycle-model.md); 1 issues it as a data-processing "
        "instruction, 8 to 10 cycles short of them.",
        cheapest=1, dearest=9),
    Parameter(
        "veneer_branch", "unpredicted", ("unpredicted", "return", "predicted"),
        "What a linker veneer's branch costs: BX PC (GNU ld's Thumb-to-ARM veneer) or a BX in "
        "a routine named as ld names its veneers. Chapter 5 (5.3) lists BX Rm among the "
        "returns the return stack predicts, without saying whether a BX of the PC or a "
        "veneer's is one; 'unpredicted': no return, resolved when it executes as BLX Rm is "
        "(Table 14-10: 9) and the return stack untouched; 'return': the list taken at its "
        "word, popping the return stack (a return mispredicted, and the next genuine returns "
        "with it); 'predicted': the prefetch unit knows its target, as B <label> (1).",
        cheapest="predicted", dearest="return"),
    Parameter(
        "vfp_divide_blocks", "divides", ("divides", "vfp", "nothing"),
        "What a VDIV or VSQRT blocks while it runs. GCC's Cortex-R4F description holds the "
        "unit only in its first cycles; the divider is iterative. 'divides': the next VDIV or "
        "VSQRT waits for the one before (as the integer divider, 14.8), other instructions go "
        "on; 'vfp': every VFP instruction after it waits for its result; 'nothing': divides "
        "overlap too.",
        cheapest="nothing", dearest="vfp"),
    Parameter(
        "jump_table_branch", "unpredicted", ("unpredicted", "predicted"),
        "Whether a jump through a table (TBB, TBH, LDR pc that is no return: a switch's jump "
        "table) is predicted. Chapter 5 names the branches the prefetch unit predicts (B, BL, "
        "BLX <label>, and the returns of its return stack), and these are none: "
        "'unpredicted', Table 14-10's TBB 9 and Table 14-13's LDR pc 9. 'predicted': a "
        "memory of each jump's last target, the cheapest a predictor could give a jump table: "
        "a jump to the target it took last as a correctly predicted taken branch (1), to "
        "another as unpredicted (9).",
        cheapest="predicted", dearest="unpredicted"),
    Parameter(
        "vfp_integer_pairs", False, (False, True),
        "Whether a single-precision VFP data-processing instruction of one issue cycle (VADD, "
        "VMUL, VMLA, VMOV, VABS, VCMP .F32) dual-issues with a data-processing instruction or a "
        "single load or store, either way round. The manual's VFP tables and its table of "
        "permitted pairs were not available; GCC's Cortex-R4F description gives those classes "
        "issue slots beside the core's, and its double-precision ones 'cannot dual issue'.",
        cheapest=True, dearest=False),
    Parameter(
        "address_offset_register", "very_early", ("very_early", "early"),
        "When a load or store's offset register (LDR Rt, [Rn, Rm{, LSL #n}]) must be ready, "
        "after an ALU result: Table 14-2 (R5 Table B.2) says an LDR requires 'its base "
        "register as a Very Early Reg', two cycles before a Normal Reg, and names no class "
        "for the offset. 'very_early': as the base; 'early': as the shifter's operand it "
        "is, an Early Reg (14.3.3), one cycle before a Normal Reg.",
        cheapest="early", dearest="very_early"),
    Parameter(
        "load_to_early_register", "early", ("early", "normal"),
        "How much of a load's result latency forwarding hides from an Early Reg (a shifter "
        "operand, a multiplier's input). Table 14-2 gives a load's result to a Normal Reg "
        "(latency 2) and to a Very Early Reg, 14.3.3 an ALU result to an Early Reg (one cycle "
        "more); no table or example gives a load's to an Early Reg. 'early': one cycle more, "
        "as for an ALU result; 'normal': none, the load/store unit's result forwarded in time "
        "for the shifter or the multiplier.",
        cheapest="normal", dearest="early"),
    Parameter(
        "paired_branches", "b", ("b", "predicted"),
        "Which branches dual-issue as the second of a pair. Section 14.23.1: 'The second "
        "instruction must not use the PC as a source register unless it is B #immed'; the "
        "table of permitted pairs (14.23.2) was not available. 'b': B <label> only, as those "
        "words name it; 'predicted': every branch the prefetch unit predicts, its target known "
        "when it is fetched (BL and BLX <label>, whose return address it forms from the PC as "
        "it forms B's target, CBZ and CBNZ, a BX Rm the return stack predicts), pairs as B "
        "<label> does.",
        cheapest="predicted", dearest="b"),
    Parameter(
        "pattern_history", "global", ("global", "per_branch"),
        "Which outcomes pick a conditional branch's hint, for a branch whose direction follows "
        "its data. Chapter 5 (5.2.2): a global history scheme, 'based on the historical "
        "pattern of behavior of the preceding branches', 'for each pattern of branch "
        "behavior' a 2-bit hint. 'global': the last outcomes of every predicted branch, as it "
        "reads; 'per_branch': the branch's own last outcomes, so that a regular pattern of one "
        "branch is learned whatever other branches run between its executions, the most the "
        "256 hints can give such a branch.",
        cheapest="per_branch", dearest="global"),
)
BY_NAME = {p.name: p for p in PARAMETERS}

# The range's two corners: every parameter of plain direction at its
# cheapest, or at its dearest, together.
CHEAPEST = {p.name: p.cheapest for p in PARAMETERS if p.cheapest is not None}
DEAREST = {p.name: p.dearest for p in PARAMETERS if p.dearest is not None}


def _to_dict(self) -> dict:
    return {f.name: getattr(self, f.name) for f in fields(self)}


# One choice of every open parameter, each a field with its default, and
# the dual-issue switch (the auxiliary control register's, not an open
# parameter).
Settings = make_dataclass(
    "Settings",
    [(p.name, type(p.default), field(default=p.default)) for p in PARAMETERS]
    + [("dual_issue", bool, field(default=True))],
    frozen=True, namespace={"to_dict": _to_dict})
Settings.__doc__ = "One choice of every open parameter, and the dual-issue switch."
Settings.__module__ = __name__


def corner(base: Settings, values: dict, left: Optional[dict] = None) -> Settings:
    """BASE with each parameter of VALUES (CHEAPEST or DEAREST) at its value
    there, where LEFT (name -> values a parameters file leaves it) allows it."""
    left = left or {}
    return replace(base, **{name: value for name, value in values.items()
                            if value in left.get(name, (value,))})


def variations(base: Settings, left: Optional[dict] = None) -> list:
    """(parameter name, value, Settings) for every value of every open
    parameter other than BASE's, the others left at BASE; LEFT (name ->
    values) narrows a parameter to the values a parameters file leaves it."""
    out = []
    for parameter in PARAMETERS:
        for value in (left or {}).get(parameter.name, parameter.values):
            if value != getattr(base, parameter.name):
                out.append((parameter.name, value, replace(base, **{parameter.name: value})))
    return out
