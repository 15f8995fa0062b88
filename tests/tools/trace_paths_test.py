"""The two ways the cycle model sees a run agree exactly: QEMU's text trace
read by the engine, and the model run inside a QEMU of 9.0 or later as its
plug-in. Every traced program the tests build, under every setting of the
range with the per-address tally, whole and by calls of a routine and by
passes through a region: the totals, the routines, the tallies per
address, the per-call figures, the count's executions and entries and the
program's output are the same. Runs where such a QEMU is found (the set-up
fetches one where the system's is older)."""
import glob
import os
import unittest
from concurrent.futures import ThreadPoolExecutor

from kestralon.building import engine_build
from kestralon.measuring import measurement
from kestralon.plugins import hosts
from kestralon.program import program as programs
from kestralon.model import engine, estimate, timing_parameters

HOST = hosts.load("qemu")
SETTINGS = [s for _, _, s in estimate.settings_to_try(timing_parameters.Settings())]
TIMEOUT = 120.0
TYPED = b"10\n"  # the run count of the programs that read one; the rest ignore it
# The programs: the benchmark, and every one the tools' tests build for the
# target and trace (the timing cases, the per-call routines, the known count).
PROGRAM_FOLDER = os.path.dirname(os.environ["KEST_PER_CALL_ELF"])
TRACED = sorted(glob.glob(os.path.join(PROGRAM_FOLDER, "timing_*.elf"))) + [
    os.environ["KEST_TARGET_ELF"], os.environ["KEST_PER_CALL_ELF"],
    os.path.join(PROGRAM_FOLDER, "known_count.elf"), os.path.join(PROGRAM_FOLDER, "one_unit.elf")]
VFP_FOLDER = os.environ.get("KEST_VFP_CASES", "")


def static_side(elf: str, target=None):
    program = programs.read(elf, target or HOST.target)
    tracer, routines, _ = measurement._prepared(program, HOST)
    static, error = measurement._static_side(program, routines)
    assert error is None, error
    return static, routines


def both(elf: str, host, static, **job) -> tuple:
    """ELF's Run through the text trace and through the plug-in."""
    runs = []
    for path in (engine.TEXT, engine.PLUGIN_ONLY):
        the_job = engine.Job(engine_build.executable(), static, SETTINGS, path=path, **job)
        runs.append(engine.traced(the_job, elf, host, TIMEOUT, TYPED))
    return tuple(runs)


@unittest.skipUnless(HOST.model_qemu(), "no QEMU of 9.0 or later here for the plug-in path")
class TracePathsTest(unittest.TestCase):
    def assert_same(self, text, inside):
        self.assertEqual(inside.records, text.records)
        self.assertEqual(inside.output, text.output)
        for s, (a, b) in enumerate(zip(text.settings, inside.settings)):
            self.assertEqual((b.cycles, b.instructions), (a.cycles, a.instructions),
                             f"setting {s}")
            self.assertEqual(b.by_routine, a.by_routine, f"setting {s}")
        self.assertEqual(len(inside.settings), len(SETTINGS))
        self.assertEqual(inside.executions, text.executions)
        self.assertEqual(inside.entries, text.entries)
        self.assertEqual(inside.tally, text.tally)
        self.assertEqual(inside.passes, text.passes)

    def check_whole(self, elves: list, target=None):
        host = hosts.load("qemu", target) if target is not None else HOST

        def one(elf):
            static, _ = static_side(elf, host.target)
            return elf, both(elf, host, static, detail=True)

        with ThreadPoolExecutor(4) as pool:
            for elf, (text, inside) in pool.map(one, elves):
                with self.subTest(program=os.path.basename(elf)):
                    self.assertGreater(text.records, 0)
                    self.assertIsNotNone(text.tally)
                    self.assert_same(text, inside)

    def test_every_traced_program_whole(self):
        self.check_whole(TRACED)

    @unittest.skipUnless(VFP_FOLDER, "the R5F's cases are not built in this tree")
    def test_every_floating_point_case_whole(self):
        from kestralon.plugins import targets
        self.check_whole(sorted(glob.glob(os.path.join(VFP_FOLDER, "timing_*.elf"))),
                         targets.load("cortex-r5f"))

    def test_calls_of_each_routine_and_passes_through_a_region(self):
        # (program, routines whose calls are measured, a region from one to another)
        cases = [(os.environ["KEST_TARGET_ELF"], ["Proc_1", "Proc_7", "Func_2", "memcpy"],
                  ("Proc_8", "Func_2")),
                 (os.environ["KEST_PER_CALL_ELF"], ["loop_routine", "varying", "chain"], None)]
        for elf, names, region in cases:
            static, routines = static_side(elf)
            starts = dict(zip(routines.names, routines.starts))
            for name in names:
                with self.subTest(program=os.path.basename(elf), calls_of=name):
                    text, inside = both(elf, HOST, static, entry=starts[name])
                    self.assertIsNotNone(text.passes)
                    self.assert_same(text, inside)
            if region:
                with self.subTest(program=os.path.basename(elf), region=region):
                    text, inside = both(elf, HOST, static,
                                        region=(starts[region[0]], starts[region[1]]))
                    self.assertGreater(text.passes.count, 0)
                    self.assert_same(text, inside)


if __name__ == "__main__":
    unittest.main()
