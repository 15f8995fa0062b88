"""The rate measurement of ./kestralon compare against a scripted host: the
run count is calibrated to the seconds asked for and the measured run's
rates are kept; wrong values and crashes are kept as the configuration's
reason."""
import os
import time
import unittest

from kestralon.measuring import comparison
from kestralon.plugins import hosts
from kestralon.program import rates

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "target", "transcripts", "after_runs.txt")
TOO_SMALL = ("Measured time too small to obtain meaningful results\n"
             "Please increase number of runs\n\n")


# What the real hosts return, so the stand-in cannot drift from them.
HostResult = hosts.Result


class ScriptedHost:
    """Answers each run with a transcript after a short pause, measuring a
    second for every RUNS_PER_SECOND runs; the answers numbered in TOO_SMALL
    (0 is the first) measure a time too small whatever the count."""
    RUNS_PER_SECOND = 100_000
    NAME = "scripted"
    HostMissing = hosts.HostMissing
    Result = HostResult

    def __init__(self, too_small=(), wrong_int_glob=False, crash=False):
        self.too_small, self.wrong_int_glob, self.crash = set(too_small), wrong_int_glob, crash
        self.counts = []

    def version(self):
        return "scripted 1.0"

    def run(self, elf, stdin, timeout, trace=None, capture=True, echo=False,
            trace_registers=False):
        runs = int(stdin)
        answer = len(self.counts)
        self.counts.append(runs)
        time.sleep(0.05)  # the calibration fits the count to this
        if self.crash:
            return HostResult(70, b"", b"kestralon: target fault: data abort at 0x8123\n", False)
        seconds = runs // self.RUNS_PER_SECOND
        if answer in self.too_small or seconds < 2:
            timing = TOO_SMALL
        else:
            microseconds, per_second = rates.printed_rates(runs, seconds)
            timing = (f"Microseconds for one run through Kestralon: {microseconds} \n"
                      f"Kestralons per Second:                      {per_second} \n\n")
        with open(TEMPLATE) as f:
            text = f.read()
        text = (text.replace("{count}", str(runs)).replace("{arr_2_8_7}", str(runs + 10))
                .replace("{address}", "1200").replace("{timing}", timing))
        if self.wrong_int_glob:
            text = text.replace("Int_Glob:            5", "Int_Glob:            6")
        return HostResult(0, text.encode("latin-1"), b"", False)


class RateMeasurement(unittest.TestCase):
    def measure(self, host, runs=None) -> comparison.Result:
        result = comparison.Result(config=None, elf="kestralon.elf")
        comparison.measure_rate(result, host, comparison.Measurement(3, runs, 60))
        # Nothing is counted here: the verdict rests on the run alone.
        comparison.judge(result, countable=False)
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
