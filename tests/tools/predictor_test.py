"""The branch predictor's hints and their hysteresis against thrashing
(the open parameter thrash_hysteresis), driven without the target."""
import unittest
from dataclasses import replace

from kestralon.trace.predictor import Predictor
from kestralon.trace.timing_parameters import Settings


def wrong_predictions(settings, outcomes) -> int:
    """Wrong predictions over OUTCOMES, (branch address, taken) pairs."""
    predictor = Predictor(settings)
    return sum(not predictor.direction(address, taken) for address, taken in outcomes)


class HysteresisTest(unittest.TestCase):
    # With a history of no bits every branch shares the one hint: 0x100,
    # always taken, and 0x200, never, in turn. Plain 2-bit hints starting
    # weakly not taken flip on every outcome and miss both every time.
    ALIASED = [(0x100, True), (0x200, False)] * 20

    def settings(self, hysteresis: str, history_bits: int = 0):
        return replace(Settings(), history_bits=history_bits, thrash_hysteresis=hysteresis)

    def test_shared_hint_thrashes_without_hysteresis(self):
        self.assertEqual(wrong_predictions(self.settings("none"), self.ALIASED), 40)

    def test_hold_keeps_the_hint_for_one_of_them(self):
        # Two wrong predictions running mark the hint; from then on it moves
        # only on two wrong running, so it keeps serving the never-taken
        # branch and misses only the other.
        self.assertEqual(wrong_predictions(self.settings("hold"), self.ALIASED), 2 + 19)

    def test_private_hints_learn_both(self):
        self.assertEqual(wrong_predictions(self.settings("private"), self.ALIASED), 1)

    def test_hold_changes_nothing_for_a_branch_alone(self):
        # One branch, taken three times in four, under an 8-bit history that
        # learns the pattern: hysteresis or not, the same.
        alone = [(0x100, n % 4 != 3) for n in range(40)]
        self.assertEqual(wrong_predictions(self.settings("hold", 8), alone),
                         wrong_predictions(self.settings("none", 8), alone))


if __name__ == "__main__":
    unittest.main()
