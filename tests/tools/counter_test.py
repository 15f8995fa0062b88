"""The core's cycle counter as the tools read it, without the target: the
program's report line, what is kept out of its error stream, and the
figures of a run's summary and result."""
import unittest
from types import SimpleNamespace

from kestralon.measuring import command_results
from kestralon.plugins import hosts
from kestralon.program import core_clock, counter
from kestralon.report import measured_cycles, platform, reportable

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
    estimate = SimpleNamespace(cycles_per_run=275.0, low=237.0, runs_per_second_per_mhz=1e6 / 275.0)

    def test_measured_cycles_beside_the_estimate_and_as_time(self):
        measured = outcome(report_line(2_900_000_000), 10_000_000)
        fields = command_results.counter_fields(measured, self.estimate, 400.0)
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
        self.assertEqual(command_results.counter_fields(measured, None)["cycle_counter"]
                         ["difference_from_estimate_percent"], None)

    def test_a_run_without_the_counter_says_so_in_both(self):
        missing = outcome("", 1000)
        self.assertEqual(measured_cycles.summary_lines(missing, self.estimate)[0],
                         f"measured cycles per run: not measured: {missing.counter_error}")
        fields = command_results.counter_fields(missing, self.estimate)
        self.assertEqual((fields["measured_cycles_per_run"], fields["cycle_counter"]),
                         (None, None))
        self.assertEqual(fields["cycle_counter_error"], missing.counter_error)



class CoreClockTest(unittest.TestCase):
    """The counter's rate over the program's whole-second clock against the
    clocks a run names: 10 s by that clock is 9 to 11 s, so 10^10 cycles
    are 909 to 1,111 MHz."""
    CYCLES = 10_000_000_000

    def test_a_clock_is_held_to_the_range_the_whole_second_clock_allows(self):
        cases = [  # seconds, --mhz, the server's, agrees, what is contradicted
            (10, 1000.0, None, True, ()),
            (10, 910.0, None, True, ()),
            (10, 1111.0, None, True, ()),
            (10, 905.0, None, False, ("--mhz 905",)),
            (10, 500.0, None, False, ("--mhz 500",)),
            (10, 1120.0, None, False, ("--mhz 1120",)),
            (10, 1000.0, 400.0, False, ("the server's 400 MHz",)),
            (10, 500.0, 400.0, False, ("--mhz 500", "the server's 400 MHz")),
            (10, None, 1000.0, True, ()),
            (10, None, None, None, ()),
            (2, 4000.0, None, True, ()),  # 1 to 3 s: 3,333 to 10,000 MHz
        ]
        for seconds, given, server, agrees, contradicted in cases:
            with self.subTest(seconds=seconds, given=given, server=server):
                check = core_clock.check(self.CYCLES, seconds, given, server)
                self.assertEqual((check.agrees, check.contradicted), (agrees, contradicted))
                self.assertLessEqual(check.low_mhz, check.implied_mhz)
                self.assertLessEqual(check.implied_mhz, check.high_mhz)
                self.assertEqual(check.line.startswith("CONTRADICTS"), agrees is False)
                self.assertNotIn("\n", check.line)

    def test_the_links_delay_at_the_clock_readings_widens_the_upper_end_only(self):
        # 10,992 million cycles over 12 s by the program's clock: 916 MHz,
        # 846 to 999 MHz with no delay; a core at 1,000 MHz whose clock
        # readings cost the link 0.6 s reads 12 s for its 10.99 s.
        cycles = 10_992_000_000
        cases = [  # link seconds, --mhz, agrees, upper end (MHz, rounded)
            (None, 1000.0, False, 999),
            (0.0, 1000.0, False, 999),
            (0.6, 1000.0, True, 1057),
            (0.6, 1100.0, False, 1057),
            (0.6, 840.0, False, 1057),  # the lower end stays: the link only adds time
            (5.0, 840.0, False, 1832),
            (11.0, 5000.0, True, None),  # the delay could be all of it: no upper end
        ]
        for link, given, agrees, high in cases:
            with self.subTest(link=link, given=given):
                check = core_clock.check(cycles, 12, given, link_seconds=link)
                self.assertEqual(check.agrees, agrees)
                self.assertEqual(round(check.low_mhz), 846)
                self.assertEqual(round(check.high_mhz) if check.high_mhz else None, high)
                self.assertEqual(check.line.startswith("CONTRADICTS"), not agrees)
        self.assertEqual(core_clock.check(cycles, 12, 1000.0, link_seconds=0.6).line,
                         "916 MHz by the core's counter over the program's clock (846 to "
                         "1,057 MHz, allowing 0.60 s of the link's delay at the clock "
                         "readings), as --mhz 1000 says")
        self.assertIn("(846 to any higher clock, allowing 11.00 s",
                      core_clock.check(cycles, 12, 5000.0, link_seconds=11.0).line)

    def test_the_links_delay_is_a_short_runs_time_less_its_cycles(self):
        cases = [  # its host time between the clock readings, its cycles, MHz, delay
            (0.62, 20_000_000, 1000.0, 0.6),
            (0.62, 20_000_000, None, 0.62),  # no clock: all of its time
            (0.01, 20_000_000, 1000.0, 0.0),  # never below nothing
            (None, 20_000_000, 1000.0, None),
            (0.62, None, 1000.0, None),
        ]
        for timed, cycles, mhz, delay in cases:
            with self.subTest(timed=timed, cycles=cycles, mhz=mhz):
                found = core_clock.link_delay(timed, cycles, mhz)
                self.assertEqual(round(found, 6) if found is not None else None, delay)

    def test_the_lines_say_the_verdict_and_the_implied_clock(self):
        self.assertEqual(core_clock.check(self.CYCLES, 10, 1000.0).line,
                         "1,000 MHz by the core's counter over the program's clock (909 to "
                         "1,111 MHz), as --mhz 1000 says")
        self.assertEqual(core_clock.check(self.CYCLES, 10).line,
                         "1,000 MHz by the core's counter over the program's clock (909 to "
                         "1,111 MHz); give it with --mhz")
        self.assertEqual(core_clock.check(self.CYCLES, 10, 500.0).line,
                         "CONTRADICTS --mhz 500: 1,000 MHz by the core's counter over the "
                         "program's clock (909 to 1,111 MHz); the counter's figure is not the "
                         "core's cycles at that clock and is not quoted as them")

    def test_a_clock_too_coarse_to_time_the_counter_checks_nothing(self):
        for seconds in (None, 0, 1):
            with self.subTest(seconds=seconds):
                check = core_clock.check(self.CYCLES, seconds, 500.0)
                self.assertIsNone(check.agrees)
                self.assertIsNone(check.implied_mhz)
                self.assertTrue(check.line.startswith("not checked: the program's clock "
                                                      "measured under 2 s"), check.line)

    def test_a_contradicted_counter_is_kept_but_not_the_measured_figure(self):
        measured = outcome(report_line(2_900_000_000), 10_000_000)
        measured.measured_seconds = 3  # 725 to 1,450 MHz
        for mhz, quoted in ((400.0, False), (1000.0, True)):
            with self.subTest(mhz=mhz):
                check = measured_cycles.clock(measured, mhz)
                fields = command_results.counter_fields(measured, FiguresTest.estimate, mhz, check)
                lines = measured_cycles.summary_lines(measured, FiguresTest.estimate, mhz, check)
                section = fields["cycle_counter"]
                self.assertEqual(section["per_run"], 290.0)
                self.assertEqual(section["clock"]["agrees"], quoted)
                clock_lines = [line for line in lines if line.startswith("core clock: ")]
                self.assertEqual(clock_lines, [f"core clock:           {check.line}"])
                timed = [line for line in lines if line.startswith(f"at {mhz:g} MHz:")]
                if quoted:
                    self.assertEqual(fields["measured_cycles_per_run"], 290.0)
                    self.assertIsNone(fields["cycle_counter_error"])
                    self.assertEqual(section["microseconds_per_run"], 0.29)
                    self.assertEqual(len(timed), 1)
                else:
                    self.assertIsNone(fields["measured_cycles_per_run"])
                    self.assertTrue(fields["cycle_counter_error"].startswith(
                        "not the core's cycles: core clock CONTRADICTS --mhz 400"))
                    self.assertIsNone(section["microseconds_per_run"])
                    self.assertIsNone(section["difference_from_estimate_percent"])
                    self.assertEqual(timed, [])
                    self.assertIn("not set against the estimate", lines[0])

    def test_under_qemu_nothing_is_checked(self):
        measured = outcome(report_line(279027), 1000, "instructions")
        measured.measured_seconds = 10
        self.assertIsNone(measured_cycles.clock(measured, 500.0))


class DebuggerReadingTest(unittest.TestCase):
    """On a board the debugger reads the core's counter at the second clock
    reading; the program's report is only compared with it."""

    def test_the_registers_give_the_cycles_since_the_counters_started(self):
        gdb = hosts.load_module("gdb")
        running = {"PMCR": 0x41020009, "PMCNTENSET": 0x80000001, "PMOVSR": 0}
        cases = [
            # what, the registers read, what the host gives
            ("divided by 64", dict(running, PMCCNTR=1000), {"cycles": 64_000}),
            ("every cycle", dict(running, PMCR=0x41020001, PMCCNTR=1000), {"cycles": 1000}),
            ("not enabled: it counted nothing", dict(running, PMCR=0x41020008, PMCCNTR=1000),
             {"cycles": 0}),
            ("not set to count", dict(running, PMCNTENSET=1, PMCCNTR=1000), {"cycles": 0}),
            ("overflowed", dict(running, PMOVSR=0x80000000, PMCCNTR=5),
             {"error": "the core's cycle counter overflowed between the clock readings "
                       "(PMOVSR.C set)"}),
            ("not read", {"error": "the debug server did not read PMCCNTR"},
             {"error": "the debug server did not read PMCCNTR"}),
            ("not tried", None, None),
        ]
        for what, read, given in cases:
            with self.subTest(what):
                self.assertEqual(gdb.core_cycles(read), given)

    def test_the_program_s_report_stands_only_where_the_debugger_agrees(self):
        runs, cycles = 10_000_000, 2_790_000_000  # a slack of 6,790,000 cycles
        agreeing = report_line(cycles)
        contradicts = ("the program's cycle counter report contradicts the core's counter as "
                       "the debugger read it: it says ")
        cases = [
            # what, the report, the debugger's reading, (figure, source), the error
            ("agreeing", agreeing, {"cycles": cycles - 500}, (cycles, "debugger"), None),
            ("agreeing above", agreeing, {"cycles": cycles + 6_700_000}, (cycles, "debugger"),
             None),
            ("agreeing below", agreeing, {"cycles": cycles - 6_780_000}, (cycles, "debugger"),
             None),
            ("too far apart", agreeing, {"cycles": cycles - 7_000_000}, (None, None),
             f"{contradicts}2,790,000,000 cycles between the clock readings, the debugger "
             "read 2,783,000,000 cycles; the report is not the core's"),
            ("a forged overflow", report_line(cycles, overflow=1 << 31), {"cycles": cycles},
             (None, None), f"{contradicts}the counter overflowed"),
            ("no report", "", {"cycles": cycles}, (cycles, "debugger"), None),
            ("not read", agreeing, {"error": "no mrc"}, (cycles, "program"), None),
            ("not tried", agreeing, None, (cycles, "program"), None),
        ]
        for what, stderr, core, (figure, source), error in cases:
            with self.subTest(what):
                reading, why = counter.reading(stderr, runs, "cycles")
                held = counter.held_to_host(reading, why, core, runs, "cycles")
                self.assertEqual((held.reading.cycles if held.reading else None, held.source),
                                 (figure, source))
                self.assertEqual(held.unverified, core.get("error") if core else None)
                if error is None:
                    self.assertIsNone(held.contradiction)
                else:
                    self.assertTrue(held.contradiction.startswith(error), held.contradiction)
                    self.assertEqual(held.error, held.contradiction)

    def test_a_figure_below_the_model_is_not_quoted(self):
        estimate = FiguresTest.estimate  # its lower bound: 237
        cases = [(213.2, False), (213.4, True), (300.0, True)]  # 237 less 10% is 213.3
        for per_run, quoted in cases:
            with self.subTest(per_run=per_run):
                measured = SimpleNamespace(counter=counter.Reading(round(per_run * 1000), 1000,
                                                                   "cycles"),
                                           counter_error=None)
                fields = command_results.counter_fields(measured, estimate)
                self.assertEqual(fields["measured_cycles_per_run"] is not None, quoted)
                line = measured_cycles.summary_lines(measured, estimate)[0]
                if quoted:
                    self.assertIsNone(fields["cycle_counter_error"])
                    continue
                said = ("faster than the core can run this code; check the program: 213.2 "
                        "measured cycles per run, where the model's lower bound is 237.0 (213.3 "
                        "with its margin of 10%)")
                self.assertEqual(fields["cycle_counter_error"], said)
                self.assertIn(f"not quoted: {said}", line)


class BoardProvenanceTest(unittest.TestCase):
    def test_the_server_is_named_by_its_name_and_version(self):
        cases = [
            ("Open On-Chip Debugger 0.12.0 (2023-01-14-23:37)", "Open On-Chip Debugger 0.12.0"),
            ("Open On-Chip Debugger 0.12.0+dev-01234-gabcdef0 (2024-05-01-10:00)",
             "Open On-Chip Debugger 0.12.0+dev-01234-gabcdef0"),
            ("SEGGER J-Link GDB Server V7.88c Command Line Version",
             "SEGGER J-Link GDB Server V7.88c"),
            ("a server without a number", "a server without a number"),
            (None, "debug server version unknown"),
            ("", "debug server version unknown"),
            ("x" * 200, "x" * 57 + "..."),
        ]
        for version_line, shown in cases:
            with self.subTest(version_line=version_line):
                self.assertEqual(reportable.server_text(version_line), shown)

    def test_the_board_its_clock_and_the_server(self):
        where = {"target": "zynqmp-rpu", "mhz": 500.0,
                 "debug_server": "Open On-Chip Debugger 0.12.0 (2023-01-14-23:37)"}
        self.assertEqual(reportable.board_text(where),
                         "zynqmp-rpu at 500 MHz, Open On-Chip Debugger 0.12.0")
        implied = core_clock.check(10_000_000_000, 10)
        self.assertEqual(reportable.board_text({**where, "mhz": None, "debug_server": None},
                                               implied),
                         "zynqmp-rpu at about 1,000 MHz by its counter (no --mhz), debug server "
                         "version unknown")
        self.assertEqual(reportable.board_text({**where, "mhz": None}),
                         "zynqmp-rpu at a clock not given, Open On-Chip Debugger 0.12.0")
        # The server's address, where the run went through one.
        self.assertEqual(reportable.board_text({**where, "remote": "lab-pc:3334"}),
                         "zynqmp-rpu at 500 MHz, Open On-Chip Debugger 0.12.0 at lab-pc:3334")

    def test_a_server_without_a_version_is_shown_as_version_unknown(self):
        where = {"target": "zynqmp-rpu", "core": "Cortex-R5F", "board": None, "placement": None,
                 "debug_server": None, "remote": "127.0.0.1:3333"}
        self.assertEqual(platform.summary_lines(where)[-1],
                         "debug server:         version unknown (the server at 127.0.0.1:3333 "
                         "gave no answer to monitor version)")
        self.assertEqual(len(platform.summary_lines({**where, "remote": None})), 1)


if __name__ == "__main__":
    unittest.main()
