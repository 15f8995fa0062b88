"""./kestralon cycles on the Cortex-R5F's floating-point unit under QEMU: the
VFP sequences of programs/timing_cases.S built for cortex-r5f, each with the
cycles the classes of tools/kestralon/model/vfp_timing.py give it (issue
cycles, result latency to a VFP reader, the divider, VMRS waiting for what
is in flight), and two routines of 100 dependent divides and additions.

Each case's cycles per run minus the baseline's (the loop alone) are the
sequence's own, with dual issue off as the manual counts."""
import json
import os
import tempfile
import unittest
from dataclasses import replace

from kestralon.plugins import hosts, targets
from kestralon.model import engine

from harness import kestralon
from timing_case_runs import DUAL_OFF, TimingCases

CASES = os.environ["KEST_VFP_CASES"]
HOST = hosts.load(hosts.DEFAULT, targets.load("cortex-r5f"))
_CASES = TimingCases(CASES, HOST)
measure, sequence_cycles = _CASES.measure, _CASES.sequence_cycles


# (case, cycles, how the classes give them). Latencies are to a reader of
# VFP operands: the manual's plus one, as GCC's Cortex-R4F description
# counts them (vfp_timing.py).
WORKED = [
    ("vfp_add_chain", 4, "VADD.F32 1; the dependent VADD waits for its result, latency 3: 2 + 1"),
    ("vfp_divide_then_add", 18, "VDIV.F32 1; the VADD waits for its result, latency 17: 16 + 1"),
    ("vfp_divides_dependent", 31,
     "VDIV 1, the second waits for the first's result 16, then 1; the next run's first waits "
     "for the divider, busy until the second's result, 13 more (one divide at a time)"),
    ("vfp_divide_then_independent_add", 14,
     "VDIV 1, an independent VADD 1; the next run's VDIV waits 12 for the divider"),
    ("vfp_load_then_add", 3, "VLDR 1; the VADD waits one cycle for its result, latency 2: 1 + 1"),
    ("vfp_double_load_then_add", 11,
     "VLDR d8 1 (doubleword aligned); VADD.F64 waits for d8, latency 8 (cortex_r4_f_memd): "
     "7, then its 3 issue cycles"),
    ("vfp_compare_then_vmrs", 3,
     "VCMP.F32 1; VMRS APSR_nzcv waits for the compare's flags, latency 2: 1 + 1"),
    ("vfp_to_core", 6, "VADD 1; VMOV r1, s0 waits 2 for s0, 1; ADD waits 1 for r1 (latency 2), 1"),
    ("vfp_multiply_accumulate", 4,
     "VMLA 1; the next VMLA's accumulator comes on the forwarding path from one "
     "multiply-accumulate to the next, 3 cycles after its issue: 2 + 1; the next run's "
     "first VMLA takes the second's likewise, in time"),
    ("vfp_accumulate_feeds_multiply", 7,
     "VMLA 1; a VMLA multiplying by its result is off the forwarding path (the accumulator "
     "alone takes it): latency 6, 5 + 1"),
    ("vfp_load_multiple", 4,
     "VLDMIA of 4 registers, aligned: 2 cycles, s11 in the second; VADD waits 1 (latency 2), 1"),
    ("vfp_double_add", 3, "VADD.F64: 3 issue cycles"),
    ("vfp_convert_then_add", 9,
     "VCVT.F32.S32 3 issue cycles; the VADD waits for s0, latency 8 (cortex_r4_f_cvt): 5 + 1"),
    ("vmrs_waits_for_divide", 18,
     "VDIV 1; VMRS waits for every VFP operation in flight, the divide's 17: 16 + 1"),
]


# The open parameter vfp_divide_blocks: (case, cycles at each value, why).
# The loop around a case costs 3 cycles between one run's last instruction
# and the next run's first.
DIVIDE_BLOCKS = [
    ("vfp_divide_then_independent_add", {"divides": 14, "vfp": 18, "nothing": 2},
     "VDIV 1, VADD 1; 'divides': the next run's VDIV waits 12 for the divider (17 - 2 - 3); "
     "'vfp': the VADD waits 16 for the divide's result, and the divider is free by the next "
     "run; 'nothing': no wait"),
    ("vfp_divides_dependent", {"divides": 31, "vfp": 31, "nothing": 18},
     "the second VDIV reads the first's result: 1 + 16 + 1; 'divides' and 'vfp': the next "
     "run's first VDIV waits 13 more for the divider; 'nothing': not at all"),
]

# Open parameters of the unit beside the core, with dual issue on: (case,
# parameter, cycles at each value, why). The loop's MOV before a case
# follows its taken branch and issues alone.
DUAL_ON = [
    ("vfp_add_beside_add", "vfp_integer_pairs", {False: 2, True: 1},
     "VADD.F32 1 and the independent ADD 1 alone, or the ADD beside the VADD"),
]


class WorkedCasesTest(unittest.TestCase):
    def test_sequences_cost_what_the_classes_give(self):
        for case, cycles, why in WORKED:
            with self.subTest(case, why=why):
                self.assertEqual(sequence_cycles(case), cycles)

    def test_each_value_of_vfp_divide_blocks(self):
        for case, by_value, why in DIVIDE_BLOCKS:
            for value, cycles in by_value.items():
                with self.subTest(case, vfp_divide_blocks=value, why=why):
                    settings = replace(DUAL_OFF, vfp_divide_blocks=value)
                    self.assertEqual(sequence_cycles(case, settings), cycles)

    def test_each_value_of_a_pairing_parameter(self):
        for case, name, by_value, why in DUAL_ON:
            for value, cycles in by_value.items():
                with self.subTest(case, **{name: value}, why=why):
                    settings = replace(DUAL_OFF, dual_issue=True, **{name: value})
                    self.assertEqual(sequence_cycles(case, settings), cycles)

    def test_an_addition_held_by_a_divide_waits_on_the_vfp(self):
        # 'vfp': the independent VADD's 16 cycles are a VFP wait, not the
        # core's interlock.
        settings = replace(DUAL_OFF, vfp_divide_blocks="vfp")
        vfp, interlock = (engine.CAUSES.index(name) for name in ("vfp", "interlock"))

        def stalls(case: str) -> tuple:
            rows = measure(case, settings).routines
            return (sum(row.stalls_per_run[vfp] for row in rows),
                    sum(row.stalls_per_run[interlock] for row in rows))
        case, baseline = stalls("vfp_divide_then_independent_add"), stalls("baseline")
        self.assertEqual((case[0] - baseline[0], case[1] - baseline[1]), (16, 0))


def cycles_json(*args) -> dict:
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "cycles.json")
        result = kestralon("cycles", *args, "--json", report, "--no-record")
        if result.returncode != 0:
            raise AssertionError(f"exit status {result.returncode}: {result.stderr}")
        with open(report) as f:
            return json.load(f)["result"]


class ChainsTest(unittest.TestCase):
    """100 dependent VDIV.F32 against 100 dependent VADD.F32, each a routine
    called ten times; the program is hard float and no target is named, so
    it runs on cortex-r5f."""

    def test_a_divide_chain_costs_several_times_an_add_chain(self):
        elf = os.path.join(CASES, "vfp_chains.elf")
        divide = cycles_json("--elf", elf, "--function", "divide_chain", "--annotate")
        add = cycles_json("--elf", elf, "--function", "add_chain")
        per_call = {name: data["function"]["cycles_per_call"]
                    for name, data in (("divide", divide), ("add", add))}
        # Each of the 99 dependent instructions after the first waits for
        # the one before: 17 cycles a divide, 3 an addition.
        self.assertEqual(per_call["divide"] - per_call["add"], 99 * (17 - 3))
        self.assertGreater(per_call["divide"], 5 * per_call["add"])
        # Each wait is a VFP wait of its own (not the core's interlock),
        # naming the VFP register and the divide that writes it, in the
        # annotation and in the routine's row alike.
        rows = [row for row in divide["annotation"]["rows"]
                if row["disassembly"] == "vdiv.f32 s0, s0, s1"]
        self.assertEqual(len(rows), 100)
        waits = [cause for row in rows for cause in row["causes"]]
        self.assertEqual({(c["kind"], c["register"], c["producer_text"]) for c in waits},
                         {("vfp", "s0", "vdiv.f32 s0, s0, s1")})
        self.assertEqual(sum(c["cycles"] for c in waits), 99 * 16)
        self.assertEqual(sum(row["stalls"]["vfp"] for row in rows), 99 * 16)
        self.assertEqual(sum(row["stalls"]["interlock"] for row in rows), 0)
        chain = next(row for row in divide["function"]["callees"]
                     if row["name"] == "divide_chain")
        self.assertEqual(chain["stalls_per_call"]["vfp"], 99 * 16)


if __name__ == "__main__":
    unittest.main()
