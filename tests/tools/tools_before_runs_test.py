"""The host tools a command's runs use (the trace engine, QEMU's count
plug-in, the model's QEMU plug-in) are built or checked once its packages
are installed and before anything runs: what each command declares under
each host, that it agrees with the hosts themselves, that a tool that
cannot be built stops the command before any program is built or run, and
that the measuring code refuses a tool nobody prepared."""
import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

from kestralon import cli, paths
from kestralon.building import engine_build, host_tools
from kestralon.errors import USAGE, UserError
from kestralon.measuring import harness, measurement
from kestralon.plugins import hosts, targets

from fakes import FakeHost, HostResult
from harness import kestralon

KESTRALON = os.environ["KEST_TARGET_ELF"]
ENGINE, COUNT, MODEL = host_tools.ENGINE, host_tools.COUNT_PLUGIN, host_tools.MODEL_PLUGIN

# Loaded by Python at start-up from the PYTHONPATH the test gives: the
# engine and the count plug-in are built from and into the folders it
# names, and every process the harness starts is logged, its command line
# one JSON line.
LOGGED = """import json, os, subprocess
from kestralon import paths
from kestralon.building import engine_build
engine_build.SOURCE = os.environ["KEST_TEST_ENGINE_SOURCE"]
engine_build.TREE = os.environ["KEST_TEST_ENGINE_TREE"]
paths.CALL_COUNTER_TREE = os.environ["KEST_TEST_COUNT_TREE"]
paths.CALL_COUNTER = os.path.join(paths.CALL_COUNTER_TREE, "libkest_count_traps.so")
paths.CALL_COUNTER_V2 = os.path.join(paths.CALL_COUNTER_TREE, "libkest_count_traps_v2.so")
_start = subprocess.Popen.__init__
def _logged(self, args, *rest, **kwargs):
    _start(self, args, *rest, **kwargs)
    with open(os.environ["KEST_TEST_STARTED"], "a") as log:
        log.write(json.dumps([str(word) for word in args]) + "\\n")
subprocess.Popen.__init__ = _logged
"""


def started_as(cmd: list, program: str):
    """The command line CMD from PROGRAM on (past the wrappers the harness
    starts its children through), or None when CMD does not start it."""
    for index, word in enumerate(cmd):
        if os.path.basename(word) == program:
            return cmd[index:]
    return None


def lines_of(started: list, program: str) -> list:
    """The command lines of STARTED that start PROGRAM, from it on."""
    return [line for line in (started_as(cmd, program) for cmd in started) if line is not None]


def runs_a_program(cmd: list) -> bool:
    """Whether CMD starts a QEMU (the system's or the model's) on a program,
    not to ask its version."""
    line = started_as(cmd, "qemu-system-arm")
    return line is not None and line[1:] != ["--version"]


def builds(started: list) -> list:
    """What cmake was asked to configure or build (not its version, which
    a result's provenance names)."""
    return [line for line in lines_of(started, "cmake") if line[1:] != ["--version"]]


def declared(*words) -> list:
    """The tools the command line WORDS declares, as the set-up prepares them."""
    args = cli.parse(list(words))
    tools = getattr(args, "tools", None)
    return tools(args) if tools is not None else []


class DeclaredTest(unittest.TestCase):
    def test_each_command_declares_the_tools_of_its_runs_under_each_host(self):
        board = ["--host", "gdb", "--remote", "127.0.0.1:3333"]
        cases = [
            # Traced and measured: the count plug-in counts QEMU's measured runs.
            (["run"], [ENGINE, MODEL, COUNT]),
            (["run", "--host", "gdb"], [ENGINE, COUNT]),  # GDB reads QEMU's text trace
            (["run", *board], [ENGINE, MODEL]),  # a board's traced under QEMU here
            (["run", "--host", "gdb", "--server-command", "openocd -f x.cfg"], [ENGINE, MODEL]),
            (["run", "--host", "lava", "--remote", "farm"], [ENGINE, MODEL]),
            (["compare"], [ENGINE, MODEL, COUNT]),
            # Traced only.
            (["count"], [ENGINE, MODEL]),
            (["count", "--host", "gdb"], [ENGINE]),
            (["cycles", "--function", "Proc_1"], [ENGINE, MODEL]),
            (["cycles", *board], [ENGINE, MODEL]),
            (["probe", *board], [ENGINE, MODEL]),
            # Measured only.
            (["preflight"], [COUNT]),
            (["preflight", *board], []),
            (["test"], [ENGINE, COUNT, MODEL]),
            # None at all.
            (["history"], []),
            (["diff", "a.json", "b.json"], []),
            (["report", "--output", "page.html"], []),
            (["completion", "bash"], []),
        ]
        for words, tools in cases:
            with self.subTest(" ".join(words)):
                self.assertEqual(declared(*words), tools)

    def test_the_hosts_declarations_agree_with_their_hosts(self):
        # What a host file's run_tools() says against what its Host does.
        target = targets.load("cortex-r5")
        cases = [("qemu", None), ("gdb", None), ("gdb", "127.0.0.1:3333"),
                 ("lava", None), ("lava", "farm")]
        self.assertEqual({name for name, _ in cases}, set(hosts.known()))
        for name, remote in cases:
            with self.subTest(name, remote=remote):
                host = hosts.load(name, target, remote)
                tracer = host if host.CAN_TRACE else hosts.load("qemu", target)
                measured = host_tools.for_runs(name, remote, measured=True)
                traced = host_tools.for_runs(name, remote, traced=True)
                self.assertEqual(COUNT in measured, host.COUNTS_CALLS)
                self.assertEqual(MODEL in traced, tracer.RUNS_MODEL)
                self.assertEqual(traced[0], ENGINE)


class UnpreparedTest(unittest.TestCase):
    """The measuring code only looks a tool up: one the command did not
    prepare is the tools' fault, status 2, and nothing runs."""

    def test_a_tool_not_prepared_is_refused_before_the_run(self):
        counting = FakeHost(HostResult(0, b"", b"", False))
        counting.COUNTS_CALLS = True
        qemu = hosts.load("qemu")
        cases = [("the count plug-in", COUNT,
                  lambda: harness.run_validated(KESTRALON, 10, 60, counting)),
                 ("the engine", ENGINE, lambda: measurement.engine_for(FakeHost(None))),
                 ("the model's plug-in", MODEL, lambda: measurement.engine_for(qemu))]
        for what, tool, call in cases:
            with self.subTest(what), mock.patch.dict(host_tools._prepared, clear=True):
                # Everything else prepared: only this one is missing.
                host_tools._prepared.update({other: "/prepared" for other in host_tools.EVERY
                                             if other != tool})
                with self.assertRaises(UserError) as raised:
                    call()
                self.assertEqual(raised.exception.status, USAGE)
                self.assertEqual(str(raised.exception),
                                 f"{host_tools.WHAT[tool]} was not prepared before the command "
                                 "ran; this is a fault of the tools (the command does not "
                                 "declare that it needs it): report it with the command")
        self.assertIsNone(counting.fed)  # the host was never asked to run


class BeforeTheRunsTest(unittest.TestCase):
    """./kestralon itself, every process it starts logged."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        with open(os.path.join(self.scratch, "sitecustomize.py"), "w") as f:
            f.write(LOGGED)
        self.started = os.path.join(self.scratch, "started.log")
        self.count_tree = os.path.join(self.scratch, "qemu-count")
        self.history = os.path.join(self.scratch, "history.sqlite")

    def run_logged(self, *args, engine_source=engine_build.SOURCE,
                   engine_tree=engine_build.TREE):
        open(self.started, "w").close()
        proc = kestralon(*args, env={"KEST_TEST_ENGINE_SOURCE": engine_source,
                                     "KEST_TEST_ENGINE_TREE": engine_tree,
                                     "KEST_TEST_COUNT_TREE": self.count_tree,
                                     "KEST_TEST_STARTED": self.started},
                         pythonpath=os.pathsep.join(
                             [self.scratch, os.path.dirname(engine_build.SOURCE)]))
        with open(self.started) as f:
            started = [json.loads(line) for line in f]
        # Asking dpkg which packages are installed names them: no start of theirs.
        return proc, [cmd for cmd in started if started_as(cmd, "dpkg-query") is None]

    def test_an_engine_that_cannot_be_built_stops_the_command_before_anything_runs(self):
        # Its CMake project fails to configure: each command that traces
        # stops with one line, exit status 2, having built no program and
        # started no QEMU, GDB or engine, and recorded nothing.
        source = os.path.join(self.scratch, "engine")
        shutil.copytree(engine_build.SOURCE, source)
        with open(os.path.join(source, "CMakeLists.txt"), "a") as f:
            f.write('message(FATAL_ERROR "this engine cannot be built")\n')
        tree = os.path.join(self.scratch, "engine-build")
        recorded = ["--results", self.history]
        commands = [["run", "--elf", KESTRALON, "--runs", "10", *recorded],
                    ["count", "--elf", KESTRALON, *recorded],
                    ["cycles", "--elf", KESTRALON, *recorded],
                    ["cycles", "--function", "Proc_1", *recorded],
                    ["probe", "-o", os.path.join(self.scratch, "parameters.json")],
                    ["compare", "--build-dir", os.path.join(self.scratch, "compare"),
                     *recorded]]
        for words in commands:
            with self.subTest(" ".join(words)):
                proc, started = self.run_logged(*words, engine_source=source,
                                                engine_tree=tree)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertRegex(proc.stderr, r"^kestralon: configuring the trace engine in "
                                              rf"{tree} failed: [^\n]*\n$")
                # The engine's configure, and no build of anything else.
                self.assertEqual([line[:5] for line in builds(started)],
                                 [["cmake", "-S", source, "-B", tree]])
                for program in ("qemu-system-arm", "gdb-multiarch", engine_build.NAME):
                    self.assertEqual(lines_of(started, program), [], program)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "parameters.json")))
        listed = kestralon("history", "--results", self.history, "--json", "-")
        self.assertEqual(json.loads(listed.stdout)["rows"], [])

    def test_a_broken_engine_is_rebuilt_before_the_first_run(self):
        # The engine of a tree of its own, then broken there: the next
        # command rebuilds it before any QEMU starts, and counts the same.
        tree = os.path.join(self.scratch, "engine-build")
        words = ("count", "--elf", KESTRALON, "--no-record")
        first, _ = self.run_logged(*words, engine_tree=tree)
        self.assertEqual(first.returncode, 0, first.stderr)
        engine = os.path.join(tree, engine_build.NAME)
        cases = [("truncated", lambda whole: whole[:len(whole) // 3]),
                 ("silent", lambda whole: b"#!/bin/sh\nexit 0\n")]
        for what, broken in cases:
            with self.subTest(what):
                with open(engine, "rb") as f:
                    whole = f.read()
                os.unlink(engine)
                with open(engine, "wb") as f:
                    f.write(broken(whole))
                os.chmod(engine, 0o755)
                proc, started = self.run_logged(*words, engine_tree=tree)
                self.assertEqual((proc.returncode, proc.stdout), (0, first.stdout), proc.stderr)
                built = [index for index, cmd in enumerate(started) if builds([cmd])]
                runs = [index for index, cmd in enumerate(started) if runs_a_program(cmd)]
                self.assertEqual([started_as(started[index], "cmake")[:2] for index in built],
                                 [["cmake", "-S"], ["cmake", "--build"]])
                self.assertTrue(runs)
                self.assertLess(built[-1], runs[0])

    def test_the_count_plugin_is_built_before_the_first_run_and_only_where_used(self):
        # count traces alone: no count plug-in; run's measured run is counted
        # by it, built before the first QEMU starts.
        proc, started = self.run_logged("count", "--elf", KESTRALON, "--no-record")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertFalse(os.path.exists(self.count_tree))
        self.assertEqual(builds(started), [])
        self.assertNotEqual(lines_of(started, "qemu-system-arm"), [])
        proc, started = self.run_logged("run", "--elf", KESTRALON, "--runs", "1000",
                                        "--no-record")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.count_tree, "libkest_count_traps.so")))
        built = [index for index, cmd in enumerate(started) if builds([cmd])]
        runs = [index for index, cmd in enumerate(started) if runs_a_program(cmd)]
        self.assertEqual([started_as(started[index], "cmake")[:5] for index in built],
                         [["cmake", "-S", paths.CALL_COUNTER_SOURCE, "-B", self.count_tree],
                          ["cmake", "--build", self.count_tree]])
        # The measured run and the traced runs beside it, all after the build.
        self.assertGreater(len(runs), 1)
        self.assertLess(built[-1], runs[0])

    def test_a_command_that_runs_nothing_prepares_nothing(self):
        for words in (["history", "--results", self.history, "--json", "-"],
                      ["completion", "bash"]):
            with self.subTest(" ".join(words)):
                proc, started = self.run_logged(*words)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(started, [])


if __name__ == "__main__":
    unittest.main()
