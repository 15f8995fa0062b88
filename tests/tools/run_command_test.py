"""./kestralon run on the target under QEMU: a fed count with its summary and
JSON, a count typed at a terminal, calibration against a scripted host
clock, a program with a wrong value, a crash, a time limit, progress on a
terminal, and usage errors."""
import functools
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from kestralon.building import engine_build
from kestralon.program import transcript
from kestralon.results import result_files

from harness import (command, environment, kestralon, processes_naming, read_terminal,
                     running, wait_for)

KESTRALON = os.environ["KEST_TARGET_ELF"]
WRONG_VALUE = os.environ["KEST_WRONG_VALUE_ELF"]
FAULTING = os.environ["KEST_FAULTING_ELF"]
# ./kestralon run, its output as the bytes the program wrote.
kestralon_run = functools.partial(kestralon, "run", text=False)


def summary_rows(stdout: str) -> dict:
    """The summary's 'label: value' rows: the value in column 23, or after
    one space for a label too long for the column."""
    rows = stdout.split("--- kestralon run summary ---\n", 1)[1].splitlines()
    found = {}
    for row in rows:
        label, colon, rest = row.partition(": ")
        if not row[:22].strip():
            continue
        if colon and len(label) + 2 > 22:
            found[label.strip()] = rest
        else:
            found[row[:22].strip().rstrip(":")] = row[22:]
    return found


def nm_sizes(elf: str) -> dict:
    """Symbol sizes as the toolchain's nm reads them, by source name."""
    out = subprocess.run(["arm-none-eabi-nm", "--size-sort", "-S", "-C", elf],
                         capture_output=True, text=True, check=True).stdout
    sizes = {}
    for line in out.splitlines():
        _, size, _, name = line.split(maxsplit=3)
        sizes[name.split("(")[0]] = int(size, 16)
    return sizes


class FedCountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.json_path = os.path.join(cls.scratch.name, "run.json")
        cls.proc = kestralon_run("--elf", KESTRALON, "--runs", "1000000", "--json",
                                 cls.json_path, clock="100,104")
        cls.stdout = cls.proc.stdout.decode("latin-1")
        with open(cls.json_path) as f:
            cls.envelope = json.load(f)
        cls.json = cls.envelope["result"]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_prints_the_programs_output_unchanged_then_the_summary(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        self.assertTrue(self.stdout.startswith(self.json["transcript"]))
        self.assertTrue(transcript.parse(self.json["transcript"]).complete)
        rows = summary_rows(self.stdout)
        self.assertEqual(rows["run count"], "1,000,000 (given)")
        # The harness's rates carry the range of the whole-second clock; the
        # program's own lines are as it printed them.
        self.assertEqual(rows["measured time"],
                         "4 s by the program's whole-second clock: 3 to 5 s, +/-25.0%")
        self.assertEqual((rows["microseconds per run"], rows["runs per second"]),
                         ("4.00 (3.00 to 5.00)", "250,000 (200,000 to 333,000)"))
        self.assertIn("Microseconds for one run through Kestralon:    4.0 \n", self.stdout)
        self.assertEqual(rows["verdict"], "valid: all 22 final values as expected after "
                                          "1000000 runs")
        self.assertEqual(rows["semihosting host"],
                         f"qemu, {self.envelope['host']['version']}")
        self.assertIn("-mcpu=cortex-r5", rows["flags"])
        self.assertIn("-O3", rows["flags"])
        self.assertTrue(rows["compiler"].startswith("GCC: "))

    def test_one_reportable_line(self):
        rows = summary_rows(self.stdout)
        line = self.json["reportable"]["line"]
        self.assertEqual(rows["reportable"], line)
        cycles = self.json["cycle_estimate"]["cycles_per_run"]
        self.assertTrue(line.startswith(f"Kestralon 2.1: {cycles:.1f} estimated cycles/run "
                                        f"({1e6 / cycles:.1f} runs/s per MHz) / GNU 12.2.1 "
                                        "-marm -O3 -fomit-frame-pointer (gcc-o3-arm) / code "
                                        "0x00000000-0x"), line)
        version = self.envelope["host"]["version"].split()[3]
        self.assertTrue(line.endswith(f"/ qemu {version}"), line)
        # The code and data spans are the program's sections.
        placement = self.json["reportable"]["placement"]
        self.assertIn(".text", placement["code"]["sections"])
        self.assertIn(".bss", placement["data"]["sections"])
        self.assertIn(f"data {int(placement['data']['start'], 16):#010x}-", line)
        self.assertEqual(self.json["rate_uncertainty"]["runs_per_second"],
                         {"low": 200000.0, "high": 333333.3})
        self.assertIsNone(self.json["repeats"])

    def test_json_holds_the_same_result(self):
        j = self.json
        self.assertEqual((j["runs"], j["run_count_source"], j["measured_seconds"],
                          j["microseconds_per_run"], j["runs_per_second"], j["valid"]),
                         (1000000, "given", 4, 4.0, 250000.0, True))
        self.assertEqual(j["verdict"], summary_rows(self.stdout)["verdict"])
        self.assertEqual(j["program_version"], "2.1")
        self.assertEqual(self.envelope["host"]["name"], "qemu")
        self.assertIsNone(j["calibration"])

    def test_module_sizes_agree_with_the_toolchain(self):
        nm = nm_sizes(KESTRALON)
        one = self.envelope["program"]["module_sizes"]["kest_1"]
        two = self.envelope["program"]["module_sizes"]["kest_2"]
        self.assertEqual(one["text"], sum(nm[f] for f in ("main", "Proc_1", "Proc_2", "Proc_3",
                                                          "Proc_4", "Proc_5")))
        self.assertEqual(two["text"], sum(nm[f] for f in ("Proc_6", "Proc_7", "Proc_8",
                                                          "Func_1", "Func_2", "Func_3")))
        # Every global starts zeroed, so all of them are bss; Arr_2_Glob
        # alone is 50 x 50 ints.
        self.assertEqual((one["data"], two["data"], two["bss"]), (0, 0, 0))
        self.assertGreater(one["bss"], 10000)
        self.assertEqual(one["missing"] + two["missing"], [])
        rows = summary_rows(self.stdout)
        self.assertEqual(rows["kest_1"], f"text {one['text']}  data 0  bss {one['bss']}")


class RepeatTest(unittest.TestCase):
    def test_repeated_runs_give_their_spread(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            proc = kestralon_run("--elf", KESTRALON, "--runs", "1000000", "--repeat", "3",
                                 "--json", path, clock="100,104")
            with open(path) as f:
                envelope = json.load(f)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(result_files.problems(envelope), [])
        result = envelope["result"]
        stdout = proc.stdout.decode("latin-1")
        self.assertEqual(stdout.count("Execution starts"), 1)  # the first run's report
        repeats = result["repeats"]
        self.assertEqual((repeats["count"], repeats["runs"]), (3, 1000000))
        self.assertEqual([(s["measured_seconds"], s["runs_per_second"], s["valid"], s["code"])
                          for s in repeats["samples"]], [(4, 250000.0, True, "valid")] * 3)
        self.assertEqual(repeats["runs_per_second"],
                         {"median": 250000.0, "min": 250000.0, "max": 250000.0})
        rows = summary_rows(stdout)
        self.assertEqual(rows["measured runs"], "3 of 1,000,000 runs each: runs/s median "
                                                "250,000, min 250,000, max 250,000")
        self.assertEqual(rows["measured times"], "4 s, 4 s, 4 s")


class CalibrationTest(unittest.TestCase):
    def calibrated(self, clock: str, min_seconds: str):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            proc = kestralon_run("--elf", KESTRALON, "--min-seconds", min_seconds,
                                 "--json", path, clock=clock)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(path) as f:
                return proc.stdout.decode("latin-1"), proc.stderr.decode(), json.load(f)["result"]

    def test_grows_to_the_minimum_on_a_fast_clock(self):
        # The host clock runs 100 times too fast (on QEMU's CPU time, which
        # other load disturbs little): a 100000-run trial measures a few
        # seconds, short of the 30 asked for.
        stdout, stderr, result = self.calibrated("cpu:100", "30")
        calibration = result["calibration"]
        self.assertTrue(calibration["reached"])
        trials = calibration["runs"]
        self.assertFalse(trials[0]["measured_run"])
        self.assertGreaterEqual(trials[0]["measured_seconds"], 2)
        self.assertLess(trials[0]["measured_seconds"], 30)
        self.assertTrue(trials[-1]["measured_run"])
        self.assertEqual(trials[-1]["runs"], result["runs"])
        self.assertGreaterEqual(result["measured_seconds"], 30)
        self.assertTrue(result["valid"])
        # One line per measured run says which count was chosen and why; a
        # run that still measured short is measured again with more runs.
        # Those lines are the harness's: on the error stream, apart from the
        # program's transcript.
        self.assertNotIn("kestralon: chose ", stdout)
        chosen = [line for line in stderr.splitlines() if line.startswith("kestralon: chose ")]
        measured = [t for t in trials if t["measured_run"]]
        self.assertEqual([line.split(" runs: ")[0] for line in chosen],
                         [f"kestralon: chose {t['runs']:,}" for t in measured])
        self.assertIn(f"the trial of {trials[0]['runs']:,} runs measured "
                      f"{trials[0]['measured_seconds']} s", chosen[0])
        # Each trial and measured run has its line as it ends, in order.
        ended = [line for line in stderr.splitlines()
                 if re.match(r"kestralon: (trial|measured run) \d+ of at most \d+: ", line)]
        self.assertEqual([line.split(": ", 2)[2].split(" by the")[0] for line in ended],
                         [f"{t['runs']:,} runs measured {t['measured_seconds']} s"
                          for t in trials])
        # The reason names the trial, or the measured run that came in short.
        self.assertTrue(summary_rows(stdout)["run count"].startswith(
            f"{result['runs']:,} (calibrated: "))
        # Only the measured run's output is shown.
        self.assertEqual(stdout.count("Execution starts"), 1)
        self.assertIn(result["transcript"], stdout)

    def test_measures_again_a_bounded_number_of_times_when_short(self):
        # Every run measures 4 s, whatever its count.
        stdout, stderr, result = self.calibrated("100,104", "10")
        calibration = result["calibration"]
        measured = [t for t in calibration["runs"] if t["measured_run"]]
        self.assertFalse(calibration["reached"])
        self.assertEqual(len(measured), 3)
        self.assertEqual([t["measured_seconds"] for t in calibration["runs"]], [4] * 4)
        self.assertEqual([t["runs"] for t in calibration["runs"]],
                         sorted({t["runs"] for t in calibration["runs"]}))
        self.assertIn("under 10 s, after 3 measured runs", summary_rows(stdout)["run count"])
        self.assertEqual(result["measured_seconds"], 4)


# Loaded by Python at start-up from the PYTHONPATH the test gives: the
# harness's engine is built from the sources and into the tree it names.
ENGINE_ELSEWHERE = """import os
from kestralon.building import engine_build
engine_build.SOURCE = os.environ["KEST_TEST_ENGINE_SOURCE"]
engine_build.TREE = os.environ["KEST_TEST_ENGINE_TREE"]
"""


class BrokenEngineTest(unittest.TestCase):
    def test_an_engine_that_never_works_is_the_tools_fault_and_records_nothing(self):
        # Its sources answer --version with another hash, so even rebuilt it
        # is not trusted: run stops before measuring, exit status 2.
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "engine")
            shutil.copytree(engine_build.SOURCE, source)
            main = os.path.join(source, "src", "main.cpp")
            with open(main) as f:
                text = f.read()
            with open(main, "w") as f:
                f.write(text.replace('"kestralon-engine sources %s', '"kestralon-engine %s'))
            with open(os.path.join(scratch, "sitecustomize.py"), "w") as f:
                f.write(ENGINE_ELSEWHERE)
            history = os.path.join(scratch, "history.sqlite")
            tools = os.path.dirname(engine_build.SOURCE)  # the tools' folder
            proc = kestralon("run", "--elf", KESTRALON, "--runs", "10", "--results", history,
                             env={"KEST_TEST_ENGINE_SOURCE": source,
                                  "KEST_TEST_ENGINE_TREE": os.path.join(scratch, "build")},
                             pythonpath=os.pathsep.join([scratch, tools]))
            self.assertEqual(proc.returncode, 2, proc.stderr)
            self.assertEqual(proc.stdout, "")
            self.assertRegex(proc.stderr, r"^kestralon: the trace engine \S+ was rebuilt but does "
                                          r"not work \(it was built from other sources\); this is "
                                          r"a fault of the tools[^\n]*\n$")
            listed = kestralon("history", "--results", history, "--json", "-")
            self.assertEqual(listed.returncode, 0, listed.stderr)
            self.assertEqual(json.loads(listed.stdout)["rows"], [])


class FailureTest(unittest.TestCase):
    def test_a_wrong_program_fails_naming_the_variable(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            proc = kestralon_run("--elf", WRONG_VALUE, "--runs", "3", "--json", path)
            with open(path) as f:
                envelope = json.load(f)
        result = envelope["result"]
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), "kestralon: INVALID: Int_Glob is 6, should be 5\n")
        self.assertEqual(summary_rows(proc.stdout.decode())["verdict"],
                         "INVALID: Int_Glob is 6, should be 5")
        self.assertEqual((result["valid"], result["problems"]),
                         (False, ["Int_Glob is 6, should be 5"]))
        self.assertEqual((result["code"], result["problem_codes"]),
                         ("wrong_value", ["wrong_value"]))
        # The program has none of the benchmark's routines: missing, not 0.
        sizes = envelope["program"]["module_sizes"]
        self.assertIsNone(sizes["kest_2"]["text"])
        self.assertIn("Func_3", sizes["kest_2"]["missing"])
        self.assertIsNone(sizes["kest_1"]["text"])
        self.assertIn("Proc_1", sizes["kest_1"]["missing"])
        self.assertNotIn("main", sizes["kest_1"]["missing"])

    def test_run_failures_exit_1_with_their_own_line(self):
        cases = [
            ("crash", ("--elf", FAULTING, "--runs", "1"), "crash",
             "kestralon: FAILED: the program crashed on the target (target fault: "
             "undefined instruction at 0x"),
            ("time limit", ("--elf", KESTRALON, "--runs", "2000000000", "--timeout", "2"),
             "time_out",
             "kestralon: FAILED: the program did not finish within 2 s and was stopped"),
        ]
        for what, args, code, line in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "run.json")
                proc = kestralon_run(*args, "--json", path)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(line, proc.stderr.decode())
                self.assertIn("verdict:              FAILED: ", proc.stdout.decode())
                with open(path) as f:
                    result = json.load(f)["result"]
                self.assertEqual((result["code"], result["problem_codes"]), (code, [code]))

    def test_zero_runs_asked_for_are_no_benchmark_result(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            proc = kestralon_run("--elf", KESTRALON, "--runs", "0", "--json", path)
            with open(path) as f:
                self.assertEqual(json.load(f)["result"]["code"], "no_runs")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        rows = summary_rows(proc.stdout.decode("latin-1"))
        self.assertEqual(rows["verdict"], "INVALID: no benchmark result: 0 runs measure "
                                          "nothing; give a run count of 1 or more")
        self.assertTrue(rows["measured time"].startswith("below 2 s"))

    def test_usage_and_setup_errors_exit_2_with_one_line(self):
        with tempfile.TemporaryDirectory() as empty:
            cases = [
                ("no such program", ("--elf", os.path.join(empty, "none.elf"), "--runs", "1"), {},
                 f"kestralon: cannot read {os.path.join(empty, 'none.elf')}: No such file or "
                 "directory; give the path"),
                ("not a program", ("--elf", __file__, "--runs", "1"), {},
                 "is not an ELF file; give the path of a program built for the target"),
                ("no QEMU", ("--elf", KESTRALON, "--runs", "1"), {"PATH": empty},
                 "qemu-system-arm not found; install it with: sudo apt-get install"),
                ("bad minimum", ("--elf", KESTRALON, "--min-seconds", "0"), {},
                 "'0' is not a number of seconds above 0"),
                ("count and dialogue", ("--runs", "1", "--interactive"), {},
                 "not allowed with argument"),
                ("repeats of a typed count", ("--interactive", "--repeat", "2"), {},
                 "--repeat takes runs of a count it knows"),
                ("no repeats", ("--repeat", "0"), {}, "'0' is not a number of measured runs"),
            ]
            for what, args, env, line in cases:
                with self.subTest(what):
                    proc = kestralon_run(*args, env=env)
                    self.assertEqual(proc.returncode, 2)
                    self.assertIn(line, proc.stderr.decode())
                    self.assertEqual(proc.stdout, b"")


class InteractiveTest(unittest.TestCase):
    def test_typed_count_is_shown_as_it_comes_and_validated(self):
        # Under GDB the console is GDB's, reading the terminal itself.
        for host in ("qemu", "gdb"):
            with self.subTest(host):
                self.typed_count_under(host)

    def typed_count_under(self, host: str):
        environment = dict(os.environ)
        environment.pop("KEST_FAKE_CLOCK_LIB", None)
        pid, terminal = pty.fork()
        if pid == 0:
            os.execve(sys.executable, [sys.executable, "-m", "kestralon", "run",
                                       "--interactive", "--elf", KESTRALON, "--host", host],
                      environment)
        shown = read_until(terminal, b"the benchmark: ")
        # The prompt is there before anything is typed.
        self.assertTrue(shown.endswith(b"Please give the number of runs through the benchmark: "),
                        shown[-200:])
        os.write(terminal, b"250\n")
        shown += read_until(terminal, None)
        _, status = os.waitpid(pid, 0)
        text = shown.decode("latin-1").replace("\r\n", "\n")
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, text)
        self.assertEqual(text.count("Execution starts, 250 runs through Kestralon"), 1)
        rows = summary_rows(text)
        self.assertEqual(rows["run count"], "250 (typed at the console)")
        self.assertEqual(rows["verdict"], "valid: all 22 final values as expected after 250 runs")
        # The core's counter reached the summary, its report line not the terminal;
        # under QEMU it counts instructions.
        self.assertIn("measured instructions per run", rows)
        self.assertNotIn("kestralon: cycle counter:", text)


def read_until(fd: int, wanted, seconds: float = 120) -> bytes:
    """What FD shows until WANTED appears, or until it closes (WANTED None)."""
    seen = b""
    deadline = time.monotonic() + seconds
    while (wanted is None or wanted not in seen) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the other side has closed
                break
            if not chunk:
                break
            seen += chunk
    return seen


# Each side of a run logs when it starts and ends, and waits (a bounded
# while) for the other to start first: run one after the other, the first
# to start logs that it ran alone. KEST_TEST_TRACES says what the traces
# do once both run: "hold" trace as usual, "fail" start a child and fail
# with a set-up error before the measured run goes on, "hang" start a child
# and wait on it.
BOTH_SIDES_LOGGED = """import os, subprocess, time
from kestralon.errors import UserError
from kestralon.measuring import harness, measurement
from kestralon.plugins import processes

LOG = os.environ["KEST_TEST_EVENTS"]
MODE = os.environ["KEST_TEST_TRACES"]


def log(event, pid=None):
    with open(LOG, "a") as f:
        f.write(f"{event} {pid or os.getpid()}\\n")


def seen(event):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(LOG) as f:
            if any(line.split()[0] == event for line in f):
                return True
        time.sleep(0.02)
    return False


def side(real, mine, theirs, then=None):
    def wrapped(*args, **kwargs):
        log(f"{mine}-start")
        if not seen(f"{theirs}-start"):
            log(f"{mine}-alone")
        if then is not None:
            then()
        try:
            return real(*args, **kwargs)
        finally:
            log(f"{mine}-end")
    return wrapped


def traces_then():
    if MODE == "hold":
        return
    with processes.ProcessGroups() as groups:
        child = groups.start(["sleep", "600"])
        log("traces-child", child.pid)
        if MODE == "hang":
            child.wait()
        log("traces-failed")
        raise UserError("the traces failed here", status=2)


def measured_then():
    if MODE == "fail":
        seen("traces-failed")


measurement.measure = side(measurement.measure, "traces", "measured", traces_then)
harness.run_validated = side(harness.run_validated, "measured", "traces", measured_then)
"""


class BesideTest(unittest.TestCase):
    """The traces for the count and estimate run beside the measured run."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        with open(os.path.join(self.scratch.name, "sitecustomize.py"), "w") as f:
            f.write(BOTH_SIDES_LOGGED)
        self.log = os.path.join(self.scratch.name, "events.log")
        open(self.log, "w").close()
        # A copy of its own, so that its QEMU can be told from others.
        self.elf = os.path.join(self.scratch.name, "kestralon.elf")
        shutil.copy(KESTRALON, self.elf)

    def environment(self, mode: str) -> dict:
        tools = os.path.dirname(engine_build.SOURCE)
        return {"env": {"KEST_TEST_EVENTS": self.log, "KEST_TEST_TRACES": mode},
                "pythonpath": os.pathsep.join([self.scratch.name, tools])}

    def events(self) -> list:
        with open(self.log) as f:
            return [line.split() for line in f]

    def test_the_traces_overlap_the_measured_run_and_change_nothing(self):
        proc = kestralon_run("--elf", KESTRALON, "--runs", "1000000", clock="100,104",
                             **self.environment("hold"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        alone = kestralon_run("--elf", KESTRALON, "--runs", "1000000", clock="100,104")
        self.assertEqual(proc.stdout, alone.stdout)
        events = [event for event, _ in self.events()]
        # Both started before either ended, and neither waited in vain.
        self.assertEqual(sorted(events[:2]), ["measured-start", "traces-start"])
        self.assertEqual(sorted(events[2:]), ["measured-end", "traces-end"])
        pids = {event: int(pid) for event, pid in self.events()}
        self.assertNotEqual(pids["measured-start"], pids["traces-start"])

    def test_traces_that_fail_during_the_measured_run_leave_nothing_running(self):
        proc = kestralon_run("--elf", self.elf, "--runs", "1000000", clock="100,104",
                             **self.environment("fail"))
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (2, b"", b"kestralon: the traces failed here\n"))
        events = [event for event, _ in self.events()]
        # The traces failed once both ran, and the measured run went on.
        self.assertEqual(sorted(events[:2]), ["measured-start", "traces-start"])
        self.assertEqual(events[2:], ["traces-child", "traces-failed", "measured-end"])
        for event, pid in self.events():
            self.assertFalse(running(int(pid)), event)
        self.assertEqual(processes_naming(self.elf), [])

    def test_stopping_the_command_ends_the_traces_and_their_children(self):
        cases = [("SIGINT", signal.SIGINT, 128 + signal.SIGINT, b"kestralon: interrupted\n"),
                 ("SIGTERM", signal.SIGTERM, 128 + signal.SIGTERM,
                  b"kestralon: stopped by SIGTERM\n"),
                 ("SIGKILL", signal.SIGKILL, -signal.SIGKILL, b"")]
        for what, signum, status, said in cases:
            with self.subTest(what):
                open(self.log, "w").close()
                options = self.environment("hang")
                proc = subprocess.Popen(
                    command("run", "--elf", self.elf, "--runs", "2000000000"),
                    env=environment(options["env"], pythonpath=options["pythonpath"]),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    while not {"traces-child", "measured-start"} <= {
                            event for event, _ in self.events()}:
                        self.assertIsNone(proc.poll())
                        time.sleep(0.05)
                    wait_for(self.elf)
                    proc.send_signal(signum)
                    _, err = proc.communicate(timeout=120)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, status, err)
                self.assertTrue(err.endswith(said), err)
                pids = [int(pid) for event, pid in self.events()
                        if event in ("traces-start", "traces-child")]
                self.assertEqual(len(pids), 2)
                if signum == signal.SIGKILL:  # the kernel's signals are on their way
                    deadline = time.monotonic() + 30
                    while ((any(map(running, pids)) or processes_naming(self.elf))
                           and time.monotonic() < deadline):
                        time.sleep(0.05)
                self.assertEqual([pid for pid in pids if running(pid)], [])
                self.assertEqual(processes_naming(self.elf), [])


class ProgressTest(unittest.TestCase):
    def test_progress_goes_to_a_terminal_only(self):
        main, terminal = pty.openpty()
        try:
            # About 1.5 s under QEMU: long enough for the display to tick.
            proc = kestralon_run("--elf", KESTRALON, "--runs", "5000000", stdout=subprocess.PIPE,
                                 stderr=terminal)
            os.close(terminal)
            terminal = None
            shown = read_terminal(main)
        finally:
            os.close(main)
            if terminal is not None:
                os.close(terminal)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"kestralon: run of 5,000,000 runs: 1 s", shown)
        self.assertNotIn(b"run of", proc.stdout)
        piped = kestralon_run("--elf", KESTRALON, "--runs", "5000000")
        self.assertEqual(piped.stderr, b"")


if __name__ == "__main__":
    unittest.main()
