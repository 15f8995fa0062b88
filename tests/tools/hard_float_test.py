"""The Cortex-R5F with the hard-float ABI: the build passes the arguments in
VFP registers and turns the floating-point unit on before any C code; every
hard-float configuration (gcc ARM and Thumb, clang) builds, validates,
counts and is estimated under QEMU's cortex-r5f; and a hard-float program
runs on the R5F when no target is named, and stops with one line on a core
without the unit."""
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
FP_ARCH_TAG, VFPV4_D16 = 10, 6  # Tag_FP_arch and its value for VFPv4-D16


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



class TargetFromTheElfTest(unittest.TestCase):
    """The core a program given with --elf runs on: the named target's, or
    when none is named the one its build attributes ask for; a program whose
    attributes contradict the named target stops with one line naming the
    target to use, before anything runs."""

    def test_the_build_attributes_choose_or_contradict_the_target(self):
        no_fpu = ("is built for a floating-point unit (Tag_FP_arch: VFPv3-D16, "
                  "Tag_ABI_VFP_args: VFP registers), which the Cortex-R5 of target cortex-r5 "
                  "does not have; run it on target cortex-r5f")
        # (what, program, --target, $KEST_PLATFORM, the target it ran on or the refusal)
        cases = [
            ("hard float, no target named", R5F_ELF, None, None, "cortex-r5f"),
            ("hard float on the R5F", R5F_ELF, "cortex-r5f", None, "cortex-r5f"),
            ("hard float on the R5", R5F_ELF, "cortex-r5", None, no_fpu),
            ("hard float, the R5 named by the environment", R5F_ELF, None, "cortex-r5", no_fpu),
            ("soft float, no target named", SOFT_ELF, None, None, "cortex-r5"),
            ("soft float on the R5F", SOFT_ELF, "cortex-r5f", None, "cortex-r5f"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for what, elf, target, environment, expected in cases:
                with self.subTest(what):
                    path = os.path.join(scratch, "count.json")
                    args = ["count", "--elf", elf, "--no-record", "--json", path]
                    if target:
                        args += ["--target", target]
                    env = {"KEST_PLATFORM": environment} if environment else {"KEST_PLATFORM": ""}
                    proc = harness.kestralon(*args, env=env, timeout=600)
                    if expected.startswith("cortex-"):
                        self.assertEqual(proc.returncode, 0, proc.stderr)
                        with open(path) as f:
                            data = json.load(f)
                        self.assertEqual(data["platform"]["target"], expected)
                        self.assertEqual(data["result"]["instructions_per_run"],
                                         count_of(SOFT_ELF).per_run)
                        os.remove(path)
                    else:
                        self.assertEqual((proc.returncode, proc.stdout), (2, ""), proc.stderr)
                        self.assertEqual(proc.stderr, f"kestralon: {elf} {expected}, whose core "
                                                      "has one\n")
                        self.assertFalse(os.path.exists(path))

    def test_a_floating_point_unit_the_r5f_lacks_is_refused_on_it(self):
        # The hard-float build with its attributes saying VFPv4-D16, which
        # the Cortex-R5F's VFPv3-D16 does not implement.
        elf = Elf(R5F_ELF)
        tag = elf.attributes["TAG_FP_ARCH"]
        with open(R5F_ELF, "rb") as f:
            program = bytearray(f.read())
        section = elf.section(".ARM.attributes")
        start = section.offset
        found = program.find(bytes([FP_ARCH_TAG, tag]), start, start + section.size)
        self.assertGreater(found, 0)
        program[found + 1] = VFPV4_D16
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "vfpv4.elf")
            with open(path, "wb") as f:
                f.write(program)
            proc = harness.kestralon("count", "--elf", path, "--no-record", timeout=120)
        self.assertEqual((proc.returncode, proc.stdout), (2, ""), proc.stderr)
        self.assertEqual(proc.stderr,
                         f"kestralon: {path} is built for another floating-point unit "
                         "(Tag_FP_arch: VFPv4-D16, Tag_ABI_VFP_args: VFP registers), not the "
                         "Cortex-R5F's VFPv3-D16; build it with -mfpu=vfpv3-d16\n")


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
