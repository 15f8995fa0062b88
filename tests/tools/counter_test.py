"""The core's cycle counter as the tools read it, without the target: the
program's report line, what is kept out of its error stream, and the
figures of a run's summary and result."""
import unittest
from types import SimpleNamespace

from kestralon.program import counter
from kestralon.report import measured_cycles

LINE = "kestralon: cycle counter: {} cycles between the clock readings\n"


def outcome(stderr: str, runs: int, counts: str = "cycles"):
    reading, error = counter.reading(stderr, runs, counts)
    return SimpleNamespace(counter=reading, counter_error=error)


class ReportLineTest(unittest.TestCase):
    def test_the_line_gives_the_whole_64_bit_count(self):
        cases = [(LINE.format(279027), 279027),
                 (LINE.format(2**40 + 5), 2**40 + 5),
                 ("kestralon: target fault: data abort at 0x00000000\n", None),
                 ("", None),
                 (LINE.format("-5"), None),
                 ("prefix " + LINE.format(7), None)]  # a message from elsewhere
        for text, cycles in cases:
            with self.subTest(text):
                self.assertEqual(counter.parse(text), cycles)

    def test_the_error_stream_keeps_every_other_line(self):
        text = ("kestralon: cannot allocate the two benchmark records\n" + LINE.format(10)
                + "kestralon: target fault: undefined instruction at 0x00008000\n")
        self.assertEqual(counter.without(text),
                         "kestralon: cannot allocate the two benchmark records\n"
                         "kestralon: target fault: undefined instruction at 0x00008000\n")

    def test_no_figure_per_run_says_why(self):
        overflow = ("kestralon: cycle counter: overflowed: more than 274877906944 cycles "
                    "between the clock readings\n")
        cases = [(overflow, 1000, "overflowed"), ("", 1000, "reported no cycle counter"),
                 (LINE.format(24), 0, "no runs")]
        for text, runs, said in cases:
            with self.subTest(said):
                reading, error = counter.reading(text, runs, "cycles")
                self.assertIsNone(reading)
                self.assertIn(said, error)


class FiguresTest(unittest.TestCase):
    estimate = SimpleNamespace(cycles_per_run=275.0, runs_per_second_per_mhz=1e6 / 275.0)

    def test_measured_cycles_beside_the_estimate_and_as_time(self):
        measured = outcome(LINE.format(2_900_000_000), 10_000_000)
        fields = measured_cycles.fields(measured, self.estimate, 400.0)
        self.assertEqual(fields["measured_cycles_per_run"], 290.0)
        section = fields["cycle_counter"]
        self.assertEqual((section["cycles"], section["runs"], section["counts"]),
                         (2_900_000_000, 10_000_000, "cycles"))
        self.assertAlmostEqual(section["difference_from_estimate_percent"], 5.455, places=3)
        self.assertEqual(section["microseconds_per_run"], 0.725)
        self.assertAlmostEqual(section["runs_per_second"], 1_379_310.345, places=3)
        lines = measured_cycles.summary_lines(measured, self.estimate, 400.0)
        self.assertEqual(lines[0], "measured cycles per run: 290.0 (the core's cycle counter over "
                                   "10,000,000 runs, 2,900,000,000 cycles; +5.5% against the "
                                   "estimate of 275.0)")
        self.assertEqual(lines[1], "at 400 MHz:           0.725 microseconds per run, "
                                   "1,379,310.3 runs per second (from the measured cycles)")

    def test_under_qemu_the_summary_says_it_counts_instructions(self):
        measured = outcome(LINE.format(279027), 1000, "instructions")
        line = measured_cycles.summary_lines(measured, self.estimate)[0]
        self.assertIn("under QEMU it counts instructions, not cycles", line)
        self.assertEqual(measured_cycles.fields(measured, None)["cycle_counter"]
                         ["difference_from_estimate_percent"], None)

    def test_a_run_without_the_counter_says_so_in_both(self):
        missing = outcome("", 1000)
        self.assertEqual(measured_cycles.summary_lines(missing, self.estimate)[0],
                         f"measured cycles per run: not measured: {missing.counter_error}")
        fields = measured_cycles.fields(missing, self.estimate)
        self.assertEqual((fields["measured_cycles_per_run"], fields["cycle_counter"]),
                         (None, None))
        self.assertEqual(fields["cycle_counter_error"], missing.counter_error)


if __name__ == "__main__":
    unittest.main()
