"""The cycle model's reading of its inputs, without the target: objdump's
mnemonics and operands sorted into the timing tables' classes (the trace's
reading is tests/tools/engine_test.py's)."""
import unittest

from kestralon.model import decode as d
from kestralon.trace import disassembly


def S(n: int) -> int:
    """The register number of Sn."""
    return d.S0 + n


VFP_ALL = (d.FPSCR_FLAGS,) + tuple(range(d.S0, d.S0 + 64))


def decoded(line: str, thumb: bool = False):
    raw = "f850 2b04" if thumb else "e5921000"
    program = disassembly.parse(f"    8000:\t{raw} \t{line.replace(' ', chr(9), 1)}\n")
    return d.decode(program[0x8000])


class MnemonicTest(unittest.TestCase):
    def test_conditions_and_flags_are_split_from_the_base(self):
        cases = {"bls": ("b", "ls", False), "bleq": ("bl", "eq", False),
                 "blt": ("b", "lt", False), "blx": ("blx", "", False),
                 "bxle": ("bx", "le", False), "teq": ("teq", "", False),
                 "ldrbeq": ("ldrb", "eq", False), "ldreq.w": ("ldr", "eq", False),
                 "ldrd": ("ldrd", "", False), "movseq": ("mov", "eq", True),
                 "subscs": ("sub", "cs", True), "lsls": ("lsl", "", True),
                 "mls": ("mls", "", False), "pophi": ("pop", "hi", False),
                 "cmphs": ("cmp", "hs", False)}
        for mnemonic, split in cases.items():
            with self.subTest(mnemonic):
                self.assertEqual(d.split_mnemonic(mnemonic), split)


class RolesTest(unittest.TestCase):
    """Which registers an instruction needs early, late or as an address."""

    def test_register_roles_of_each_class(self):
        # (text, thumb, kind, normal, early, very early, late, destinations)
        cases = [
            ("add r4, r5, r1, lsl #1", False, d.DP, (5,), (1,), (), (), (4,)),
            ("add r4, r2, r4, lsl r1", False, d.DP, (2,), (4, 1), (), (), (4,)),
            ("lsr.w ip, r3, ip", True, d.DP, (), (3, 12), (), (), (12,)),
            ("ands r0, r1", True, d.DP, (0, 1), (), (), (), (0,)),
            ("cmp r2, r3", False, d.DP, (2, 3), (), (), (), ()),
            ("movt r6, #1", False, d.DP, (6,), (), (), (), (6,)),
            ("ldr r1, [r2, -r3]", False, d.LOAD, (), (), (2, 3), (), (1,)),
            ("ldr.w r2, [r0], #4", True, d.LOAD, (), (), (0,), (), (2, 0)),
            ("str r1, [r3]", False, d.STORE, (), (), (3,), (1,), ()),
            ("ldrd r2, [r0, #8]", False, d.LOAD_DOUBLE, (), (), (0,), (), (2, 3)),
            ("strd r4, r5, [sp, #-8]!", False, d.STORE_DOUBLE, (), (), (13,), (4, 5), (13,)),
            ("push {r4, r5, r6, lr}", False, d.STORE_MULTIPLE, (), (), (13,), (4, 5, 6, 14),
             (13,)),
            ("ldm lr!, {r0, r1, r2, r3}", False, d.LOAD_MULTIPLE, (), (), (14,), (),
             (0, 1, 2, 3, 14)),
            ("mla r0, r1, r2, r3", False, d.MUL, (), (1, 2), (), (), (0,)),
            ("udiv r1, r8, r9", False, d.DIV, (8, 9), (), (), (), (1,)),
            ("blx r3", False, d.CALL_REGISTER, (3,), (), (), (), (14,)),
            ("tbb [pc, r6]", True, d.TABLE_BRANCH, (), (), (15, 6), (), ()),
            # VFP instructions: S registers numbered from d.S0, a D register
            # as its two S registers, the FPSCR's flags as d.FPSCR_FLAGS.
            ("vmov r0, r1, d7", False, d.VFP, (S(14), S(15)), (), (), (), (0, 1)),
            ("vmov s15, r3", False, d.VFP, (3,), (), (), (), (S(15),)),
            ("vmov.f64 d0, d7", False, d.VFP, (), (), (), (S(14), S(15)), (S(0), S(1))),
            ("vmov.f32 s1, #1.0", False, d.VFP, (), (), (), (), (S(1),)),
            # VMRS and VMSR wait for every VFP operation in flight: they
            # read the FPSCR's flags and every VFP register.
            ("vmrs r2, fpexc", False, d.VFP_SYSTEM, VFP_ALL, (), (), (), (2,)),
            ("vmrs APSR_nzcv, fpscr", False, d.VFP_SYSTEM, VFP_ALL, (), (), (), ()),
            ("vmsr fpexc, r0", False, d.VFP_SYSTEM, VFP_ALL + (0,), (), (), (), ()),
            ("vldr d7, [r3, #8]", False, d.VFP_LOAD, (), (), (3,), (), (S(14), S(15))),
            ("vstr s0, [sp, #4]", True, d.VFP_STORE, (), (), (13,), (S(0),), ()),
            ("vpush {d8-d9}", True, d.VFP_STORE_MULTIPLE, (), (), (13,),
             tuple(S(n) for n in range(16, 20)), (13,)),
            ("vldmia r1!, {d0-d1}", False, d.VFP_LOAD_MULTIPLE, (), (), (1,), (),
             (S(0), S(1), S(2), S(3), 1)),
            ("vcvt.f64.s32 d7, s15", False, d.VFP, (S(15),), (), (), (), (S(14), S(15))),
            ("vadd.f32 s0, s0, s1", False, d.VFP, (S(0), S(1)), (), (), (), (S(0),)),
            # A single-precision VMLA's accumulator is an accumulator (below);
            # a double-precision one's a Late Reg.
            ("vmla.f32 s0, s1, s2", False, d.VFP, (S(1), S(2)), (), (), (), (S(0),)),
            ("vmla.f64 d0, d1, d2", False, d.VFP, (S(2), S(3), S(4), S(5)), (), (),
             (S(0), S(1)), (S(0), S(1))),
            ("vcmpe.f64 d9, #0.0", False, d.VFP, (S(18), S(19)), (), (), (), (d.FPSCR_FLAGS,)),
            ("mrc 15, 0, r3, cr9, cr13, {0}", False, d.COPROCESSOR_READ, (), (), (), (), (3,)),
        ]
        for text, thumb, kind, normal, early, very_early, late, destinations in cases:
            with self.subTest(text):
                x = decoded(text, thumb)
                self.assertEqual((x.kind, x.normal, x.early, x.very_early, x.late,
                                  x.destinations),
                                 (kind, normal, early, very_early, late, destinations))

    def test_only_single_precision_multiply_accumulates_forward_their_accumulator(self):
        # vfp_timing.ACCUMULATOR_FORWARDED: cortex_r4_fmacs to cortex_r4_fmacs,
        # the accumulator read late from any other producer.
        cases = [("vmla.f32 s0, s1, s2", (S(0),), 3), ("vfma.f32 s4, s5, s6", (S(4),), 3),
                 ("vmla.f64 d0, d1, d2", (), 0), ("vadd.f32 s0, s1, s2", (), 0)]
        for text, accumulators, forwarded in cases:
            with self.subTest(text):
                x = decoded(text, False)
                self.assertEqual((x.accumulators, x.accumulator_forwarded),
                                 (accumulators, forwarded))
                self.assertEqual(x.accumulator_late, bool(accumulators))

    def test_vfp_classes_and_conditions(self):
        # (text, class, condition): the class gives the issue cycles and
        # result latency of vfp_timing; the precision comes from the type
        # or the first register.
        cases = [
            ("vdiv.f32 s0, s0, s1", "divide", None),
            ("vsqrt.f64 d0, d1", "divide_d", None),
            ("vadd.f64 d0, d1, d2", "arith_d", None),
            ("vnmls.f32 s0, s1, s2", "mac", None),
            ("vmoveq.f64 d0, d1", "simple_d", d.CONDITION_INDEX["eq"]),
            ("vcvtvc.f32.f64 s0, d1", "convert", d.CONDITION_INDEX["vc"]),
            ("vcmp.f32 s0, s1", "simple", None),
            ("vldr d5, [pc, #44]", "load_d", None),
            ("vmov r9, s13", "to_core", None),
        ]
        for text, name, condition in cases:
            with self.subTest(text):
                x = decoded(text)
                self.assertEqual((x.vfp_class.name, x.condition), (name, condition))
        self.assertTrue(decoded("vmrs APSR_nzcv, fpscr").sets_flags)
        self.assertTrue(decoded("vmrs APSR_nzcv, fpscr").waits_for_vfp)
        self.assertEqual(decoded("vldmia r0, {d16-d31}").register_list,
                         tuple(S(n) for n in range(32, 64)))

    def test_multiply_accumulators(self):
        # Table B.9: MLA's and SMLAL's accumulators are Late Regs, SMLAxy's
        # and SMLAD's are not; the result width decides the forwarding.
        cases = [("mla r0, r1, r2, r3", (3,), True, 32, (0,)),
                 ("smlabb r4, r5, r6, r1", (1,), False, 32, (4,)),
                 ("smlad r4, r5, r6, r1", (1,), False, 32, (4,)),
                 ("smlal r0, r1, r2, r3", (0, 1), True, 64, (0, 1)),
                 ("smlaldx r0, r1, r2, r3", (0, 1), False, 64, (0, 1)),
                 ("mul r0, r1, r2", (), True, 32, (0,))]
        for text, accumulators, late, width, destinations in cases:
            with self.subTest(text):
                x = decoded(text)
                self.assertEqual((x.accumulators, x.result_width, x.destinations),
                                 (accumulators, width, destinations))
                if accumulators:
                    self.assertEqual(x.accumulator_late, late)
                self.assertIn(accumulators[0] if accumulators else 1, x.sources)

    def test_flag_setting(self):
        cases = {"muls r1, r5, r6": True, "mul r1, r5, r6": False, "cmp r0, #1": True,
                 "adds r0, r1, #1": True, "add r0, r1, #1": False, "moveq r4, #1": False,
                 "tst r0, r1": True}
        for text, sets in cases.items():
            with self.subTest(text):
                self.assertEqual(decoded(text).sets_flags, sets)

    def test_addressing_forms_that_take_three_cycles(self):
        # Table 14-12: pre-indexed with a negative register offset or a shift
        # other than LSL #1-3; Table 14-15: LDRD with a negative register offset.
        cases = {"ldr r1, [r2, -r3]": True, "ldr r1, [r2, r3, lsl #2]": False,
                 "ldr r1, [r2, r3, lsl #4]": True, "ldr r1, [r2, r3, asr #1]": True,
                 "ldr r1, [r2], -r3": False, "ldr r1, [r2, #-4]": False,
                 "ldrd r2, r3, [r0, -r1]": True, "ldrd r2, r3, [r0, r1]": False}
        for text, three in cases.items():
            with self.subTest(text):
                self.assertEqual(decoded(text).three_cycle, three)

    def test_returns_calls_and_branches(self):
        self.assertTrue(decoded("pop {r4, pc}").is_return)
        self.assertTrue(decoded("ldr pc, [sp], #4").is_return)
        self.assertFalse(decoded("ldr pc, [r3]").is_return)
        self.assertTrue(decoded("bx lr").is_return)
        # A linker veneer's BX: GNU ld's bx pc, or a BX in a routine named as
        # ld names its veneers; a BX elsewhere is none.
        self.assertTrue(decoded("bx pc", thumb=True).is_veneer)
        self.assertFalse(decoded("bx lr").is_veneer)
        for routine, veneer in (("__strcmp_from_thumb", True), ("__time_from_arm", True),
                                ("__memcpy_veneer", True), ("strcmp", False), (None, False)):
            with self.subTest(routine):
                self.assertEqual(d.mark_veneer(decoded("bx ip"), routine).is_veneer, veneer)
        self.assertFalse(d.mark_veneer(decoded("ldr pc, [pc, #-4]"), "__time_from_arm").is_veneer)
        self.assertFalse(decoded("pop {r4, lr}").writes_pc)
        branch = decoded("beq 89e0 <Proc_1+0x70>")
        self.assertEqual((branch.kind, branch.condition, branch.target),
                         (d.BRANCH, d.CONDITION_INDEX["eq"], 0x89E0))
        self.assertEqual(decoded("bl 8b40 <Proc_7>").kind, d.CALL)
        self.assertEqual(decoded("itttt eq", True).kind, d.IT)
        self.assertEqual(decoded("cbz r0, 8010 <x>", True).normal, (0,))
        # The first of a pair must not write the PC.
        self.assertIsNone(decoded("mov pc, lr").pair_class)

    def test_objdump_lines_of_both_instruction_sets(self):
        text = ("    8970:\te92d41f0 \tpush\t{r4, r5, r6, r7, r8, lr}\n"
                "    ba34:\tea80 0c01 \teor.w\tip, r0, r1\n"
                "    ba3c:\td137      \tbne.n\tbaae <strcmp+0x7a>\n"
                "    ba5a:\tf06f 437f \tmvn.w\tr3, #4278190080\t@ 0xff000000\n"
                "    8300:\t00008400 \t.word\t0x00008400\n")
        program = disassembly.parse(text)
        self.assertEqual(sorted(program), [0x8970, 0xBA34, 0xBA3C, 0xBA5A])
        self.assertEqual((program[0x8970].size, program[0x8970].thumb), (4, False))
        self.assertEqual((program[0xBA34].size, program[0xBA34].thumb), (4, True))
        self.assertEqual((program[0xBA3C].size, program[0xBA3C].thumb), (2, True))
        self.assertEqual(program[0xBA5A].operands, "r3, #4278190080")


if __name__ == "__main__":
    unittest.main()
