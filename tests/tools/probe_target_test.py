"""./kestralon probe under QEMU, where the core's counter counts
instructions: it runs every kernel, counts what the traces count, says the
values are not a measurement of the core, and writes a parameters file
that round-trips and that ./kestralon cycles uses to give the estimates
probe made; each kernel executes the sequence it claims; values other
than the defaults move the estimate as the probe's own estimates say."""
import json
import os
import re
import tempfile
import unittest

from kestralon import paths
from kestralon.errors import INVALID, UserError
from kestralon.measuring import probe_run, probing
from kestralon.plugins import hosts
from kestralon.program.elf import Elf
from kestralon.building import engine_build
from kestralon.model import engine, engine_table, parameters_file, probe_kernels, timing_parameters
from kestralon.trace import disassembly, reader

from harness import kestralon, prepare_tools

ITERATIONS = 1200
KERNELS = os.path.join(paths.BUILD, "cortex-r5", "probe")
KERNEL_LIST = os.path.join(paths.ROOT, "probe", "kernels.json")
# The instructions between the clock readings that are not the iterations':
# the end of the first clock call, the loop's set-up and end, the start of
# the second.
MOST_AROUND_THE_ITERATIONS = 64


def claimed_sequences() -> dict:
    """Each kernel's iteration as kernels.json writes it, but the
    floating-point unit's, which the default target's core lacks."""
    with open(KERNEL_LIST) as f:
        listed = json.load(f)
    return {k["name"]: k.get("prologue", []) + k["body"] * k.get("repeat", 1) + listed["loop"]
            for k in listed["kernels"] if not k.get("fpu")}


def as_claimed(text: str) -> str:
    """objdump's text as kernels.json writes it: no .w/.n, and a branch or
    call to a label without its target."""
    mnemonic, _, operands = text.partition(" ")
    mnemonic = re.sub(r"\.[wn]$", "", mnemonic)
    to_label = re.match(r"[0-9a-f]+ <", operands)
    return (mnemonic if re.fullmatch(r"(blx|bl|b)(eq|ne|vs|vc)?", mnemonic) and to_label
            else f"{mnemonic} {operands}")


def cycles_result(elf: str, parameters: str) -> tuple:
    """(the cycles result of ELF with the parameters file PARAMETERS, its
    error stream)."""
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "cycles.json")
        proc = kestralon("cycles", "--elf", elf, "--parameters", parameters, "--json", report,
                         "--no-record")
        # A kernel is not the benchmark: not faithful, exit status 1.
        if proc.returncode not in (0, 1) or not os.path.exists(report):
            raise AssertionError(proc.stderr)
        with open(report) as f:
            return json.load(f)["result"], proc.stderr


class ProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.file = os.path.join(cls.scratch.name, "parameters.json")
        report = os.path.join(cls.scratch.name, "probe.json")
        cls.proc = kestralon("probe", "--iterations", str(ITERATIONS), "-o", cls.file,
                             "--json", report, timeout=600)
        if cls.proc.returncode != 0:
            raise AssertionError(cls.proc.stderr)
        with open(report) as f:
            cls.report = json.load(f)
        cls.kernels = {k["name"]: k for k in cls.report["source"]["kernels"]}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def kernel_elf(self, name: str) -> str:
        return os.path.join(KERNELS, f"probe_{name}.elf")

    def test_every_kernel_runs_and_the_counter_counts_its_iterations(self):
        self.assertEqual(set(self.kernels), set(claimed_sequences()))
        for name, kernel in self.kernels.items():
            with self.subTest(name):
                self.assertEqual(kernel["iterations"], ITERATIONS)
                # Under QEMU the counter counts the instructions between the
                # clock readings: the iterations the traces count, and a few.
                around = kernel["counter"] - ITERATIONS * kernel["instructions_per_iteration"]
                self.assertTrue(0 < around < MOST_AROUND_THE_ITERATIONS, around)
                self.assertAlmostEqual(kernel["measured_per_iteration"],
                                       kernel["counter"] / ITERATIONS, places=4)
        self.assertEqual(self.report["schema"], "kestralon-probe/1")
        self.assertEqual(self.report["parameters_file"], self.file)

    def test_it_prints_each_kernel_with_its_count_and_the_time_left(self):
        # The error stream is no terminal here: a line per kernel, in order.
        names = [k["name"] for k in self.report["source"]["kernels"]]
        shown = [line for line in self.proc.stderr.splitlines()
                 if line.startswith("kestralon: probe kernel ")]
        pattern = re.compile(r"kestralon: probe kernel (\w+) \((\d+) of (\d+)"
                             r"(, about \d+ s left)?\)\Z")
        found = [pattern.match(line) for line in shown]
        self.assertTrue(all(found), shown)
        self.assertEqual([(m[1], int(m[2]), int(m[3])) for m in found],
                         [(name, number, len(names)) for number, name in enumerate(names, 1)])
        # The time left is known once a kernel has run.
        self.assertEqual([bool(m[4]) for m in found], [False] + [True] * (len(names) - 1))
        self.assertEqual(self.proc.stderr.splitlines()[-1],
                         "kestralon: probe: tracing and estimating the kernels")

    def test_each_kernel_executes_the_sequence_it_claims(self):
        for name, claimed in claimed_sequences().items():
            with self.subTest(name):
                iteration = self.kernels[name]["iteration"]
                self.assertEqual([as_claimed(row["instruction"]) for row in iteration], claimed)
                self.assertEqual({row["executions"] for row in iteration}, {1.0})
                addresses = [int(row["address"], 16) for row in iteration]
                self.assertEqual(addresses, sorted(addresses))
                self.assertEqual(self.kernels[name]["instructions_per_iteration"], len(claimed))

    def test_it_says_the_values_are_not_a_measurement_of_the_core(self):
        source = parameters_file.read(self.file).source
        self.assertTrue(source["emulator"])
        self.assertFalse(source["measurement_of_the_core"])
        self.assertEqual(source["counter_counts"], "instructions")
        self.assertIn("not a measurement of the core", source["description"])
        self.assertEqual((source["host"], source["target"], source["debug_server"]),
                         ("qemu", "cortex-r5", None))
        self.assertTrue(source["host_version"].startswith("QEMU emulator version"))
        self.assertRegex(source["date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIn("NOT A MEASUREMENT OF THE CORE", self.proc.stdout)
        self.assertIn(" counted ", self.proc.stdout)
        self.assertNotIn(" measured ", self.proc.stdout)

    def test_every_parameter_has_its_line_and_its_record(self):
        recorded = self.report["source"]["parameters"]
        self.assertEqual(set(recorded), set(timing_parameters.BY_NAME))
        lines = self.proc.stdout.splitlines()
        for name, choice in recorded.items():
            with self.subTest(name):
                line = next(line for line in lines if line.startswith(f"{name}: "))
                if choice["determined"]:
                    self.assertIn(choice["value"], timing_parameters.BY_NAME[name].values)
                    self.assertRegex(line, r"\((clear|marginal), \d\.\d\d: the next nearest")
                else:
                    self.assertIn("not determined", line)
        checks = [line for line in lines if line.startswith("check load_use (Table 14-2")]
        self.assertEqual(len(checks), 1)

    def test_the_file_round_trips(self):
        read = parameters_file.read(self.file)
        with open(self.file, "rb") as f:
            written = f.read()
        again = os.path.join(self.scratch.name, "again.json")
        parameters_file.write(again, read.values, read.source)
        with open(again, "rb") as f:
            self.assertEqual(f.read(), written)
        self.assertEqual(parameters_file.read(again).values, read.values)
        self.assertEqual(read.values, self.report["parameters"])
        # The file's values are the probe's settings: the defaults elsewhere.
        self.assertEqual(read.settings(timing_parameters.Settings()).to_dict(),
                         self.report["source"]["settings"])

    def test_cycles_uses_the_file_and_gives_the_probes_estimates(self):
        digest = parameters_file.read(self.file).sha256
        for name in ("push_pop", "pc_writes", "shared_hint"):
            with self.subTest(name):
                result, stderr = cycles_result(self.kernel_elf(name), self.file)
                self.assertEqual(result["parameters_file"], {"path": self.file, "sha256": digest})
                self.assertAlmostEqual(result["cycles_per_run"],
                                       self.kernels[name]["estimated_at_the_values_found"],
                                       places=3)
                self.assertEqual(stderr.splitlines(), [
                    f"kestralon: warning: {self.file} was written under an emulator: its values "
                    "are not a measurement of the core"])
                # The range is over what the file leaves open: under QEMU's
                # instruction counts the probe settles every parameter but
                # the few no kernel tells apart.
                self.assertLess(result["range"]["high"] - result["range"]["low"],
                                self.defaults_range(name))

    def defaults_range(self, name: str) -> float:
        proc = kestralon("cycles", "--elf", self.kernel_elf(name), "--json", "-", "--no-record")
        self.assertIn(proc.returncode, (0, 1), proc.stderr)  # a kernel is not faithful
        found = json.loads(proc.stdout)["result"]["range"]
        return found["high"] - found["low"]

    def test_values_other_than_the_defaults_move_the_estimate_their_way(self):
        source = parameters_file.read(self.file).source
        # (kernel, parameter, value, whether it costs more than the default)
        cases = [("taken_branches", "taken_branch_bubble", 2, True),
                 ("it_blocks", "it_cycles", 0, False),
                 ("shared_hint", "thrash_hysteresis", "private", False),
                 ("push_pop", "multiple_base_latency", "forwarded", False),
                 ("cp15_reads", "cp15_read_cycles", 1, False),
                 ("veneer_calls", "veneer_branch", "return", True),
                 ("veneer_calls", "veneer_branch", "predicted", False),
                 ("table_jumps", "jump_table_branch", "predicted", False),
                 ("offset_address", "address_offset_register", "early", False),
                 ("load_then_multiply", "load_to_early_register", "normal", False),
                 ("load_then_call", "paired_branches", "predicted", False)]
        for name, parameter, value, dearer in cases:
            kernel = self.kernels[name]
            with self.subTest(name, **{parameter: value}):
                estimates = [row for row in kernel["estimates"]
                             if row["values"][parameter] in (value, _default(parameter))
                             and all(v == kernel["estimated_with"].get(k, _default(k))
                                     for k, v in row["values"].items() if k != parameter)]
                by_value = {row["values"][parameter]: row for row in estimates}
                self.assertEqual(len(by_value), 2)
                # The file: the values beside the probe's estimates, and this one.
                path = os.path.join(self.scratch.name, f"{name}.json")
                parameters_file.write(path, {**kernel["estimated_with"],
                                             **by_value[value]["values"]}, source)
                result, _ = cycles_result(self.kernel_elf(name), path)
                self.assertEqual(result["settings"][parameter], value)
                self.assertAlmostEqual(result["cycles_per_run"],
                                       by_value[value]["cycles_per_iteration"], places=3)
                # And its way: dearer bubbles, MRCs and veneers taken as
                # returns; free IT instructions, private hints, a base
                # forwarded to the next address, predicted veneers and jumps,
                # an offset register read as an Early Reg, a load's result
                # forwarded to the multiplier.
                at_default = by_value[_default(parameter)]["cycles_per_iteration"]
                self.assertEqual(result["cycles_per_run"] > at_default, dearer)
                self.assertNotEqual(result["cycles_per_run"], at_default)


def _default(name: str):
    return timing_parameters.BY_NAME[name].default


class ModelAsBoard(hosts.BaseHost):
    """A board whose core is the cycle model at SETTINGS: a kernel's counter
    is the model's cycles for its iterations, and a few more for the clock
    calls, as a board's counter would show them."""
    NAME = "model"
    CAN_TRACE = False  # the probe traces under QEMU
    COUNTER_COUNTS = "cycles"
    HostMissing = hosts.HostMissing

    def __init__(self, settings):
        self.qemu = hosts.load("qemu")
        self.target = self.qemu.target
        self.settings = settings

    def version(self) -> str:
        return "the cycle model as a board"

    def run(self, elf: str, stdin: bytes, timeout: float, **_) -> hosts.Result:
        iterations = int(stdin)
        program = engine_table.TracedProgram(disassembly.disassemble(elf),
                                             reader.RoutineMap.from_elf(Elf(elf)))
        runs = probing.TRACED_ITERATIONS[0], probing.TRACED_ITERATIONS[-1]
        job = engine.Job(engine_build.executable(), program, [self.settings])
        cycles = [run.settings[0].cycles
                  for run in engine.traced_at(job, elf, self.qemu, timeout, runs)]
        counted = (cycles[1] - cycles[0]) * iterations // (runs[1] - runs[0]) + 40
        line = (f"kestralon: cycle counter: fine 0x{counted % (1 << 32):08x} coarse "
                f"0x{counted // 64:08x} overflow 0x00000000\n")
        return hosts.Result(0, f"iterations: \n{iterations} iterations\n".encode(),
                            line.encode(), False)


class ModelAsBoardTest(unittest.TestCase):
    def test_the_kernels_tell_every_value_apart(self):
        # Every parameter away from its default: the probe finds each.
        chosen = dict(taken_branch_bubble=1, pair_at_branch_target=True,
                      dual_issue_data_pairs=True, dual_issue_multi_cycle_first=True,
                      multiple_base_latency="forwarded", pc_write_cycles=8, it_cycles=0,
                      history_bits=4, history_all_branches=True, index_hash="gshare",
                      thrash_hysteresis="none", cp15_read_cycles=1, veneer_branch="return",
                      jump_table_branch="predicted", address_offset_register="early",
                      load_to_early_register="normal", paired_branches="predicted")
        # Their kernels need the floating-point unit, which this target's
        # core lacks: not determined, and kept at their defaults.
        without_the_unit = {"vfp_divide_blocks", "vfp_integer_pairs"}
        # The predictor's kernels are written for a global history: the
        # board keeps one, and the probe finds it, clearly.
        kept = {"pattern_history": "global"}
        self.assertEqual(set(chosen) | without_the_unit | set(kept),
                         set(timing_parameters.BY_NAME))
        self.assertTrue(all(value != _default(name) for name, value in chosen.items()))
        settings = timing_parameters.Settings(**chosen, **kept)
        kernels = probe_kernels.for_target(probe_kernels.load(), hosts.load("qemu").target)
        prepare_tools("qemu")  # the board's kernels are traced under QEMU here
        probe = probing.run(kernels, lambda kernel: os.path.join(KERNELS,
                                                                 f"{kernel.program}.elf"),
                            ModelAsBoard(settings), 120_000, 120)
        self.assertEqual(probe.found(), {**chosen, **kept})
        self.assertEqual(probe.settings, settings)
        for unit in probe.units:
            for choice in unit.choices:
                with self.subTest(choice.parameter):
                    if choice.parameter in without_the_unit:
                        self.assertFalse(choice.determined)
                        self.assertEqual(choice.value, _default(choice.parameter))
                    else:
                        self.assertTrue(choice.determined and choice.clear and choice.fits)
        for kernel in probe.kernels:
            self.assertAlmostEqual(kernel.measured, kernel.at_values, delta=0.001)


class FailureTest(unittest.TestCase):
    def test_a_bad_output_or_count_is_one_line_before_any_run(self):
        cases = [(["-o", "-"], "-o needs a file name"),
                 (["--iterations", "0"], "is not a run count above 0"),
                 (["-o", "/proc/parameters.json"], "cannot write in /proc")]
        for args, message in cases:
            with self.subTest(args=args):
                proc = kestralon("probe", *args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(message, proc.stderr)

    def test_a_program_that_is_not_a_kernel_is_named(self):
        host = hosts.load()
        cases = [(os.environ["KEST_KNOWN_COUNT_ELF"], "did not report its iterations"),
                 (os.environ["KEST_FAULTING_ELF"], "crashed on the target (target fault: ")]
        for elf, message in cases:
            with self.subTest(elf=os.path.basename(elf)):
                with self.assertRaises(UserError) as caught:
                    probe_run.measure(elf, "k", 10, 60, host)
                self.assertEqual(caught.exception.status, INVALID)
                self.assertIn(f"the probe kernel k {message}", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
