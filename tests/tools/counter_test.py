"""The core's cycle counter as the tools read it, without the target: the
program's report line, what is kept out of its error stream, and the
figures of a run's summary and result."""
import unittest
from types import SimpleNamespace

from kestralon.program import counter
from kestralon.report import measured_cycles

def report_line(cycles, phase: int = 0, skew: int = 0, overflow: int = 0) -> str:
    """The report of CYCLES, the divided counter's PHASE at the start, SKEW
    cycles between reading the two counters, as the program prints it."""
    ticks = (phase + cycles) // 64 - phase // 64
    fine = (cycles + skew) % 2**32
    return (f"kestralon: cycle counter: fine 0x{fine:08x} coarse 0x{ticks % 2**32:08x} "
            f"overflow 0x{overflow:08x}\n")


def outcome(stderr: str, runs: int, counts: str = "cycles"):
    reading, error = counter.reading(stderr, runs, counts)
    return SimpleNamespace(counter=reading, counter_error=error)


class ReportLineTest(unittest.TestCase):
    def test_the_wraps_of_the_fine_counter_are_recovered_up_to_2_to_the_38(self):
        wrap = 2**32
        cases = [0, 1, 63, 64, 279027, wrap - 1, wrap, wrap + 1,
                 3 * wrap + 12345,  # a 10 s run at 1.3 GHz wraps thrice
                 4_000_000_000 * 10,  # 400 MHz for 100 s
                 2**38 - 64]
        for cycles in cases:
            for phase in (0, 1, 63):
                with self.subTest(cycles=cycles, phase=phase):
                    self.assertEqual(counter.parse(report_line(cycles, phase)), cycles)

    def test_the_cycles_between_reading_the_two_counters_are_kept(self):
        # The fine counter is read a few instructions after the coarse one.
        for cycles in (2**32 - 2, 2**32 + 2, 5 * 2**32):
            for skew in (-8, 8):
                with self.subTest(cycles=cycles, skew=skew):
                    self.assertEqual(counter.parse(report_line(cycles, skew=skew)), cycles + skew)

    def test_anything_else_is_no_figure(self):
        cases = ["kestralon: target fault: data abort at 0x00000000\n", "",
                 "kestralon: cycle counter: fine 0x-5 coarse 0x0 overflow 0x0\n",
                 "prefix " + report_line(7),  # a message from elsewhere
                 report_line(2**39, overflow=0x80000000)]
        for text in cases:
            with self.subTest(text):
                self.assertIsNone(counter.parse(text))

    def test_the_error_stream_keeps_every_other_line(self):
        text = ("kestralon: cannot allocate the two benchmark records\n" + report_line(10)
                + "kestralon: target fault: undefined instruction at 0x00008000\n")
        self.assertEqual(counter.without(text),
                         "kestralon: cannot allocate the two benchmark records\n"
                         "kestralon: target fault: undefined instruction at 0x00008000\n")

    def test_no_figure_per_run_says_why(self):
        overflow = report_line(2**39, overflow=0x80000000)
        cases = [(overflow, 1000, "overflowed"), ("", 1000, "reported no cycle counter"),
                 (report_line(24), 0, "no runs")]
        for text, runs, said in cases:
            with self.subTest(said):
                reading, error = counter.reading(text, runs, "cycles")
                self.assertIsNone(reading)
                self.assertIn(said, error)


class FiguresTest(unittest.TestCase):
    estimate = SimpleNamespace(cycles_per_run=275.0, runs_per_second_per_mhz=1e6 / 275.0)

    def test_measured_cycles_beside_the_estimate_and_as_time(self):
        measured = outcome(report_line(2_900_000_000), 10_000_000)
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
        measured = outcome(report_line(279027), 1000, "instructions")
        line = measured_cycles.summary_lines(measured, self.estimate)[0]
        self.assertEqual(line, "measured instructions per run: 279.0 (the core's cycle counter "
                               "over 1,000 runs, which counts instructions under QEMU's -icount, "
                               "not cycles)")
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
