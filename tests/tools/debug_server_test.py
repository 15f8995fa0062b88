"""The gdb host against a board's debug server as OpenOCD 0.12 behaves,
played by a stand-in (tests/support/openocd_stand_in.py: QEMU's gdbstub
behind a proxy on 127.0.0.1): no exit event, zeros for the heap query, one
session only, a refused port, a program linked where the board has no
memory; the console through GDB's File-I/O, a slow link, a server without
a version, one that accepts and stays silent; and preflight. Each test
starts the stand-in and stops it, leaving nothing running."""
import argparse
import contextlib
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import jsonschema

from kestralon import paths
from kestralon.commands import choice
from kestralon.commands import preflight as preflight_command
from kestralon.errors import UserError
from kestralon.plugins import hosts, targets
from kestralon.program.elf import Elf
from kestralon.measuring import board_checks, probe_run
from kestralon.results import headlines
from kestralon.model import probe_kernels, timing_parameters
from harness import kestralon, processes_naming

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "..", "support", "openocd_stand_in.py")
BOARD = "zynqmp-rpu"
BOARD_ELF = os.environ["KEST_BOARD_ELF"]
# The board's program entered in Thumb state, as preflight runs it.
THUMB_BOARD_ELF = os.path.join(os.path.dirname(BOARD_ELF), "kestralon-thumb-entry.elf")
# The default build: its entry, newlib's start-up, is Thumb code.
DEFAULT_TARGET = "cortex-r5"
DEFAULT_ELF = os.environ["KEST_TARGET_ELF"]
THUMB_BIT = 0x20
EXIT_STATUS_ELF = os.environ["KEST_BOARD_EXIT_STATUS_ELF"]
# The other board's program: its BTCM at 0x80000 is past this board's memory.
ELSEWHERE_ELF = os.environ["KEST_OTHER_BOARD_ELF"]
# The default target's program: a Cortex-R5 build with no floating point.
SOFT_FLOAT_ELF = os.environ["KEST_TARGET_ELF"]
with open(os.path.join(paths.ROOT, "schemas", "kestralon-result-3.json")) as _schema:
    SCHEMA = json.load(_schema)
# GDB retries a refused connection for about 13 s unless told not to; a
# second is the aim, the rest a margin for a loaded machine running the suite,
# still far from the retries.
REFUSED_WITHIN_SECONDS = 5.0
# A silent server is named after the host's limit for silence (8 s), not
# GDB's 30 s.
SILENT_WITHIN_SECONDS = 20.0
PREFLIGHT_CHECKS = ("server", "semihosting", "load", "fpu", "counter", "two programs")


class StandIn:
    """The stand-in, serving ELF's board; its log as a list of events."""

    def __init__(self, scratch: str, elf: str = BOARD_ELF, *options, target: str = BOARD):
        self.scratch = scratch
        port_file = os.path.join(scratch, "port")
        self.log_path = os.path.join(scratch, "stand-in.log")
        self.process = subprocess.Popen(
            [sys.executable, STAND_IN, "--target", target, "--elf", elf, "--port-file", port_file,
             "--log", self.log_path, "--scratch", scratch, *options],
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the stand-in did not start: {self.stop()}")
            time.sleep(0.02)
        with open(port_file) as f:
            self.remote = f"127.0.0.1:{f.read()}"

    def events(self) -> list:
        with open(self.log_path) as f:
            return [json.loads(line) for line in f]

    def stop(self) -> str:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            _, stderr = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            _, stderr = self.process.communicate()
        return stderr.decode()


class StandInTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kest-debug-server-")
        self.stand_in = None

    def start(self, *options, elf: str = BOARD_ELF, target: str = BOARD) -> StandIn:
        self.stand_in = StandIn(self.scratch, elf, *options, target=target)
        return self.stand_in

    def tearDown(self):
        if self.stand_in is not None:
            self.stand_in.stop()
        time.sleep(0.2)
        self.assertEqual(processes_naming(self.scratch), [])
        subprocess.run(["rm", "-rf", self.scratch], check=False)

    def run_on_board(self, *args, elf: str = BOARD_ELF, target: str = BOARD,
                     server: str = None):
        path = os.path.join(self.scratch, "run.json")
        proc = kestralon("run", "--target", target, "--elf", elf, "--host", "gdb",
                         "--remote", self.stand_in.remote, "--json", path, "--no-record",
                         *(("--server", server) if server else ()), *args)
        document = None
        if os.path.exists(path):
            with open(path) as f:
                document = json.load(f)
            os.remove(path)
        return proc, document


class BoardRunTest(StandInTest):
    def test_a_full_run_is_valid_with_its_exit_status_from_the_exit_breakpoint(self):
        local = kestralon("run", "--target", BOARD, "--elf", BOARD_ELF, "--runs", "1000",
                          "--json", "-", "--no-record")
        self.assertEqual(local.returncode, 0, local.stderr)
        self.start("--zero-heap", "--raz-wi")
        proc, document = self.run_on_board("--runs", "1000")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        result = document["result"]
        self.assertTrue(result["valid"], result["verdict"])
        self.assertEqual(result["exit_status"], 0)
        self.assertEqual(result["transcript"], json.loads(local.stdout)["result"]["transcript"])
        # No exit event reached GDB: the stand-in never saw the program exit.
        events = [event["event"] for event in self.stand_in.events()]
        self.assertNotIn("exit turned into a halt", events)
        # Nothing is dropped from the result: what a board cannot trace is
        # traced under QEMU here, and the result says so.
        here = json.loads(local.stdout)["result"]
        self.assertEqual(result["instruction_count"]["instructions_per_run"],
                         here["instruction_count"]["instructions_per_run"])
        self.assertEqual(result["cycle_estimate"]["cycles_per_run"],
                         here["cycle_estimate"]["cycles_per_run"])
        self.assertTrue(result["traced"]["traced_locally"])
        self.assertEqual(result["cycle_counter"]["counts"], "instructions")  # QEMU behind it
        self.assertAlmostEqual(result["measured_cycles_per_run"],
                               json.loads(local.stdout)["result"]["measured_cycles_per_run"])
        self.assertTrue(document["platform"]["debug_server"].startswith(
            "Open On-Chip Debugger 0.12.0"))
        self.assertRegex(proc.stdout, r"instructions per run: \d+ \(exact, from instruction "
                                      r"traces, traced here under QEMU emulator version ")
        self.assertIn("debug server:         Open On-Chip Debugger", proc.stdout)

    def test_a_programs_own_exit_status_comes_from_r0(self):
        self.start("--zero-heap", elf=EXIT_STATUS_ELF)
        host = hosts.load("gdb", targets.load(BOARD), self.stand_in.remote)
        try:
            first, second = (host.run(EXIT_STATUS_ELF, b"\n", 60) for _ in range(2))
        finally:
            host.close()
        self.assertEqual((first.status, second.status), (3, 3))
        self.assertNotIn("exit turned into a halt", [e["event"] for e in self.stand_in.events()])

    def test_a_zero_heap_answer_still_runs_on_the_targets_explicit_stack(self):
        self.start("--zero-heap")
        proc, document = self.run_on_board("--runs", "100")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(document["result"]["valid"])
        events = self.stand_in.events()
        self.assertIn("heap query answered with zeros", [e["event"] for e in events])
        # The stack pointer GDB last read, at the exit breakpoint, is in the
        # stack the board's link placed at the top of BTCM.
        symbols = {s.name: s.address for s in Elf(BOARD_ELF).symbols}
        last = [e["sp"] for e in events if e["event"] == "session ended"][-1]
        self.assertLess(symbols["__kest_stack_limit"], last)
        self.assertLess(last, symbols["__stack"])
        self.assertEqual(document["platform"]["placement"]["stack"]["memory"], "BTCM")


class EstimateAgainstBoardTest(StandInTest):
    """cycles beside a measured run where the counter counts cycles, played
    by a stand-in whose version line does not name QEMU (its counter still
    counts instructions, 279 a run, so the figures here are plumbing)."""

    def cycles_on_board(self, *options) -> tuple:
        self.start("--zero-heap", *options)
        path = os.path.join(self.scratch, "cycles.json")
        proc = kestralon("cycles", "--target", BOARD, "--elf", BOARD_ELF, "--host", "gdb",
                         "--remote", self.stand_in.remote, "--json", path, "--no-record",
                         "--mhz", "400")
        with open(path) as f:
            return proc, json.load(f)["result"]

    def test_a_board_shows_measured_cycles_beside_the_estimate(self):
        proc, result = self.cycles_on_board("--as-board")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        section = result["cycle_counter"]
        self.assertEqual((section["counts"], section["runs"]), ("cycles", 100_000))
        self.assertEqual(result["measured_run"]["runs"], 100_000)
        self.assertEqual((result["measured_run"]["valid"], result["measured_run"]["code"]),
                         (True, "valid"))
        estimate = result["cycles_per_run"]
        self.assertEqual(result["measured_cycles_per_run"], round(section["cycles"] / 100_000, 3))
        self.assertAlmostEqual(result["measured_cycles_per_run"],
                               result["instructions_per_run"], delta=0.01)
        percent = (section["per_run"] - estimate) / estimate * 100
        self.assertAlmostEqual(section["difference_from_estimate_percent"], percent, places=2)
        self.assertIn(f"measured cycles per run: {section['per_run']:.1f} (the core's cycle "
                      f"counter over 100,000 runs, {section['cycles']:,} cycles; "
                      f"{percent:+.1f}% against the estimate of {estimate:.1f})\n", proc.stdout)
        # One measured run through the server, after its version was asked.
        loads = [e for e in self.stand_in.events() if e.get("command") == "reset halt"]
        self.assertEqual(len(loads), 1)

    def test_a_server_in_front_of_qemu_adds_nothing(self):
        proc, result = self.cycles_on_board()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("measured cycles per run", proc.stdout)
        self.assertNotIn("cycle_counter", result)
        self.assertNotIn("measured_cycles_per_run", result)

    def test_probe_on_a_board_records_where_its_values_came_from(self):
        self.start("--as-board")
        path = os.path.join(self.scratch, "parameters.json")
        # Every kernel (24 on this R5F) is built, run in the board's one
        # session and traced: more than one command's usual time limit.
        proc = kestralon("probe", "--target", BOARD, "--host", "gdb", "--remote",
                         self.stand_in.remote, "--iterations", "600", "-o", path, timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(path) as f:
            source = json.load(f)["source"]
        self.assertTrue(source["measurement_of_the_core"])
        self.assertFalse(source["emulator"])
        self.assertEqual((source["target"], source["host"], source["counter_counts"]),
                         (BOARD, "gdb", "cycles"))
        self.assertEqual(source["debug_server"],
                         "Open On-Chip Debugger 0.12.0 (kestralon's stand-in, posing as a board)")
        self.assertIn(f"through remote target {self.stand_in.remote}", source["host_version"])
        self.assertTrue(source["traced_by"].startswith("QEMU emulator version"))
        self.assertIn("the core's cycle counter", source["description"])
        self.assertIn("measured: the core's cycle counter", proc.stdout)
        self.assertNotIn("NOT A MEASUREMENT", proc.stdout)
        # Every kernel ran in the one session the server served.
        sessions = [e for e in self.stand_in.events() if e["event"] == "session"]
        self.assertEqual(len(sessions), 1)
        self.assertEqual(len(source["kernels"]), len(probe_kernels.load()))
        # Each parameter has its record, and the kernels of the last three
        # settled (the floating-point unit's too: this core has it) ran and
        # tell their values apart.
        self.assertEqual(set(source["parameters"]), set(timing_parameters.BY_NAME))
        kernels = {kernel["name"]: kernel for kernel in source["kernels"]}
        for name, parameter in (("cp15_reads", "cp15_read_cycles"),
                                ("veneer_calls", "veneer_branch"),
                                ("vfp_divides", "vfp_divide_blocks")):
            with self.subTest(name):
                self.assertEqual(kernels[name]["parameter"], parameter)
                estimates = {row["values"][parameter]: row["cycles_per_iteration"]
                             for row in kernels[name]["estimates"]}
                self.assertEqual(set(estimates), set(timing_parameters.BY_NAME[parameter].values))
                self.assertEqual(len(set(estimates.values())), len(estimates), estimates)


class CounterAgainstClockTest(StandInTest):
    """A board whose counter runs at 1 GHz of the host's clock: the stand-in
    posing as a board, its QEMU without -icount. Calibrated to at least 3 s
    by the program's whole-second clock, 1 GHz is then within the range the
    clock allows and 500 MHz never is."""

    def test_the_counters_rate_is_held_to_the_clock_the_run_names(self):
        self.start("--zero-heap", "--as-board", "--counter-at-host-clock")
        cases = [  # --mhz, agrees, how the reportable line names the clock, exit status
            ("500", False, "zynqmp-rpu at 500 MHz, ", 3),
            ("1000", True, "zynqmp-rpu at 1000 MHz, ", 0),
            (None, None, "zynqmp-rpu at about ", 0),
        ]
        for mhz, agrees, board, status in cases:
            with self.subTest(mhz=mhz):
                proc, document = self.run_on_board(
                    "--min-seconds", "3", *(("--mhz", mhz) if mhz else ()))
                self.assertEqual(proc.returncode, status, proc.stderr)
                dropped = [line for line in proc.stderr.splitlines()
                           if line.startswith("kestralon: valid, but the measured cycles were "
                                              "dropped: the core clock check CONTRADICTS")]
                self.assertEqual(len(dropped), 1 if agrees is False else 0, proc.stderr)
                jsonschema.validate(document, SCHEMA)
                result = document["result"]
                self.assertTrue(result["valid"], result["verdict"])
                section = result["cycle_counter"]
                clock = section["clock"]
                self.assertEqual((section["counts"], clock["agrees"]), ("cycles", agrees))
                self.assertLessEqual(clock["low_mhz"], 1000)
                self.assertLessEqual(1000, clock["high_mhz"])
                said = [line for line in proc.stdout.splitlines()
                        if line.startswith("core clock: ")]
                self.assertEqual(said, [f"core clock:           {clock['line']}"])
                line = result["reportable"]["line"]
                self.assertIn(f" / {board}", line)
                self.assertIn(f"Open On-Chip Debugger 0.12.0 at {self.stand_in.remote} / gdb ",
                              line)
                if agrees:
                    # The measurement leads, the estimate after it.
                    self.assertRegex(line, r"^Kestralon [\d.]+: [\d,.]+ measured cycles/run "
                                           r"\([\d.]+ runs/s per MHz\), [\d.]+ estimated ")
                self.assertEqual(result["reportable"]["board"]["target"], BOARD)
                self.assertEqual(document["platform"]["remote"], self.stand_in.remote)
                # What the history and diff take as the core's measured cycles.
                gated = headlines.of(document)[0].figures["measured_cycles_per_run"]
                if agrees is False:
                    self.assertIsNone(gated)
                    self.assertTrue(clock["line"].startswith("CONTRADICTS --mhz 500: "))
                    self.assertIsNone(result["measured_cycles_per_run"])
                    self.assertIn("not the core's cycles", result["cycle_counter_error"])
                    self.assertNotIn("measured cycles/run", line)
                    self.assertIn("no measured cycles quoted", line)
                    self.assertNotIn("\nat 500 MHz: ", proc.stdout)
                else:
                    self.assertEqual(gated, section["per_run"])
                    self.assertEqual(result["measured_cycles_per_run"], section["per_run"])
                    self.assertIn(f"{section['per_run']:,.1f} measured cycles/run", line)
                    self.assertFalse(clock["line"].startswith("CONTRADICTS"))
                if mhz is None:
                    self.assertTrue(clock["line"].endswith("; give it with --mhz"))

    def test_the_links_delay_at_the_clock_readings_is_measured_and_allowed_for(self):
        # Every packet to GDB waits 10 ms: a clock reading's stop costs the
        # link at least that, which the first trial measures.
        self.start("--zero-heap", "--as-board", "--counter-at-host-clock", "--delay-ms", "10")
        proc, document = self.run_on_board("--min-seconds", "3", "--mhz", "1000")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        clock = document["result"]["cycle_counter"]["clock"]
        self.assertTrue(clock["agrees"], clock["line"])
        allowed = re.search(r"MHz, allowing (\d+\.\d\d) s of the link's delay at the clock "
                            r"readings\), as --mhz 1000 says$", clock["line"])
        self.assertIsNotNone(allowed, clock["line"])
        self.assertGreaterEqual(float(allowed.group(1)), 0.01)


class OneSessionTest(StandInTest):
    def test_a_server_of_one_session_still_calibrates(self):
        # Without qCRC too: the first load is read back, later runs are not checked.
        self.start("--zero-heap", "--sessions", "1", "--no-qcrc")
        proc, document = self.run_on_board("--min-seconds", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        result = document["result"]
        self.assertTrue(result["valid"], result["verdict"])
        trials = result["calibration"]["runs"]
        self.assertGreaterEqual(len(trials), 2)
        events = [event["event"] for event in self.stand_in.events()]
        self.assertEqual(events.count("session"), 1)
        # Each run began with the target's reset-and-halt.
        resets = [e for e in self.stand_in.events() if e.get("command") == "reset halt"]
        self.assertEqual(len(resets), len(trials))
        self.assertNotIn("qCRC", events)
        # The server has gone: the next command is refused, at once.
        self.assertEqual(self.stand_in.process.wait(timeout=10), 0)
        again, _ = self.run_on_board("--runs", "10")
        self.assertEqual(again.returncode, 2)
        self.assertIn("refused the connection", again.stderr)


class RefusedTest(StandInTest):
    def test_a_refused_port_is_one_line_and_exit_2_at_once(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            remote = f"127.0.0.1:{probe.getsockname()[1]}"
        proc = kestralon("run", "--target", BOARD, "--elf", BOARD_ELF, "--host", "gdb",
                         "--remote", remote, "--runs", "10", "--no-record")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertTrue(proc.stderr.startswith(
            f"kestralon: the GDB server at {remote} refused the connection"), proc.stderr)
        host = hosts.load("gdb", targets.load(BOARD), remote)
        started = time.monotonic()
        with self.assertRaises(UserError) as caught:
            host.run(BOARD_ELF, b"10\n", 60)
        took = time.monotonic() - started
        print(f"refused after {took:.2f} s", file=sys.stderr)
        self.assertEqual(caught.exception.status, 2)
        self.assertLess(took, REFUSED_WITHIN_SECONDS)


class LocalCountTest(StandInTest):
    def test_count_under_a_remote_says_it_traces_here_and_leaves_the_remote_alone(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.setblocking(False)
            remote = f"127.0.0.1:{listener.getsockname()[1]}"
            proc = kestralon("count", "--target", BOARD, "--elf", BOARD_ELF, "--host", "gdb",
                             "--remote", remote, "--no-record")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(proc.stderr.splitlines(), [
                f"kestralon: the count is traced under local QEMU; the remote {remote} is not "
                "used (a board's instructions cannot be traced, and the count does not depend "
                "on the machine)"])
            self.assertRegex(proc.stdout, r"^instructions per run: \d+\n")
            with self.assertRaises(BlockingIOError):
                listener.accept()  # nothing connected


class OutsideMemoryTest(StandInTest):
    def test_a_program_outside_the_boards_memory_is_one_line_and_exit_2(self):
        cases = [
            # the --target, what it says; the other board's program each time
            (BOARD, r"^kestralon: \S+ is linked for another board: its \.rodata at "
                    r"0x00080000-0x[0-9a-f]{8} is outside target zynqmp-rpu's memories \(ATCM "
                    r"0x00000000-0x0000ffff, BTCM 0x00020000-0x0002ffff\); build it for this "
                    r"target \(\./kestralon count --target zynqmp-rpu builds "
                    r"build/zynqmp-rpu/kestralon\.elf\), or give the --target it was built for$"),
            # A target with no memory map of its own: only the load's check,
            # where the board's bus reads as zeros, can tell.
            ("cortex-r5f", r"^kestralon: the program is not in the target's memory after loading "
                           r"\(Section \.rodata, range 0x80000 -- 0x[0-9a-f]+: MIS-MATCHED!\)"),
        ]
        for target, said in cases:
            with self.subTest(target):
                self.start("--raz-wi", elf=ELSEWHERE_ELF)
                proc, document = self.run_on_board("--runs", "10", elf=ELSEWHERE_ELF,
                                                   target=target)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIsNone(document)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertRegex(proc.stderr, said)
                sessions = [e for e in self.stand_in.events() if e["event"] == "session"]
                self.assertEqual(len(sessions), 0 if target == BOARD else 1)
                self.stand_in.stop()
                self.stand_in = None
                for name in ("port", "stand-in.log"):  # the next stand-in's own
                    os.remove(os.path.join(self.scratch, name))


def preflight(remote: str, *args, target: str = BOARD, elf: str = BOARD_ELF):
    """preflight through REMOTE, and each check's status by its name; ELF
    None for the project's own (Thumb-entry) program."""
    proc = kestralon("preflight", "--target", target, *(("--elf", elf) if elf else ()),
                     "--host", "gdb", "--remote", remote, *args)
    checks = dict((name, status) for status, name in
                  re.findall(r"^  (ok|FAIL|--) +([a-z ]+?): ", proc.stdout, re.MULTILINE))
    return proc, checks


# How servers really behave, each against a calibrated run with --repeat
# and preflight, and OpenOCD's against every probe kernel in one session
# too: the stand-in's options, the server version the run records, and the
# kind of server (--server; None: the default, OpenOCD).
# tests/tools/CMakeLists.txt makes each row a CTest test of its own, and
# names each class of this file.
BEHAVIOURS = {
    # The console through GDB's File-I/O (QEMU's target=gdb, OpenOCD with
    # semihosting_fileio): GDB marks the console closed when a program
    # closes it, for the rest of the session.
    "file_io_console": (["--fileio-console"], "Open On-Chip Debugger 0.12.0", None),
    # The same across a slow link: every packet waits first.
    "file_io_console_slow_link": (["--fileio-console", "--delay-ms", "3"],
                                  "Open On-Chip Debugger 0.12.0", None),
    # A server that writes the console itself and has no monitor version:
    # none recorded, "version unknown" shown.
    "no_version": (["--no-version"], None, None),
    # SEGGER's J-Link GDB Server, its console routed to GDB (IOClient 2):
    # its own reset, semihosting switched on from GDB, no version command.
    "jlink_gdb_console": (["--flavour", "jlink", "--fileio-console"], None, "jlink"),
}
# What the host sends a kind of server: once a session, then before each program.
SESSION_COMMANDS = {None: [], "jlink": ["semihosting enable", "semihosting IOClient 2"]}
RESET_COMMANDS = {None: ["reset halt"], "jlink": ["reset", "halt"]}
# Where the counter counts cycles (a version line without QEMU's name, or
# none), the debugger reads it through OpenOCD at each program's second
# clock reading (PMCCNTR, PMCR, PMCNTENSET, PMOVSR).
COUNTER_READS = ["arm mrc 15 0 9 13 0", "arm mrc 15 0 9 12 0", "arm mrc 15 0 9 12 1",
                 "arm mrc 15 0 9 12 3"]


class ServerBehaviourTest(StandInTest):
    """One test per row of BEHAVIOURS (CTest runs each on its own)."""

    def monitor_commands(self) -> list:
        """The monitor commands of each session, in order."""
        sessions = []
        for event in self.stand_in.events():
            if event["event"] == "session":
                sessions.append([])
            elif event["event"] == "monitor" and event["command"] != "version":
                sessions[-1].append(event["command"])
        return sessions

    def behaves(self, options: list, server: str, kind: str):
        self.start("--zero-heap", *options)
        proc, document = self.run_on_board("--min-seconds", "2", "--repeat", "2", server=kind)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        result = document["result"]
        self.assertTrue(result["valid"], result["verdict"])
        self.assertGreaterEqual(len(result["calibration"]["runs"]), 2)
        self.assertEqual(len(result["repeats"]["samples"]), 2)
        self.assertTrue(all(sample["valid"] for sample in result["repeats"]["samples"]))
        recorded = document["platform"]["debug_server"]
        self.assertTrue(recorded.startswith(server) if server else recorded is None, recorded)
        self.assertIn(f"debug server:         {server or 'version unknown'}", proc.stdout)
        self.assertNotIn("unknown command", proc.stdout)
        # Each program of the calibration says what it waits for, then how it went.
        waits = [line for line in proc.stderr.splitlines() if "and waiting for its" in line]
        self.assertEqual(len(waits), len(result["calibration"]["runs"]), proc.stderr)
        self.assertRegex(waits[0], rf"^kestralon: trial 1 of at most \d+: loading the program "
                                   rf"through {re.escape(self.stand_in.remote)} and waiting for "
                                   r"its 100,000 runs \(at most \d+ s\)$")
        # Its own commands, and no other: a reset before each program.
        programs = len(result["calibration"]["runs"]) + 1
        reads = COUNTER_READS if kind is None and "QEMU" not in (recorded or "") else []
        self.assertEqual(self.monitor_commands(),
                         [SESSION_COMMANDS[kind] + (RESET_COMMANDS[kind] + reads) * programs])
        self.assertNotIn("refused", [e["event"] for e in self.stand_in.events()])
        if kind is not None:
            self.preflight_passes(server, kind, sessions=2)
            return
        # Every probe kernel, one after another in one session, as probe runs
        # them (the board's build fixture builds them).
        target = targets.load(BOARD)
        kernels = probe_kernels.load()
        host = hosts.load("gdb", target, self.stand_in.remote)
        try:
            readings = [probe_run.measure(os.path.join(target.build_dir, "probe",
                                                       f"{kernel.program}.elf"),
                                          kernel.name, 600, 60, host) for kernel in kernels]
        finally:
            host.close()
        self.assertTrue(all(reading.cycles > 0 for reading in readings))
        self.preflight_passes(server, kind, sessions=3)  # the run, the probe kernels, preflight

    def preflight_passes(self, server: str, kind: str, sessions: int):
        """preflight with the board's Thumb-entry program passes every check."""
        proc, checks = preflight(self.stand_in.remote,
                                 *(("--server", kind) if kind else ()), elf=THUMB_BOARD_ELF)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(checks, {name: "ok" for name in PREFLIGHT_CHECKS}, proc.stdout)
        product = {None: "OpenOCD", "jlink": "SEGGER J-Link GDB Server"}[kind]
        # The kind its version line names, else the one --server names.
        taken = "found" if server else f"taken as --server {kind or 'openocd'}"
        self.assertIn(f"answers: {server or 'version unknown'}", proc.stdout)
        self.assertIn(f" ({product}, {taken}", proc.stdout)
        entry = Elf(THUMB_BOARD_ELF).entry
        self.assertEqual(entry & 1, 1)
        self.assertIn(f"each from its Thumb entry at {entry & ~1:#x};", proc.stdout)
        self.assertRegex(proc.stdout.splitlines()[-1], r"^verdict: ready; a calibrated run "
                                                       r"takes about \d+ s")
        events = self.stand_in.events()
        self.assertEqual([e["event"] for e in events].count("session"), sessions)
        # Both programs started at the entry in Thumb state.
        started = [e["cpsr"] & THUMB_BIT for e in events
                   if e["event"] == "resume" and e["pc"] == entry & ~1]
        self.assertEqual(started, [THUMB_BIT, THUMB_BIT])


for _name, (_options, _server, _kind) in BEHAVIOURS.items():
    setattr(ServerBehaviourTest, f"test_{_name}",
            lambda self, options=_options, server=_server, kind=_kind:
            self.behaves(options, server, kind))


# A core that keeps its state between the programs of a session, as a real
# one does (the target names no reset, so the server never resets it): the
# default build, whose entry is Thumb code, at each delay a packet (ms).
# Each row is a CTest test of its own.
KEPT_STATE = {"kept_state": 0, "kept_state_slow_link": 20}


class KeptStateTest(StandInTest):
    """Every program of a session starts at the ELF's entry in the state
    the ELF gives it, whether loaded or written back over the last one."""

    def starts(self) -> list:
        """The CPSR of each program's start: the core resumed at the entry."""
        entry = Elf(DEFAULT_ELF).entry & ~1
        return [e["cpsr"] for e in self.stand_in.events()
                if e["event"] == "resume" and e["pc"] == entry]

    def keeps(self, delay_ms: int):
        self.start("--delay-ms", str(delay_ms), elf=DEFAULT_ELF, target=DEFAULT_TARGET)
        proc, document = self.run_on_board("--min-seconds", "2", "--repeat", "2",
                                           elf=DEFAULT_ELF, target=DEFAULT_TARGET)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        result = document["result"]
        self.assertTrue(result["valid"], result["verdict"])
        calibration = len(result["calibration"]["runs"])  # the measured run among them
        self.assertGreaterEqual(calibration, 2)
        self.assertEqual(len(result["repeats"]["samples"]), 2)
        self.assertTrue(all(sample["valid"] for sample in result["repeats"]["samples"]))
        # One start per program, every one in Thumb state; none after a reset.
        starts = self.starts()
        self.assertEqual(len(starts), calibration + 1, starts)
        self.assertEqual([cpsr & THUMB_BIT for cpsr in starts], [THUMB_BIT] * len(starts))
        events = self.stand_in.events()
        self.assertEqual([e for e in events if e["event"] == "monitor"
                          and e["command"].startswith("reset")], [])
        self.assertEqual([e["event"] for e in events].count("session"), 1)
        if delay_ms:
            # The project's own program for preflight, entered in Thumb state.
            proc, checks = preflight(self.stand_in.remote, target=DEFAULT_TARGET, elf=None)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertEqual(checks, {name: "ok" if name != "fpu" else "--"
                                      for name in PREFLIGHT_CHECKS}, proc.stdout)
            self.assertRegex(proc.stdout, r"two programs: one session ran two programs in a "
                                          r"row, each from its Thumb entry at 0x[0-9a-f]+;")
            return
        # probe: every kernel a program of its own in the one session.
        path = os.path.join(self.scratch, "parameters.json")
        proc = kestralon("probe", "--target", DEFAULT_TARGET, "--host", "gdb", "--remote",
                         self.stand_in.remote, "--iterations", "600", "-o", path, timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(path) as f:
            source = json.load(f)["source"]
        self.assertEqual(len(source["kernels"]), len(probe_kernels.for_target(
            probe_kernels.load(), targets.load(DEFAULT_TARGET))))
        self.assertTrue(source["debug_server"].startswith("Open On-Chip Debugger 0.12.0"))
        self.assertEqual([e["event"] for e in self.stand_in.events()].count("session"), 2)


for _name, _delay in KEPT_STATE.items():
    setattr(KeptStateTest, f"test_{_name}",
            lambda self, delay=_delay: self.keeps(delay))


# A server that serves the console itself, started by the harness from
# --server-command: the stand-in's kind (--server), where it puts the
# console, and whether probe runs through it too. Each row is a CTest test.
SERVER_COMMANDS = {
    "openocd_console_on_its_output": ("openocd", "output", True),
    "jlink_console_on_telnet": ("jlink", "telnet", False),
    "pyocd_console_on_its_output": ("pyocd", "output", False),
    "pyocd_console_on_telnet": ("pyocd", "telnet", False),
}
BANNERS = {"openocd": "Open On-Chip Debugger 0.12.0 (kestralon's stand-in: QEMU's gdbstub "
                      "behind a proxy)",
           "jlink": "SEGGER J-Link GDB Server V7.88 Command Line Version (kestralon's stand-in)",
           "pyocd": "pyOCD 0.34.3 (kestralon's stand-in)"}
PRODUCTS = {"openocd": "OpenOCD", "jlink": "SEGGER J-Link GDB Server", "pyocd": "pyOCD gdbserver"}


class ServerCommandTest(StandInTest):
    """The harness starts the server, feeds it the program's input, reads
    the console where the server puts it, and stops it after each command."""

    def serves(self, kind: str, console: str, probe: bool):
        log = os.path.join(self.scratch, "stand-in.log")
        command = [
            "--server", kind, "--server-console", console, "--server-command",
            f"{sys.executable} {STAND_IN} --target {BOARD} --elf {{elf}} --port {{port}} "
            f"--telnet-port {{telnet_port}} --flavour {kind} --console {console} "
            f"--log {log} --scratch {self.scratch}"]
        path = os.path.join(self.scratch, "run.json")
        proc = kestralon("run", "--target", BOARD, "--elf", BOARD_ELF, "--host", "gdb",
                         "--json", path, "--no-record", "--min-seconds", "2", "--repeat", "2",
                         *command)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(path) as f:
            document = json.load(f)
        result = document["result"]
        self.assertTrue(result["valid"], result["verdict"])
        self.assertEqual(len(result["repeats"]["samples"]), 2)
        self.assertTrue(all(sample["valid"] for sample in result["repeats"]["samples"]))
        self.assertEqual(document["platform"]["debug_server"], BANNERS[kind])
        self.assertIn(f"debug server:         {BANNERS[kind]}", proc.stdout)
        # The console never went through GDB: the server served every call.
        with open(log) as f:
            events = [json.loads(line) for line in f]
        programs = len(result["calibration"]["runs"]) + 1
        resets = {"openocd": ["reset halt"], "jlink": ["reset", "halt"],
                  "pyocd": ["reset halt"]}[kind]
        setup = ["semihosting enable", "semihosting IOClient 1"] if kind == "jlink" else []
        self.assertEqual([e["command"] for e in events if e["event"] == "monitor"
                          and e["command"] != "version"], setup + resets * programs)
        self.assertNotIn("refused", [e["event"] for e in events])
        self.assertEqual(processes_naming(self.scratch), [])  # stopped with the command
        if probe:
            target = targets.load(BOARD)
            out = os.path.join(self.scratch, "parameters.json")
            proc = kestralon("probe", "--target", BOARD, "--host", "gdb", "--iterations", "600",
                             "-o", out, *command, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(out) as f:
                source = json.load(f)["source"]
            self.assertEqual(len(source["kernels"]),
                             len(probe_kernels.for_target(probe_kernels.load(), target)))
            self.assertEqual(source["debug_server"], BANNERS[kind])
            self.assertEqual(processes_naming(self.scratch), [])
        proc = kestralon("preflight", "--target", BOARD, "--elf", THUMB_BOARD_ELF,
                         "--host", "gdb", *command)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        checks = dict((name, status) for status, name in
                      re.findall(r"^  (ok|FAIL|--) +([a-z ]+?): ", proc.stdout, re.MULTILINE))
        self.assertEqual(checks, {name: "ok" for name in PREFLIGHT_CHECKS}, proc.stdout)
        self.assertIn(f"answers: {BANNERS[kind]} ({PRODUCTS[kind]}, found)", proc.stdout)


for _name, (_kind, _console, _probe) in SERVER_COMMANDS.items():
    setattr(ServerCommandTest, f"test_{_name}",
            lambda self, kind=_kind, console=_console, probe=_probe:
            self.serves(kind, console, probe))


class ServerCommandFailureTest(StandInTest):
    def test_a_server_that_never_listens_is_one_line_and_exit_2(self):
        cases = [  # the command, what the line says
            (f"{sys.executable} -c 'import sys; sys.exit(\"no probe found\")' {{port}}",
             "(no probe found)"),
            ("kest-no-such-server {port}", "could not start (kest-no-such-server: "),
            ("true {elf}", "did not listen on port"),
        ]
        for command, said in cases:
            with self.subTest(command):
                proc = kestralon("run", "--target", BOARD, "--elf", BOARD_ELF, "--host", "gdb",
                                 "--server-command", command, "--runs", "10", "--no-record")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(said, proc.stderr)

    def test_a_server_that_ended_is_named_by_its_last_words_however_late_they_are_read(self):
        # Its output's readers are held until the harness has seen it end,
        # as on a loaded machine: what it said still reaches the line.
        servers = hosts.load_helper("_server_process")
        keep, poll = servers.ServerProcess._keep, subprocess.Popen.poll
        seen = threading.Event()

        def seen_ended(process):
            code = poll(process)
            if code is not None and threading.current_thread() is threading.main_thread():
                seen.set()
            return code

        def late(server, source, kept):
            seen.wait(timeout=60)
            keep(server, source, kept)

        server = servers.ServerProcess(
            f"{sys.executable} -c 'import sys; sys.exit(\"no probe found\")' {self.scratch}",
            servers.OUTPUT)
        with mock.patch.object(servers.ServerProcess, "_keep", late), \
                mock.patch.object(subprocess.Popen, "poll", seen_ended):
            with self.assertRaises(hosts.UserError) as raised:
                server.start(BOARD_ELF, time.monotonic() + 60)
        self.assertTrue(seen.is_set())
        self.assertIn("did not listen on port", str(raised.exception))
        self.assertIn("(no probe found)", str(raised.exception))

    def test_server_options_go_with_a_board_server(self):
        cases = [  # the options, what the line says
            (["--server", "jlink"], "give one of them"),
            (["--server-console", "telnet"], "give --server-command"),
            (["--server-command", "x {port}", "--remote", "127.0.0.1:9"], "not both"),
            (["--server", "pyocd", "--server-console", "output", "--server-command", "x {port}",
              "--host", "qemu"], "give them with --host gdb"),
        ]
        for options, said in cases:
            with self.subTest(options):
                host = [] if "--host" in options else ["--host", "gdb"]
                proc = kestralon("run", "--target", BOARD, "--elf", BOARD_ELF, *host, *options,
                                 "--runs", "10", "--no-record")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(said, proc.stderr)


class LoadOnceTest(StandInTest):
    def writes(self) -> list:
        return [e for e in self.stand_in.events() if e["event"] == "write"]

    def test_a_program_is_loaded_once_and_checked_by_qcrc(self):
        self.start("--zero-heap", "--fileio-console")
        host = hosts.load("gdb", targets.load(BOARD), self.stand_in.remote)
        try:
            first = host.run(BOARD_ELF, b"100\n", 60)
            loaded = sum(e["length"] for e in self.writes())
            crcs = len([e for e in self.stand_in.events() if e["event"] == "qCRC"])
            second = host.run(BOARD_ELF, b"100\n", 60)
        finally:
            host.close()
        self.assertEqual((first.status, second.status), (0, 0))
        self.assertEqual(first.stdout, second.stdout)
        # The second run wrote back only the writable data, and was checked again by qCRC.
        again = sum(e["length"] for e in self.writes()) - loaded
        symbols = {s.name: s.address for s in Elf(BOARD_ELF).symbols}
        self.assertGreater(loaded, symbols["_etext"] if "_etext" in symbols else 0x8000)
        self.assertLess(again, loaded / 4)
        self.assertGreater(again, 0)
        self.assertGreater(len([e for e in self.stand_in.events() if e["event"] == "qCRC"]),
                           crcs)
        # No memory read back: qCRC answered every check.
        self.assertIsNotNone(first.timed_seconds)


class SilentServerTest(StandInTest):
    def test_a_server_that_accepts_and_says_nothing_is_named_in_seconds(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            remote = f"127.0.0.1:{listener.getsockname()[1]}"
            started = time.monotonic()
            proc = kestralon("run", "--target", BOARD, "--elf", BOARD_ELF, "--host", "gdb",
                             "--remote", remote, "--runs", "10", "--no-record")
            took = time.monotonic() - started
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertIn(f"the server at {remote} accepted GDB's connection but has not answered",
                      proc.stderr)
        self.assertIn("does not speak the GDB remote protocol", proc.stderr)
        self.assertLess(took, SILENT_WITHIN_SECONDS)

    def test_compare_against_a_silent_server_is_a_set_up_error_as_run_is(self):
        with socket.socket() as listener, tempfile.TemporaryDirectory() as scratch:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            remote = f"127.0.0.1:{listener.getsockname()[1]}"
            proc = kestralon("compare", "gcc-o3-arm", "--host", "gdb", "--remote", remote,
                             "--build-dir", os.path.join(scratch, "build"), "--no-record")
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn(f"kestralon: the server at {remote} accepted GDB's connection but has not "
                      "answered", proc.stderr.splitlines()[-1])
        self.assertNotIn("configurations failed", proc.stderr)


def _packet(payload: bytes) -> bytes:
    return b"$" + payload + b"#%02x" % (sum(payload) & 0xFF)


class BadServer:
    """A server on 127.0.0.1 that takes GDB's connection and then answers as
    ANSWER says: what it received so far -> (bytes to send, whether to close
    after them)."""

    def __init__(self, answer):
        import threading
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.remote = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.answer = answer
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            with peer:
                received = b""
                try:
                    while True:
                        more = peer.recv(65536)
                        if not more:
                            break
                        received += more
                        reply, close = self.answer(received)
                        peer.sendall(reply)
                        if close:
                            break
                        if reply:
                            received = b""
                except OSError:
                    pass

    def close(self) -> None:
        self.listener.close()


def _whole_packet(received: bytes) -> bool:
    return re.search(rb"\$[^#]*#..", received) is not None


def _closes_mid_packet(received: bytes):
    if b"qSupported" in received and _whole_packet(received):
        return b"+$PacketSize=4000;qXfer:feat", True
    return b"", False


def _bad_checksums(received: bytes):
    return (b"+$0123456789abcdef#zz", False) if _whole_packet(received) else (b"", False)


def _huge_reply(received: bytes):
    if not _whole_packet(received):
        return b"", False
    if b"qSupported" in received:
        return b"+" + _packet(b"PacketSize=4000"), False
    if b"vMustReplyEmpty" in received:
        return b"+" + _packet(b"E" * (16 << 20)), False
    return b"+" + _packet(b""), False


class BrokenServerTest(unittest.TestCase):
    """A server that breaks off or answers garbage is told so, in one line of
    bounded length, with exit status 2."""

    def test_each_is_named_for_what_it_did(self):
        closed = "closed the connection in the middle of GDB's start (Remote connection closed)"
        garbage = "answered GDB with what is not the GDB remote protocol ("
        cases = [("closes mid-packet", _closes_mid_packet, closed),
                 ("bad checksums", _bad_checksums, garbage),
                 ("16 MiB reply to vMustReplyEmpty", _huge_reply,
                  garbage + "Remote replied unexpectedly to 'vMustReplyEmpty': EEE")]
        for what, answer, line in cases:
            server = BadServer(answer)
            self.addCleanup(server.close)
            for command in (("run", "--runs", "10", "--no-record"), ("preflight",)):
                with self.subTest(f"{what}: {command[0]}"):
                    proc = kestralon(command[0], "--target", BOARD, "--elf", BOARD_ELF,
                                     "--host", "gdb", "--remote", server.remote, *command[1:])
                    said = proc.stdout if command[0] == "preflight" else proc.stderr
                    self.assertEqual(proc.returncode, 1 if command[0] == "preflight" else 2,
                                     said[-2000:])
                    self.assertIn(f"the server at {server.remote} {line}", said)
                    self.assertNotIn("check that the GDB server runs there", said)
                    self.assertLess(len(said), 4000, said[-2000:])
                    if answer is _huge_reply:
                        self.assertRegex(said, r"E\.\.\. \(16,77\d,\d{3} characters more cut\)")


# A board's first mistakes, each named for what it is by run and by
# preflight alike: the stand-in's options, what both say, the check that
# preflight fails (those before it pass), and run's exit status (2, a
# set-up error, in one line). Each row is a CTest test.
MISTAKES = {
    # Semihosting off: newlib's first call takes the SVC exception, caught
    # there, not after run's 60 s or preflight's 120 s time limit.
    "semihosting_off": (["--no-semihosting"],
                        ["semihosting is not switched on in the server",
                         "first semihosting call", "arm semihosting enable"], "semihosting", 2),
    # OpenOCD's reset, answered as unknown (QEMU's monitor answers it).
    "reset_refused": (["--refuse-reset"],
                      ["refused the reset command 'monitor reset halt' (unknown command: "
                       "'reset')", "the target's debug_server.reset is 'monitor reset halt'",
                       "KEST_GDB_RESET"], "server", 2),
    # A second session while another holds the server, closed at once.
    "busy_server": (["--busy"], ["is busy with another GDB session", "end the other session"],
                    "server", 2),
    # OpenOCD without semihosting_fileio: the console on its own output,
    # which a harness that did not start it never sees.
    "console_not_through_gdb": (["--console", "output"],
                                ["the program's console does not come through GDB",
                                 "arm semihosting_fileio enable", "--server-command"],
                                "semihosting", 2),
    # The R5F board's hard-float program on a core without an FPU: a fault
    # on the target, in the start-up.
    "r5f_program_on_r5_core": (["--cpu", "cortex-r5"],
                               ["undefined instruction", "the start-up turns the FPU on",
                                "a fault there means the core has none; build for --target "
                                "cortex-r5"], "fpu", 1),
}


class FirstMistakeTest(StandInTest):
    """One test per row of MISTAKES."""

    def holding_session(self) -> socket.socket:
        """A session that holds the server: connected, and taken as one."""
        holder = socket.create_connection(self.stand_in.remote.split(":"))
        while "session" not in [e["event"] for e in self.stand_in.events()]:
            time.sleep(0.02)
        return holder

    def named(self, options: list, said: list, check: str, status: int):
        self.start(*options)
        holder = self.holding_session() if "--busy" in options else None
        try:
            proc, document = self.run_on_board("--runs", "10")
            self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
            if status == 2:
                self.assertIsNone(document)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
            else:
                self.assertFalse(document["result"]["valid"])
            for words in said:
                self.assertIn(words, proc.stderr.splitlines()[-1])
            proc, checks = preflight(self.stand_in.remote)
        finally:
            if holder is not None:
                holder.close()
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        failed = PREFLIGHT_CHECKS.index(check)
        self.assertEqual(checks, {name: "ok" if at < failed else "FAIL" if at == failed else "--"
                                  for at, name in enumerate(PREFLIGHT_CHECKS)}, proc.stdout)
        for words in said:
            self.assertIn(words, proc.stdout)
        self.assertTrue(proc.stdout.splitlines()[-1].startswith(f"verdict: not ready: fix "
                                                                f"{check}"), proc.stdout)
        if "--busy" in options:
            # Each command's GDB, and the host's own connection that tells a
            # busy server from one that broke off.
            self.assertEqual([e["event"] for e in self.stand_in.events()].count(
                "second session refused"), 4)


for _name, (_options, _said, _check, _status) in MISTAKES.items():
    setattr(FirstMistakeTest, f"test_{_name}",
            lambda self, options=_options, said=_said, check=_check, status=_status:
            self.named(options, said, check, status))


class PreflightTest(StandInTest):
    def test_a_refused_port_fails_the_server_check_and_reaches_no_other(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            remote = f"127.0.0.1:{probe.getsockname()[1]}"
        proc, checks = preflight(remote)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertEqual(checks, {"server": "FAIL"} | {name: "--" for name in
                                                       PREFLIGHT_CHECKS[1:]}, proc.stdout)
        self.assertIn("refused the connection", proc.stdout)
        self.assertTrue(proc.stdout.splitlines()[-1].startswith("verdict: not ready: fix server"))

    def test_the_json_holds_every_check_and_the_verdict(self):
        # Posing as a board, the stand-in's counter counts QEMU's
        # instructions: the counter check fails, the others pass.
        self.start("--zero-heap", "--as-board", "--fileio-console")
        report = os.path.join(self.scratch, "preflight.json")
        proc, checks = preflight(self.stand_in.remote, "--mhz", "5", "--json", report)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        with open(report, encoding="utf-8") as f:
            document = json.load(f)
        self.assertEqual(document["schema"], "kestralon-preflight/1")
        self.assertEqual({c["name"]: c["status"] for c in document["checks"]}, checks)
        self.assertEqual([c["name"] for c in document["checks"]], list(PREFLIGHT_CHECKS))
        self.assertEqual((document["ready"], document["remote"], document["target"]),
                         (False, self.stand_in.remote, BOARD))
        self.assertEqual(document["verdict"], proc.stdout.splitlines()[-1])

    def test_each_check_is_printed_as_it_ends(self):
        # What the command had printed when each check began: the header,
        # and every check before it.
        printed, seen = io.StringIO(), []

        def checks(program, host, mhz, timeout, min_seconds, ended):
            result = board_checks.Preflight(ended=ended)
            for name in PREFLIGHT_CHECKS:
                seen.append(printed.getvalue().splitlines())
                result.add(name, board_checks.PASS, "fine")
            result.estimate_seconds, result.link_seconds = 30.0, 1.0
            return result
        host = mock.Mock(target=targets.load(BOARD), remote="127.0.0.1:1")
        host.version.return_value = "GDB, through remote target 127.0.0.1:1"
        chosen = contextlib.nullcontext((mock.Mock(), host))
        args = argparse.Namespace(json=None, mhz=None, timeout=1.0, min_seconds=1.0)
        with mock.patch.object(choice, "program_and_host", return_value=chosen), \
                mock.patch.object(board_checks, "check", checks), \
                contextlib.redirect_stdout(printed):
            preflight_command.main(args)
        header = f"preflight of {BOARD} through GDB, through remote target 127.0.0.1:1"
        self.assertEqual(seen, [[header] + [f"  ok    {name + ':':<14}fine"
                                            for name in PREFLIGHT_CHECKS[:done]]
                                for done in range(len(PREFLIGHT_CHECKS))])
        self.assertEqual(len(printed.getvalue().splitlines()), 2 + len(PREFLIGHT_CHECKS))

    def test_a_counter_far_from_mhz_fails_the_counter_check(self):
        # Posing as a board, the stand-in's counter counts QEMU's
        # instructions: some hundreds of millions a second, far from 5 MHz.
        self.start("--zero-heap", "--as-board", "--fileio-console")
        proc, checks = preflight(self.stand_in.remote, "--mhz", "5")
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertEqual(checks["counter"], "FAIL", proc.stdout)
        self.assertEqual(checks["two programs"], "ok", proc.stdout)
        self.assertRegex(proc.stdout, r"counter: +counts: .* not --mhz 5; fix: ")
        self.assertTrue(proc.stdout.splitlines()[-1].startswith("verdict: not ready: fix "
                                                                "counter"))

    def test_a_wrong_boards_program_is_refused_before_anything_runs(self):
        cases = [
            # the --target, the program, what it is linked past
            ("am263x-am243x", BOARD_ELF, r"\.rodata at 0x00020000-0x[0-9a-f]{8} is outside "
                                         r"target am263x-am243x's memories \(ATCM 0x00000000-"
                                         r"0x0000ffff, BTCM 0x00080000-0x0008ffff\)"),
            (BOARD, ELSEWHERE_ELF, r"\.rodata at 0x00080000-0x[0-9a-f]{8} is outside target "
                                   r"zynqmp-rpu's memories"),
        ]
        self.start("--zero-heap")
        for target, elf, said in cases:
            with self.subTest(target):
                proc, checks = preflight(self.stand_in.remote, elf=elf, target=target)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(checks, {}, proc.stdout)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertRegex(proc.stderr, r"^kestralon: \S+ is linked for another board: "
                                 r"its " + said)
        self.assertEqual([e for e in self.stand_in.events() if e["event"] == "session"], [])

    def test_a_soft_float_program_does_not_pass_the_fpu_check(self):
        # The board's program with the build attributes of the default
        # target's soft-float build: what such a build says of itself.
        soft = os.path.join(self.scratch, "soft-float.elf")
        attributes = os.path.join(self.scratch, "attributes")
        for command in (["--dump-section", f".ARM.attributes={attributes}", SOFT_FLOAT_ELF,
                         os.path.join(self.scratch, "unused.elf")],
                        ["--update-section", f".ARM.attributes={attributes}", BOARD_ELF, soft]):
            subprocess.run(["arm-none-eabi-objcopy", *command], check=True, timeout=60)
        self.assertNotIn("TAG_FP_ARCH", Elf(soft).attributes)
        self.start("--zero-heap", "--fileio-console")
        proc, checks = preflight(self.stand_in.remote, elf=soft)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertEqual(checks, {name: "FAIL" if name == "fpu" else "ok"
                                  for name in PREFLIGHT_CHECKS}, proc.stdout)
        self.assertRegex(proc.stdout, r"fpu: +the program is built without the FPU \(soft-float"
                                      r".*; fix: check with the target's own build \(leave out "
                                      r"--elf\), or build it with -mfpu=vfpv3-d16 "
                                      r"-mfloat-abi=hard\n")
        self.assertTrue(proc.stdout.splitlines()[-1].startswith("verdict: not ready: fix fpu"))


if __name__ == "__main__":
    unittest.main()
