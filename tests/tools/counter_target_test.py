"""The core's cycle counter on the target under QEMU, where -icount shift=0
makes it count instructions: its figure is the exact count of the runs
plus the few instructions of the clock calls, the same under both hosts,
and it stays out of the transcript and of the harness's error stream."""
import json
import os
import tempfile
import unittest

from kestralon.measuring import harness
from kestralon.plugins import hosts

from harness import count_of, kestralon, prepare_tools

KESTRALON = os.environ["KEST_TARGET_ELF"]
TIMEOUT = 120.0
RUN_COUNTS = (1000, 3000)
# The instructions between the two clock readings that are not the runs':
# the end of the first clock call, the loop's set-up and end, the start of
# the second call.
MOST_AROUND_THE_RUNS = 64


class InstructionCountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.per_run = count_of(KESTRALON, hosts.load("qemu"), TIMEOUT).per_run
        for host in ("qemu", "gdb"):
            prepare_tools(host, measured=True, traced=False)
        cls.counted = {(host, runs): harness.run_validated(KESTRALON, runs, TIMEOUT,
                                                           hosts.load(host))
                       for host in ("qemu", "gdb") for runs in RUN_COUNTS}

    def test_the_counter_counts_the_runs_instructions_exactly(self):
        for host in ("qemu", "gdb"):
            with self.subTest(host):
                few, many = (self.counted[host, runs] for runs in RUN_COUNTS)
                for outcome in (few, many):
                    self.assertTrue(outcome.ok, outcome.line())
                    self.assertEqual(outcome.counter.counts, "instructions")
                # The difference is the runs' alone; what is left is the same
                # small number around them.
                self.assertEqual(many.counter.cycles - few.counter.cycles,
                                 (RUN_COUNTS[1] - RUN_COUNTS[0]) * self.per_run)
                around = few.counter.cycles - RUN_COUNTS[0] * self.per_run
                self.assertTrue(0 < around < MOST_AROUND_THE_RUNS, around)
                self.assertAlmostEqual(few.counter.per_run, self.per_run,
                                       delta=MOST_AROUND_THE_RUNS / RUN_COUNTS[0])

    def test_both_hosts_count_the_same_and_keep_it_out_of_the_transcript(self):
        for runs in RUN_COUNTS:
            qemu, gdb = self.counted["qemu", runs], self.counted["gdb", runs]
            self.assertEqual(gdb.counter.cycles, qemu.counter.cycles)
            self.assertEqual(gdb.stdout, qemu.stdout)
            for outcome in (qemu, gdb):
                self.assertNotIn("cycle counter", outcome.stdout)
                self.assertNotIn("cycle counter", outcome.stderr)


class RunCommandTest(unittest.TestCase):
    def test_the_summary_and_result_give_the_measured_cycles_and_their_time(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            proc = kestralon("run", "--elf", KESTRALON, "--runs", "2000", "--mhz", "400",
                             "--json", path, "--no-record")
            with open(path) as f:
                document = json.load(f)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        result = document["result"]
        section = result["cycle_counter"]
        per_run = result["instruction_count"]["instructions_per_run"]
        self.assertEqual((section["runs"], section["counts"], section["mhz"]),
                         (2000, "instructions", 400))
        self.assertEqual(result["measured_cycles_per_run"], round(section["cycles"] / 2000, 3))
        self.assertLess(abs(result["measured_cycles_per_run"] - per_run), 0.05)
        self.assertEqual(section["microseconds_per_run"],
                         round(section["cycles"] / 2000 / 400, 6))
        # Instructions are not set against an estimate of cycles.
        self.assertIsNone(section["difference_from_estimate_percent"])
        self.assertEqual(document["platform"]["mhz"], 400)
        self.assertIn(f"measured instructions per run: {section['per_run']:.1f} (the core's "
                      "cycle counter over 2,000 runs, which counts instructions under QEMU's "
                      "-icount, not cycles)\n", proc.stdout)
        self.assertRegex(proc.stdout, r"\nat 400 MHz: +[0-9.]+ microseconds per run")
        self.assertNotIn("cycle counter:", proc.stderr)
        self.assertNotIn("cycle counter", result["transcript"])


if __name__ == "__main__":
    unittest.main()
