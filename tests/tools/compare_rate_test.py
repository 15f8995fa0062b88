"""The rate measurement of ./kestralon compare against a scripted host: the
run count is calibrated to the seconds asked for and the measured run's
rates are kept; wrong values and crashes are kept as the configuration's
reason."""
import unittest

from kestralon.measuring import comparison, measurement
from kestralon.program import rates
from kestralon.trace import faithful, instructions

from fakes import ScriptedHost

# The count is not what these tests are about: a faithful one.
COUNTED = measurement.Figures(
    instructions.InstructionCount(279, [], {}, faithful.FaithfulnessVerdict(True)))


class RateMeasurement(unittest.TestCase):
    def measure(self, host, runs=None) -> comparison.Result:
        result = comparison.Result(config=None, elf="kestralon.elf", figures=COUNTED)
        comparison.measure_rate(result, host, comparison.Measurement(3, runs, 60))
        comparison.judge(result)
        return result

    def test_the_calibrated_run_gives_the_rates(self):
        host = ScriptedHost()
        result = self.measure(host)
        # The trials grow until the program's clock shows at least 3 s; the
        # rates are those of the measured run, the last one.
        self.assertGreaterEqual(result.runs_measured, 3 * ScriptedHost.RUNS_PER_SECOND)
        self.assertEqual(host.counts[-1], result.runs_measured)
        self.assertEqual(host.counts, sorted(host.counts))
        seconds = result.runs_measured // ScriptedHost.RUNS_PER_SECOND
        self.assertEqual(result.runs_per_second,
                         float(rates.printed_rates(result.runs_measured, seconds)[1]))
        self.assertTrue(result.values_valid)
        self.assertEqual(result.problems, [])

    def test_failures_are_kept_with_their_reason(self):
        cases = [
            ("wrong final value", ScriptedHost(wrong_int_glob=True), None, False,
             "Int_Glob is 6, should be 5", 1),
            ("crash on the target", ScriptedHost(crash=True), None, None,
             "FAILED: the program crashed on the target (target fault: data abort", 1),
            ("fixed count too small", ScriptedHost(too_small=[0]), 5000, True,
             "5000 runs took under 2 s, so the program gave no rates", 1),
        ]
        for label, host, runs, valid, reason, count_of_runs in cases:
            with self.subTest(label):
                result = self.measure(host, runs)
                self.assertIs(result.values_valid, valid)
                self.assertIsNone(result.runs_per_second)
                self.assertEqual(len(result.problems), 1, result.problems)
                self.assertTrue(result.problems[0].startswith(reason), result.problems[0])
                # Nothing is measured after a run that failed.
                self.assertEqual(len(host.counts), count_of_runs)


if __name__ == "__main__":
    unittest.main()
