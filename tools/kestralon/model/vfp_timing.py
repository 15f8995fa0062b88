"""The Cortex-R5F floating-point unit's costs, as data: the classes of VFP
instruction, each with its issue cycles and the result latency a following
VFP data-processing instruction sees, and the rules of who reads what when.
Both the Python pipeline (timing.py) and any other engine read them from
here.

Sources. The Cortex-R4F and R5F manuals (ARM DDI 0363E chapter 14 and
DDI 0460C appendix B) give the FPU's cycle tables in sections that no copy
reached by this project's search held; the figures below are those of GCC's
Cortex-R4F scheduling description (gcc/config/arm/cortex-r4f.md, written
by CodeSourcery from the manual), a second opinion that states how it was
derived: "With the exception of simple VMOV <freg>, <freg> instructions and
the accumulate operand of a multiply-accumulate instruction, all registers
are early registers. Thus base latencies are 1 more than those listed in the
TRM." The latencies here are therefore the manual's plus one, counted to a
reader of VFP operands (an Early Reg); a reader the description lets see a
result one cycle sooner (a copy, an accumulator, a store's data) reads it as
a Late Reg. One statement is the architecture's, not a timing table's: ARM's
assembler guide for VMRS and VMSR, "these instructions stall the ARM until
all current NEON or VFP operations complete".

What the sources leave open the model fills by analogy with the core's own
tables: one divide or square root at a time (as the integer divider, 14.8),
the others going on; loads and stores of several registers 64 bits a cycle
(as LDM, 14.13).
"""
from dataclasses import dataclass


@dataclass(frozen=True)
class VfpClass:
    name: str
    cycles: int  # issue cycles
    latency: int  # cycles until a VFP data-processing instruction can read the result
    source: str  # the reservation of cortex-r4f.md it comes from
    divide: bool = False  # uses the iterative divider (VDIV, VSQRT)
    accumulates: bool = False  # VMLA and kin: its destination is also its accumulator
    forwards_accumulator: bool = False  # on the path from one such to the next's accumulator
    # May issue beside an integer instruction (the open parameter
    # vfp_integer_pairs): the single-precision data-processing classes of
    # one issue cycle, which the description's issue slots let pair; its
    # double-precision classes 'cannot dual issue'.
    pairs_with_integer: bool = False


_CLASSES = (
    # Single precision.
    VfpClass("copy", 1, 2, "cortex_r4_fcpys: VMOV Sd, Sm (read one cycle late)",
             pairs_with_integer=True),
    VfpClass("simple", 1, 2, "cortex_r4_ffariths: VABS, VNEG, VMOV #imm, VCMP, VCMPE",
             pairs_with_integer=True),
    VfpClass("arith", 1, 3, "cortex_r4_fariths: VADD, VSUB, VMUL, VNMUL",
             pairs_with_integer=True),
    VfpClass("mac", 1, 6, "cortex_r4_fmacs: VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS",
             accumulates=True, forwards_accumulator=True, pairs_with_integer=True),
    VfpClass("divide", 1, 17, "cortex_r4_fdivs: VDIV, VSQRT", divide=True),
    # Double precision: 'these cannot dual issue'; the issue cycles are the
    # reservations' lengths of both issue slots.
    VfpClass("simple_d", 1, 2, "cortex_r4_ffarithd: VABS, VNEG, VMOV #imm, VMOV Dd, Dm"),
    VfpClass("compare_d", 2, 2, "cortex_r4_fcmpd: VCMP, VCMPE"),
    VfpClass("arith_d", 3, 10, "cortex_r4_farith: VADD, VSUB, VMUL, VNMUL"),
    VfpClass("mac_d", 13, 20, "cortex_r4_fmacd: VMLA and kin", accumulates=True),
    VfpClass("divide_d", 3, 97, "cortex_r4_fdivd: VDIV, VSQRT", divide=True),
    # Either precision.
    VfpClass("convert", 3, 8, "cortex_r4_f_cvt: VCVT between formats, to and from integers"),
    # Transfers between the core and the VFP: VMOV Sn, Rt (and Dm, Rt, Rt2)
    # and VMSR write the VFP; VMOV Rt, Sn (and Rt, Rt2, Dm) and VMRS Rt
    # write core registers, whose latency is that of the core's tables
    # (cortex-r4f.md's 3, less the one its core tables add too).
    VfpClass("to_vfp", 1, 2, "cortex_r4_mcr: VMOV Sn, Rt; VMOV Dm, Rt, Rt2; VMSR"),
    VfpClass("to_core", 1, 2, "cortex_r4_mrc: VMOV Rt, Sn; VMOV Rt, Rt2, Dm; VMRS Rt"),
    # Loads and stores: one issue cycle (single) as LDR; the result latency
    # of a single-precision load is cortex_r4_floads', of a double-precision
    # one cortex_r4_f_memd's.
    VfpClass("load", 1, 2, "cortex_r4_floads: VLDR Sd"),
    VfpClass("load_d", 1, 8, "cortex_r4_f_memd: VLDR Dd"),
    VfpClass("store", 1, 1, "cortex_r4_fstores: VSTR"),
)
CLASSES = {c.name: c for c in _CLASSES}

# A multiply-accumulate's accumulator from the multiply-accumulate before it
# ('mac->mac has an extra forwarding path'): cortex-r4f.md's bypass of 3
# cycles from cortex_r4_fmacs to cortex_r4_fmacs where other readers wait 6
# (the accumulator alone: the bypass's guard, arm_no_early_mul_dep, leaves
# a multiply operand at 6). Single precision only: the description gives
# cortex_r4_fmacd no bypass.
ACCUMULATOR_FORWARDED = 3
# Load and store multiples of VFP registers move 64 bits a cycle, as the
# core's LDM and STM do (14.13): two single-precision registers, or one
# double-precision register, a cycle, the first alone when the address is
# not doubleword aligned; each register then has the load latency.
WORDS_PER_CYCLE = 2
