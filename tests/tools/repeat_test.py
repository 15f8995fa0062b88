"""run --repeat against a scripted host: every measured run is validated,
the spread is the median, min and max of the samples, and a run that fails
ends the series and makes the result invalid."""
import unittest

from kestralon.measuring import command_results, harness, measurement, repeat, verdict
from kestralon.report import summary
from kestralon.trace import faithful, instructions

from fakes import ScriptedHost

COUNTED = measurement.Figures(
    instructions.InstructionCount(279, [], {}, faithful.FaithfulnessVerdict(True)))
RUNS = 1_000_000


class VaryingHost(ScriptedHost):
    """Measures each answer at the next speed of SPEEDS (runs per second);
    the answer numbered CRASH_AT crashes."""

    def __init__(self, speeds, crash_at=None):
        super().__init__()
        self.speeds, self.crash_at = list(speeds), crash_at

    def run(self, elf, stdin, timeout, **options):
        self.RUNS_PER_SECOND = self.speeds[len(self.counts)]
        self.crash = len(self.counts) == self.crash_at
        return super().run(elf, stdin, timeout, **options)


class NoProgress:
    def running(self, label, expected):
        import contextlib
        return contextlib.nullcontext()


def repeated(host, count: int) -> verdict.BenchmarkResult:
    first = harness.run_validated("kestralon.elf", RUNS, 60, host)
    samples = repeat.take(first, count, 60, host, NoProgress())
    return verdict.BenchmarkResult(first, "given", None, COUNTED, samples)


class RepeatTest(unittest.TestCase):
    def test_the_spread_of_the_samples(self):
        # 4, 5, 2, 4 and 8 s by the program's clock.
        host = VaryingHost([250_000, 200_000, 500_000, 250_000, 125_000])
        result = repeated(host, 5)
        self.assertEqual(host.counts, [RUNS] * 5)
        self.assertTrue(result.valid, result.decision.line)
        data = command_results.RunResult(result).to_dict()["repeats"]
        self.assertEqual([s["measured_seconds"] for s in data["samples"]], [4, 5, 2, 4, 8])
        self.assertEqual(data["runs_per_second"],
                         {"median": 250_000.0, "min": 125_000.0, "max": 500_000.0})
        self.assertEqual(data["measured_seconds"], {"median": 4, "min": 2, "max": 8})
        self.assertEqual(data["microseconds_per_run"], {"median": 4.0, "min": 2.0, "max": 8.0})
        rows = [line for line in summary.summary_lines(result, Program(), Host())
                if line.startswith(("measured runs:", "measured times:"))]
        self.assertEqual(rows, [
            "measured runs:        5 of 1,000,000 runs each: runs/s median 250,000, min "
            "125,000, max 500,000",
            "measured times:       4 s, 5 s, 2 s, 4 s, 8 s"])

    def test_an_even_number_of_samples_takes_the_middle_two(self):
        result = repeated(VaryingHost([250_000, 200_000, 500_000, 100_000]), 4)
        spread = result.samples.spread("measured_seconds")
        self.assertEqual(spread, {"median": 4.5, "min": 2, "max": 10})

    def test_a_failed_run_ends_the_series_and_the_result_is_invalid(self):
        host = VaryingHost([250_000] * 5, crash_at=2)
        result = repeated(host, 5)
        self.assertEqual(len(host.counts), 3)
        self.assertFalse(result.valid)
        self.assertEqual(result.exit_status, 1)
        self.assertIn("measured run 3 of 5: FAILED: the program crashed on the target",
                      result.decision.line)


class Program:
    """What the summary reads of a program.Program."""
    compilers = ["GCC: (15:12.2.rel1-1) 12.2.1 20221205"]
    command_lines = ["GNU C++17 12.2.1 -O3"]
    sizes = {}
    path = "kestralon.elf"


class Host:
    name, version = "scripted", "scripted 1.0"


if __name__ == "__main__":
    unittest.main()
