"""Addresses to the routines that hold them (the count's profile by
routine is tests/tools/engine_test.py's)."""
import unittest

from kestralon.trace import reader
from kestralon.program.elf import STT_FUNC, Symbol


def function(name, address, size):
    return Symbol(name, address, size, STT_FUNC, ".text", False)


# main at 0x1000, Proc_1 (mangled) at 0x2000, and strcmp under two names
# and without a size, so it runs up to the last routine at 0x4000.
ROUTINES = reader.RoutineMap([
    function("main", 0x1000, 0x20),
    function("_Z6Proc_1P6record", 0x2000, 0x10),
    function("__strcmp_arm", 0x3000, 0),
    function("strcmp", 0x3000, 0),
    function("_exit", 0x4000, 4),
])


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
