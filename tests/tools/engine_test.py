"""The trace engine (tools/engine) on traces written here: records read
whole however the trace arrives, the count's profile, the predictor's
hysteresis and the calls of a routine, without the target."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
from dataclasses import replace
from unittest import mock

from kestralon.building import engine_build
from kestralon.errors import USAGE, UserError
from kestralon.program.elf import STT_FUNC, Symbol
from kestralon.model import decode as d
from kestralon.model import engine, engine_protocol, engine_table
from kestralon.trace import instructions, reader
from kestralon.model import timing_parameters
from kestralon.trace.disassembly import Instruction
from kestralon.model.timing_parameters import Settings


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
# Z set (beq taken) or clear.
TAKEN, NOT_TAKEN = 0x400001D3, 0x000001D3


def record(pc, psr=NOT_TAKEN, sp=0, lr=0):
    return (f"Trace 0: 0x7f061c000100 [00800400/{pc:08x}/00000120/ff000201] sym\n"
            f"R00=00000000 R01=00000000 R02=00000000 R03=00000000\n"
            f"R04=00000000 R05=00000000 R06=00000000 R07=00000000\n"
            f"R08=00000000 R09=00000000 R10=00000000 R11=00000000\n"
            f"R12=00000000 R13={sp:08x} R14={lr:08x} R15={pc:08x}\n"
            f"PSR={psr:08x} ---- A svc32\n")


# main calls Proc_1, Proc_1 calls strcmp, back in main a loop branches to
# main's first instruction, then an address outside every routine enters
# Proc_1; between them lines that are no instructions, a trace line
# without its registers, and a last record without its line end.
PCS = [0x1000, 0x1004,
       0x2000, 0x2004, 0x3000, 0x3ff0, 0x2008,
       0x1008, 0x1000, 0x1004,
       0x9000, 0x2000]
TEXT = ("".join(record(pc) for pc in PCS[:7]) + "Linking TBs\n\n"
        + "Trace 0: 0x7f061c000100 [00800400/00001010/00000120/ff000201] sym\n"
        + "".join(record(pc) for pc in PCS[7:]) + record(0x1010).rstrip())


def job(listing=None, settings=(), **kwargs):
    program = engine_table.TracedProgram(listing or {}, ROUTINES)
    return engine.Job(engine_build.executable(), program, list(settings), **kwargs)


def run(text, the_job=None, piece=None):
    """The engine's Run of TEXT, written to a file, or with PIECE into a
    FIFO that many bytes at a time as the engine reads it."""
    the_job = the_job or job()
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "trace")
        if piece is None:
            with open(path, "w") as trace:
                trace.write(text)
            return engine.read_file(the_job, path)
        os.mkfifo(path)

        def write():
            with open(path, "wb", buffering=0) as fifo:
                data = text.encode()
                for start in range(0, len(data), piece):
                    fifo.write(data[start:start + piece])

        writer = threading.Thread(target=write)
        writer.start()
        try:
            return engine.read_file(the_job, path)
        finally:
            writer.join()


class CountTest(unittest.TestCase):
    def test_counts_instructions_per_routine_and_calls(self):
        found = run(TEXT)
        self.assertEqual((found.records, found.trace_lines), (13, 14))
        profile = instructions.profile_of(found, ROUTINES)
        self.assertEqual(dict(profile.by_routine),
                         {"main": 6, "Proc_1": 4, "strcmp": 2, reader.UNKNOWN: 1})
        # The loop back to main's first instruction is no call.
        self.assertEqual(dict(profile.calls), {("main", "Proc_1"): 1, ("Proc_1", "strcmp"): 1,
                                               (reader.UNKNOWN, "Proc_1"): 1})

    def test_records_come_whole_however_the_trace_arrives(self):
        whole = run(TEXT)
        for piece in (1, 7, 4096):
            with self.subTest(piece=piece):
                split = run(TEXT, piece=piece)
                self.assertEqual((split.records, split.executions, split.entries),
                                 (whole.records, whole.executions, whole.entries))

    def test_a_trace_without_registers_is_an_error(self):
        with self.assertRaisesRegex(Exception, "no instructions with their registers"):
            run("Trace 0: 0x7f9f00000240 [00800400/00008000/00000120/ff000201] main\n")


def branch(address):
    return Instruction(address, 4, False, "beq", f"{address + 8:x} <main+0x8>")


class HysteresisTest(unittest.TestCase):
    """The open parameter thrash_hysteresis on one shared hint: with a
    history of no bits, 0x1000 always taken and 0x1008 never, in turn.
    Plain 2-bit hints starting weakly not taken flip on every outcome and
    miss both every time."""
    LISTING = {0x1000: branch(0x1000), 0x1008: branch(0x1008)}
    SHARED_HINT = [(0x1000, True), (0x1008, False)] * 20

    def wrong_predictions(self, hysteresis, outcomes, history_bits=0) -> int:
        settings = replace(Settings(dual_issue=False), history_bits=history_bits,
                           thrash_hysteresis=hysteresis)
        text = "".join(record(pc, TAKEN if taken else NOT_TAKEN) for pc, taken in outcomes)
        found = run(text, job(self.LISTING, [settings], detail=True))
        cycles = sum(cycles for row in found.tally for cause, _, _, reason, cycles in row[-1]
                     if engine.REASONS[reason] == "mispredicted")
        return cycles // 7  # a wrong prediction costs 8 cycles, 7 more than a right one

    def test_each_value_on_a_shared_hint(self):
        # hold: two wrong predictions running mark the hint; from then on it
        # moves only on two wrong running, so it keeps serving the
        # never-taken branch and misses only the other.
        for hysteresis, wrong in (("none", 40), ("hold", 2 + 19), ("private", 1)):
            with self.subTest(hysteresis=hysteresis):
                self.assertEqual(self.wrong_predictions(hysteresis, self.SHARED_HINT), wrong)

    def test_hold_changes_nothing_for_a_branch_alone(self):
        # One branch, taken three times in four, under an 8-bit history that
        # learns the pattern: hysteresis or not, the same.
        alone = [(0x1000, n % 4 != 3) for n in range(40)]
        self.assertEqual(self.wrong_predictions("hold", alone, 8),
                         self.wrong_predictions("none", alone, 8))


class FixedClassTest(unittest.TestCase):
    """A class of fixed cost is data (decode.FIXED): its issue cycles and
    result latency, registers beyond r15 and a unit it holds for its
    latency, as a floating-point unit's divide would be given."""

    @staticmethod
    def fixed(address, reads, writes, unit=None):
        decoded = d.Decoded(Instruction(address, 4, False, "vfixed", ""), d.FIXED, None)
        decoded.cycles, decoded.latency, decoded.resource = 2, 10, unit
        decoded.normal, decoded.destinations = reads, writes
        return engine_table.instruction_line(decoded, 0)

    def cycles(self, first, second) -> int:
        program = engine_table.TracedProgram({}, ROUTINES)
        program.lines = [first, second]
        found = run(record(0x1000) + record(0x1004),
                    engine.Job(engine_build.executable(), program, [Settings(dual_issue=False)]))
        return found.settings[0].cycles

    def test_latency_registers_and_unit(self):
        # 2 issue cycles each; the second waits for the first's result (ready
        # at 10), or for the unit the first holds until 10, or for nothing.
        cases = [("dependent", self.fixed(0x1000, (), (40,)),
                  self.fixed(0x1004, (40,), (41,)), 12),
                 ("one unit", self.fixed(0x1000, (), (40,), 1),
                  self.fixed(0x1004, (42,), (41,), 1), 12),
                 ("independent", self.fixed(0x1000, (), (40,), 1),
                  self.fixed(0x1004, (42,), (41,)), 4)]
        for what, first, second, cycles in cases:
            with self.subTest(what):
                self.assertEqual(self.cycles(first, second), cycles)


class CallsTest(unittest.TestCase):
    """Calls of Proc_1 (0x2000): from its entry to its return address with
    the stack pointer of its entry; a recursive call nests, and a call that
    never returns is not counted, though a call that returned inside it is."""

    LISTING = {0x2004: Instruction(0x2004, 4, False, "bl", "2000 <Proc_1>")}

    def calls(self, text):
        found = run(text, job(self.LISTING, [Settings()], entry=0x2000, detail=True))
        return found.passes

    def test_nested_and_unfinished_calls(self):
        call = [record(0x1000), record(0x2000, sp=0x100, lr=0x1005),  # Thumb return address
                record(0x2004, sp=0x100), record(0x2000, sp=0xF0, lr=0x2009),
                record(0x2004, sp=0xF0), record(0x2008, sp=0xF0),  # the inner call returns
                record(0x200C, sp=0x100), record(0x1004, sp=0x100)]  # and the outer
        passes = self.calls("".join(call))
        self.assertEqual((passes.count, passes.nested, passes.instructions), (1, 1, [(6, 1)]))
        # The outer call never returns: the inner one counts alone.
        passes = self.calls("".join(call[:-1]))
        self.assertEqual((passes.count, passes.nested, passes.instructions), (1, 0, [(2, 1)]))

    def test_a_loop_to_the_entry_is_no_call(self):
        text = "".join([record(0x1000), record(0x2000, sp=0x100, lr=0x1004),
                        record(0x2008, sp=0x100), record(0x2000, sp=0x100, lr=0x1004),
                        record(0x1004, sp=0x100)])
        passes = self.calls(text)
        self.assertEqual((passes.count, passes.nested, passes.instructions), (1, 0, [(3, 1)]))


# Every class decode.py gives an instruction.
DECODED_KINDS = (d.DP, d.MUL, d.DIV, d.LOAD, d.STORE, d.LOAD_DOUBLE, d.STORE_DOUBLE,
                 d.LOAD_MULTIPLE, d.STORE_MULTIPLE, d.BRANCH, d.CALL, d.BRANCH_REGISTER,
                 d.CALL_REGISTER, d.COMPARE_BRANCH, d.TABLE_BRANCH, d.IT, d.VFP, d.VFP_LOAD,
                 d.VFP_STORE, d.VFP_LOAD_MULTIPLE, d.VFP_STORE_MULTIPLE, d.VFP_SYSTEM,
                 d.COPROCESSOR_READ, d.OTHER, d.FIXED)


def describe() -> dict:
    said = subprocess.run([engine_build.executable(), "--describe"], capture_output=True,
                          check=True, timeout=30)
    return json.loads(said.stdout)


class ProtocolTest(unittest.TestCase):
    """The table's protocol: the engine as built and the harness's reading
    of protocol.def agree, and the settings the engine reads by name are
    the open parameters with their values."""

    def test_the_engine_was_built_with_the_lists_the_harness_reads(self):
        described = describe()
        for name, words in engine_protocol.read().items():
            with self.subTest(name):
                self.assertEqual(described[name], words)

    def test_every_decoded_class_has_a_kind_of_the_engine(self):
        kinds = {engine_table.AS_KIND.get(kind, kind) for kind in DECODED_KINDS}
        kinds |= {engine_table.VENEER, engine_table.VFP_DIVIDE}
        self.assertEqual(kinds, set(describe()["kinds"]))

    def test_the_settings_are_the_open_parameters_by_name(self):
        described = {s["name"]: s["values"] for s in describe()["settings"]}
        defaults = Settings()
        self.assertEqual(list(described), list(defaults.to_dict()))
        for parameter in timing_parameters.PARAMETERS + (
                timing_parameters.Parameter("dual_issue", True, (False, True), ""),):
            with self.subTest(parameter.name):
                named = described[parameter.name]
                if isinstance(parameter.default, str):
                    self.assertEqual(set(named), set(parameter.values))
                elif isinstance(parameter.default, bool):
                    self.assertEqual(named, ["false", "true"])
                else:
                    self.assertIsNone(named)  # a number

    def test_a_setting_line_that_does_not_name_each_setting_once_is_refused(self):
        full = engine_table.settings_line(Settings())
        cases = [("a value no setting takes",
                  full.replace("veneer_branch=unpredicted", "veneer_branch=sideways"),
                  "bad value of the setting veneer_branch: sideways"),
                 ("a setting missing", full.replace(" it_cycles=1", ""),
                  "a setting without it_cycles"),
                 ("an unknown setting", full + " fetch_width=2", "bad setting: fetch_width=2"),
                 ("a setting twice", full + " it_cycles=0", "bad setting: it_cycles=0")]
        for what, line, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                table, trace = os.path.join(scratch, "table"), os.path.join(scratch, "trace")
                with open(table, "w") as out:
                    out.write(f"{engine_table.HEADER}\nroutines 1 0\n{line}\n")
                with open(trace, "w") as out:
                    out.write(record(0x1000))
                done = subprocess.run([engine_build.executable(), table, trace],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stderr.strip()),
                                 (2, f"kestralon-engine: {said}"))


class StartUpTest(unittest.TestCase):
    """The engine is trusted only when it answers with the hash of its
    sources: a broken or stale binary is rebuilt whatever its time says,
    and one that still does not answer is the tools' fault (status 2).
    Built from a copy of the sources in a tree of its own, so that the
    shared engine other tests use is never touched."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kest-engine-build-")
        cls.source = os.path.join(cls.scratch, "engine")
        shutil.copytree(engine_build.SOURCE, cls.source)
        cls.tree = os.path.join(cls.scratch, "build")
        cls.path = os.path.join(cls.tree, engine_build.NAME)
        with cls.own_tree():
            cls.built = engine_build.executable()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @classmethod
    def own_tree(cls):
        engine_build.executable.cache_clear()
        patch = mock.patch.multiple(engine_build, SOURCE=cls.source, TREE=cls.tree)
        return patch

    def executable(self) -> str:
        with self.own_tree():
            try:
                return engine_build.executable()
            finally:
                engine_build.executable.cache_clear()

    def newer_than_sources(self) -> None:
        later = max(os.stat(os.path.join(folder, name)).st_mtime
                    for folder, _, names in os.walk(self.source) for name in names) + 100
        os.utime(self.path, (later, later))

    def test_a_broken_binary_newer_than_its_sources_is_rebuilt(self):
        with open(self.path, "rb") as f:
            whole = f.read()
        cases = [("truncated", whole[:len(whole) // 3]),
                 ("random bytes", os.urandom(4096)),
                 ("another engine's answer",
                  b"#!/bin/sh\necho kestralon-engine sources 0123\n"),
                 ("no answer", b"#!/bin/sh\nexit 0\n")]
        for what, content in cases:
            with self.subTest(what):
                os.unlink(self.path)  # a new file: the engine may still run elsewhere
                with open(self.path, "wb") as f:
                    f.write(content)
                os.chmod(self.path, 0o755)
                self.newer_than_sources()
                with self.own_tree():
                    expected = engine_build.sources_hash()
                self.assertIsNotNone(engine_build.answer(self.path, expected))
                self.assertEqual(self.executable(), self.path)
                self.assertIsNone(engine_build.answer(self.path, expected))

    def test_a_binary_of_older_sources_is_rebuilt(self):
        main = os.path.join(self.source, "src", "main.cpp")
        with open(main, "a") as f:
            f.write("// changed\n")
        self.newer_than_sources()  # as a checkout of older sources leaves it
        with self.own_tree():
            expected = engine_build.sources_hash()
        self.assertEqual(engine_build.answer(self.path, expected),
                         "it was built from other sources")
        self.executable()
        self.assertIsNone(engine_build.answer(self.path, expected))

    def test_one_that_still_does_not_answer_is_the_tools_fault(self):
        main = os.path.join(self.source, "src", "main.cpp")
        with open(main) as f:
            text = f.read()
        try:
            with open(main, "w") as f:
                f.write(text.replace('"kestralon-engine sources %s', '"kestralon-engine %s'))
            with self.assertRaises(UserError) as raised:
                self.executable()
            self.assertEqual(raised.exception.status, USAGE)
            self.assertIn("was rebuilt but does not work (it was built from other sources); "
                          "this is a fault of the tools", str(raised.exception))
        finally:
            with open(main, "w") as f:
                f.write(text)

    def test_an_engine_that_does_not_start_when_traced_is_the_tools_fault(self):
        with tempfile.TemporaryDirectory() as scratch:
            broken = os.path.join(scratch, "engine")
            with open(broken, "wb") as f:
                f.write(os.urandom(256))
            os.chmod(broken, 0o755)
            the_job = engine.Job(broken, engine_table.TracedProgram({}, ROUTINES), [])
            with self.assertRaises(UserError) as raised:
                engine.traced(the_job, "unused.elf", None, 10, b"")
            self.assertEqual(raised.exception.status, USAGE)
            self.assertIn("the trace engine did not start", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
