"""The per-run figures and the verdict, from traced profiles."""
import json
import unittest
from collections import Counter
from fractions import Fraction

from kestralon.measuring import measurement
from kestralon.report import count_report
from kestralon.trace import instructions
from kestralon.trace import faithful
from kestralon.errors import UserError
from kestralon.trace.reader import Profile

RUN_COUNTS = (100, 200, 300)

# What one run of a faithful build executes and calls.
ROUTINES = {"main": 75, "strcmp": 86, "Proc_1": 44, "Proc_7": 12, "Func_1": 16,
            "Func_2": 16, "Proc_8": 25, "Proc_6": 5}
CALLS = {("main", "Func_2"): 1, ("Func_2", "strcmp"): 1, ("main", "Proc_7"): 1,
         ("Proc_1", "Proc_7"): 2, ("main", "Proc_8"): 1, ("main", "Proc_1"): 1,
         ("Proc_1", "Proc_6"): 1, ("main", "Func_1"): 2, ("Func_2", "Func_1"): 1}
# Start-up, dialogue and report: the same at every run count.
ONCE = {"main": 400, "_vfprintf_r": 9000, "Proc_1": 3}
CALLS_ONCE = {("main", "printf"): 40, ("main", "Proc_7"): 2}


def profile(runs, routines=None, calls=None):
    profile = Profile()
    for name, per_run in (routines or ROUTINES).items():
        profile.by_routine[name] += per_run * runs
    for name, once in ONCE.items():
        profile.by_routine[name] += once
    profile.instructions = sum(profile.by_routine.values())
    profile.calls = Counter({key: per_run * runs for key, per_run in (calls or CALLS).items()})
    profile.calls.update(CALLS_ONCE)
    return profile


def result(routines=None, calls=None):
    return instructions.from_profiles(RUN_COUNTS, [profile(n, routines, calls) for n in RUN_COUNTS])


class PerRunFiguresTest(unittest.TestCase):
    def test_start_up_and_report_cancel_out(self):
        measured = result()
        self.assertEqual(measured.per_run, sum(ROUTINES.values()))
        self.assertEqual({row.name: row.instructions_per_run for row in measured.routines},
                         ROUTINES)

    def test_profile_is_biggest_first_with_calls_and_shares(self):
        rows = result().routines
        self.assertEqual([row.name for row in rows],
                         ["strcmp", "main", "Proc_1", "Proc_8", "Func_1", "Func_2", "Proc_7",
                          "Proc_6"])
        by_name = {row.name: row for row in rows}
        self.assertEqual(by_name["Proc_7"].calls_per_run, 3)
        self.assertEqual(by_name["Func_1"].calls_per_run, 3)  # two from main, one from Func_2
        self.assertEqual(by_name["main"].calls_per_run, 0)
        self.assertEqual(by_name["strcmp"].module, "library")
        self.assertEqual(by_name["Proc_1"].module, "kest_1")
        self.assertEqual(by_name["Proc_6"].module, "kest_2")
        self.assertEqual(by_name["strcmp"].share, Fraction(86, 279))
        self.assertEqual(sum(row.share for row in rows), 1)

    def test_only_calls_whose_caller_is_in_module_one_count_for_it(self):
        self.assertEqual(result().calls_from_module_one,
                         {"Func_2": 1, "Func_1": 2, "Proc_7": 3, "Proc_8": 1, "Proc_6": 1})

    def test_uneven_routine_figures_are_shown_exactly(self):
        # Alternating runs that take one branch or the other of a routine.
        routines = dict(ROUTINES, Proc_6=Fraction(9, 2), Func_3=Fraction(1, 2))
        rows = {row.name: row for row in result(routines).routines}
        self.assertEqual(rows["Proc_6"].instructions_per_run, Fraction(9, 2))
        table = {line.split()[0]: line.split()
                 for line in count_report.profile_lines(result(routines))}
        self.assertEqual(table["Proc_6"], ["Proc_6", "kest_2", "4.5", "1", "1.6%"])
        self.assertEqual(table["Func_3"], ["Func_3", "kest_2", "0.5", "0", "0.2%"])

    def test_work_that_changes_with_the_run_count_is_rejected(self):
        profiles = [profile(n) for n in RUN_COUNTS]
        profiles[2].instructions += 100
        with self.assertRaises(UserError) as caught:
            instructions.from_profiles(RUN_COUNTS, profiles)
        self.assertEqual(caught.exception.status, 1)
        self.assertIn("279 between 100 and 200 runs, 280 between 200 and 300 runs",
                      str(caught.exception))

    def test_a_total_that_is_no_whole_number_per_run_is_rejected(self):
        profiles = [profile(n) for n in RUN_COUNTS]
        for extra, p in zip((0, 50, 100), profiles):
            p.instructions += extra
        with self.assertRaisesRegex(UserError, "27950 instructions over 100 runs, not a whole"):
            instructions.from_profiles(RUN_COUNTS, profiles)

    def test_json_has_stable_fields_and_exact_numbers(self):
        routines = dict(ROUTINES, Func_3=Fraction(1, 4), Proc_6=Fraction(19, 4))
        data = json.loads(json.dumps(result(routines).to_dict()))
        self.assertEqual(data["instructions_per_run"], 279)
        self.assertEqual(data["run_counts"], [100, 200, 300])
        self.assertEqual(data["routines"][0], {"name": "strcmp", "module": "library",
                                               "instructions_per_run": 86, "calls_per_run": 1,
                                               "share": round(86 / 279, 6)})
        func_3 = next(row for row in data["routines"] if row["name"] == "Func_3")
        self.assertEqual(func_3["instructions_per_run"], 0.25)
        self.assertIn({"caller": "Proc_1", "callee": "Proc_7", "calls_per_run": 2}, data["calls"])
        self.assertEqual(data["calls_from_module_one"]["Proc_7"], 3)
        self.assertEqual(data["verdict"], {"ok": True, "problems": [],
                                           "line": "faithful: all 9 required calls present",
                                           "undecided": False})


class VerdictTest(unittest.TestCase):
    def test_faithful_build(self):
        verdict = result().verdict
        self.assertTrue(verdict.ok)
        self.assertEqual(verdict.line(), "faithful: all 9 required calls present")
        figures = measurement.Figures(result())
        self.assertEqual(count_report.summary_lines(figures), [
            "instructions per run: 279 (exact, from instruction traces; "
            "./kestralon count for the profile)",
            "faithfulness:         faithful: all 9 required calls present"])

    def test_missing_and_extra_calls_are_named(self):
        cases = [
            ("Proc_7 inlined into Proc_1 and Proc_3",
             {("Proc_1", "Proc_7"): 0},
             ["Proc_7: 1 call per run from module one, 3 required"]),
            ("the letter loop's Func_1 inlined, Func_2's kept",
             {("main", "Func_1"): 0},
             ["Func_1: 0 calls per run from module one, 2 required"]),
            ("Func_2 inlined into main, strcmp called from there",
             {("main", "Func_2"): 0, ("Func_2", "strcmp"): 0, ("main", "strcmp"): 1},
             ["Func_2: 0 calls per run from module one, 1 required"]),
            ("the comparison dropped and Proc_8 called twice",
             {("Func_2", "strcmp"): 0, ("main", "Proc_8"): 2},
             ["Proc_8: 2 calls per run from module one, 1 required",
              "strcmp: 0 calls per run, 1 required"]),
            ("Proc_6 called every other run",
             {("Proc_1", "Proc_6"): Fraction(1, 2)},
             ["Proc_6: 0.5 calls per run from module one, 1 required"]),
        ]
        for what, changed, problems in cases:
            with self.subTest(what):
                verdict = result(calls=CALLS | changed).verdict
                self.assertFalse(verdict.ok)
                self.assertEqual(verdict.problems, problems)
                self.assertEqual(verdict.line(), "NOT FAITHFUL: " + "; ".join(problems))


class NumberTextTest(unittest.TestCase):
    def test_exact_figures(self):
        for value, text in [(3, "3"), (0, "0"), (Fraction(3, 4), "0.75"),
                            (Fraction(1, 200), "0.005"), (Fraction(1, 3), "1/3"),
                            (Fraction(-5, 2), "-2.5")]:
            with self.subTest(value=value):
                self.assertEqual(faithful.number_text(value), text)


if __name__ == "__main__":
    unittest.main()
