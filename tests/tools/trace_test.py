"""Addresses to the routines that hold them (the count's profile by
routine is tests/tools/engine_test.py's)."""
import unittest

from kestralon.trace import reader

# The routine map the engine's tests read their traces against.
from engine_test import ROUTINES


class RoutineMapTest(unittest.TestCase):
    def test_addresses_map_to_the_routine_containing_them(self):
        cases = [
            (0x0fff, reader.UNKNOWN),
            (0x1000, "main"),
            (0x101f, "main"),
            (0x1020, reader.UNKNOWN),  # past main's size
            (0x2000, "Proc_1"),  # demangled
            (0x3ffc, "strcmp"),  # the known name of the two, up to the next routine
            (0x4003, "_exit"),
            (0x4004, reader.UNKNOWN),
        ]
        for address, name in cases:
            with self.subTest(address=hex(address)):
                self.assertEqual(ROUTINES.routine(address), name)

    def test_only_first_instructions_are_entries(self):
        self.assertEqual(ROUTINES.entry(0x3000), "strcmp")
        self.assertIsNone(ROUTINES.entry(0x3004))


if __name__ == "__main__":
    unittest.main()
