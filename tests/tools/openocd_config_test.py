"""The board targets' OpenOCD configurations, read by Debian's OpenOCD
0.12.0 with its dummy adapter: each parses and creates the R5 core it
serves, with its examination deferred to GDB's attach; a board target
without one, or a part its configuration does not know, fails here."""
import os
import shutil
import subprocess
import unittest

from kestralon.plugins import targets

OPENOCD = shutil.which("openocd")
# Every run ends at once (-c shutdown); this only bounds a broken one.
LIMIT_SECONDS = 30


def openocd(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([OPENOCD, "-f", "interface/dummy.cfg", *arguments],
                          capture_output=True, text=True, timeout=LIMIT_SECONDS, check=False)


def configuration(target: str) -> str:
    return os.path.join(targets.TARGETS_DIR, target, "openocd.cfg")


def created(listing: str) -> list:
    """(name, type, state) of each target in the `targets` command's table."""
    rows = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[0].rstrip("*").isdigit():
            rows.append((fields[1], fields[2], " ".join(fields[5:])))
    return rows


class ShippedConfigurations(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(OPENOCD, "no openocd: ./kestralon test installs Debian's package")

    def test_each_board_target_ships_one(self):
        boards = [name for name in targets.known() if targets.load(name).board is not None]
        self.assertEqual(sorted(boards), ["am263x-am243x", "zynqmp-rpu"])
        for name in boards:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(configuration(name)), configuration(name))

    def test_each_parses_and_creates_its_core(self):
        cases = [
            # target, settings before the file, the R5 core's target
            ("am263x-am243x", ["-c", "set SOC am263"], "am263.r5fss0_0"),
            ("am263x-am243x", ["-c", "set SOC am243"], "am243.r5fss0_0"),
            ("am263x-am243x", [], "am263.r5fss0_0"),  # the AM263x unless told
            ("zynqmp-rpu", [], "uscale.r5.0"),
        ]
        for target, settings, core in cases:
            with self.subTest(target=target, settings=settings):
                proc = openocd(*settings, "-f", configuration(target), "-c", "targets",
                               "-c", "shutdown")
                self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
                self.assertIn("shutdown command invoked", proc.stderr)
                rows = created(proc.stdout + proc.stderr)
                self.assertEqual([row for row in rows if row[1] == "cortex_r4"],
                                 [(core, "cortex_r4", "examine deferred")])

    def test_what_they_refuse(self):
        cases = [
            # what is wrong, the arguments, what OpenOCD says
            ("a part the file does not know", ["-c", "set SOC am654", "-f",
                                               configuration("am263x-am243x")],
             "SOC 'am654' is not am263 or am243"),
        ]
        for what, arguments, said in cases:
            with self.subTest(what):
                proc = openocd(*arguments, "-c", "shutdown")
                self.assertEqual(proc.returncode, 1, proc.stderr[-2000:])
                self.assertIn(said, proc.stderr)
                self.assertNotIn("shutdown command invoked", proc.stderr)

    def test_the_zynqmp_file_asks_for_a_probe(self):
        proc = subprocess.run([OPENOCD, "-f", configuration("zynqmp-rpu"), "-c", "shutdown"],
                              capture_output=True, text=True, timeout=LIMIT_SECONDS, check=False)
        self.assertEqual(proc.returncode, 1, proc.stderr[-2000:])
        self.assertIn("name the probe's interface before this file", proc.stderr)


if __name__ == "__main__":
    unittest.main()
