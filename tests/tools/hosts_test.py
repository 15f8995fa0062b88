"""The host and target contracts without running a program: which hosts
and targets there are, that a new one is one file, that every host and test
fake takes the calls the tools make, QEMU's options for each version, and
that no path can add options of its own to QEMU's command line."""
import inspect
import io
import json
import multiprocessing
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from kestralon import packages
from kestralon.errors import UserError
from kestralon.plugins import hosts
from kestralon.plugins import processes
from kestralon.plugins import targets
from kestralon.program import placement

import fakes


def qemu_options(value: str) -> list:
    """VALUE split as QEMU splits key=value,key=value lists: at single
    commas, a doubled comma being one comma of the value."""
    items, current, at = [], "", 0
    while at < len(value):
        if value[at] == ",":
            if value[at + 1:at + 2] == ",":
                current += ","
                at += 2
                continue
            items.append(current)
            current = ""
        else:
            current += value[at]
        at += 1
    return items + [current]


class LoaderTest(unittest.TestCase):
    def test_the_hosts_and_targets_in_the_tree(self):
        self.assertEqual(hosts.known(), ["gdb", "lava", "qemu"])
        self.assertIn("cortex-r5", targets.known())

    def test_unknown_names_list_the_known_ones(self):
        cases = [(lambda: hosts.load("bochs"),
                  "no semihosting host named 'bochs'; choose from: gdb, lava, qemu"),
                 (lambda: targets.load("cortex-m0"),
                  "no target named 'cortex-m0' in platform/targets; choose from: am263x-am243x, "
                  "cortex-r5, cortex-r5f, zynqmp-rpu")]
        for load, message in cases:
            with self.subTest(message):
                with self.assertRaises(UserError) as caught:
                    load()
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.status, 2)

    def test_a_new_host_is_one_file_in_the_hosts_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "echo.py"), "w") as f:
                f.write("from kestralon.plugins import hosts\n"
                        "def packages(remote=None):\n"
                        "    return ('echo-host', 'echo-probe') if remote else ('echo-host',)\n"
                        "class Host:\n"
                        "    NAME = 'echo'\n"
                        "    def __init__(self, target, remote):\n"
                        "        self.target, self.remote = target, remote\n")
            with mock.patch.object(hosts, "HOSTS_DIR", folder):
                self.assertEqual(hosts.known(), ["echo"])
                host = hosts.load("echo", remote="board:3333")
                # Its packages are its own to name: the set-up asks it.
                self.assertEqual(packages.for_host("echo"), ["echo-host"])
                self.assertEqual(packages.for_host("echo", "board:3333"),
                                 ["echo-host", "echo-probe"])
                self.assertIn("echo-host", packages.everything())
        self.assertEqual((host.NAME, host.target.name, host.remote),
                         ("echo", "cortex-r5", "board:3333"))

    def test_a_new_target_can_be_one_file_reusing_its_cores_files(self):
        with tempfile.TemporaryDirectory() as platform:
            shutil.copytree(os.path.join(os.path.dirname(targets.TARGETS_DIR), "cores"),
                            os.path.join(platform, "cores"))
            folder = os.path.join(platform, "targets")
            os.makedirs(os.path.join(folder, "cortex-r5f"))
            described = {"description": "Cortex-R5F", "cpu": "cortex-r5f",
                         "qemu_machine": "none", "qemu_memory": "128M",
                         "cpu_flags": ["-mcpu=cortex-r5", "-mthumb"],
                         "core_folder": "cortex-r5",
                         "toolchain": "core:toolchain.cmake",
                         "cmake": "core:target.cmake",
                         "configs": "core:configs/soft-float",
                         "core": {"name": "Cortex-R5F", "arch_profile": "R", "arch": "v7",
                                  "compatible_cpus": ["cortex-r5f"], "vectors_at": 0}}
            with open(os.path.join(folder, "cortex-r5f", "target.json"), "w") as f:
                json.dump(described, f)
            with mock.patch.object(targets, "TARGETS_DIR", folder), \
                    mock.patch.dict(os.environ, {"KEST_PLATFORM": "cortex-r5f"}):
                target = targets.load()
                command = hosts.load("qemu", target).command("a.elf")
            self.assertEqual(target.toolchain,
                             os.path.join(platform, "cores", "cortex-r5", "toolchain.cmake"))
        self.assertEqual(target.cpu_flags, ("-mcpu=cortex-r5", "-mthumb"))
        self.assertEqual((target.core.name, target.core.compatible_cpus),
                         ("Cortex-R5F", ("cortex-r5f",)))
        self.assertEqual(target.elf.split(os.sep)[-2:], ["cortex-r5f", "kestralon.elf"])
        # The host takes the core and the memory from the target.
        self.assertEqual(command[command.index("-cpu") + 1], "cortex-r5f")
        self.assertEqual(command[command.index("-m") + 1], "128M")

    def test_each_board_targets_memories_are_its_linker_scripts(self):
        cases = [  # target, (name, start, end) of each memory; None: QEMU's RAM, no board's
            ("zynqmp-rpu", [("ATCM", 0, 0x10000), ("BTCM", 0x20000, 0x30000)]),
            ("am263x-am243x", [("ATCM", 0, 0x10000), ("BTCM", 0x80000, 0x90000)]),
            ("cortex-r5", None),
            ("cortex-r5f", None),
        ]
        for name, memories in cases:
            with self.subTest(name):
                found = placement.target_memories(targets.load(name).folder)
                self.assertEqual([(m["name"], m["start"], m["end"]) for m in found]
                                 if found is not None else None, memories)

    def test_a_target_description_with_a_fault_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "broken"))
            with open(os.path.join(folder, "broken", "target.json"), "w") as f:
                json.dump({"cpu": "cortex-r5"}, f)
            with mock.patch.object(targets, "TARGETS_DIR", folder):
                with self.assertRaises(UserError) as caught:
                    targets.load("broken")
        self.assertIn('missing field "cmake"', str(caught.exception))


class ProtocolTest(unittest.TestCase):
    def test_every_host_and_fake_takes_the_calls_the_tools_make(self):
        wanted = list(inspect.signature(hosts.Host.run).parameters)
        implementations = {name: hosts.load_module(name).Host for name in hosts.known()}
        implementations["fakes.FakeHost"] = fakes.FakeHost
        implementations["fakes.ScriptedHost"] = fakes.ScriptedHost
        for name, implementation in implementations.items():
            with self.subTest(name):
                # A host that counts calls takes the file for them, last.
                counts_calls = ["call_log"] if getattr(implementation, "COUNTS_CALLS", False) else []
                # One that can run the cycle model inside itself takes its plug-in, after it.
                runs_model = ["engine_plugin"] if implementation.RUNS_MODEL else []
                self.assertEqual(list(inspect.signature(implementation.run).parameters),
                                 wanted + counts_calls + runs_model)
                self.assertTrue(callable(implementation.version))
                self.assertIsInstance(implementation.NAME, str)
                self.assertTrue(issubclass(implementation.HostMissing, UserError))
                self.assertIs(implementation.Result, hosts.Result)
                self.assertTrue(hasattr(implementation, "CAN_TRACE"))
                # The optional members come from the base: nothing asks for them by getattr.
                self.assertTrue(issubclass(implementation, hosts.BaseHost))
        for name in hosts.known():
            with self.subTest(f"{name} module"):
                module = hosts.load_module(name)
                self.assertIsInstance(module.DESCRIPTION, str)
                self.assertTrue(module.packages())
                self.assertTrue(all(isinstance(p, str) for p in module.packages("board:1")))


class ConsoleEchoTest(unittest.TestCase):
    def test_the_counters_report_is_kept_off_a_console_shown_as_it_comes(self):
        report = b"kestralon: cycle counter: fine 0x00000001 coarse 0x00000000 overflow 0x0\n"
        console = (b"Please give the number of runs through the benchmark: 10\n" + report
                   + b"kestralon: target fault: data abort at 0x0\nkestralon: cycling\n")
        wanted = console.replace(report, b"")
        for size in (1, 3, 7, len(console)):
            with self.subTest(pieces_of=size):
                shown = io.BytesIO()
                echo = processes.WithoutReport(shown)
                prompt = len(b"Please give the number of runs through the benchmark: ")
                for at in range(0, len(console), size):
                    echo.write(console[at:at + size])
                    if at + size >= prompt and at < prompt + size:
                        # A prompt has no line end: it is shown at once.
                        self.assertTrue(shown.getvalue().startswith(console[:prompt]))
                self.assertEqual(shown.getvalue(), wanted)


class ParentDeathTest(unittest.TestCase):
    def test_a_child_whose_harness_is_already_gone_does_not_start(self):
        # A command made to die with this process, started by another one
        # (as it would find itself if this process died as it forked): it
        # must not run, since no parent-death signal would ever stop it.
        marker = tempfile.mktemp()
        command = processes.guarded(["sh", "-c", f"touch {marker}; sleep 30"])
        done = subprocess.run(["sh", "-c", '"$@"; echo $?', "sh"] + command,
                              capture_output=True, text=True, timeout=20, check=False)
        self.assertEqual(done.stdout.strip(), "1", done.stderr)
        self.assertFalse(os.path.exists(marker))

    def test_a_child_of_a_live_harness_runs(self):
        done = subprocess.run(processes.guarded(["sh", "-c", "echo started"]),
                              capture_output=True, text=True, timeout=20, check=False)
        self.assertEqual((done.returncode, done.stdout), (0, "started\n"), done.stderr)


def _enter_scratch_folder(parent: str, start, errors) -> None:
    start.wait()
    try:
        with processes.scratch_folder("kestralon-test-", parent):
            pass
    except Exception as error:  # pylint: disable=broad-except
        errors.put(repr(error))


class ScratchFolderTest(unittest.TestCase):
    def test_harnesses_clearing_the_same_orphans_at_once_all_start(self):
        # A killed harness's folders are removed by whichever harness comes
        # next; in a parallel suite several come at the same moment.
        parent = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, parent, ignore_errors=True)
        gone = multiprocessing.Process(target=lambda: None)
        gone.start()
        gone.join()
        for n in range(300):
            os.mkdir(os.path.join(parent, f"kestralon-test-{gone.pid}-{n}"))
        mine = os.path.join(parent, f"kestralon-test-{os.getpid()}-kept")
        os.mkdir(mine)
        start, errors = multiprocessing.Event(), multiprocessing.Queue()
        harnesses = [multiprocessing.Process(target=_enter_scratch_folder,
                                             args=(parent, start, errors)) for _ in range(6)]
        for harness in harnesses:
            harness.start()
        start.set()
        for harness in harnesses:
            harness.join(timeout=60)
        self.assertEqual([harness.exitcode for harness in harnesses], [0] * 6)
        self.assertTrue(errors.empty(), errors.get() if not errors.empty() else "")
        self.assertEqual(os.listdir(parent), [os.path.basename(mine)])


class QemuOptionsTest(unittest.TestCase):
    def setUp(self):
        self.qemu = hosts.load_module("qemu")

    def test_single_step_option_follows_the_reported_version(self):
        old, new = ["-singlestep"], ["-accel", "tcg,one-insn-per-tb=on"]
        cases = [("QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)", old),
                 ("QEMU emulator version 8.0.5", old),
                 ("QEMU emulator version 8.1.0", new),
                 ("QEMU emulator version 9.2.0 (stand-in)", new),
                 ("QEMU emulator version 10.0.2", new),
                 ("unknown", old)]
        for line, options in cases:
            with self.subTest(line):
                self.assertEqual(self.qemu.single_step_options(self.qemu.version_number(line)),
                                 options)

    def test_a_path_with_commas_names_exactly_one_file(self):
        host = hosts.load("qemu")
        for path in ("/tmp/x,cpu-num=0,file=OTHER/kestralon.elf", "/a,,b/c,.elf",
                     "/plain/kestralon.elf", "/ends/with,"):
            with self.subTest(path):
                command = host.command(path)
                loader = command[command.index("-device") + 1]
                self.assertEqual(qemu_options(loader), ["loader", f"file={path}", "cpu-num=0"])

    def test_the_gdbstub_socket_path_is_one_value_too(self):
        gdb = hosts.load("gdb")
        with mock.patch.dict(os.environ, {"TMPDIR": tempfile.gettempdir()}):
            scratch = tempfile.mkdtemp(prefix="a,server=off,")
        try:
            with mock.patch.object(processes.ProcessGroups, "start") as start:
                start.return_value.poll.return_value = 1
                gdb._start_qemu(processes.ProcessGroups(), scratch, (None, False, None), 0)
            command = start.call_args.args[0]
            stub = qemu_options(command[command.index("-gdb") + 1])
            self.assertEqual(stub, [f"unix:{os.path.join(scratch, 'gdb.sock')}",
                                    "server=on", "wait=off"])
            self.assertEqual(command[-1], "-S")
            self.assertIn("enable=on,target=gdb", command)
            self.assertNotIn("-device", command)  # GDB loads the program
        finally:
            shutil.rmtree(scratch)


class GdbConsoleTest(unittest.TestCase):
    def test_the_programs_own_messages_are_its_error_stream(self):
        messages = hosts.load_module("gdb").program_messages
        cases = [
            (b"Kestralon Benchmark\nExecution starts\n", b""),
            (b"before the fault\nkestralon: target fault: data abort at 0x8000\n",
             b"kestralon: target fault: data abort at 0x8000\n"),
            # A message after a prompt, which has no line end of its own.
            (b"Please give the number of runs: kestralon: cannot allocate\n",
             b"kestralon: cannot allocate\n"),
        ]
        for console, stderr in cases:
            with self.subTest(console):
                self.assertEqual(messages(console), stderr)


if __name__ == "__main__":
    unittest.main()
