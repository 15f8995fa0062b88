"""./kestralon cycles on the target under QEMU: the Cortex-R4/R5 manual's
example sequences with their published cycle counts, builds that differ
only in data, the branch predictor and return stack, and the benchmark.

Each timing case is programs/timing_cases.S built with one sequence in its
run loop; its cycles per run minus the baseline's (the loop alone) are the
sequence's own, traced through the same path as the benchmark."""
import json
import os
import re
import shutil
import tempfile
import unittest
from dataclasses import replace

import jsonschema

from kestralon.plugins import hosts
from kestralon.results import headlines
from kestralon.results import record
from kestralon.model import estimate
from kestralon.model import parameters_file
from kestralon.model import timing_parameters

from harness import kestralon
from timing_case_runs import DUAL_OFF, TimingCases

CASES = os.environ["KEST_TIMING_CASES"]
KESTRALON = os.environ["KEST_TARGET_ELF"]
DUAL_ON = timing_parameters.Settings()
HOST = hosts.load()
_CASES = TimingCases(CASES, HOST)
figures, measure, sequence_cycles = _CASES.figures, _CASES.measure, _CASES.sequence_cycles


# (case, cycles the manual gives, where): dual issue off, as the manual counts.
PUBLISHED = [
    # Table 14-2 Register interlock examples.
    ("ldr_add_independent", 2, "Table 14-2: LDR R1,[R2]; ADD R6,R5,R4"),
    ("add_add_dependent", 2, "Table 14-2: ADD R1,R2,R3; ADD R9,R6,R1"),
    ("ldr_add_dependent", 3, "Table 14-2: LDR R1,[R2]; ADD R6,R5,R1"),
    ("add_then_address", 4, "Table 14-2: ADD R2,R5,R6; LDR R1,[R2]"),
    ("ldr_then_address", 4, "Table 14-2: LDR R1,[R2]; LDR R5,[R1]"),
    ("ldr_then_store_data", 2, "14.1.1: LDR R1,[R2]; STR R1,[R3], R1 a Late Reg"),
    # 14.3.3 Example interlocks: the shifter.
    ("shifted_operand", 3, "14.3.3: ADD R1,R2,R3; ADD R4,R5,R1 LSL #1"),
    ("unshifted_operand", 2, "14.3.3: ADD R1,R2,R3; ADD R4,R1,R9 LSL #1"),
    ("shift_amount", 3, "14.3.3: ADD R1,R2,R3; ADD R4,R2,R4,LSL R1"),
    # 14.13.3 Example interlocks: load and store multiples.
    ("ldm_last_register_used", 6, "14.13.3: LDMIA R0,{R1-R7}; ADD R10,R10,R7"),
    ("ldm_early_register_used", 5, "14.13.3: LDMIA R0,{R1-R7}; ADD R10,R10,R3"),
    ("stm_then_write", 5, "14.13.3: STMIA R0,{R1-R7}; ADD R7,R10,R11"),
    # Table 14-10 Branch instruction cycle timing behavior.
    ("branch_taken", 1, "Table 14-10: B <label>, predicted: 1"),
    ("call_and_return", 2, "Table 14-10: BL <label> 1, BX lr from the return stack 1"),
    ("return_not_on_stack", 10, "ADR lr 1; Table 14-10: BX lr not on the return stack 9"),
    ("call_register", 11, "ADR 1; Table 14-10: BLX <Rm> 9; BX lr 1"),
    ("table_branch", 11, "Table 14-10: BLX <label> 1 (to Thumb), TBB 9, BX lr 1"),
    # Interworking: Table 14-10 gives BLX <label> and BX <Rm> their cycles in
    # either state, a change of state no more. The stack is not doubleword
    # aligned there, so PUSH and POP of two registers take 2 (14.13).
    ("thumb_calls_arm", 7,
     "Table 14-10: BLX to Thumb 1, PUSH 2, BLX to ARM 1, BX lr to Thumb 1; Table 14-18: POP pc 2"),
    # Table 14-13 Cycle timing behavior for loads to the PC.
    ("load_pc", 9, "Table 14-13: LDR pc, <addr_md_1cycle>, not a return: 9"),
    # 14.8 Divide: result latency 3 (UDIV) or 4 (SDIV) + max(floor((clz(B)-clz(A)+1)/2), 0),
    # used at once: latency + 1 cycles.
    ("udiv_9_by_7", 5, "14.8: UDIV 9/7, latency 3 + 1"),
    ("udiv_max_by_1", 19, "14.8: UDIV 0x7fffffff/1, latency 3 + 15"),
    ("udiv_by_zero", 4, "14.8: a divide by zero has latency 3"),
    ("sdiv_minus_100_by_7", 7, "14.8: SDIV -100/7, latency 4 + 2"),
    ("sdiv_by_minus_2", 20, "14.8: SDIV 0x40000000/-2, latency 4 + 15"),
    ("udiv_failed", 5, "CMP 1; 14.8: a failed UDIV issues in 1 cycle, latency 3, no write cycle"),
    # Table 14-15 and 14.13: alignment of the address actually used.
    ("ldrd_aligned", 1, "Table 14-15: LDRD, doubleword aligned, 1 cycle"),
    ("ldrd_unaligned", 2, "Table 14-15: LDRD, not doubleword aligned, 2 cycles"),
    ("ldm_four_aligned", 2, "14.13: LDM of 4 registers, aligned: 2 cycles of 2 registers"),
    ("ldm_four_unaligned", 3, "14.13: LDM of 4 registers, not aligned: 1 + 2 + 1"),
    # The R5's Table B.9 Example multiply instruction cycle timing behavior
    # (DDI 0460C), its note, and B.7 on flag-setting multiplies.
    ("ldr_then_smla_accumulator", 3, "Table B.9: SMLAxy has no Late Reg: LDR 1, wait 1, SMLABB 1"),
    ("ldr_then_mla_accumulator", 3, "Table B.9: MLA's <Ra> is a Late Reg: LDR 1, MLA 2"),
    ("smul_then_smla_accumulator", 2,
     "Table B.9 note: SMULBB's result (latency 2) as the next accumulator one cycle sooner"),
    ("mul_then_add", 4, "Table B.9: MUL 2, latency 3 for other uses: ADD waits 1"),
    ("muls_then_conditional", 4, "B.7: MULS 2, a conditional instruction after it waits 1"),
    ("muls_then_flag_setting", 4, "B.7: MULS 2, a flag-setting instruction after it waits 1"),
    ("muls_then_muls", 5, "B.7: MULS 2, MULS 2 without waiting, MOV 1"),
]

# With dual issue on (14.23): independent pairs issue together.
DUAL = [
    ("ldr_add_independent", 1, "14.23: a load and an independent data-processing instruction"),
    ("add_ldr_independent", 1, "14.23: data processing, then an independent load"),
    ("add_add_dependent", 2, "14.23.1: the second reads what the first writes"),
    ("ldr_add_dependent", 3, "14.23.1: dependent, and interlocked"),
]


# Where the manual is silent: (case, settings, open parameter, cycles at
# each of its values, why). Dual issue is off unless the case is about it.
OPEN = [
    ("ldm_writeback_then_address", DUAL_OFF, "multiple_base_latency",
     {"issue": 5, "forwarded": 3},
     "LDMIA r0!,{r1,r2} 1; LDR r3,[r0] waits for the base 2 or not at all; SUB 1"),
    ("thumb_it", DUAL_OFF, "it_cycles", {1: 5, 0: 4},
     "BLX 1, CMP 1, IT 1 or 0, MOVEQ 1, BX lr 1"),
    ("ldm_then_independent_add", DUAL_ON, "dual_issue_multi_cycle_first", {False: 3, True: 2},
     "14.23: LDM of 4 registers 2, the ADD alone or in its last cycle"),
    ("add_add_independent", DUAL_ON, "dual_issue_data_pairs", {False: 2, True: 1},
     "14.23: two independent ADDs alone or together"),
    # A call through a GNU ld Thumb-to-ARM veneer: BLX 1, PUSH 2 (the stack
    # not doubleword aligned, 14.13), BL 1, the veneer's BX PC, B 1, BX lr,
    # POP pc 2 (Table 14-18). Unpredicted, the BX PC is BLX <Rm>'s 9 and the
    # returns are the stack's (1 each); as a return it pops the BL's entry
    # (9) and both returns after it miss (BX lr 9, POP pc 2 + 8); predicted
    # it is B <label>'s 1.
    ("veneer_call", DUAL_OFF, "veneer_branch",
     {"unpredicted": 17, "return": 33, "predicted": 9},
     "1 + 2 + 1 + (9 | 9 | 1) + 1 + (1 | 9 | 1) + (2 | 10 | 2)"),
    ("cp15_read", DUAL_OFF, "cp15_read_cycles", {1: 1, 9: 9},
     "MRC of the cycle counter: as a data-processing instruction, or a pipeline drain"),
    ("shared_hint", DUAL_OFF, "thrash_hysteresis", {"private": 12, "none": 19},
     "5.2.2: two branches after the same history; one hint mispredicts one of them "
     "(Table 14-10: 8 instead of 1), private hints neither"),
    # Jump tables, each to the same target every run: Table 14-10's TBB and
    # Table 14-13's LDR pc 9 unpredicted, 1 when the last target is taken again.
    ("table_branch", DUAL_OFF, "jump_table_branch", {"unpredicted": 11, "predicted": 3},
     "BLX <label> 1, TBB 9 or 1, BX lr 1"),
    ("load_pc", DUAL_OFF, "jump_table_branch", {"unpredicted": 9, "predicted": 1},
     "LDR pc, not a return, 9 or 1"),
    ("add_then_offset", DUAL_OFF, "address_offset_register", {"very_early": 4, "early": 3},
     "ADD 1; LDR r7, [r2, r1] waits for r1 as a Very Early Reg 2 (Table 14-2's base) or an "
     "Early Reg 1; LDR 1"),
    ("ldr_then_mul_operand", DUAL_OFF, "load_to_early_register", {"early": 5, "normal": 4},
     "LDR 1 (latency 2); MUL's multiplicand, an Early Reg, waits 2 or 1; MUL 2 (Table B.9)"),
    ("loads_then_call", DUAL_ON, "paired_branches", {"b": 4, "predicted": 3},
     "LDR 1, LDR 1 (two loads never pair), BL 1 alone or 0 beside the second LDR; the loop's "
     "SUBS at the call's target leads no pair, so its BNE issues alone: 1 more than the loop"),
    ("pattern_behind_branches", DUAL_OFF, "pattern_history", {"global": 15.5, "per_branch": 12},
     "ADD, AND, CMP, 7 BVS not taken, BVC taken, BEQ taken every other run: 12; the global "
     "history before the BEQ is the same every run, and its held hint mispredicts it every "
     "other run (5.2.2's hysteresis; 8 instead of 1: 3.5 a run); its own outcomes predict it"),
]


class PublishedCountsTest(unittest.TestCase):
    def test_manual_examples_with_dual_issue_off(self):
        for case, cycles, where in PUBLISHED:
            with self.subTest(case, where=where):
                self.assertEqual(sequence_cycles(case), cycles)

    def test_dual_issue_cases(self):
        for case, cycles, where in DUAL:
            with self.subTest(case, where=where):
                self.assertEqual(sequence_cycles(case, DUAL_ON), cycles)


class OpenParameterTest(unittest.TestCase):
    """Each open parameter's values give the cycles its alternatives mean."""

    def test_each_value_of_an_open_parameter(self):
        for case, settings, name, by_value, why in OPEN:
            for value, cycles in by_value.items():
                with self.subTest(case, **{name: value}, why=why):
                    self.assertEqual(sequence_cycles(case, replace(settings, **{name: value})),
                                     cycles)

    def test_hysteresis_is_between_none_and_private(self):
        by_value = {value: sequence_cycles("shared_hint", replace(DUAL_OFF,
                                                                  thrash_hysteresis=value))
                    for value in timing_parameters.BY_NAME["thrash_hysteresis"].values}
        self.assertLessEqual(by_value["private"], by_value["hold"])
        self.assertLessEqual(by_value["hold"], by_value["none"])


class DataOnlyTest(unittest.TestCase):
    """Builds of one source with other data: the same instructions, the
    cycles the manual's rules give for the data."""

    def test_same_instructions_other_cycles(self):
        pairs = [("ldrd_aligned", "ldrd_unaligned", 1),
                 ("ldm_four_aligned", "ldm_four_unaligned", 1),
                 ("udiv_9_by_7", "udiv_max_by_1", 14),
                 ("udiv_9_by_7", "udiv_by_zero", -1),
                 ("sdiv_minus_100_by_7", "sdiv_by_minus_2", 13)]
        for first, second, more in pairs:
            with self.subTest(f"{first} -> {second}"):
                a, b = measure(first), measure(second)
                self.assertEqual(a.instructions_per_run, b.instructions_per_run)
                self.assertEqual(b.cycles_per_run - a.cycles_per_run, more)


class PredictorTest(unittest.TestCase):
    """A conditional branch taken when (run & mask) == mask, dual issue off
    so that a taken and a not-taken branch cost the same when predicted."""

    RUNS = (16, 32, 64)  # whole periods of the longest pattern

    def cycles(self, mask: int) -> float:
        return measure(f"pattern_{mask}", DUAL_OFF, self.RUNS).cycles_per_run

    def test_patterns_within_the_history_are_learned(self):
        # Always taken, alternating, once in four: the global history (four
        # runs of this loop's two branches) tells every outcome.
        self.assertEqual(self.cycles(1), self.cycles(0))
        self.assertEqual(self.cycles(3), self.cycles(0))

    def test_pattern_longer_than_the_history_is_mispredicted(self):
        # Once in sixteen runs: the history before the taken outcome is the
        # same as before most not-taken ones, so every period loses at least
        # one wrong prediction, each 7 cycles dearer than a right one
        # (Table 14-10: 8 and 1).
        runs = self.RUNS[-1] - self.RUNS[0]
        extra = round((self.cycles(15) - self.cycles(0)) * runs, 6)
        self.assertGreaterEqual(extra, 7 * runs / 16)
        self.assertEqual(extra % 7, 0)
        self.assertEqual(measure("pattern_15", DUAL_OFF, self.RUNS).instructions_per_run,
                         measure("pattern_0", DUAL_OFF, self.RUNS).instructions_per_run)

    def test_call_chain_deeper_than_the_return_stack(self):
        depth = {n: measure(f"chain_{n}", DUAL_ON).cycles_per_run for n in (3, 4, 5, 6)}
        level = depth[4] - depth[3]
        # The fifth nested call overwrites the oldest of the 4 entries: the
        # outermost return is predicted wrongly (Table 14-18: m + 8).
        self.assertEqual(depth[5] - depth[4], level + 8)
        # The recursive calls push one return address, so a sixth loses
        # nothing more.
        self.assertEqual(depth[6] - depth[5], level)


class BenchmarkTest(unittest.TestCase):
    def test_default_build_estimate_repeats_and_matches_the_count(self):
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "cycles.json")
            first = kestralon("cycles", "--elf", KESTRALON, "--json", report, "--mhz", "100")
            second = kestralon("cycles", "--elf", KESTRALON, "--mhz", "100")
            with open(report) as f:
                envelope = json.load(f)
        self.assertEqual((first.returncode, first.stderr), (0, ""))
        self.assertEqual(envelope["command"], "cycles")
        with open(record.SCHEMA_FILE, encoding="utf-8") as f:
            jsonschema.validate(envelope, json.load(f))
        data = envelope["result"]
        # What the results history lists and a diff compares.
        self.assertEqual(headlines.of(envelope)[0].cycles_per_run, data["cycles_per_run"])
        self.assertEqual(first.stdout, second.stdout)
        lines = first.stdout.splitlines()
        self.assertRegex(lines[0], r"^cycles per run: \d+\.\d$")
        self.assertEqual(lines[0], f"cycles per run: {data['cycles_per_run']:.1f}")
        self.assertEqual(lines[-1], "faithful: all 9 required calls present")
        counted = figures(KESTRALON).count
        self.assertEqual(data["instructions_per_run"], counted.per_run)
        self.assertLessEqual(data["range"]["low"], data["cycles_per_run"])
        self.assertLessEqual(data["cycles_per_run"], data["range"]["high"])
        self.assertAlmostEqual(data["runs_per_second_per_mhz"] * 100, data["runs_per_second"],
                               places=0)
        routines = data["routines"]
        self.assertAlmostEqual(sum(r["cycles_per_run"] for r in routines), data["cycles_per_run"])
        self.assertEqual(sum(r["instructions_per_run"] for r in routines), counted.per_run)
        for row in routines:
            self.assertLessEqual(sum(row["stalls_per_run"].values()), row["cycles_per_run"])
        strcmp = next(r for r in routines if r["name"] == "strcmp")  # Thumb-2, with IT blocks
        self.assertGreater(strcmp["cycles_per_run"], 0)
        self.assertIn(re.sub(r"\s+", " ", "strcmp library"), re.sub(r"\s+", " ", first.stdout))



PER_CALL = {"own": os.environ["KEST_PER_CALL_ELF"],
            "foreign": os.environ["KEST_PER_CALL_FOREIGN_ELF"]}


def own_lines(stderr: str) -> list:
    """The harness's lines but its warning that a program has no vectors
    (newlib's stock layout, which the foreign program has), and its word
    that it waits for a build another test started (the engine's, after a
    change to its sources)."""
    return [line for line in stderr.splitlines()
            if not (line.startswith("kestralon: warning: ") and "no exception vectors" in line)
            and not line.startswith("kestralon: waiting for another kestralon command")]


def cycles_json(*args, status: int = 0) -> dict:
    """The result of ./kestralon cycles ARGS, read from its --json file;
    STATUS is 1 for a program that is not the benchmark (not faithful)."""
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "cycles.json")
        result = kestralon("cycles", *args, "--json", report, "--no-record")
        if (result.returncode, own_lines(result.stderr)) != (status, []):
            raise AssertionError(f"exit status {result.returncode}: {result.stderr}")
        with open(report) as f:
            envelope = json.load(f)
    with open(record.SCHEMA_FILE, encoding="utf-8") as f:
        jsonschema.validate(envelope, json.load(f))
    return envelope["result"]


class FunctionTest(unittest.TestCase):
    """cycles --function on routines of known instructions per call
    (programs/per_call_routines.S), in a program built with the project's
    start-up and in a foreign one of newlib's stock layout."""

    def test_known_counts_per_call(self):
        # (routine, calls, instructions of each call, recursive calls inside)
        cases = [("loop_routine", 5, [17] * 5, 0),  # 2 * 8 + 1, called 5 times
                 ("chain", 4, [12] * 4, 8),  # 3 levels of 4, called 4 times
                 ("varying", 5, [3, 5, 7, 9, 11], 0)]  # 2n + 1 for n = 1..5
        for program, elf in PER_CALL.items():
            for name, calls, each, nested in cases:
                with self.subTest(program=program, routine=name):
                    data = cycles_json("--elf", elf, "--function", name, "--no-dual-issue")
                    function = data["function"]
                    self.assertIsNone(data["cycles_per_run"])
                    self.assertEqual((function["calls"], function["nested_calls"]),
                                     (calls, nested))
                    self.assertEqual(function["instructions"],
                                     {"min": min(each), "median": sorted(each)[len(each) // 2],
                                      "max": max(each)})
                    self.assertAlmostEqual(function["instructions_per_call"],
                                           sum(each) / calls)
                    callees = function["callees"]
                    self.assertAlmostEqual(sum(r["cycles_per_call"] for r in callees),
                                           function["cycles_per_call"])
                    self.assertEqual([r["name"] for r in callees], [name])
                    self.assertLessEqual(function["range"]["low"], function["cycles_per_call"])
                    self.assertLessEqual(function["cycles_per_call"], function["range"]["high"])

    def test_calls_before_warm_the_predictor(self):
        # Dual issue off: once the loop's branch and the return are learned,
        # a call costs one cycle per instruction (Table 14-10: 1 when
        # predicted); the first call, cold, costs more.
        for program, elf in PER_CALL.items():
            with self.subTest(program):
                function = cycles_json("--elf", elf, "--function", "loop_routine",
                                       "--no-dual-issue")["function"]
                self.assertEqual(function["cycles"]["min"], 17)
                self.assertGreater(function["cycles"]["max"], 17)

    def test_console_spread_and_callees(self):
        result = kestralon("cycles", "--elf", PER_CALL["foreign"], "--function", "varying",
                           "--no-record")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^cycles per call of varying: \d+\.\d$")
        self.assertIn("instructions over calls: min 3, median 7, max 11", lines)
        self.assertTrue(any(line.split()[:1] == ["varying"] for line in lines[-3:]))

    def test_an_unknown_routine_is_named(self):
        result = kestralon("cycles", "--elf", PER_CALL["own"], "--function", "loop_rutine")
        self.assertEqual(result.returncode, 2)
        self.assertIn("has no function loop_rutine (did you mean loop_routine", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1)


class WholeAndRegionTest(unittest.TestCase):
    """A program that reads no run count (programs/per_call.c calls its
    routines a fixed number of times and ends), whole and by region: five
    calls of loop_routine, 17 instructions each, then the first of chain."""

    def count_json(self, *args) -> dict:
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "count.json")
            result = kestralon("count", *args, "--json", report, "--no-record")
            self.assertEqual((result.returncode, own_lines(result.stderr)), (0, []),
                             result.stderr)
            with open(report) as f:
                return json.load(f)["result"]

    def test_whole_and_region_by_symbol_and_address(self):
        for program, elf in PER_CALL.items():
            with self.subTest(program):
                whole = cycles_json("--elf", elf, "--no-dual-issue")
                counted = self.count_json("--elf", elf)
                self.assertTrue(whole["whole_program"] and counted["whole_program"])
                self.assertEqual(whole["instructions_per_run"], counted["instructions_per_run"])
                self.assertLessEqual(whole["range"]["low"], whole["cycles_per_run"])
                self.assertEqual(sum(r["instructions_per_run"] for r in whole["routines"]),
                                 whole["instructions_per_run"])
                entry = int(cycles_json("--elf", elf, "--function", "chain",
                                        "--no-dual-issue")["function"]["entry"], 16)
                for to in ("chain", hex(entry)):
                    region = cycles_json("--elf", elf, "--from", "loop_routine", "--to", to,
                                         "--no-dual-issue")["region"]
                    rows = {r["name"]: r for r in region["callees"]}
                    self.assertEqual((region["calls"], rows["loop_routine"]
                                      ["instructions_per_call"]), (1, 5 * 17))
                    self.assertLess(region["cycles_per_call"], whole["cycles_per_run"])
                    passes = self.count_json("--elf", elf, "--from", "loop_routine", "--to", to)
                    self.assertEqual((passes["region"]["passes"],
                                      passes["region"]["instructions_per_pass"]),
                                     (1, region["instructions_per_call"]))

    def test_regions_that_are_not_run_or_not_whole(self):
        elf = PER_CALL["foreign"]
        for args, message in [
                (("--from", "chain", "--to", "loop_routine"), "never went from chain to "
                 "loop_routine in the traced run; the program was given no input"),
                (("--from", "chain"), "--from and --to go together"),
                (("--from", "chain", "--to", "loop_rutine"), "has no function loop_rutine"),
                (("--function", "chain", "--from", "chain", "--to", "varying"),
                 "--function or --from/--to"),
                # Addresses no core has, in count as in cycles.
                (("--from", "-1", "--to", "4"), "-1 is no address of the core (0 to "
                                                "0xffffffff)"),
                (("--from", "4", "--to", "0x100000000"), "0x100000000 is no address of the core")]:
            for command in ("cycles", "count") if "--function" not in args else ("cycles",):
                with self.subTest(f"{command} {' '.join(args)}"):
                    result = kestralon(command, "--elf", elf, *args, "--no-record")
                    self.assertNotEqual(result.returncode, 0)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertEqual(len(own_lines(result.stderr)), 1, result.stderr)
                    self.assertIn(message, result.stderr)

    def test_a_routine_of_a_program_given_no_input_names_that_cause(self):
        # The benchmark given with --elf is typed nothing: it runs 0 times.
        result = kestralon("cycles", "--elf", KESTRALON, "--function", "Proc_1", "--no-record")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Proc_1 was never called and returned in the traced run; the program was "
                      "given no input", result.stderr)
        self.assertIn("--input 10", result.stderr)


READS_CLOCK = os.environ["KEST_READS_CLOCK_ELF"]


class WholeProgramTest(unittest.TestCase):
    """Programs as users run them with --elf: one that reads no run count is
    its one trace from reset, whatever its clock reads (programs/
    reads_clock.c runs other instructions every time); a time limit is
    named with its option; another program is described by its own
    routines, and the JSON holds every setting of the range."""

    def result(self, command: str, *args) -> dict:
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "result.json")
            result = kestralon(command, *args, "--json", report, "--no-record")
            self.assertEqual((result.returncode, own_lines(result.stderr)), (0, []),
                             result.stderr)
            with open(report) as f:
                envelope = json.load(f)
        with open(record.SCHEMA_FILE, encoding="utf-8") as f:
            jsonschema.validate(envelope, json.load(f))
        return envelope

    def test_a_program_that_reads_its_clock_is_traced_once(self):
        for command in ("count", "cycles"):
            with self.subTest(command):
                result = self.result(command, "--elf", READS_CLOCK)["result"]
                estimate = result if command == "cycles" else result["cycle_estimate"]
                self.assertTrue(result["whole_program"] and estimate["whole_program"])
                self.assertEqual((result["run_counts"], estimate["run_counts"]),
                                 ([10], [10]))  # one trace
                self.assertEqual(sum(r["instructions_per_run"] for r in result["routines"]),
                                 result["instructions_per_run"])
                self.assertEqual(estimate["instructions_per_run"], result["instructions_per_run"])
                self.assertLessEqual(estimate["range"]["low"], estimate["cycles_per_run"])
                self.assertLessEqual(estimate["cycles_per_run"], estimate["range"]["high"])
                self.assertTrue(estimate["assumes"].startswith(
                    "a run from reset: the branch predictor starts empty"), estimate["assumes"])
                self.assertIn("nothing subtracted", estimate["assumes"])
        shown = kestralon("cycles", "--elf", READS_CLOCK, "--no-record")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        assumes = [line for line in shown.stdout.splitlines() if line.startswith("assumes:")]
        self.assertEqual(len(assumes), 1)
        self.assertIn("a run from reset", assumes[0])
        self.assertNotIn("warm branch predictor", shown.stdout)

    def test_a_time_limit_is_named_with_its_option(self):
        for command in ("count", "cycles"):
            for elf in (READS_CLOCK, KESTRALON):
                with self.subTest(command=command, elf=os.path.basename(elf)):
                    result = kestralon(command, "--elf", elf, "--timeout", "0.01", "--no-record")
                    self.assertEqual(result.returncode, 1, result.stderr)
                    lines = own_lines(result.stderr)
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertRegex(lines[0], r"^kestralon( \w+)?: the traced run did not "
                                     r"finish within 0\.01 s and was stopped; give a longer "
                                     r"time limit with --timeout SECONDS, or a program")

    def test_another_program_is_described_by_its_own_routines(self):
        envelope = self.result("count", "--elf", PER_CALL["foreign"])
        self.assertEqual(envelope["program"]["module_sizes"], {})
        routines = envelope["result"]["routines"]
        modules = {r["name"]: r["module"] for r in routines}
        self.assertEqual((modules["main"], modules["loop_routine"], modules["chain"]),
                         ("per_call.c", "per_call_routines.S", "per_call_routines.S"))
        self.assertFalse({"kest_1", "kest_2"} & set(modules.values()))
        self.assertNotIn("Proc_1", json.dumps(envelope))
        # The benchmark keeps its modules.
        benchmark = self.result("count", "--elf", KESTRALON)
        self.assertEqual(set(benchmark["program"]["module_sizes"]), {"kest_1", "kest_2"})
        modules = {r["name"]: r["module"] for r in benchmark["result"]["routines"]}
        self.assertEqual((modules["main"], modules["Proc_8"], modules["strcmp"]),
                         ("kest_1", "kest_2", "library"))

    def test_the_json_holds_every_setting_of_the_range(self):
        data = self.result("cycles", "--elf", KESTRALON)["result"]
        rows = data["range_settings"]
        parameters = data["parameters"]
        self.assertEqual(len(rows), 1 + sum(len(p["values"]) - 1 for p in parameters) + 2)
        figures = [row["cycles_per_run"] for row in rows]
        self.assertEqual((min(figures), max(figures)),
                         (data["range"]["low"], data["range"]["high"]))
        self.assertEqual((rows[0]["label"], rows[0]["cycles_per_run"], rows[0]["settings"]),
                         ("defaults", data["cycles_per_run"], data["settings"]))
        self.assertEqual([row["label"] for row in rows[-2:]],
                         ["cheapest corner", "dearest corner"])
        by_name = {p["name"]: p for p in parameters}
        for row in rows[1:-2]:
            with self.subTest(row["label"], value=row["value"]):
                changed = {key for key, value in row["settings"].items()
                           if value != data["settings"][key]}
                self.assertEqual(changed, {row["label"]})
                self.assertEqual(row["settings"][row["label"]], row["value"])
                self.assertEqual(by_name[row["label"]]["cycles_per_run"][str(row["value"])],
                                 row["cycles_per_run"])


BETWEEN = os.environ["KEST_BETWEEN_CALLS_ELF"]


class BetweenTest(unittest.TestCase):
    """cycles --between: the windows from each return of a routine to its
    next entry, in order (programs/between_calls.S: 12, 3, 12, 3, 12
    instructions between the six calls of counter_read)."""

    def test_windows_of_known_instructions_in_order(self):
        for dual in ((), ("--no-dual-issue",)):
            with self.subTest(dual=bool(dual)):
                data = cycles_json("--elf", BETWEEN, "--between", "counter_read", *dual)
                between = data["between"]
                self.assertIsNone(data["cycles_per_run"])
                self.assertEqual((between["calls"], between["windows"], between["per"]),
                                 (6, 5, "window"))
                each = between["each"]
                self.assertEqual([w["instructions"] for w in each], [12, 3, 12, 3, 12])
                self.assertAlmostEqual(between["instructions_per_window"], 42 / 5)
                self.assertAlmostEqual(between["cycles_per_window"],
                                       sum(w["cycles"] for w in each) / 5, places=3)
                for window in each:
                    self.assertLessEqual(window["range"]["low"], window["cycles"])
                    self.assertLessEqual(window["cycles"], window["range"]["high"])
                    self.assertGreaterEqual(window["range"]["low"], window["instructions"] / 2)
                means = [row["cycles_per_window"] for row in between["range_settings"]]
                self.assertEqual(len(means), len(estimate.settings_to_try(
                    timing_parameters.Settings(dual_issue=not dual))))
                self.assertEqual((means[0], min(means), max(means)),
                                 (between["cycles_per_window"], between["range"]["low"],
                                  between["range"]["high"]))

    def test_the_windows_after_one_call_site_are_that_region_s_passes(self):
        # The windows that begin at the return to windows+0xc (after its
        # first bl) are the passes from there to counter_read, which the
        # engine measures its other way.
        start = int(cycles_json("--elf", BETWEEN, "--function", "windows",
                                "--no-dual-issue")["function"]["entry"], 16)
        between = cycles_json("--elf", BETWEEN, "--between", "counter_read",
                              "--no-dual-issue")["between"]
        region = cycles_json("--elf", BETWEEN, "--from", hex(start + 12), "--to",
                             "counter_read", "--no-dual-issue")["region"]
        after_first = sorted(w["cycles"] for w in between["each"][0::2])
        self.assertEqual((region["calls"], region["instructions"]["max"]), (3, 12))
        self.assertEqual((region["cycles"]["min"], region["cycles"]["median"],
                          region["cycles"]["max"]), tuple(after_first))
        self.assertAlmostEqual(region["cycles_per_call"], sum(after_first) / 3, places=3)

    def test_count_gives_the_same_windows(self):
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "count.json")
            result = kestralon("count", "--elf", BETWEEN, "--between", "counter_read",
                               "--json", report)
            self.assertEqual((result.returncode, own_lines(result.stderr)), (0, []),
                             result.stderr)
            with open(report) as f:
                envelope = json.load(f)
        with open(record.SCHEMA_FILE, encoding="utf-8") as f:
            jsonschema.validate(envelope, json.load(f))
        between = envelope["result"]["between"]
        self.assertEqual((between["calls"], [w["instructions"] for w in between["each"]]),
                         (6, [12, 3, 12, 3, 12]))
        self.assertEqual(result.stdout.splitlines()[0],
                         "instructions per window between calls of counter_read: 8.4 (the mean "
                         "of 5 windows, each from the return of one call to the entry of the "
                         "next)")

    def test_console_lists_each_window(self):
        result = kestralon("cycles", "--elf", BETWEEN, "--between", "counter_read",
                           "--no-record")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^cycles per window between calls of counter_read: "
                                   r"\d+\.\d \(the mean of 5 windows, each from the return of "
                                   r"one call to the entry of the next\)$")
        header = lines.index(next(line for line in lines if line.split()[:1] == ["window"]))
        rows = [line.split() for line in lines[header + 1:]]
        self.assertEqual([(row[0], row[2]) for row in rows],
                         [("1", "12"), ("2", "3"), ("3", "12"), ("4", "3"), ("5", "12")])

    def test_what_has_no_windows_is_one_line(self):
        for args, status, message in [
                (("--between", "windows"), 1, "windows was called and returned once in the "
                 "traced run; a window between calls needs two calls of it"),
                (("--between", "counter_rd"), 2, "has no function counter_rd (did you mean "
                 "counter_read"),
                (("--between", "spin", "--function", "spin"), 2,
                 "--between, --function or --from/--to: give one of them"),
                (("--between", "spin", "--annotate"), 2, "--between gives the windows alone")]:
            with self.subTest(args):
                result = kestralon("cycles", "--elf", BETWEEN, *args, "--no-record")
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(len(own_lines(result.stderr)), 1, result.stderr)
                self.assertIn(message, result.stderr)


class AnnotationTest(unittest.TestCase):
    def test_rows_sum_to_the_totals_per_run(self):
        data = cycles_json("--elf", KESTRALON, "--annotate")
        annotation = data["annotation"]
        rows = annotation["rows"]
        self.assertAlmostEqual(sum(r["cycles"] for r in rows), data["cycles_per_run"])
        self.assertAlmostEqual(annotation["cycles"], data["cycles_per_run"])
        self.assertAlmostEqual(sum(r["executions"] for r in rows), data["instructions_per_run"])
        for row in rows:
            self.assertLessEqual(sum(row["stalls"].values()), row["cycles"] + 1e-9)
            self.assertAlmostEqual(sum(c["cycles"] for c in row["causes"]),
                                   sum(row["stalls"].values()))
        # strcmp is newlib's, which has line information.
        self.assertTrue(any(r["routine"] == "strcmp" and r["source"] for r in rows))

    def test_rows_sum_to_the_totals_per_call(self):
        data = cycles_json("--elf", PER_CALL["foreign"], "--function", "chain", "--annotate")
        rows, function = data["annotation"]["rows"], data["function"]
        self.assertAlmostEqual(sum(r["cycles"] for r in rows), function["cycles_per_call"])
        self.assertAlmostEqual(sum(r["executions"] for r in rows),
                               function["instructions_per_call"])
        self.assertEqual({r["source"].split(":")[0] for r in rows}, {"per_call_routines.S"})

    def test_a_stall_names_its_register_and_producer(self):
        # Table 14-2: LDR R1,[R2]; ADD R6,R5,R1: the ADD waits one cycle for R1.
        data = cycles_json("--elf", os.path.join(CASES, "timing_ldr_add_dependent.elf"),
                           "--annotate", "--no-dual-issue", status=1)
        rows = {r["disassembly"]: r for r in data["annotation"]["rows"]}
        add, load = rows["add r6, r5, r1"], rows["ldr r1, [r2]"]
        self.assertEqual(add["causes"], [{"kind": "interlock", "cycles": 1.0, "register": "r1",
                                          "producer": load["address"],
                                          "producer_text": "ldr r1, [r2]"}])


class ParametersFileTest(unittest.TestCase):
    """A parameters file moves the estimate the way its values say, and the
    result names it."""

    def estimate_with(self, case: str, values: dict, *more, status: int = 1) -> dict:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "parameters.json")
            parameters_file.write(path, values, {"description": "test values"})
            data = cycles_json("--elf", os.path.join(CASES, f"timing_{case}.elf"),
                               "--parameters", path, *more, status=status)
            self.assertEqual(data["parameters_file"]["path"], path)
            self.assertEqual(data["parameters_file"]["sha256"], parameters_file.read(path).sha256)
        return data

    def test_values_move_the_estimate_their_way(self):
        defaults = cycles_json("--elf", os.path.join(CASES, "timing_add_add_independent.elf"),
                               status=1)
        self.assertEqual(defaults["parameters_file"], "defaults")
        paired = self.estimate_with("add_add_independent", {"dual_issue_data_pairs": True})
        self.assertEqual(defaults["cycles_per_run"] - paired["cycles_per_run"], 1)
        self.assertTrue(paired["settings"]["dual_issue_data_pairs"])
        bubbles = self.estimate_with("branch_taken", {"taken_branch_bubble": 2})
        plain = cycles_json("--elf", os.path.join(CASES, "timing_branch_taken.elf"), status=1)
        self.assertGreater(bubbles["cycles_per_run"], plain["cycles_per_run"])

    def test_the_parameters_a_file_leaves_out_are_named_at_their_defaults(self):
        every = {p.name: p.default for p in timing_parameters.PARAMETERS}
        cases = [("one named", {"it_cycles": 0}, [
                     f"not in the file:      {len(every) - 1} parameters keep their defaults: "
                     + ", ".join(f"{p.name}={json.dumps(p.default)}"
                                 for p in timing_parameters.PARAMETERS if p.name != "it_cycles")]),
                 ("all but one", {name: value for name, value in every.items()
                                  if name != "veneer_branch"}, [
                     "not in the file:      1 parameter keeps its default: "
                     f"veneer_branch={json.dumps(every['veneer_branch'])}"]),
                 ("every one", dict(every, it_cycles=0), [])]
        for what, values, lines in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "parameters.json")
                parameters_file.write(path, values, {"description": "test values"})
                for mode in ((), ("--function", "timing_loop")):
                    proc = kestralon("cycles", "--elf", os.path.join(CASES, "timing_baseline.elf"),
                                     "--parameters", path, *mode, "--no-record")
                    self.assertEqual(proc.returncode, 0 if mode else 1, proc.stderr)
                    self.assertEqual([line for line in proc.stdout.splitlines()
                                      if line.startswith("not in the file:")], lines)

    def test_the_file_reaches_function_mode(self):
        data = self.estimate_with("baseline", {"it_cycles": 0}, "--function", "timing_loop",
                                  status=0)
        self.assertEqual(data["function"]["settings"]["it_cycles"], 0)


class FailureTest(unittest.TestCase):
    def test_each_failure_is_one_line_and_a_status(self):
        with tempfile.TemporaryDirectory() as scratch:
            text_file = os.path.join(scratch, "notes.txt")
            with open(text_file, "w") as f:
                f.write("not a program\n")
            only_qemu = os.path.join(scratch, "bin")
            os.mkdir(only_qemu)
            os.symlink(shutil.which("qemu-system-arm"), os.path.join(only_qemu, "qemu-system-arm"))
            cases = [
                ("bad clock", ["--elf", KESTRALON, "--mhz", "0"], {}, 2,
                 "is not a clock frequency in MHz above 0"),
                ("not a program", ["--elf", text_file], {}, 2, "is not an ELF file"),
                ("no objdump", ["--elf", KESTRALON], {"PATH": only_qemu}, 2,
                 "arm-none-eabi-objdump not found; install it with"),
                ("time-out", ["--elf", KESTRALON, "--timeout", "0.01"], {}, 1,
                 "did not finish within 0.01 s and was stopped; give a longer time limit"),
                ("a routine that never returns", ["--elf", PER_CALL["foreign"], "--function",
                                                  "_exit"], {}, 1,
                 "_exit was never called and returned in the traced run"),
                ("input without a routine", ["--elf", KESTRALON, "--input", "5"], {}, 2,
                 "--input goes with --function"),
                ("no parameters file", ["--elf", KESTRALON, "--parameters", text_file + ".x"],
                 {}, 2, "cannot read the parameters file"),
                ("a text file for parameters", ["--elf", KESTRALON, "--parameters", text_file],
                 {}, 2, "is not JSON"),
                ("another core", ["--elf", os.environ["KEST_CORTEX_M4_ELF"], "--function",
                                  "main"], {}, 2, "is built for another core"),
            ]
            for what, args, env, status, message in cases:
                with self.subTest(what):
                    result = kestralon("cycles", *args, env=env)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(len(own_lines(result.stderr)), 1, result.stderr)
                    self.assertRegex(result.stderr, r"^kestralon( cycles)?: ")
                    self.assertIn(message, result.stderr)
                    self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
