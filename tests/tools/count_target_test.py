"""./kestralon count on the target under QEMU: a program of known
instructions per run, the benchmark, a build with module two inlined, and
the failures a user can meet."""
import json
import os
import tempfile
import threading
import unittest
from unittest import mock

from kestralon.plugins import hosts

from harness import count_of, figures_of, kestralon

KESTRALON = os.environ["KEST_TARGET_ELF"]
KNOWN_COUNT = os.environ["KEST_KNOWN_COUNT_ELF"]
ONE_UNIT = os.environ["KEST_ONE_UNIT_ELF"]
FAULTING = os.environ["KEST_FAULTING_ELF"]
FAKE_CLOCK_LIB = os.environ["KEST_FAKE_CLOCK_LIB"]
TIMEOUT = 60.0
# The most instructions a run of the default build may take.
MOST_PER_RUN = 290


class KnownCountTest(unittest.TestCase):
    def test_exact_instructions_and_calls_of_an_assembly_loop(self):
        # Per run: 10 nops, bl, subs and bne in count_loop; nop and bx lr in
        # count_tick.
        measured = count_of(KNOWN_COUNT, hosts.load(), TIMEOUT)
        self.assertEqual(measured.per_run, 15)
        self.assertEqual([(row.name, row.instructions_per_run, row.calls_per_run)
                          for row in measured.routines],
                         [("count_loop", 13, 0), ("count_tick", 2, 1)])
        self.assertEqual([(row.caller, row.callee, row.calls_per_run) for row in measured.calls],
                         [("count_loop", "count_tick", 1)])


class BenchmarkTest(unittest.TestCase):
    def test_default_build_is_faithful_within_budget_and_repeatable(self):
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "count.json")
            first = kestralon("count", "--elf", KESTRALON, "--json", report)
            second = kestralon("count", "--elf", KESTRALON)
            with open(report) as f:
                data = json.load(f)["result"]
        self.assertEqual((first.returncode, first.stderr), (0, ""))
        self.assertEqual(first.stdout, second.stdout)
        lines = first.stdout.splitlines()
        self.assertEqual(lines[0], f"instructions per run: {data['instructions_per_run']}")
        self.assertLessEqual(data["instructions_per_run"], MOST_PER_RUN)
        self.assertEqual(lines[-1], "faithful: all 9 required calls present")
        self.assertTrue(data["verdict"]["ok"])
        routines = {row["name"]: row for row in data["routines"]}
        self.assertEqual(routines["strcmp"]["calls_per_run"], 1)
        self.assertEqual(sum(row["instructions_per_run"] for row in data["routines"]),
                         data["instructions_per_run"])

    def test_module_two_inlined_into_module_one_is_not_faithful(self):
        result = kestralon("count", "--elf", ONE_UNIT)
        self.assertEqual(result.returncode, 1, result.stderr)
        verdict = result.stdout.splitlines()[-1]
        self.assertTrue(verdict.startswith("NOT FAITHFUL: "), verdict)
        # Proc_7, one addition, is always inlined once the compiler sees it.
        self.assertRegex(verdict, r"Proc_7: \d+ calls? per run from module one, 3 required")

    def test_run_reports_the_count_and_fails_an_unfaithful_build(self):
        # Its final values are right: only the count shows the missing calls,
        # and that makes the whole result invalid.
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "run.json")
            result = kestralon("run", "--runs", "10", "--elf", ONE_UNIT, "--json", report)
            with open(report) as f:
                data = json.load(f)["result"]
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertFalse(data["valid"])
        counted = data["instruction_count"]
        self.assertFalse(counted["verdict"]["ok"])
        self.assertIn(f"instructions per run: {counted['instructions_per_run']} (exact",
                      result.stdout)
        self.assertEqual(result.stderr.splitlines()[-1],
                         f"kestralon: INVALID: {counted['verdict']['line']}")
        self.assertEqual(data["verdict"], f"INVALID: {counted['verdict']['line']}")
        self.assertEqual((data["code"], data["problem_codes"]), ("not_faithful", ["not_faithful"]))


class FailureTest(unittest.TestCase):
    def test_each_failure_is_one_line_and_a_status(self):
        with tempfile.TemporaryDirectory() as scratch:
            text_file = os.path.join(scratch, "notes.txt")
            with open(text_file, "w") as f:
                f.write("not a program\n")
            cases = [
                # Traced once first: whether it reads a run count is not known yet.
                ("target fault", ["--elf", FAULTING], {}, 1,
                 "the program failed when traced (exit status 70: "
                 "kestralon: target fault: undefined instruction at 0x"),
                ("time-out", ["--elf", KESTRALON, "--timeout", "0.01"], {}, 1,
                 "did not finish within 0.01 s and was stopped; give a longer time limit"),
                ("no QEMU", ["--elf", KESTRALON], {"PATH": scratch}, 2,
                 "qemu-system-arm not found; install it with"),
                ("not a program", ["--elf", text_file], {}, 2, "is not an ELF file"),
                ("no such file", ["--elf", os.path.join(scratch, "missing.elf")], {}, 2,
                 "cannot read"),
            ]
            for what, args, env, status, message in cases:
                with self.subTest(what):
                    result = kestralon("count", *args, env=env)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith("kestralon: "), result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_output_that_changes_length_between_counts_is_rejected(self):
        # The host clock passing 2 s inside one traced run makes the program
        # print its rates there only: the runs would not cancel out.
        real = hosts.load()

        one_at_a_time = threading.Lock()

        class ClockJumpsAtLastCount(hosts.BaseHost):
            NAME = real.NAME
            CAN_TRACE = real.CAN_TRACE
            COUNTER_COUNTS = real.COUNTER_COUNTS
            version = real.version
            target = real.target

            @staticmethod
            def run(elf, stdin, timeout, trace=None, capture=True, echo=False,
                    trace_registers=False):
                # Preloaded by hand: the host keeps the scripted clock off traced runs.
                script = ({"KEST_FAKE_CLOCK": "100,104", "LD_PRELOAD": FAKE_CLOCK_LIB}
                          if stdin == b"30\n" else {})
                # The traced runs go side by side: one at a time sees the environment.
                with one_at_a_time, mock.patch.dict(os.environ, script):
                    return real.run(elf, stdin, timeout, trace=trace, capture=capture,
                                    echo=echo, trace_registers=trace_registers)

        figures = figures_of(KESTRALON, ClockJumpsAtLastCount, TIMEOUT)
        # Both figures come from these traces, so both are lost, for one reason.
        self.assertIsNone(figures.count)
        self.assertIsNone(figures.cycles)
        self.assertIn("output differs in length with the run count", figures.count_error)
        self.assertEqual(figures.cycles_error, figures.count_error)


if __name__ == "__main__":
    unittest.main()
