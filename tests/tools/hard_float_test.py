"""The Cortex-R5F with the hard-float ABI: the build passes the arguments in
VFP registers and turns the floating-point unit on before any C code; every
hard-float configuration (gcc ARM and Thumb, clang) builds, validates,
counts and is estimated under QEMU's cortex-r5f; and a hard-float program
on a core without the unit stops with one line."""
import json
import os
import re
import subprocess
import tempfile
import unittest

from kestralon.program.elf import Elf

import harness
from harness import count_of

R5F_ELF = os.environ["KEST_R5F_ELF"]
SOFT_ELF = os.environ["KEST_TARGET_ELF"]
VFP_REGISTER_ARGUMENTS = 1  # Tag_ABI_VFP_args


def kestralon(*args):
    return harness.kestralon(*args, timeout=600)


def disassembly(elf: str, function: str) -> str:
    return subprocess.run(["arm-none-eabi-objdump", "-d", f"--disassemble={function}", elf],
                          capture_output=True, text=True, check=True).stdout


class BuildTest(unittest.TestCase):
    def test_the_build_is_hard_float_and_enters_through_the_fpu_start_up(self):
        elf = Elf(R5F_ELF)
        self.assertEqual(elf.attributes.get("TAG_ABI_VFP_ARGS"), VFP_REGISTER_ARGUMENTS)
        start = elf.symbol("kest_fpu_reset")
        self.assertEqual(elf.entry, start.address)
        reset = disassembly(R5F_ELF, "kest_fpu_reset")
        # CPACR, ISB, FPEXC.EN, then newlib's start-up.
        self.assertRegex(reset, r"(?s)mcr\s+15, 0, r0, cr1, cr0, \{2\}.*isb.*vmsr\s+fpexc, r0"
                                r".*\sb\s")
        # The report's arithmetic is the VFP's.
        self.assertRegex(disassembly(R5F_ELF, "main"), r"\tv(cvt|div|mul)")

    def test_a_core_without_the_fpu_stops_at_the_first_vfp_instruction(self):
        proc = kestralon("run", "--elf", R5F_ELF, "--target", "cortex-r5", "--runs", "1",
                         "--no-record")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertRegex(proc.stderr.splitlines()[-1],
                         r"crashed on the target \(target fault: undefined instruction at 0x")


class ConfigurationsTest(unittest.TestCase):
    def test_every_hard_float_configuration_builds_validates_counts_and_is_estimated(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "compare.json")
            proc = kestralon("compare", "--target", "cortex-r5f", "--build-dir",
                             os.path.join(scratch, "builds"), "--json", path, "--no-record")
            with open(path) as f:
                entries = {entry["name"]: entry for entry in json.load(f)["result"]["configs"]}
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(sorted(entries),
                         ["clang-o3-arm-hard", "gcc-o3-arm-hard", "gcc-o3-thumb-hard"])
        for name, entry in entries.items():
            with self.subTest(name):
                self.assertTrue(entry["ok"], entry["problems"])
                self.assertTrue(entry["final_values_valid"])
                self.assertTrue(entry["faithful"])
                self.assertIn("-mfloat-abi=hard", entry["program"]["compile_flags"])
                self.assertGreater(entry["cycles_per_run"], 0)
        self.assertTrue(re.search(r"-mthumb", " ".join(
            entries["gcc-o3-thumb-hard"]["program"]["compile_flags"])))
        # The runs have no floating point: the hard-float build executes
        # the soft-float build's instructions per run.
        soft = count_of(SOFT_ELF).per_run
        self.assertEqual(entries["gcc-o3-arm-hard"]["instructions_per_run"], soft)


if __name__ == "__main__":
    unittest.main()
