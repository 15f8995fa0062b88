"""./kestralon probe's decisions and its list of kernels, without a target:
the value nearest the measurements and how clear it is, values the kernels
cannot tell apart, parameters settled together, and the kernels' claims
against what a trace shows."""
import argparse
import fcntl
import io
import json
import os
import tempfile
import unittest
from fractions import Fraction
from unittest import mock

from kestralon.building import tree_lock
from kestralon.commands import probe as probe_command
from kestralon.errors import UserError
from kestralon.report import progress
from kestralon.model import probe_choice, probe_kernels, timing_parameters
from kestralon.model.probe_choice import Measured

DEFAULTS = timing_parameters.Settings()


def measured_by(unit: tuple, measured: float, estimate_of) -> Measured:
    """A kernel's figures: MEASURED, and ESTIMATE_OF(combination) for each
    combination of UNIT's values."""
    return Measured(None, measured, tuple(estimate_of(combination)
                                          for combination in probe_choice.combinations(unit)))


class KernelListTest(unittest.TestCase):
    def test_every_open_parameter_is_settled_once_and_probed(self):
        settled = [name for unit in probe_kernels.UNITS for name in unit]
        self.assertEqual(sorted(settled), sorted(timing_parameters.BY_NAME))
        kernels = probe_kernels.load()
        probed = {kernel.parameter for kernel in kernels}
        for unit in probe_kernels.UNITS:
            with self.subTest(unit=unit):
                self.assertTrue(probe_kernels.unit_kernels(kernels, unit))
        # Each parameter of a unit of one has a kernel of its own.
        self.assertTrue(all(unit[0] in probed for unit in probe_kernels.UNITS if len(unit) == 1))
        checks = probe_kernels.checks(kernels)
        self.assertTrue(checks)
        self.assertTrue(all(kernel.rule for kernel in checks))
        # Every kernel ends in the loop's two instructions.
        for kernel in kernels:
            self.assertEqual(kernel.sequence[-2:], ("subs ip, ip, #1", "bne"))

    def test_a_bad_list_is_one_line(self):
        cases = [
            ("an unknown parameter", {"name": "k", "parameter": "bubbles", "body": ["nop"]},
             "probes 'bubbles', not an open parameter"),
            ("no body", {"name": "k", "parameter": "it_cycles"}, "has no body"),
            ("a check without its rule", {"name": "k", "parameter": None, "body": ["nop"]},
             "names no rule it checks"),
            ("a name that is no identifier", {"name": "a b", "parameter": "it_cycles",
                                               "body": ["nop"]}, "is not an identifier"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "kernels.json")
            for what, entry, message in cases:
                with self.subTest(what):
                    with open(path, "w") as f:
                        json.dump({"loop": [], "kernels": [entry]}, f)
                    with self.assertRaises(UserError) as caught:
                        probe_kernels.load(path)
                    self.assertIn(message, str(caught.exception))
                    self.assertEqual(len(str(caught.exception).splitlines()), 1)


class MismatchTest(unittest.TestCase):
    KERNEL = probe_kernels.Kernel("k", "it_cycles", "", ("it eq", "moveq r1, #1", "subs ip, ip, #1",
                                                          "bne"))

    def listing(self, *texts, times=1):
        return [(0x8340 + 2 * i, text, Fraction(times)) for i, text in enumerate(texts)]

    def test_the_claim_against_the_trace(self):
        # Thumb's width suffixes and a branch's target are not part of the claim.
        good = self.listing("it eq", "moveq r1, #1", "subs.w ip, ip, #1",
                            "bne.n 8340 <probe_loop+0x40>")
        self.assertIsNone(probe_kernels.mismatch(self.KERNEL, good))
        other = self.listing("it ne", "movne r1, #1", "subs.w ip, ip, #1", "bne.n 8340 <x>")
        self.assertEqual(probe_kernels.mismatch(self.KERNEL, other),
                         "instruction 1 of an iteration is it ne, not it eq")
        self.assertEqual(probe_kernels.mismatch(self.KERNEL, good[:3]),
                         "an iteration executes 3 instructions, not 4")
        twice = self.listing("it eq", "moveq r1, #1", "subs.w ip, ip, #1", "bne.n 8340 <x>",
                             times=2)
        self.assertIn("not every instruction runs once an iteration",
                      probe_kernels.mismatch(self.KERNEL, twice))


class ChoiceTest(unittest.TestCase):
    BUBBLE = ("taken_branch_bubble",)
    BUBBLE_ESTIMATES = {0: 18.0, 1: 35.0, 2: 52.0}

    def bubble(self, measured: float):
        kernel = measured_by(self.BUBBLE, measured,
                             lambda c: self.BUBBLE_ESTIMATES[c["taken_branch_bubble"]])
        chosen, (choice,) = probe_choice.choose(self.BUBBLE, DEFAULTS, [kernel])
        self.assertEqual(chosen, {"taken_branch_bubble": choice.value})
        return choice

    def test_the_nearest_value_and_how_clear_it_is(self):
        # (measured, value, rival, clarity, clear, fits)
        cases = [
            (35.3, 1, 2, (16.7 - 0.3) / 17, True, True),
            (18.0, 0, 1, 1.0, True, True),
            (26.5, 0, 1, 0.0, False, True),  # midway: the default, and no clearer
            (30.0, 1, 0, (12 - 5) / 17, False, True),
            (100.0, 2, 1, 1.0, True, False),  # beyond every value: the model misses something
        ]
        for measured, value, rival, clarity, clear, fits in cases:
            with self.subTest(measured=measured):
                choice = self.bubble(measured)
                self.assertTrue(choice.determined)
                self.assertEqual((choice.value, choice.rival), (value, rival))
                self.assertAlmostEqual(choice.clarity, clarity)
                self.assertEqual((choice.clear, choice.fits), (clear, fits))

    def test_values_the_kernels_cannot_tell_apart_keep_the_current_one(self):
        unit = ("it_cycles",)
        current = timing_parameters.Settings(it_cycles=0)
        kernel = measured_by(unit, 40.0, lambda c: 34.0)
        chosen, (choice,) = probe_choice.choose(unit, current, [kernel])
        self.assertEqual(chosen, {"it_cycles": 0})
        self.assertFalse(choice.determined)
        self.assertEqual(choice.same_as, (1,))
        self.assertIsNone(choice.clarity)

    def test_parameters_settled_together(self):
        unit = ("index_hash", "thrash_hysteresis")

        def shared(c):  # one hint for two branches when the history alone indexes it
            return 21.0 if c["index_hash"] == "history" and c["thrash_hysteresis"] != "private" \
                else 13.0

        def hashed(c):  # one hint for two others when the address is hashed in
            if c["index_hash"] == "gshare":
                return {"none": 45.0, "hold": 31.0, "private": 17.0}[c["thrash_hysteresis"]]
            return 17.0

        # The first kernel alone rules out the defaults together, but cannot
        # say which of the two is not the default.
        chosen, choices = probe_choice.choose(unit, DEFAULTS, [measured_by(unit, 13.0, shared)])
        self.assertEqual([c.determined for c in choices], [False, False])
        self.assertEqual(shared(chosen), 13.0)
        self.assertEqual(chosen, {"index_hash": "history", "thrash_hysteresis": "private"})
        # With the second, both are determined.
        chosen, choices = probe_choice.choose(unit, DEFAULTS, [measured_by(unit, 13.2, shared),
                                                               measured_by(unit, 30.5, hashed)])
        self.assertEqual(chosen, {"index_hash": "gshare", "thrash_hysteresis": "hold"})
        self.assertTrue(all(c.determined and c.clear for c in choices))
        by_name = {c.parameter: c for c in choices}
        self.assertEqual(by_name["thrash_hysteresis"].rival, "private")
        self.assertAlmostEqual(by_name["thrash_hysteresis"].gap, 14.0)


if __name__ == "__main__":
    unittest.main()


class BuildLockTest(unittest.TestCase):
    def test_the_kernels_run_with_the_build_tree_free(self):
        # probe builds under the tree's lock, then runs copies of the kernels
        # with the lock let go, so a run of the same target can build.
        class Stop(Exception):
            pass
        seen = {}

        def kernels_run(kernels, path_of, host, iterations, timeout, progress):
            with open(tree_lock.lock_path(tree), "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises while it is held
                fcntl.flock(lock, fcntl.LOCK_UN)
            seen["paths"] = [path_of(kernel) for kernel in kernels]
            seen["read"] = []
            for path in seen["paths"]:
                with open(path, "rb") as f:
                    seen["read"].append(f.read())
            raise Stop()
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "build")
            os.makedirs(os.path.join(tree, "probe"))
            with open(os.path.join(tree, "probe", "probe_add_pairs.elf"), "wb") as f:
                f.write(b"\x7fELF kernel")
            target = mock.Mock(build_dir=tree)
            target.name = "cortex-r5"
            kernel = mock.Mock(program="probe_add_pairs")
            args = argparse.Namespace(target="cortex-r5", output=os.path.join(scratch, "p.json"),
                                      json=None, host="qemu", remote=None, iterations=10,
                                      timeout=1.0)
            with mock.patch.object(probe_command.targets, "load", return_value=target), \
                    mock.patch.object(probe_command.choice, "load_host"), \
                    mock.patch.object(probe_command.probe_kernels, "load"), \
                    mock.patch.object(probe_command.probe_kernels, "for_target",
                                      return_value=[kernel]), \
                    mock.patch.object(probe_command.trees, "build_target"), \
                    mock.patch.object(probe_command.probing, "run", kernels_run):
                with self.assertRaises(Stop):
                    probe_command.main(args)
            self.assertEqual(seen["read"], [b"\x7fELF kernel"])
            self.assertFalse(seen["paths"][0].startswith(tree))
            self.assertFalse(os.path.exists(seen["paths"][0]))  # the copies are cleaned up


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


class ProgressTest(unittest.TestCase):
    def test_a_line_per_step_in_a_log_and_one_bar_on_a_terminal(self):
        cases = [  # stream, step, of, seconds the steps before took (10 s each), shown
            (io.StringIO(), 1, 4, None, "kestralon: probe kernel a (1 of 4)\n"),
            (io.StringIO(), 3, 4, 20.0, "kestralon: probe kernel a (3 of 4, about 20 s left)\n"),
            (Terminal(), 3, 4, 20.0, "\r\033[Kkestralon: [##########..........] probe kernel a "
                                     "(3 of 4, about 20 s left): 0 s"),
        ]
        for stream, number, total, before, shown in cases:
            with self.subTest(terminal=stream.isatty(), number=number):
                with mock.patch.object(progress.time, "monotonic", return_value=100.0):
                    shows = progress.Progress(stream)
                    started = None if before is None else 100.0 - before
                    with shows.counted("probe kernel a", number, total, started):
                        during = stream.getvalue()
                self.assertEqual(during, shown)
                # A bar is wiped when its step ends; a line stays.
                self.assertEqual(stream.getvalue(), shown + ("\r\033[K" if stream.isatty()
                                                             else ""))
