"""Reading target programs: the built benchmark as the toolchain's own tools
read it, damaged files, and programs the Cortex-R5 cannot run, which the
tools refuse before starting the host."""
import dataclasses
import os
import re
import subprocess
import tempfile
import unittest

from kestralon.plugins import targets
from kestralon.program.elf import SHT_NOBITS, Elf, ElfError
from kestralon.program.target_check import check_target_program

from harness import kestralon

# Where the benchmark's main starts: code, but no vector table.
MAIN = Elf(os.environ["KEST_TARGET_ELF"]).symbol("main").address

KESTRALON = os.environ["KEST_TARGET_ELF"]
CORTEX_M4 = os.environ["KEST_CORTEX_M4_ELF"]
CORTEX_A9 = os.environ["KEST_CORTEX_A9_ELF"]
NO_VECTORS = os.environ["KEST_NO_VECTORS_ELF"]


def toolchain(*args) -> str:
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


class RealProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = check_target_program(KESTRALON)

    def test_symbols_match_nm(self):
        # nm -S: address, size, kind letter, name; T, t and W (weak) are
        # functions in text.
        expected = set()
        for line in toolchain("arm-none-eabi-nm", "-S", "--defined-only", KESTRALON).splitlines():
            fields = line.split()
            if len(fields) == 4 and fields[2] in "TtW" and not fields[3].startswith("$"):
                expected.add((fields[3], int(fields[0], 16) & ~1, int(fields[1], 16)))
        found = {(s.name, s.address, s.size) for s in self.elf.functions() if s.size}
        self.assertEqual(found, expected)
        proc_1 = self.elf.symbol("Proc_1")
        self.assertEqual((proc_1.name, proc_1.section, proc_1.is_function),
                         ("_Z6Proc_1P6record", ".text", True))
        self.assertTrue(self.elf.symbol("Arr_2_Glob").is_object)
        self.assertIsNone(self.elf.symbol("no_such_routine"))

    def test_sections_match_readelf(self):
        expected = {}
        for line in toolchain("arm-none-eabi-readelf", "-SW", KESTRALON).splitlines():
            fields = line.replace("[ ", "[").split()
            if len(fields) > 6 and fields[0].startswith("[") and fields[1].startswith("."):
                expected[fields[1]] = (fields[2], int(fields[3], 16), int(fields[5], 16))
        found = {s.name: (s.kind, s.address, s.size) for s in self.elf.sections if s.name}
        self.assertEqual({name: (address, size) for name, (_, address, size) in found.items()},
                         {name: (address, size) for name, (_, address, size) in expected.items()})
        self.assertEqual(self.elf.section(".bss").kind, SHT_NOBITS)
        self.assertEqual(self.elf.section_bytes(".bss"), b"")
        self.assertEqual(self.elf.section(".kest_vectors").address, 0)

    def test_compiler_notes(self):
        comment = toolchain("arm-none-eabi-readelf", "-p", ".comment", KESTRALON)
        [compiler] = self.elf.compilers()
        self.assertTrue(compiler.startswith("GCC: "), compiler)
        self.assertIn(compiler, comment)
        self.assertTrue(any("-mcpu=cortex-r5" in line for line in self.elf.command_lines()),
                        self.elf.command_lines())


class DamagedFileTest(unittest.TestCase):
    def test_damaged_files_are_one_line_and_status_2(self):
        with open(KESTRALON, "rb") as f:
            program = f.read()
        with tempfile.TemporaryDirectory() as scratch:
            cases = [
                ("cut in half", program[:len(program) // 2], "is cut short"),
                ("cut short by one byte", program[:-1], "is cut short"),
                ("header only", program[:52], "is cut short: the segment table ends"),
                ("no whole header", program[:40], "is cut short: the ELF header ends"),
                ("64-bit", program[:4] + b"\x02" + program[5:], "is not a 32-bit little-endian"),
                ("section table out of the file",
                 program[:32] + (1 << 30).to_bytes(4, "little") + program[36:],
                 "is cut short: the section table ends"),
                ("zeros", bytes(4096), "is not an ELF file"),
                ("empty", b"", "is not an ELF file"),
                ("a directory", None, "cannot read"),
            ]
            for what, contents, message in cases:
                with self.subTest(what):
                    path = os.path.join(scratch, what.replace(" ", "_"))
                    if contents is None:
                        os.mkdir(path)
                    else:
                        with open(path, "wb") as f:
                            f.write(contents)
                    with self.assertRaises(ElfError) as caught:
                        Elf(path)
                    self.assertIn(message, str(caught.exception))
                    self.assertEqual(caught.exception.status, 2)
                    result = kestralon("count", "--elf", path, env={"PATH": os.environ["PATH"]})
                    self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith("kestralon: "), result.stderr)
                    self.assertIn(path, result.stderr)
                    self.assertIn(message, result.stderr)


class NotForTheTargetTest(unittest.TestCase):
    def test_programs_the_target_cannot_run_are_refused_before_any_run(self):
        cases = [
            ("Cortex-M4", CORTEX_M4, "is built for another core (Tag_CPU_arch_profile: "
                                     "Microcontroller, Tag_CPU_arch: v7E-M"),
            ("Cortex-A9", CORTEX_A9, "is built for another core (Tag_CPU_arch_profile: "
                                     "Application, Tag_CPU_arch: v7"),
        ]
        with tempfile.TemporaryDirectory() as no_host:
            for what, elf, message in cases:
                with self.subTest(what):
                    with self.assertRaises(ElfError) as caught:
                        check_target_program(elf)
                    self.assertIn(message, str(caught.exception))
                    # With no QEMU on PATH, a check that came after starting the
                    # host would say QEMU is missing instead.
                    result = kestralon("count", "--elf", elf, env={"PATH": no_host})
                    self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                    self.assertEqual(result.stderr,
                                     f"kestralon: {caught.exception}\n")
                    self.assertIn("-mcpu=cortex-r5", result.stderr)

    def test_the_check_follows_the_targets_core_facts(self):
        # The real program against targets whose target.json says otherwise.
        real = targets.load("cortex-r5")
        cases = [
            ("another profile", dict(arch_profile="M", name="Cortex-M7"),
             "is built for another core (Tag_CPU_arch_profile: Realtime, Tag_CPU_arch: v7"),
            ("another architecture", dict(arch="v8-R", name="Cortex-R52"), "not the Cortex-R52"),
            ("vectors where main is", dict(vectors_at=MAIN),
             f"has no exception vectors at address {MAIN:#x}: the word at {MAIN:#x} is "),
        ]
        for what, facts, message in cases:
            with self.subTest(what):
                target = dataclasses.replace(real, core=dataclasses.replace(real.core, **facts))
                with self.assertRaisesRegex(ElfError, re.escape(message)):
                    check_target_program(KESTRALON, target)
        self.assertIsNotNone(check_target_program(KESTRALON, real))

    def test_a_program_without_vectors_runs_from_its_entry_with_a_warning(self):
        # Built for the Cortex-R5 with newlib's stock layout: every host starts
        # it at its entry point, but a fault would go unreported.
        result = kestralon("run", "--elf", NO_VECTORS, "--runs", "1", "--no-record")
        warning = (f"kestralon: warning: {NO_VECTORS} has no exception vectors at address 0, "
                   "so it runs from its entry point and a CPU exception on the target will "
                   "not be reported")
        self.assertTrue(result.stderr.startswith(warning), result.stderr)
        # It ran: it is not the benchmark, which the verdict says.
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the program stopped early or is not the benchmark", result.stderr)

    def test_code_at_zero_that_is_no_vector_table_is_refused(self):
        # The real program with its reset vector overwritten by a nop.
        elf = Elf(KESTRALON)
        offset = next(s for s in elf.segments if s.physical_address == 0).offset
        with open(KESTRALON, "rb") as f:
            program = bytearray(f.read())
        program[offset:offset + 4] = (0xE320F000).to_bytes(4, "little")
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "no_reset.elf")
            with open(path, "wb") as f:
                f.write(program)
            with self.assertRaisesRegex(ElfError, "the word at 0x0 is 0xe320f000, not a branch"):
                check_target_program(path)


if __name__ == "__main__":
    unittest.main()
