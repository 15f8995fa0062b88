"""Parsing and validating the benchmark's console output, on transcripts of
the real program (tests/tools/transcripts/) and variants cut or altered
from them; the rates behind the printed numbers; how the harness turns a
host result into a failure."""
import os
import types
import unittest

from kestralon.measuring import (calibrate, command_results, harness, measurement, repeat,
                                 verdict)
from kestralon.program import rates, transcript, validate
from kestralon.report import summary
from kestralon.results import record
from kestralon.trace import faithful, instructions
from kestralon.verdict_codes import Code

from fakes import FakeHost, HostResult

HERE = os.path.dirname(os.path.abspath(__file__))


def fixture(name: str) -> str:
    with open(os.path.join(HERE, "transcripts", name), "rb") as f:
        return f.read().decode("latin-1")


MILLION = fixture("million_runs_in_4s.txt")  # 1000000 runs, clock 100 then 104
ZERO = fixture("zero_runs.txt")  # 0 runs, too small


def altered(text: str, old: str, new: str) -> str:
    assert text.count(old) >= 1, old
    return text.replace(old, new, 1)


class ParseTest(unittest.TestCase):
    def test_reads_every_variable_the_count_and_the_rates(self):
        parsed = transcript.parse(MILLION.encode("latin-1"))
        self.assertEqual(parsed.version, "2.1")
        self.assertEqual(parsed.count, 1000000)
        self.assertEqual(list(parsed.values), list(transcript.VARIABLES))
        self.assertEqual(parsed.values["Arr_2_Glob[8][7]"],
                         transcript.Reported("1000010", "Number_Of_Runs + 10"))
        self.assertEqual(parsed.values["Next_Ptr_Glob->Int_Comp"],
                         transcript.Reported("18", "18"))
        self.assertEqual(parsed.values["Str_2_Loc"].value, "KESTRALON PROGRAM, 2'ND STRING")
        self.assertEqual((parsed.microseconds_text, parsed.per_second_text),
                         ("   4.0", "250000.0"))
        self.assertEqual((parsed.microseconds, parsed.per_second), (4.0, 250000.0))
        self.assertFalse(parsed.too_small)
        self.assertTrue(parsed.complete)

    def test_zero_runs_keeps_zero_bytes_and_empty_strings(self):
        parsed = transcript.parse(ZERO)
        self.assertEqual(parsed.count, 0)
        self.assertEqual(parsed.values["Ch_1_Glob"].value, "\0")
        self.assertEqual(parsed.values["Next_Ptr_Glob->Str_Comp"].value, "")
        self.assertTrue(parsed.too_small)
        self.assertFalse(parsed.rates_printed)
        self.assertTrue(parsed.complete)

    def test_cut_short_transcripts_say_what_they_lack(self):
        cases = [
            ("before the start line", MILLION[:MILLION.index("Execution starts")],
             'the line "Execution starts'),
            ("during the runs", MILLION[:MILLION.index("Execution ends")], '"Execution ends"'),
            ("inside the report", MILLION[:MILLION.index("  Int_Comp:          18")],
             "the value of Next_Ptr_Glob->Int_Comp"),
            ("between a value and its should-be line",
             MILLION[:MILLION.index("Str_2_Loc:") + 52], 'the "should be" line of Str_2_Loc'),
            ("before the rates", MILLION[:MILLION.index("Microseconds for")], "the rates"),
        ]
        for what, text, lacks in cases:
            with self.subTest(what):
                parsed = transcript.parse(text)
                self.assertFalse(parsed.complete)
                self.assertIn(lacks, parsed.missing())
                verdict = validate.validate(parsed, 1000000)
                self.assertFalse(verdict.ok)
                self.assertIn(f"the transcript is cut short: it lacks {parsed.missing()}",
                              verdict.problems)


class ValidateTest(unittest.TestCase):
    def test_the_real_programs_transcripts_are_valid(self):
        verdict = validate.validate(transcript.parse(MILLION), 1000000)
        self.assertTrue(verdict.ok, verdict.problems)
        self.assertEqual(verdict.checked, len(transcript.VARIABLES))
        self.assertEqual(verdict.line(),
                         "valid: all 22 final values as expected after 1000000 runs")

    def test_each_wrong_value_is_named_with_found_and_expected(self):
        cases = [
            ("Int_Glob:            5", "Int_Glob:            6", "Int_Glob is 6, should be 5"),
            ("Ch_2_Glob:           B", "Ch_2_Glob:           C", "Ch_2_Glob is C, should be B"),
            ("Arr_2_Glob[8][7]:    1000010", "Arr_2_Glob[8][7]:    1000011",
             "Arr_2_Glob[8][7] is 1000011, should be 1000010"),
            ("  Enum_Comp:         1", "  Enum_Comp:         2",
             "Next_Ptr_Glob->Enum_Comp is 2, should be 1"),
            ("Str_1_Loc:           KESTRALON PROGRAM, 1'ST", "Str_1_Loc:           KESTRALON PROGRAM, 3'RD",
             "Str_1_Loc is \"KESTRALON PROGRAM, 3'RD STRING\", "
             "should be \"KESTRALON PROGRAM, 1'ST STRING\""),
            ("Int_3_Loc:           7\n        should be:   7",
             "Int_3_Loc:           7\n        should be:   8",
             "Int_3_Loc's \"should be\" line reads 8, the report documents 7"),
            ("Execution starts, 1000000 runs", "Execution starts, 1000001 runs",
             "the program echoed 1000001 runs, 1000000 were given"),
        ]
        for old, new, problem in cases:
            with self.subTest(problem):
                verdict = validate.validate(transcript.parse(altered(MILLION, old, new)), 1000000)
                self.assertFalse(verdict.ok)
                self.assertEqual(verdict.problems, [problem])
                self.assertIn(problem, verdict.line())
                self.assertTrue(verdict.line().startswith("INVALID: "))

    def test_both_record_links_must_be_the_same_address(self):
        first = transcript.parse(MILLION).values["Ptr_Glob->Ptr_Comp"].value
        moved = MILLION[::-1].replace(first[::-1], "4"[::-1], 1)[::-1]  # the second line only
        verdict = validate.validate(transcript.parse(moved), 1000000)
        self.assertEqual(verdict.problems, [f"Next_Ptr_Glob->Ptr_Comp is 4, should be {first} "
                                            "(same as Ptr_Glob->Ptr_Comp)"])

    def test_the_count_typed_by_the_user_is_taken_from_the_transcript(self):
        verdict = validate.validate(transcript.parse(MILLION), None)
        self.assertTrue(verdict.ok)
        self.assertEqual(verdict.runs, 1000000)

    def test_arr_2_wraps_like_the_targets_int_at_the_largest_count(self):
        largest = altered(altered(MILLION, "starts, 1000000 runs", "starts, 2147483647 runs"),
                          "1000010", "-2147483639")
        largest = largest[:largest.index("Microseconds for")]
        largest += "Measured time too small to obtain meaningful results\n"
        self.assertTrue(validate.validate(transcript.parse(largest), 2**31 - 1).ok)

    def test_zero_runs_checks_what_is_defined_and_measures_nothing(self):
        verdict = validate.validate(transcript.parse(ZERO), 0)
        self.assertTrue(verdict.ok, verdict.problems)
        self.assertFalse(verdict.measured)
        self.assertEqual(verdict.checked, len(validate.WITHOUT_RUNS))
        self.assertIn("no benchmark result", verdict.line())
        wrong = validate.validate(transcript.parse(altered(ZERO, "  Int_Comp:          40",
                                                           "  Int_Comp:          17")), 0)
        self.assertEqual(wrong.problems, ["Ptr_Glob->Int_Comp is 17, should be 40"])
        # A negative count runs nothing either: the same defined values.
        negative = altered(ZERO, "starts, 0 runs", "starts, -5 runs")
        self.assertTrue(validate.validate(transcript.parse(negative), -5).ok)

    def test_a_report_without_runs_is_invalid_as_a_result_of_runs(self):
        verdict = validate.validate(transcript.parse(altered(ZERO, "starts, 0", "starts, 5")), 5)
        self.assertFalse(verdict.ok)
        self.assertIn("Int_Glob is 0, should be 5", verdict.problems)
        self.assertIn('Ch_1_Glob is "\\0", should be A', verdict.problems)


class RatesTest(unittest.TestCase):
    # Run count, whole seconds, and the two numbers as the program prints them.
    DOCUMENTED = [
        (1000000, 4, "   4.0", "250000.0"),
        (5000000, 2, "   0.4", "2500000.0"),
        (300000, 7, "  23.3", "42857.1"),
        (16777217, 2, "   0.1", "8388608.0"),
        (1000, 2, "2000.0", " 500.0"),
        (28911924, 10, "   0.3", "2891192.5"),
    ]

    def test_seconds_are_recovered_exactly_from_the_printed_rates(self):
        for runs, seconds, microseconds, per_second in self.DOCUMENTED:
            with self.subTest(runs=runs, seconds=seconds):
                self.assertEqual(rates.printed_rates(runs, seconds), (microseconds, per_second))
                self.assertEqual(rates.measured_seconds(runs, microseconds, per_second), seconds)

    def test_zero_runs_give_rates_without_a_time(self):
        self.assertEqual(rates.printed_rates(0, 2), ("   inf", "   0.0"))
        self.assertIsNone(rates.measured_seconds(0, "   inf", "   0.0"))

    def test_rates_that_no_whole_second_gives_are_invalid(self):
        text = altered(MILLION, "250000.0", "250001.0")
        verdict = validate.validate(transcript.parse(text), 1000000)
        self.assertEqual(verdict.problems, ["the rates 4.0 and 250001.0 do not follow from "
                                            "1000000 runs in any whole number of seconds"])


def fake_run(status, stdout=MILLION, stderr="", timed_out=False, counted=None):
    """The harness's outcome of 1000000 runs whose host gave this result;
    COUNTED, instructions the core's counter counted between the clock
    readings (under QEMU), if the program reported them."""
    host = FakeHost(HostResult(status, stdout.encode("latin-1"), stderr.encode(), timed_out))
    host.COUNTER_COUNTS = "instructions"
    if counted is not None:
        host.result.stderr += (f"kestralon: cycle counter: fine 0x{counted % 2**32:08x} coarse "
                               f"0x{counted // 64 % 2**32:08x} overflow 0x00000000\n").encode()
    outcome = harness.run_validated("kestralon.elf", 1000000, 30.0, host)
    assert host.fed == (b"1000000\n", 30.0), host.fed
    return outcome


class HarnessTest(unittest.TestCase):
    def test_a_whole_valid_run_is_ok_with_its_figures(self):
        outcome = fake_run(0)
        self.assertTrue(outcome.ok)
        self.assertEqual((outcome.measured_seconds, outcome.microseconds_per_run,
                          outcome.runs_per_second), (4, 4.0, 250000.0))

    def test_failures_of_the_run_have_their_own_line(self):
        cut = MILLION[:MILLION.index("Int_1_Loc")]
        cases = [
            ("time limit", dict(status=None, stdout=cut, timed_out=True),
             Code.TIME_OUT, "FAILED: the program did not finish within 30 s"),
            ("target fault", dict(status=70, stdout=cut, stderr="kestralon: target fault: "
                                  "undefined instruction at 0x00008000\n"),
             Code.CRASH, "FAILED: the program crashed on the target (target fault: undefined "
                         "instruction at 0x00008000, exit status 70)"),
            ("other exit status", dict(status=1, stdout="", stderr="kestralon: cannot allocate "
                                       "the two benchmark records\n"),
             Code.CRASH, "FAILED: the program ended with exit status 1: kestralon: cannot "
                         "allocate"),
            ("cut short at exit 0", dict(status=0, stdout=cut),
             Code.CRASH, "FAILED: the transcript is cut short: it lacks the value of Int_1_Loc"),
            ("the host ended without a status", dict(status=None, stdout=cut),
             Code.TOOL_ERROR, "FAILED: the host ended without the program's exit status"),
            ("the host was killed", dict(status=-9, stdout=cut),
             Code.TOOL_ERROR, "FAILED: the host was ended by SIGKILL"),
        ]
        for what, result, code, line in cases:
            with self.subTest(what):
                outcome = fake_run(**result)
                self.assertFalse(outcome.ok)
                self.assertEqual(outcome.code, code)
                self.assertTrue(outcome.line().startswith(line), outcome.line())


class OneDecisionTest(unittest.TestCase):
    """The summary's verdict, the JSON's "valid" and the exit status come
    from one decision, whatever makes the result invalid."""

    def decided(self, outcome, calibration=None, **figures):
        traced = measurement.Figures(**figures) if outcome.ok else None
        result = verdict.BenchmarkResult(outcome, "given", calibration, traced)
        program = types.SimpleNamespace(path="kestralon.elf", compilers=["GCC: 12"],
                                        command_lines=["-O3"], sizes={})
        host = record.HostInfo("qemu", "QEMU emulator version 7.2")
        rows = {line[:22].strip().rstrip(":"): line[22:]
                for line in summary.summary_lines(result, program, host)}
        return result, rows, command_results.RunResult(result).to_dict()

    def test_every_view_of_a_result_agrees(self):
        counted = instructions.InstructionCount(279, [], {}, faithful.FaithfulnessVerdict(True))
        unfaithful = instructions.InstructionCount(
            250, [], {}, faithful.FaithfulnessVerdict(
                False, ["Proc_7: 0 calls per run from module one, 3 required"]))
        stalled = calibrate.Calibration(None, 10.0).fail("the host's clock looks stopped")
        board = dict(count=counted, traced_by="QEMU emulator version 7.2", traced_locally=True)
        cut = MILLION[:MILLION.index("Int_1_Loc")]
        cases = [
            ("counted and faithful", fake_run(0), dict(count=counted), (Code.VALID,),
             "valid: all 22 final values as expected after 1000000 runs"),
            # A board cannot trace: the count comes from QEMU here, and is still required.
            ("on a board, counted under QEMU here", fake_run(0), board, (Code.VALID,),
             "valid: all 22 final values as expected after 1000000 runs"),
            ("on a board, not counted", fake_run(0), dict(count_error="qemu failed"),
             (Code.NOT_COUNTED,), "INVALID: instructions not counted: qemu failed"),
            # The estimate is a figure, not part of the decision.
            ("a model that fails", fake_run(0), dict(count=counted, cycles_error="no model"),
             (Code.VALID,), "valid: all 22 final values as expected after 1000000 runs"),
            ("a wrong value", fake_run(0, MILLION.replace("Int_Glob:            5",
                                                          "Int_Glob:            6")),
             dict(count=counted), (Code.WRONG_VALUE,), "INVALID: Int_Glob is 6, should be 5"),
            ("two wrong values", fake_run(0, MILLION.replace("Int_Glob:            5",
                                                             "Int_Glob:            6")
                                          .replace("Bool_Glob:           1",
                                                   "Bool_Glob:           0")),
             dict(count=counted), (Code.WRONG_VALUE, Code.WRONG_VALUE),
             "INVALID: Int_Glob is 6, should be 5; Bool_Glob is 0, should be 1"),
            ("no work per run", fake_run(0), dict(count_error="the traces differ by 0 "
                                                  "instructions over 100 runs"),
             (Code.NOT_COUNTED,),
             "INVALID: instructions not counted: the traces differ by 0 instructions"),
            ("a count that was never made", fake_run(0), {}, (Code.NOT_COUNTED,),
             "INVALID: instructions not counted"),
            ("an unfaithful build", fake_run(0), dict(count=unfaithful), (Code.NOT_FAITHFUL,),
             "INVALID: NOT FAITHFUL: Proc_7: 0 calls"),
            ("a failed calibration", fake_run(0), dict(calibration=stalled, count=counted),
             (Code.CALIBRATION_FAILED,),
             "INVALID: calibration failed: the host's clock looks stopped"),
            ("a failed calibration, not counted", fake_run(0), dict(calibration=stalled),
             (Code.CALIBRATION_FAILED, Code.NOT_COUNTED),
             "INVALID: calibration failed: the host's clock looks stopped; instructions not "
             "counted"),
            # The core's counter under QEMU: the measured run against the count.
            ("the measured run did the traced work", fake_run(0, counted=279_000_027),
             dict(count=counted), (Code.VALID,), "valid: all 22 final values as expected"),
            ("a measured run that did a quarter of it", fake_run(0, counted=69_750_027),
             dict(count=counted), (Code.NOT_VERIFIED,),
             "INVALID: the measured run is not the work the traces counted: 69,750,027 "
             "instructions"),
            ("a crash", fake_run(70, "", "kestralon: target fault: data abort at 0x0\n"),
             dict(count=counted), (Code.CRASH,), "FAILED: the program crashed on the target"),
            ("a time-out", fake_run(None, cut, timed_out=True), dict(count=counted),
             (Code.TIME_OUT,), "FAILED: the program did not finish within 30 s"),
            ("a host that ended without the status", fake_run(None, cut), dict(count=counted),
             (Code.TOOL_ERROR,), "FAILED: the host ended without the program's exit status"),
        ]
        for what, outcome, facts, codes, line in cases:
            valid = codes == (Code.VALID,)
            with self.subTest(what):
                result, rows, obj = self.decided(outcome, **facts)
                self.assertEqual((result.valid, obj["valid"]), (valid, valid))
                self.assertEqual(result.exit_status, 0 if valid else 1)
                self.assertTrue(rows["verdict"].startswith(line), rows["verdict"])
                self.assertEqual(obj["verdict"], rows["verdict"])
                self.assertEqual(bool(obj["problems"]), not valid)
                # The code beside the text: the first problem's, and one per problem.
                self.assertEqual(result.decision.codes, codes)
                self.assertEqual(obj["code"], codes[0].json_name)
                self.assertEqual(obj["problem_codes"],
                                 [] if valid else [code.json_name for code in codes])

    def test_a_failed_repeated_run_gives_its_own_code(self):
        counted = instructions.InstructionCount(279, [], {}, faithful.FaithfulnessVerdict(True))
        cut = MILLION[:MILLION.index("Int_1_Loc")]
        samples = repeat.Samples((fake_run(0), fake_run(None, cut, timed_out=True)), 3)
        result = verdict.BenchmarkResult(samples.outcomes[0], "given", None,
                                         measurement.Figures(count=counted), samples)
        self.assertEqual(result.decision.codes, (Code.TIME_OUT,))
        self.assertEqual(result.decision.problems[0][:49],
                         "measured run 2 of 3: FAILED: the program did not ")
        obj = command_results.RunResult(result).to_dict()
        self.assertEqual([sample["code"] for sample in obj["repeats"]["samples"]],
                         ["valid", "time_out"])
        self.assertEqual((obj["valid"], obj["code"]), (False, "time_out"))

    def test_the_figures_say_where_they_were_traced_and_why_one_is_missing(self):
        counted = instructions.InstructionCount(279, [], {}, faithful.FaithfulnessVerdict(True))
        _, rows, obj = self.decided(fake_run(0), count=counted, cycles_error="no model",
                                    traced_by="QEMU emulator version 7.2",
                                    traced_locally=True)
        self.assertRegex(rows["instructions per run"],
                         r"^279 \(exact, from instruction traces, traced here under QEMU "
                         r"emulator version 7.2: no figure of it depends on the machine; ")
        self.assertEqual(rows["Cortex-R5 cycles/run"], "not estimated: no model")
        self.assertEqual((obj["cycle_estimate"], obj["cycle_estimate_error"]),
                         (None, "no model"))
        self.assertEqual(obj["traced"], {"traced_by": "QEMU emulator version 7.2",
                                         "traced_locally": True})



if __name__ == "__main__":
    unittest.main()
