"""What a careless or hostile user gives the tools, a row each: the command,
its exit status, the line it must print, and what must stay intact (no
process left running, no file written where it should not be, nothing
recorded of a result that mixes two programs)."""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import itertools
import time
import unittest
from unittest import mock

from kestralon.building import config_builds, configs, tree_lock
from kestralon.errors import UserError
from kestralon.measuring import harness, measurement, verification
from kestralon.plugins import hosts, targets
from kestralon.program import elf as elf_file
from kestralon.program import host_count, program, rates, transcript
from kestralon.model import engine
from kestralon.trace import tracing

import fakes
from counter_test import report_line
from harness import (command, environment, kestralon, prepare_tools, processes_naming, running,
                     sha256_of, wait_for)

KESTRALON = os.environ["KEST_TARGET_ELF"]
FOREVER = os.environ["KEST_FOREVER_ELF"]
STOCK_LAYOUT = os.environ["KEST_STOCK_LAYOUT_ELF"]
ENDLESS_OUTPUT = os.environ["KEST_ENDLESS_OUTPUT_ELF"]
ONE_UNIT = os.environ["KEST_ONE_UNIT_ELF"]
CHEATING = os.environ["KEST_CHEATING_ELF"]
CORTEX_M4 = os.environ["KEST_CORTEX_M4_ELF"]
# Built only in a tree with the core's counter (KEST_CYCLE_COUNTER).
CHEATING_NO_COUNTER = os.environ.get("KEST_CHEATING_NO_COUNTER_ELF")
CHEATING_FORGED_COUNTER = os.environ.get("KEST_CHEATING_FORGED_COUNTER_ELF")
CHEATING_FORGED_OVERFLOW = os.environ.get("KEST_CHEATING_FORGED_OVERFLOW_ELF")
# All the work, but a clock of its own; calls hidden as conditional ARM HLTs.
OWN_CLOCK = os.environ["KEST_OWN_CLOCK_ELF"]
HIDDEN_WRITE = os.environ["KEST_HIDDEN_WRITE_ELF"]
HIDDEN_READINGS = os.environ["KEST_HIDDEN_READINGS_ELF"]
# The hosts that run the program on a QEMU of their own, which counts it:
# LAVA's QEMU device run here too, as root only (lava-run's rule).
QEMU_HOSTS = ("qemu", "gdb") + (("lava",) if os.geteuid() == 0 else ())
HOST_OPTIONS = {"lava": ("--host", "lava", "--local")}
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                        "openocd_stand_in.py")
RUN_ON_TARGET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                             "platform", "hosts", "run-on-target")


class BadProgramFilesTest(unittest.TestCase):
    def test_files_that_are_no_program_give_one_line(self):
        with tempfile.TemporaryDirectory() as scratch:
            fifo = os.path.join(scratch, "fifo.elf")
            os.mkfifo(fifo)
            cases = [
                # what, --elf, the line
                ("a device without end", "/dev/zero",
                 "kestralon: cannot read /dev/zero: it is not a regular file; give the path of a "
                 "program built for the target"),
                ("a pipe nobody writes", fifo,
                 f"kestralon: cannot read {fifo}: it is not a regular file; give the path of a "
                 "program built for the target"),
                ("a folder", scratch, f"kestralon: cannot read {scratch}: it is a folder; give "
                                      "the path of a program built for the target"),
            ]
            for what, elf, line in cases:
                with self.subTest(what):
                    proc = kestralon("count", "--elf", elf, "--no-record", timeout=60)
                    self.assertEqual((proc.returncode, proc.stdout), (2, ""), proc.stderr)
                    self.assertEqual(proc.stderr.splitlines(), [line])

    def test_a_path_that_is_not_utf8_is_measured_and_recorded(self):
        with tempfile.TemporaryDirectory() as scratch:
            elf = os.fsdecode(os.path.join(os.fsencode(scratch), b"bad\xff.elf"))
            shutil.copy(KESTRALON, elf)
            report = os.path.join(scratch, "count.json")
            results = os.path.join(scratch, "history.sqlite")
            proc = kestralon("count", "--elf", elf, "--json", report, "--results", results)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(report, encoding="utf-8") as f:
                recorded = json.load(f)["program"]["path"]
            self.assertEqual(recorded, os.path.join(scratch, "bad\\xff.elf"))
            listed = kestralon("history", "--results", results)
            self.assertEqual(listed.returncode, 0, listed.stderr)

    def test_a_program_without_symbols_for_its_calls_is_not_judged_unfaithful(self):
        with tempfile.TemporaryDirectory() as scratch:
            stripped = os.path.join(scratch, "stripped.elf")
            subprocess.run(["arm-none-eabi-objcopy", "--strip-symbol=_Z6Proc_7iiPi",
                            "--strip-symbol=_Z6Proc_8PiPA50_iii", KESTRALON, stripped],
                           check=True)
            proc = kestralon("count", "--elf", stripped, "--no-record")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout.splitlines()[-1],
                         "FAITHFULNESS NOT JUDGED: each run executes 37 instructions outside "
                         "every function symbol, so its calls cannot be told apart: the program "
                         "looks stripped of symbols; count a build that keeps them")

    def test_the_stock_layout_runs_from_its_entry_with_a_warning(self):
        proc = kestralon("run", "--elf", STOCK_LAYOUT, "--runs", "10", "--no-record")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stderr.startswith(
            f"kestralon: warning: {STOCK_LAYOUT} has no exception vectors at address 0"),
            proc.stderr)
        self.assertIn("valid: all 22 final values as expected after 10 runs", proc.stdout)


class BadDescriptionsTest(unittest.TestCase):
    """target.json and configurations that are not what they should be:
    each a usage error of one line naming the file, before anything runs."""
    GOOD = {"description": "a target", "cpu": "cortex-r5", "qemu_machine": "none",
            "qemu_memory": "64M", "cpu_flags": ["-mcpu=cortex-r5", "-marm"],
            "core_folder": "cortex-r5", "toolchain": "core:toolchain.cmake",
            "cmake": "core:target.cmake", "configs": "core:configs/soft-float",
            "core": {"name": "Cortex-R5", "arch_profile": "R", "arch": "v7",
                     "compatible_cpus": ["cortex-r5"], "vectors_at": 0}}

    def setUp(self):
        # A tree of its own: platform/targets/ with the real target beside the
        # test's, and platform/cores/ with their core.
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.targets = os.path.join(scratch.name, "platform", "targets")
        shutil.copytree(os.path.join(targets.TARGETS_DIR, "cortex-r5"),
                        os.path.join(self.targets, "cortex-r5"))
        shutil.copytree(os.path.join(os.path.dirname(targets.TARGETS_DIR), "cores", "cortex-r5"),
                        os.path.join(scratch.name, "platform", "cores", "cortex-r5"))
        os.mkdir(os.path.join(self.targets, "x"))

    def load(self, contents) -> str:
        """The message of loading a target whose target.json holds CONTENTS."""
        with open(os.path.join(self.targets, "x", "target.json"), "wb") as f:
            f.write(contents if isinstance(contents, bytes) else json.dumps(contents).encode())
        with mock.patch.object(targets, "TARGETS_DIR", self.targets):
            self.assertEqual(targets.load("cortex-r5").name, "cortex-r5")
            with self.assertRaises(UserError) as caught:
                targets.load("x")
        self.assertEqual(caught.exception.status, 2)
        self.assertNotIn("\n", str(caught.exception))
        return str(caught.exception)

    def test_each_bad_target_description_is_named(self):
        outside = os.path.relpath("/etc/hostname", os.path.join(self.targets, "x"))
        cases = [
            ("a list", [1, 2], "must hold one JSON object"),
            ("a number", b"5", "must hold one JSON object"),
            ("cpu not a string", dict(self.GOOD, cpu=5), '"cpu" must be a non-empty string'),
            ("toolchain not a string", dict(self.GOOD, toolchain=5),
             '"toolchain" must be a non-empty string'),
            ("another core", dict(self.GOOD, cpu="cortex-a15"),
             "\"cpu\" 'cortex-a15' is not a Cortex-R5"),
            ("QEMU's own choice of core", dict(self.GOOD, cpu="max"), "is not a Cortex-R5"),
            ("not UTF-8", b'{"description": "caf\xe9"}', "is not UTF-8 text"),
            ("nested past any sense", b"[" * 100000 + b"]" * 100000,
             "not a usable JSON description"),
            ("a number of 5000 digits", b'{"core": {"vectors_at": ' + b"9" * 5000 + b"}}",
             "not a usable JSON description"),
            ("a toolchain outside the tree", dict(self.GOOD, toolchain=outside),
             "is outside the source tree"),
            ("a toolchain outside the tree by its absolute path",
             dict(self.GOOD, toolchain="/etc/hostname"),
             'toolchain file "/etc/hostname" is outside the source tree'),
            ("a start-up file outside the tree and not there",
             dict(self.GOOD, cmake="/kest-none.cmake"),
             'cmake file "/kest-none.cmake" is outside the source tree (and does not exist)'),
            ("an option in the memory size", dict(self.GOOD, qemu_memory="64M,slots=0"),
             "\"qemu_memory\" '64M,slots=0' may hold only a size"),
            ("an option in the machine", dict(self.GOOD, qemu_machine="none,x=1"),
             "may hold only a-z"),
            ("a debug server that is a number", dict(self.GOOD, debug_server=5),
             '"debug_server" must be {"reset": [GDB commands]}'),
            ("a debug server with an empty command",
             dict(self.GOOD, debug_server={"reset": [" "]}),
             '"debug_server" must be {"reset": [GDB commands]}'),
            # A target's files are its own folder's or its core's, never
            # another target's.
            ("no core named", {k: v for k, v in self.GOOD.items() if k != "core_folder"},
             'missing field "core_folder"'),
            ("a core that is not there", dict(self.GOOD, core_folder="cortex-m0"),
             "\"core_folder\" 'cortex-m0' is no folder of platform/cores (there: cortex-r5)"),
            ("a core named by a path", dict(self.GOOD, core_folder="../targets"),
             "\"core_folder\" '../targets' may hold only"),
            ("another target's file", dict(self.GOOD, cmake="../cortex-r5/target.json"),
             'cmake file "../cortex-r5/target.json" is outside its own folder: name a file '
             'of its own folder, or of its core\'s as "core:FILE"'),
            ("another target's file through the core",
             dict(self.GOOD, toolchain="core:../../targets/cortex-r5/target.json"),
             'toolchain file "core:../../targets/cortex-r5/target.json" is outside its '
             "core's folder"),
            ("another target's configurations", dict(self.GOOD, configs="../cortex-r5"),
             'configs folder "../cortex-r5" is outside its own folder'),
            ("a core's file that is not there", dict(self.GOOD, cmake="core:none.cmake"),
             'cmake file "core:none.cmake" does not exist'),
        ]
        for what, contents, message in cases:
            with self.subTest(what):
                self.assertIn(message, self.load(contents))

    def test_a_target_whose_description_is_outside_the_tree_is_named_so(self):
        with tempfile.TemporaryDirectory() as elsewhere:
            linked = os.path.join(elsewhere, "linked")
            shutil.copytree(os.path.join(targets.TARGETS_DIR, "cortex-r5"), linked)
            os.symlink(linked, os.path.join(self.targets, "linked"))
            with mock.patch.object(targets, "TARGETS_DIR", self.targets):
                with self.assertRaises(UserError) as caught:
                    targets.load("linked")
        self.assertIn("linked/target.json: it is outside the source tree (it is "
                      f"{os.path.realpath(linked)}/target.json)", str(caught.exception))

    def test_each_bad_configuration_is_named(self):
        target = targets.load("cortex-r5")
        good = {"name": "gcc-o9", "description": "x", "opt_flags": ["-O2"]}
        cases = [
            ("nested past any sense", "[" * 100000 + "]" * 100000,
             "not a usable JSON description"),
            ("a number of 5000 digits", '{"name": ' + "9" * 5000 + "}",
             "not a usable JSON description"),
        ]
        # Flags by family: what is in none, or not in its family's form, or
        # writes files of its own, is refused, in either list of flags.
        outside = os.path.join(tempfile.gettempdir(), "kest-opt-info")
        in_no_family = "which is in no family of flags a configuration may give"
        flags = [
            (["-fopt-info-all=" + outside], "not of the -f family's form (-fNAME or -fno-NAME, "
                                            "without '=' or a path)"),
            (["--save-temps"], in_no_family), (["-save-temps"], in_no_family),
            (["-include", "/etc/hostname"], in_no_family),
            (["-dumpdir"], in_no_family), (["-B/tmp"], in_no_family),
            (["-specs=/tmp/x.specs"], in_no_family), (["@/etc/passwd"], in_no_family),
            (["-o"], in_no_family), (["-MF"], in_no_family), (["-std=c++20"], in_no_family),
            (["-fplugin=/tmp/x.so"], "which reads or writes files of its own"),
            (["-fdump-tree-all"], "which reads or writes files of its own"),
            (["-fstack-usage"], "which reads or writes files of its own"),
            (["-fprofile-generate"], "which reads or writes files of its own"),
            (["-gsplit-dwarf"], "which reads or writes files of its own"),
            # A cache of modules in the home folder (clang), or gcm.cache (GCC).
            (["-fmodules"], "which reads or writes files of its own"),
            (["-fimplicit-modules"], "which reads or writes files of its own"),
            (["-fcxx-modules"], "which reads or writes files of its own"),
            (["-fmodules-ts"], "which reads or writes files of its own"),
            (["-fmodule-header"], "which reads or writes files of its own"),
            (["-ftime-trace"], "which reads or writes files of its own"),
            (["-fcrash-diagnostics"], "which reads or writes files of its own"),
            (["-fcs-profile-generate"], "which reads or writes files of its own"),
            (["-Wl,-Map=/tmp/x.map"], "not of the warning family's form"),
            (["-Wa,-adhln=/tmp/x"], "not of the warning family's form"),
            (["-D"], "not of the macro family's form"),
            (["-mcpu=/tmp/x"], "not of the machine family's form"),
            (["-O9"], "not of the optimisation family's form"),
            (["--param", "max-inline-insns-auto=/tmp"], "not of the parameter family's form"),
        ]
        for field in ("opt_flags", "cpu_flags"):
            cases += [(f"{field} {' '.join(given)}",
                       json.dumps(dict(good, **{field: ["-O2", *given]})),
                       f'"{field}" has {given[0]!r}, {message}') for given, message in flags]
        for what, text, message in cases:
            with self.subTest(what):
                with self.assertRaises(UserError) as caught:
                    configs.parse(text, "x.json", target, target.configs_dir)
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))

    def test_every_family_of_flags_in_its_forms_is_taken(self):
        target = targets.load("cortex-r5")
        flags = ["-O3", "-Os", "-Ofast", "-fomit-frame-pointer", "-fno-inline", "-fopt-info-all",
                 "-mcpu=cortex-r5", "-mthumb", "-mfloat-abi=hard", "-mfpu=vfpv3-d16",
                 "-march=armv7-r+idiv", "-mtune=cortex-r5", "-DKEST_X=1", "-UKEST_Y", "-g3",
                 "-Wall", "-Wno-unused", "-Wformat=2", "--param=max-inline-insns-auto=30",
                 "--param", "max-unroll-times=4"]
        text = json.dumps({"name": "x", "description": "x", "opt_flags": flags,
                           "cpu_flags": ["-mcpu=cortex-r5", "-marm"]})
        self.assertEqual(configs.parse(text, "x.json", target, target.configs_dir).opt_flags,
                         tuple(flags))
        # Every configuration of the tree's targets, and their CPU flags.
        for name in targets.known():
            with self.subTest(name):
                self.assertTrue(configs.load_all(targets.load(name)))

    def test_a_build_error_keeps_the_compiler_s_message_and_no_file_contents(self):
        cases = [
            # what, cmake's output, the line kept
            ("a file outside the tree, quoted",
             "[ 50%] Building CXX object CMakeFiles/kestralon.dir/kest/kest_1.cpp.obj\n"
             "In file included from <command-line>:\n"
             "/etc/kest-secret:1:1: error: 'root' does not name a type\n"
             "    1 | root:x:0:0:root:/root:/bin/bash\n"
             "      | ^~~~\n"
             "gmake[2]: *** [CMakeFiles/kestralon.dir/build.make:76: x.obj] Error 1\n",
             "/etc/kest-secret:1: error: '...' does not name a type"),
            ("the tree's own source",
             "kest/kest_1.cpp:10:3: error: \u2018Foo\u2019 was not declared in this scope\n"
             "   10 |   Foo();\n      |   ^~~\n",
             "kest/kest_1.cpp:10: error: \u2018Foo\u2019 was not declared in this scope"),
            ("the driver",
             "arm-none-eabi-g++: error: unrecognized command-line option '-fkest'\n",
             "arm-none-eabi-g++: error: unrecognized command-line option '-fkest'"),
        ]
        for what, output, line in cases:
            with self.subTest(what):
                self.assertEqual(config_builds.first_error(output), line)


class OptionsTest(unittest.TestCase):
    def test_values_that_would_change_what_a_command_does_are_refused(self):
        with tempfile.TemporaryDirectory() as scratch:
            planted = os.path.join(scratch, "PWNED")
            cases = [
                ("a shell command as the server", ["run", "--host", "gdb", "--remote",
                                                   f"| touch {planted}", "--runs", "1"],
                 "is not HOST:PORT"),
                ("a port out of range", ["run", "--host", "gdb", "--remote", "127.0.0.1:70000"],
                 "is not HOST:PORT"),
                ("an empty history", ["run", "--results", "", "--runs", "1"], "an empty name"),
                ("an empty target", ["count", "--target", ""], "an empty name"),
            ]
            for what, args, message in cases:
                with self.subTest(what):
                    proc = kestralon(*args, "--elf", KESTRALON, timeout=60)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                    self.assertIn(message, proc.stderr)
            self.assertFalse(os.path.exists(planted))

    def test_run_on_target_takes_only_usable_time_limits(self):
        for value in ("1e999", "nan", "0", "-5"):
            with self.subTest(value):
                proc = subprocess.run([RUN_ON_TARGET, "--timeout", value, KESTRALON],
                                      capture_output=True, text=True, timeout=30,
                                      env=environment(), stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(f"{value!r} is not a number of seconds", proc.stderr)


    def test_run_on_target_refuses_what_the_commands_refuse_before_it_runs(self):
        with open(KESTRALON, "rb") as f:
            built = f.read()
        x86 = bytearray(built)
        x86[18:20] = (3).to_bytes(2, "little")  # e_machine: EM_386
        with tempfile.TemporaryDirectory() as scratch:
            cases = [
                # what, the file's bytes (None: a file given as it is), the line
                ("0 bytes", b"", "is not an ELF file"),
                ("cut short", built[:len(built) // 2], "is cut short"),
                ("an x86 program", bytes(x86), "is not an ARM program"),
                ("a Cortex-M program", None, "is built for another core"),
            ]
            for what, contents, message in cases:
                with self.subTest(what):
                    elf = CORTEX_M4
                    if contents is not None:
                        elf = os.path.join(scratch, what.replace(" ", "_") + ".elf")
                        with open(elf, "wb") as f:
                            f.write(contents)
                    proc = subprocess.run([RUN_ON_TARGET, elf], capture_output=True, text=True,
                                          timeout=30, env=environment(),
                                          stdin=subprocess.DEVNULL)
                    self.assertEqual((proc.returncode, proc.stdout), (2, ""), proc.stderr)
                    self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
                    self.assertTrue(proc.stderr.startswith(f"run-on-target: {elf} "),
                                    proc.stderr)
                    self.assertIn(message, proc.stderr)

    def test_run_on_target_never_traces_over_a_program_or_a_history(self):
        with tempfile.TemporaryDirectory() as scratch:
            elf = shutil.copy(KESTRALON, os.path.join(scratch, "p.elf"))
            other = shutil.copy(KESTRALON, os.path.join(scratch, "other.elf"))
            history = os.path.join(scratch, "history.sqlite")
            sqlite3.connect(history).execute("CREATE TABLE results (id INTEGER)").connection.close()
            cases = [("the program it runs", elf, "is the program it runs"),
                     ("another program", other, "is a program (an ELF file)"),
                     ("a history", history, "is a SQLite database (a results history?)")]
            for what, trace, line in cases:
                with self.subTest(what):
                    before = sha256_of(trace)
                    proc = subprocess.run([RUN_ON_TARGET, "--trace", trace, elf],
                                          capture_output=True, text=True, timeout=30,
                                          env=environment(), stdin=subprocess.DEVNULL)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertEqual(proc.stderr.splitlines(),
                                     [f"run-on-target: --trace {trace} {line}, which writing "
                                      "there would destroy; choose another file"])
                    self.assertEqual(sha256_of(trace), before)


class TracesTest(unittest.TestCase):
    def figures(self, elf: str) -> measurement.Figures:
        """The figures of a copy of ELF: other tests look for processes of the
        program itself."""
        host = hosts.load("qemu")
        prepare_tools("qemu")
        with tempfile.TemporaryDirectory() as scratch:
            copy = shutil.copy(elf, os.path.join(scratch, os.path.basename(elf)))
            return measurement.measure(program.read(copy, host.target), host, 60)

    # The limit is the text trace's (a run inside QEMU has its time limit):
    # these runs read it, whatever QEMU is here.
    TEXT_PATH = {"KESTRALON_TRACE_PATH": "text"}

    def test_a_trace_that_never_ends_stops_at_its_limit(self):
        with mock.patch.object(engine, "TRACE_LIMIT", 4 << 20), \
                mock.patch.dict(os.environ, self.TEXT_PATH):
            figures = self.figures(FOREVER)
        self.assertIsNone(figures.count)
        self.assertIn("reached 4,194,304 bytes and was stopped: the program runs far longer "
                      "than the benchmark, or does not end", figures.count_error)

    def test_a_program_that_prints_without_end_is_told_as_such(self):
        # Its trace grows far faster than its output: the trace's limit stops it.
        with mock.patch.object(engine, "TRACE_LIMIT", 4 << 20), \
                mock.patch.dict(os.environ, self.TEXT_PATH):
            figures = self.figures(ENDLESS_OUTPUT)
        self.assertIn("reached 4,194,304 bytes and was stopped", figures.count_error)
        # A host that stops it for its output first says so.
        overflowed = fakes.FakeHost(fakes.HostResult(None, b"x" * 100, b"", False, True))
        with tempfile.TemporaryDirectory() as scratch:
            with self.assertRaises(UserError) as caught:
                tracing.traced_run(ENDLESS_OUTPUT, overflowed, 60, 10,
                                   os.path.join(scratch, "exec.log"))
        self.assertEqual(caught.exception.status, 1)
        self.assertIn("kept printing, far past the length of the benchmark's report",
                      str(caught.exception))
        self.assertNotIn("exit status None", str(caught.exception))


class MeasuredRunTest(unittest.TestCase):
    """The measured run is checked against the traced count: under QEMU the
    host counts the instructions between the clock readings itself, and the
    program's own counter report must agree with it."""

    def measured(self, elf: str, host: str = "qemu", clock=None, runs: str = "2000000",
                 env=None) -> tuple:
        """(process, result) of a run of ELF of 2,000,000 runs (None: a
        calibrated run) under HOST, with the fake host clock CLOCK if given.
        A LAVA job leaves nothing running that names it."""
        count = ["--runs", runs] if runs is not None else ["--min-seconds", "2"]
        with tempfile.TemporaryDirectory() as scratch:
            report = os.path.join(scratch, "run.json")
            proc = kestralon("run", "--elf", elf, *count, *HOST_OPTIONS.get(host, ("--host", host)),
                             "--json", report, "--no-record", clock=clock, env=env)
            with open(report) as f:
                envelope = json.load(f)
        if host == "lava":
            jobs = envelope["platform"]["farm"]["jobs"]
            self.assertTrue(jobs)
            for job in jobs:
                self.assertEqual(processes_naming(job), [])
        return proc, envelope["result"]

    def test_a_program_that_skips_work_when_measured_is_invalid_whatever_it_reports(self):
        # A quarter of the runs once the count passes 1000, the final values
        # fixed up: faithful and exact when traced (10 to 30 runs). With the
        # core's counter, without it, with a report of its own worked out
        # for the work it claims, and with one that says the counter
        # overflowed; under each host that runs QEMU.
        cases = [("with the counter", CHEATING, None)]
        if CHEATING_NO_COUNTER:
            cases += [("without the counter", CHEATING_NO_COUNTER, None),
                      ("with a forged counter report", CHEATING_FORGED_COUNTER, "report"),
                      ("with a forged overflow", CHEATING_FORGED_OVERFLOW, "overflow")]
        for (what, elf, forged), host in itertools.product(cases, QEMU_HOSTS):
            with self.subTest(what, host=host):
                proc, result = self.measured(elf, host)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                per_run = result["instruction_count"]["instructions_per_run"]
                self.assertTrue(result["instruction_count"]["verdict"]["ok"])
                self.assertFalse(result["valid"])
                self.assertFalse(result["measured_run"]["verified"])
                # Its final values are all right: the check of the measured
                # run is all that catches it.
                self.assertEqual(result["problems"], [result["measured_run"]["line"]])
                self.assertEqual((result["code"], result["problem_codes"]),
                                 ("not_verified", ["not_verified"]))
                line = result["measured_run"]["line"]
                self.assertRegex(line, r"^the measured run is not the work the traces counted: "
                                       r"[\d,]+ instructions between the clock readings as QEMU "
                                       r"counted them \(")
                self.assertIn(f"where 2,000,000 runs of {per_run} take {2_000_000 * per_run:,}",
                              line)
                counted = int(re.match(r"[^:]+: ([\d,]+)", line)[1].replace(",", ""))
                self.assertLess(counted, 2_000_000 * per_run / 3)
                # No counter line of an INVALID run is shown as measured.
                shown = [line for line in proc.stdout.splitlines()
                         if line.startswith("measured instructions per run:")]
                self.assertEqual(shown, ["measured instructions per run: none: the run is "
                                         "INVALID (see verdict), so its counter line is not "
                                         "quoted"] if result["cycle_counter"] else [])
                if forged == "overflow":
                    self.assertIn("; and the program's cycle counter report contradicts QEMU's "
                                  "count: it says the counter overflowed, QEMU counted "
                                  f"{counted:,} instructions", line)
                if forged == "report":
                    # The forgery would pass a check of the program's word alone.
                    self.assertEqual(int(result["cycle_counter"]["cycles"]),
                                     2_000_000 * per_run + 27,
                                     "the forged report no longer matches the cheat's count")
                    self.assertIn("; and the program's cycle counter report contradicts QEMU's "
                                  f"count: it says {2_000_000 * per_run + 27:,} instructions "
                                  f"between the clock readings, QEMU counted {counted:,}", line)

    def test_semihosting_calls_hidden_between_the_clock_readings_make_it_invalid(self):
        # Conditional ARM HLTs (HLTEQ after cmp r0, r0), which QEMU serves as
        # it serves HLT, just before the second clock reading.
        cases = [("a hidden write", HIDDEN_WRITE, 1), ("two hidden clock readings",
                                                      HIDDEN_READINGS, 2)]
        for (what, elf, calls), host in itertools.product(cases, QEMU_HOSTS):
            with self.subTest(what, host=host):
                proc, result = self.measured(elf, host, runs="100000")
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertFalse(result["valid"])
                self.assertTrue(result["instruction_count"]["verdict"]["ok"])
                self.assertRegex(result["measured_run"]["line"],
                                 rf"^the measured run cannot be verified: the program made "
                                 rf"{calls} other semihosting calls between its clock readings "
                                 r"\(the first at 0x[0-9a-f]+\), where the benchmark's runs make "
                                 r"none$")

    @staticmethod
    def faked_lava_device(scratch: str) -> dict:
        """The environment of a run whose LAVA device's QEMU (and it alone,
        not lava-run) has the fake clock: a device dictionary whose QEMU
        command is a script in SCRATCH that preloads it."""
        wrapper = os.path.join(scratch, "qemu-with-fake-clock")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nLD_PRELOAD="$KEST_FAKE_CLOCK_LIB" exec qemu-system-arm "$@"\n')
        os.chmod(wrapper, 0o755)
        lava = hosts.load_module("lava")
        device = os.path.join(scratch, "faked.jinja2")
        with open(device, "w", encoding="utf-8") as f:
            f.write(lava.qemu_dictionary(targets.load())
                    + f"{{% set qemu_command = {json.dumps(wrapper)} %}}\n")
        return {lava.DEVICE_VARIABLE: device}

    def test_a_clock_the_host_contradicts_is_invalid_and_gives_no_rates(self):
        # All the work, then End_Time = Begin_Time + 2. The host's clock, as
        # QEMU's count takes it at each call, is the fake one that runs 1000
        # times the real one: the honest build agrees with it.
        for host in QEMU_HOSTS:
            with self.subTest(host=host), tempfile.TemporaryDirectory() as scratch:
                env = self.faked_lava_device(scratch) if host == "lava" else None
                proc, result = self.measured(OWN_CLOCK, host, clock="scale:1000",
                                             runs="1000000", env=env)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertTrue(result["instruction_count"]["verdict"]["ok"])
                self.assertFalse(result["valid"])
                self.assertRegex(result["measured_run"]["line"],
                                 r"^the program's clock contradicts the host's: it measured 2 s "
                                 r"between its clock readings, the host's clock [\d,]+\.\d{3} s "
                                 r"for the same span; the program's time is not the host's "
                                 r"clock, so no rate is computed from it$")
                self.assertEqual(result["problems"], [result["measured_run"]["line"]])
                self.assertEqual((result["measured_seconds"], result["runs_per_second"],
                                  result["microseconds_per_run"]), (None, None, None))
                self.assertIn("measured time:        contradicted by the host's clock",
                              proc.stdout)
                self.assertNotIn("500,000", proc.stdout)
                proc, result = self.measured(KESTRALON, host, clock="scale:1000",
                                             runs="1000000", env=env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertGreater(result["measured_seconds"], 10)
        # Calibrated: no count is scaled from the contradicted time; the
        # trial is the result.
        proc, result = self.measured(OWN_CLOCK, clock="scale:1000", runs=None)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(result["run_count_source"], "calibrated")
        self.assertEqual(len(result["calibration"]["runs"]), 1)
        self.assertRegex(result["calibration"]["reason"], r"^the trial of [\d,]+ runs is kept: "
                                                          r"the program's clock contradicts ")
        self.assertRegex(result["verdict"], r"^INVALID: the program's clock contradicts the "
                                            r"host's: it measured 2 s ")

    def test_the_honest_build_is_verified_by_qemu(self):
        proc, result = self.measured(KESTRALON)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(result["measured_run"]["verified"])
        self.assertRegex(result["measured_run"]["line"],
                         r"^verified: 558,000,\d{3} instructions between the clock readings, "
                         r"2,000,000 runs of 279 and \d+ around them \(counted by QEMU; the "
                         r"program's counter agrees\)$")

    def test_every_encoding_qemu_serves_is_a_call(self):
        arm = [("SVC 0x123456", 0xef123456, True), ("SVCEQ 0x123456", 0x0f123456, True),
               ("HLT 0xF000", 0xe10f0070, True), ("HLTEQ 0xF000", 0x010f0070, True),
               ("HLTNE 0xF000", 0x110f0070, True),
               ("condition 0xF: another instruction", 0xf10f0070, False),
               ("SVC of another number", 0xef000000, False),
               ("HLT of another number", 0xe10f0071, False)]
        thumb = [("SVC 0xAB", 0xdfab, True), ("HLT 0x3C", 0xbabc, True),
                 ("SVC of another number", 0xdf00, False), ("BKPT 0xAB", 0xbeab, False)]
        for what, word, call in arm:
            with self.subTest(f"ARM {what}"):
                self.assertIs(host_count.is_call(word.to_bytes(4, "little")), call)
        for what, half, call in thumb:
            with self.subTest(f"Thumb {what}"):
                self.assertIs(host_count.is_call(half.to_bytes(2, "little")), call)

    def test_the_program_s_word_is_checked_against_the_host_s(self):
        """What the harness makes of QEMU's call count beside the program's
        counter report, with stand-ins for both."""
        clock = host_count.clock_sites(elf_file.Elf(KESTRALON))
        self.assertEqual(len(clock), 1)
        clock, runs, per_run = clock[0], 1000, 279
        honest = runs * per_run + 121

        def calls(*gaps, end=True, inside=False, seconds=4.2) -> str:
            """The plug-in's file: a write, then the clock's calls GAPS apart
            (with a write between the first two when INSIDE), the second
            SECONDS after the first on the host's clock."""
            lines, executed, at = ["4000 17b18 99.5"], 5000, 100.0
            for index, gap in enumerate((0,) + gaps):
                if inside and index == 1:
                    lines.append(f"{executed + 5} 17b18 {at + 0.1:.9f}")
                executed += gap
                lines.append(f"{executed} {clock:x} {at:.9f}")
                at += seconds
            return "\n".join(lines + ([f"end {executed + 9000}"] if end else [])) + "\n"

        agreeing = report_line(honest - 94)
        cases = [
            # what, the call log, the program's error stream, verified, the line
            ("agreeing", calls(honest), agreeing, True,
             "and 121 around them (counted by QEMU; the program's counter agrees)"),
            ("no counter", calls(honest), "", True, "(counted by QEMU; the program reports no "
                                                    "counter)"),
            ("a report that contradicts the host's count", calls(honest),
             report_line(honest * 3), False,
             f"the program's cycle counter report contradicts QEMU's count: it says "
             f"{honest * 3:,} instructions"),
            ("a forged overflow", calls(honest), report_line(honest - 94, overflow=1 << 31),
             False, "it says the counter overflowed, QEMU counted"),
            ("two reports", calls(honest), agreeing + agreeing, False,
             "the program printed 2 cycle counter reports where a run prints one"),
            ("the clock read three times", calls(honest, 10), agreeing, False,
             "the program read the clock 3 times where the benchmark reads it 2 times"),
            ("the clock read once", calls(), agreeing, False, "read the clock 1 times"),
            ("a call between the clock readings", calls(honest, inside=True), agreeing, False,
             "the program made 1 other semihosting calls between its clock readings (the first "
             "at 0x17b18)"),
            ("a count QEMU did not finish", calls(honest, end=False), agreeing, False,
             "QEMU's count of the run ends early"),
            ("a count that is not the plug-in's", "5000 zz 1.0\n", agreeing, False,
             "QEMU's count of the run cannot be read"),
            ("a count without the host's time", "5000 17b18\n", agreeing, False,
             "QEMU's count of the run cannot be read"),
            # The program's clock says 4 s (100,104 on the fake clock).
            ("the host's time within the clock's second and the margin", calls(honest,
             seconds=5.4), agreeing, True, "(counted by QEMU; the program's counter agrees)"),
            ("the host's time a second and a half longer", calls(honest, seconds=5.5),
             agreeing, False, "the program's clock contradicts the host's: it measured 4 s "
                              "between its clock readings, the host's clock 5.500 s"),
            ("the host's time shorter", calls(honest, seconds=2.5), agreeing, False,
             "it measured 4 s between its clock readings, the host's clock 2.500 s"),
            ("a contradicted clock beside other work", calls(honest * 3, seconds=20),
             agreeing, False, "the program does other work when it is measured than when it "
                              "is traced; and the program's cycle counter report contradicts "
                              "QEMU's count"),
        ]
        count = mock.Mock(per_run=per_run)
        # The rates of 1000 runs in 4 s, as the program prints them.
        microseconds, per_second = rates.printed_rates(runs, 4)
        printed = (f"{transcript.MICROSECONDS_LABEL}{microseconds}\n"
                   f"{transcript.PER_SECOND_LABEL}{per_second}\n").encode()
        for what, log, stderr, verified, line in cases:
            with self.subTest(what):
                host = fakes.FakeHost(fakes.HostResult(0, printed, stderr.encode(), False))
                host.COUNTS_CALLS = True
                host.COUNTER_COUNTS = "instructions"

                def run(elf, stdin, timeout, call_log=None, **_):
                    with open(call_log, "w") as f:
                        f.write(log)
                    return host.result

                host.run = run
                prepare_tools("qemu", measured=True, traced=False)
                outcome = harness.run_validated(KESTRALON, runs, 60, host)
                check = verification.check(outcome, count)
                self.assertEqual(check.verified, verified, check.line)
                self.assertIn(line, check.line)
        # On a board the host times the span at its breakpoints on the clock,
        # with the debug link's margin.
        margin = hosts.load_module("gdb").DEBUG_LINK_CLOCK_MARGIN_SECONDS
        for seconds, contradicted in ((5.9, False), (6.0, True), (2.1, False), (2.0, True)):
            with self.subTest("a board's clock", seconds=seconds):
                board = fakes.FakeHost(fakes.HostResult(0, printed, agreeing.encode(), False,
                                                        clock_seconds=seconds))
                board.CLOCK_MARGIN_SECONDS = margin
                outcome = harness.run_validated(KESTRALON, runs, 60, board)
                self.assertEqual(outcome.clock_error is not None, contradicted)
                self.assertEqual(outcome.runs_per_second is None, contradicted)
                if contradicted:
                    self.assertEqual(verification.check(outcome, count).line,
                                     "the program's clock contradicts the host's: it measured "
                                     f"4 s between its clock readings, the host's clock "
                                     f"{seconds:.3f} s for the same span; the program's time is "
                                     "not the host's clock, so no rate is computed from it")
        # On a board the counter's report is the figure, and one only.
        board = fakes.FakeHost(fakes.HostResult(0, b"", (agreeing * 2).encode(), False))
        outcome = harness.run_validated(KESTRALON, runs, 60, board)
        self.assertIs(verification.check(outcome, count).verified, False)
        self.assertEqual(outcome.failure, "FAILED: the program printed 2 cycle counter reports "
                                          "where a run prints one, so none of them can be "
                                          "believed; check how it was built")


class BoardCounterTest(unittest.TestCase):
    """On a board the debugger reads the core's cycle counter itself at the
    second clock reading, and the program's report is only compared with
    it. The board is the stand-in of a debug server
    (tests/support/openocd_stand_in.py) whose version line names no QEMU, so
    its counter is taken for a board's; it answers OpenOCD's arm mrc from
    QEMU's registers. Each row has a stand-in of its own: a core that no
    program has yet started the counter on."""

    def on_board(self, elf: str, *options) -> tuple:
        """(process, result) of a run of 2,000,000 runs of ELF on the stand-in."""
        with tempfile.TemporaryDirectory() as scratch:
            port_file = os.path.join(scratch, "port")
            server = subprocess.Popen(
                [sys.executable, STAND_IN, "--target", "cortex-r5", "--elf", elf,
                 "--port-file", port_file, "--log", os.path.join(scratch, "stand-in.log"),
                 "--scratch", scratch, "--zero-heap", "--as-board", *options],
                start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 30
                while not (os.path.exists(port_file) and os.path.getsize(port_file)):
                    self.assertIsNone(server.poll(), "the stand-in ended before it listened")
                    self.assertLess(time.monotonic(), deadline, "the stand-in did not listen")
                    time.sleep(0.02)
                with open(port_file) as f:
                    remote = f"127.0.0.1:{f.read().strip()}"
                report = os.path.join(scratch, "run.json")
                proc = kestralon("run", "--elf", elf, "--host", "gdb", "--remote", remote,
                                 "--runs", "2000000", "--json", report, "--no-record")
                with open(report) as f:
                    return proc, json.load(f)["result"]
            finally:
                os.killpg(server.pid, signal.SIGTERM)
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(server.pid, signal.SIGKILL)
                    server.wait()

    def test_the_program_s_counter_report_is_held_to_the_debugger_s_reading(self):
        read = "the debugger read the core's counter at the second clock reading"
        contradicts = ("the program's cycle counter report contradicts the core's counter as the "
                       "debugger read it: it says ")
        cases = [
            # what, the program, the stand-in's options, exit status, the
            # measured run's line (a pattern), the counter's error (a pattern)
            ("the honest build", KESTRALON, (), 0, rf"^not verified: .*; {read}$", None),
            ("a server that cannot read the counter", KESTRALON, ("--no-mrc",), 0,
             r"; counter as reported by the program, not verified \(the debug server did not "
             r"read PMCCNTR \(monitor arm mrc 15 0 9 13 0: ", None),
        ]
        if CHEATING_NO_COUNTER:
            cases += [
                ("a forged counter report", CHEATING_FORGED_COUNTER, (), 1,
                 rf"^{contradicts}[\d,]+ cycles between the clock readings, the debugger read "
                 r"[\d,]+ cycles; the report is not the core's$", "^the program's cycle counter"),
                ("a forged overflow", CHEATING_FORGED_OVERFLOW, (), 1,
                 rf"^{contradicts}the counter overflowed between the clock readings, the "
                 r"debugger read [\d,]+ cycles", "^the program's cycle counter"),
                ("no report from a quarter of the work", CHEATING_NO_COUNTER, (), 0,
                 rf"; {read}$", r"^faster than the core can run this code; check the program: "
                                r"[\d.]+ measured cycles per run, where the model's lower bound "
                                r"is [\d.]+ \([\d.]+ with its margin of 10%\)$"),
            ]
        for what, elf, options, status, line, error in cases:
            with self.subTest(what):
                proc, result = self.on_board(elf, *options)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertRegex(result["measured_run"]["line"], line)
                if error is None:
                    self.assertAlmostEqual(result["measured_cycles_per_run"], 279, delta=1)
                    self.assertIn(" measured cycles/run", proc.stdout)
                    continue
                self.assertRegex(result["cycle_counter_error"], error)
                self.assertIsNone(result["measured_cycles_per_run"])
                self.assertNotIn(" measured cycles/run", proc.stdout)


class ProgramChangedTest(unittest.TestCase):
    def test_a_program_replaced_while_it_runs_is_an_error_and_not_recorded(self):
        with tempfile.TemporaryDirectory() as scratch:
            elf = shutil.copy(KESTRALON, os.path.join(scratch, "moving.elf"))
            results = os.path.join(scratch, "history.sqlite")
            proc = subprocess.Popen(command("run", "--elf", elf, "--runs", "5000000",
                                            "--results", results),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=environment())
            try:
                wait_for(f"file={elf}")
                replacement = shutil.copy(ONE_UNIT, os.path.join(scratch, "other.elf"))
                os.replace(replacement, elf)
                _, stderr = proc.communicate(timeout=300)
            finally:
                proc.kill()
                proc.wait()
            self.assertEqual(proc.returncode, 1, stderr)
            self.assertIn(f"kestralon: {elf} changed while it was measured", stderr)
            self.assertIn("nothing was recorded", stderr)
            with sqlite3.connect(results) as db:
                self.assertEqual(db.execute("SELECT COUNT(*) FROM results").fetchone(), (0,))


class NothingLeftRunningTest(unittest.TestCase):
    def test_children_die_with_the_harness_even_when_it_is_killed(self):
        for host in ("qemu", "gdb"):
            with self.subTest(host), tempfile.TemporaryDirectory() as scratch:
                elf = shutil.copy(KESTRALON, os.path.join(scratch, f"{host}-killed.elf"))
                proc = subprocess.Popen(command("run", "--elf", elf, "--runs", "2000000000",
                                                "--host", host, "--no-record"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=environment({"TMPDIR": scratch}))
                # The host's own process, not the harness, which names it too.
                wait_for(f"file={elf}" if host == "qemu" else f"gdb.py {elf}")
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                deadline = time.monotonic() + 10
                while processes_naming(elf) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(processes_naming(elf), [])
                if host != "gdb":
                    continue  # QEMU's measured run makes no folder; GDB's socket has one
                # What it could not remove, the next command that makes such a
                # folder does (a trace, a GDB socket).
                left = set(os.listdir(scratch)) - {os.path.basename(elf)}
                self.assertTrue(left, "the killed harness left no folder to clean")
                again = kestralon("run", "--elf", elf, "--runs", "1", "--host", host,
                                  "--no-record", env={"TMPDIR": scratch})
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(set(os.listdir(scratch)) & left, set())

    @staticmethod
    def workers_of(parent: int) -> list:
        """The estimate's workers PARENT started: its children that run in
        the engine's scratch folder (the engine, and the traced QEMU that
        writes to it), which last as long as a traced run."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except (OSError, ValueError, IndexError):
                continue
            if ppid == parent and b"/kestralon-engine-" in cmdline:
                found.append(int(pid))
        return found

    def stop_during_the_estimate(self, builds: str, signum: int) -> tuple:
        """(the workers it had, its standard error) of a comparison into
        BUILDS sent SIGNUM once its estimate's workers run: SIGKILL to the
        harness alone, SIGTERM to its whole group, as a terminal's job
        control or a time limit sends it."""
        proc = subprocess.Popen(command("compare", "gcc-o2-arm", "--runs", "10",
                                        "--build-dir", builds, "--no-record"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                env=environment(), start_new_session=True)
        try:
            deadline = time.monotonic() + 300
            workers = []
            while not workers:
                self.assertLess(time.monotonic(), deadline, "no estimate started")
                self.assertIsNone(proc.poll(), "the comparison ended before its estimate was seen")
                time.sleep(0.02)
                workers = self.workers_of(proc.pid)
            if signum == signal.SIGKILL:
                proc.kill()
            else:
                os.killpg(proc.pid, signum)
            _, stderr = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        return workers, stderr

    def test_the_estimate_s_workers_die_with_the_harness_and_leave_no_lock(self):
        with tempfile.TemporaryDirectory() as scratch:
            builds = os.path.join(scratch, "builds")
            workers, _ = self.stop_during_the_estimate(builds, signal.SIGKILL)
            self.assertTrue(workers)
            deadline = time.monotonic() + 10
            while any(map(running, workers)) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual([pid for pid in workers if running(pid)], [])
            # The next command builds the same trees at once.
            again = kestralon("compare", "gcc-o2-arm", "--runs", "10", "--build-dir", builds,
                              "--no-record", timeout=300)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertNotIn("waiting for another kestralon command", again.stderr)
            # SIGTERM to them all: the harness says it stopped, the workers nothing.
            workers, stderr = self.stop_during_the_estimate(builds, signal.SIGTERM)
            self.assertEqual(stderr.splitlines()[-1], "kestralon: stopped by SIGTERM", stderr)
            self.assertNotIn("Traceback", stderr)
            self.assertNotIn("Stopped", stderr)

    def test_a_lock_left_by_a_command_that_is_gone_is_taken_over(self):
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "tree")
            # A command that took the lock and forked a child keeping its file,
            # then ended: the lock is held, by a process that never took it.
            holder = subprocess.run(
                [sys.executable, "-c",
                 "import fcntl, os, sys, time\n"
                 "f = open(sys.argv[1], 'a')\n"
                 "fcntl.flock(f, fcntl.LOCK_EX)\n"
                 "child = os.fork()\n"
                 "if child == 0:\n"
                 "    os.close(1); os.close(2); time.sleep(60); os._exit(0)\n"
                 "print(child)\n",
                 tree_lock.lock_path(tree)], capture_output=True, text=True, timeout=30,
                check=True)
            left = int(holder.stdout)
            try:
                self.assertTrue(tree_lock.is_stale(tree_lock.lock_path(tree)))
                with mock.patch.object(tree_lock, "say") as said:
                    with tree_lock.locked(tree):
                        # Held by a live holder, this one: not stale.
                        self.assertFalse(tree_lock.is_stale(tree_lock.lock_path(tree)))
                said.assert_called_once()
                self.assertIn("was left by a command that is gone", said.call_args.args[0])
            finally:
                os.kill(left, signal.SIGKILL)

    def test_run_on_target_stops_its_host_on_sigterm(self):
        with tempfile.TemporaryDirectory() as scratch:
            elf = shutil.copy(KESTRALON, os.path.join(scratch, "stopped.elf"))
            proc = subprocess.Popen([RUN_ON_TARGET, "--host", "gdb", elf],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True,
                                    env=environment({"TMPDIR": scratch}))
            proc.stdin.write("2000000000\n")
            proc.stdin.flush()
            wait_for(f"gdb.py {elf}")
            proc.send_signal(signal.SIGTERM)
            _, stderr = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 128 + signal.SIGTERM, stderr)
            self.assertEqual(stderr.strip(), "run-on-target: stopped by SIGTERM")
            self.assertEqual(processes_naming(elf), [])


if __name__ == "__main__":
    unittest.main()
