"""What a careless or hostile user does to results, result files and the
history, a row each: the command, its exit status, the line it must print,
and what must stay intact (the history's rows, the program file, no
process left running). Grouped as the cases were found: forged or mixed
results, results lost, tracebacks, and messages that misled."""
import copy
import csv
import functools
import hashlib
import io
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from html.parser import HTMLParser
from unittest import mock

from kestralon import paths
from kestralon.results import record

from history_test import Fields, compare_result
import harness
from harness import command, environment, last_line, processes_naming, sha256_of, wait_for

KESTRALON = os.environ["KEST_TARGET_ELF"]
kestralon = functools.partial(harness.kestralon, timeout=300)


def rows_of(history: str) -> list:
    """The history's rows as stored: (id, digest)."""
    with sqlite3.connect(history) as db:
        return db.execute("SELECT id, digest FROM results ORDER BY id").fetchall()


class Made:
    """A real run and a real count of a copy of the program, made once for
    every test here."""
    dir = elf = None


def setUpModule():
    Made.scratch = tempfile.TemporaryDirectory(prefix="kestralon-hostile-results-")
    Made.dir = Made.scratch.name
    Made.elf = shutil.copy(KESTRALON, os.path.join(Made.dir, "hostile-results.elf"))
    for name, args in (("run", ("run", "--runs", "100")), ("count", ("count",)),
                       ("cycles", ("cycles",))):
        proc = kestralon(*args, "--elf", Made.elf, "--json", os.path.join(Made.dir, f"{name}.json"),
                         "--no-record")
        assert proc.returncode == 0, proc.stderr


def tearDownModule():
    Made.scratch.cleanup()
    assert processes_naming(Made.elf) == [], processes_naming(Made.elf)


class Scratch(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="kestralon-hostile-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.history = os.path.join(self.dir, "history.sqlite")

    def real(self, name: str) -> dict:
        with open(os.path.join(Made.dir, f"{name}.json"), encoding="utf-8") as f:
            return json.load(f)

    def write(self, name: str, document) -> str:
        path = os.path.join(self.dir, name)
        with open(path, "w" if isinstance(document, (str, dict)) else "wb") as f:
            f.write(json.dumps(document) if isinstance(document, dict) else document)
        return path

    def changed(self, name: str, real: str, change) -> str:
        """A copy of the real result REAL changed by CHANGE, which edits the
        document, or replaces (old, new) in its text."""
        document = copy.deepcopy(self.real(real))
        if callable(change):
            change(document)
            return self.write(name, document)
        old, new = change
        text = json.dumps(document)
        self.assertTrue(old in text, f"{old} is not in {real}.json")
        return self.write(name, text.replace(old, new, 1))

    def imported(self, *files) -> None:
        proc = kestralon("history", "import", *files, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def store(self, document, created: str = "2026-01-01T00:00:00Z") -> int:
        """A row put in the history as another program could write it."""
        text = document if isinstance(document, (str, bytes)) else json.dumps(document)
        with sqlite3.connect(self.history) as db:
            return db.execute("INSERT INTO results (digest, created, command, source, document) "
                              "VALUES (?, ?, 'count', 'planted', ?)",
                              (hashlib.sha256(os.urandom(8)).hexdigest(), created,
                               text)).lastrowid

    def assert_one_line(self, proc, status: int, line: str):
        self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
        self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
        self.assertIn(line, proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)


def _forge_run(d):
    result = d["result"]
    result.update(valid=True, verdict="INVALID: Int_Glob is 4, should be 5",
                  problems=["Int_Glob is 4, should be 5"], transcript="garbage")
    d["program"]["sha256"] = "0" * 64


def _garbage_transcript(d):
    d["result"]["transcript"] = "Execution starts, 100 runs through Kestralon\nall fine\n"


def _valid_after_no_runs(d):
    # A run of 0 runs as it was recorded before such a run was invalid.
    transcript = d["result"]["transcript"]
    d["result"].update(runs=0, verdict="valid, but no benchmark result: 0 runs measure nothing",
                       transcript=transcript.replace("100 runs", "0 runs"))


def _faithful_with_problems(d):
    d["result"]["verdict"]["problems"] = ["Proc_7: 2 calls per run from module one, 3 required"]


def _string_verdict(d):
    d["result"]["verdict"] = "UNFAITHFUL: Proc_7 is inlined"


def _six_where_five(d):
    d["result"]["final_values"][0].update(value="6")


def _unverified(d):
    d["result"]["measured_run"]["verified"] = False


def _backwards_range(d):
    d["result"]["cycle_estimate"]["range"] = {"low": 400.0, "high": 100.0}


def _counter_of_one_cycle(d):
    d["result"]["cycle_counter"].update(cycles=1, per_run=100.0)
    d["result"]["measured_cycles_per_run"] = 100.0


def _fewer_instructions(d):
    d["result"]["instructions_per_run"] = 100


def _fewer_cycles(d):
    d["result"].update(cycles_per_run=100.0, range={"low": 90.0, "high": 110.0},
                       instructions_per_cycle=2.79, runs_per_second_per_mhz=10000.0)


def _estimate_of_fewer_instructions(d):
    estimate = d["result"]["cycle_estimate"]
    estimate.update(instructions_per_run=100, instructions_per_cycle=round(100 / 275, 4))
    for routine in estimate["routines"]:
        routine["instructions_per_run"] = 0.0
    estimate["routines"][0]["instructions_per_run"] = 100.0


def _rate_beyond_the_runs(d):
    d["result"].update(measured_seconds=10, runs_per_second=99999999.0,
                       microseconds_per_run=10.0)


def _qemu_counting_cycles(d):
    d["result"]["cycle_counter"].update(counts="cycles", cycles=5, per_run=0.05)
    d["result"]["measured_cycles_per_run"] = 0.05


def _qemu_counting_too_few(d):
    d["result"]["cycle_counter"].update(cycles=10000, per_run=100.0)
    d["result"]["measured_cycles_per_run"] = 100.0


def _long_text(d):
    d["machine"]["os"] = "Linux " * 200000


def _invalid_program_joined(d):
    # Which "program" a reader takes decides whose figures these are.
    d["program"] = [d["program"], dict(d["program"], sha256="cd" * 32)]


class ForgedResultsTest(Scratch):
    """Case 2: results diff must not pass; case 3: runs that measure nothing."""

    def test_results_that_cannot_be_compared_are_refused_by_diff_and_import(self):
        cases = [
            # what, the real result it is made from, the change, the line
            ("cycles per run NaN", "count", ('"cycles_per_run": 275.0', '"cycles_per_run": NaN'),
             "holds NaN, which is not a JSON number"),
            ("cycles per run -1e999", "count",
             ('"cycles_per_run": 275.0', '"cycles_per_run": -1e999'),
             "holds the number -1e999, beyond what a figure can be"),
            ("cycles per run -5", "count",
             ('"cycles_per_run": 275.0', '"cycles_per_run": -5'),
             "result.cycle_estimate.cycles_per_run: -5 is less than the minimum of 0"),
            ("a count's verdict as a string", "count", _string_verdict,
             "result.verdict: 'UNFAITHFUL: Proc_7 is inlined' is not of type 'object'"),
            ("faithful with problems listed", "count", _faithful_with_problems,
             "result.verdict: ok is true but 1 problem is listed, so the result contradicts "
             "itself"),
            ("valid, verdict INVALID, problems, a made-up sha256, a garbage transcript", "run",
             _forge_run, "result: valid is true but 1 problem is listed"),
            ("valid with a transcript that shows no valid run", "run", _garbage_transcript,
             "result.transcript: valid is true but the transcript does not show 100 valid "
             "runs"),
            ("valid after 0 runs", "run", _valid_after_no_runs,
             "result: valid is true after 0 runs, which measure nothing"),
            ("valid with a final value of 6 where 5 is expected", "run", _six_where_five,
             "result.final_values.0: Int_Glob is '6' (should be '5') but the transcript shows "
             "Int_Glob as '5' (should be '5'), so the result contradicts itself"),
            ("valid with the measured run not verified", "run", _unverified,
             "result.measured_run: verified is false but the run is valid"),
            ("a range from 400 down to 100", "count", _backwards_range,
             "result.cycle_estimate.range: low 400 is above high 100"),
            ("a counter of 1 cycle giving 100 per run", "run", _counter_of_one_cycle,
             "result.cycle_counter: per_run is 100 but 1 cycles over 100 runs are 0.010"),
            ("duplicate keys", "run", _invalid_program_joined,
             "names the key 'program' twice in one object, so which is meant cannot be told"),
            ("dated 9999-12-31", "count", lambda d: d.update(created="9999-12-31T23:59:59Z"),
             "created: 9999-12-31T23:59:59Z is in the future"),
            # Figures that a document holds twice, one of them changed.
            ("a count of 100 whose routines add up to 279", "count", _fewer_instructions,
             "result: instructions_per_run is 100 but its 8 routines add up to 279, so the "
             "result contradicts itself"),
            ("an estimate of 100 instructions a run beside a count of 279", "count",
             _estimate_of_fewer_instructions,
             "result.cycle_estimate: instructions_per_run is 100 but the instruction count's "
             "is 279"),
            ("cycles of 100 (90 to 110) whose routines add up to 275", "cycles", _fewer_cycles,
             "result: cycles_per_run is 100 but its 8 routines add up to 275, so the result "
             "contradicts itself"),
            ("99,999,999 runs a second from 100 runs in 10 s", "run", _rate_beyond_the_runs,
             "result: runs_per_second is 99999999 but 100 runs in 10 s (to the second) are "
             "9.1 to 11.1 a second"),
            ("QEMU's counter claiming cycles, 0.05 a run", "run", _qemu_counting_cycles,
             "result.cycle_counter: counts is 'cycles' but the host is qemu, whose counter "
             "counts instructions, not cycles"),
            ("QEMU's counter counting 100 instructions of a run of 279", "run",
             _qemu_counting_too_few,
             "result.cycle_counter: per_run is 100 instructions but a run counts 279"),
            ("a text field of 1.2 MB", "count", _long_text,
             "machine.os: a text of 1,200,000 characters, beyond the 65,536 a field of a "
             "result holds"),
        ]
        for what, real, change, line in cases:
            with self.subTest(what):
                forged = self.changed("forged.json", real, change)
                if change is _invalid_program_joined:
                    # Two "program" keys in one object, as text can hold them.
                    with open(forged, encoding="utf-8") as f:
                        text = f.read()
                    with open(forged, "w", encoding="utf-8") as f:
                        f.write(text.replace('"program": [', '"program": ', 1)
                                .replace('}, {"path"', '}, "program": {"path"', 1)
                                .replace('}], "host"', '}, "host"', 1))
                proc = kestralon("diff", os.path.join(Made.dir, f"{real}.json"), forged,
                                 "--results", self.history)
                self.assert_one_line(proc, 2, f"kestralon: {forged}: ")
                self.assertIn(line, proc.stderr)
                self.assertEqual(proc.stdout, "")
                imported = kestralon("history", "import", forged, "--results", self.history)
                self.assert_one_line(imported, 2, line)
                self.assertFalse(os.path.exists(self.history))

    def test_counts_that_another_result_of_the_elf_contradicts_are_not_imported(self):
        def counted(per_run):
            def change(d):
                d["result"].update(instructions_per_run=per_run, cycle_estimate=None, routines=[
                    {"name": "main", "module": "kest_1", "instructions_per_run": per_run,
                     "calls_per_run": 0, "share": 1.0}])
            return self.changed(f"count-{per_run}.json", "count", change)
        sha = self.real("count")["program"]["sha256"]
        count = os.path.join(Made.dir, "count.json")
        for per_run in (100, 300):
            with self.subTest(per_run):
                forged = counted(per_run)
                # Beside the genuine count, in one import: nothing of it is imported.
                proc = kestralon("history", "import", count, forged, "--results", self.history)
                self.assert_one_line(proc, 2, f"kestralon: {forged}: counts {per_run} "
                                              f"instructions per run for the ELF {sha[:16]}... "
                                              f"but {count} counts 279 for it, so one of them is "
                                              "false; nothing was imported")
                self.assertFalse(os.path.exists(self.history))
        # After the ELF's run is in the history.
        self.imported(os.path.join(Made.dir, "run.json"))
        for per_run in (100, 300):
            with self.subTest(f"{per_run} after the run"):
                proc = kestralon("history", "import", counted(per_run), "--results", self.history)
                self.assert_one_line(proc, 2, f"but result 1 of {self.history} counts 279 for it")
                self.assertEqual(len(rows_of(self.history)), 1)
        self.imported(count)
        self.assertEqual(len(rows_of(self.history)), 2)

    def test_the_latest_is_the_latest_recorded_not_the_latest_dated(self):
        # A result that says it was made later than a worse one recorded
        # after it cannot hide that one from diff --latest.
        early = self.changed("early.json", "count",
                             lambda d: d.update(created="2026-06-01T00:00:00Z"))

        def worse(d):
            d["created"] = "2026-01-01T00:00:00Z"
            d["program"]["module_sizes"]["kest_1"]["text"] += 64
        self.imported(early, self.changed("worse.json", "count", worse))
        proc = kestralon("diff", os.path.join(Made.dir, "count.json"), "--latest",
                         "--results", self.history)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn(f"result 2 of {self.history}", proc.stdout)
        self.assertNotIn(f"result 1 of {self.history}", proc.stdout)

    def test_a_comparison_that_drops_or_repeats_a_configuration(self):
        old = self.write("old.json", compare_result("2026-01-01T00:00:00Z", {
            "gcc-o3-arm": (279, 2216), "gcc-o2-arm": (278, 2204)}))
        renamed = self.write("renamed.json", compare_result("2026-01-02T00:00:00Z", {
            "gcc-o3-arm": (279, 2216), "gcc-o2-arm-new": (278, 2204)}))
        twice = compare_result("2026-01-02T00:00:00Z", {"gcc-o3-arm": (279, 2216),
                                                        "gcc-o2-arm": (278, 2204)})
        worse_copy = copy.deepcopy(twice["result"]["configs"][1])
        worse_copy["instructions_per_run"] = 400
        twice["result"]["configs"].append(worse_copy)
        twice = self.write("twice.json", twice)
        not_ok = compare_result("2026-01-02T00:00:00Z", {"gcc-o3-arm": (279, 2216),
                                                         "gcc-o2-arm": (278, 2204)})
        not_ok["result"]["configs"][1]["problems"] = ["validating the final values failed"]
        not_ok = self.write("not-ok.json", not_ok)
        cases = [
            ("dropped or renamed", renamed, 1,
             "kestralon: NEW is worse than OLD on 1 exact figure beyond its threshold: "
             "gcc-o2-arm: configuration missing in NEW"),
            ("named twice", twice, 2, f"kestralon: {twice}: the configuration gcc-o2-arm "
                                      "appears more than once, so which to compare cannot be "
                                      "told"),
            ("ok with problems", not_ok, 2, "result.configs.1: ok is true but 1 problem is "
                                            "listed, so the result contradicts itself"),
        ]
        for what, new, status, line in cases:
            with self.subTest(what):
                proc = kestralon("diff", old, new, "--results", self.history)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertIn(line, last_line(proc))

    def test_runs_that_measure_nothing_are_invalid_and_fail_the_gate(self):
        cases = [
            # what, the arguments, standard input
            ("--runs 0", ("--runs", "0"), subprocess.DEVNULL, 0),
            ("--runs=-5", ("--runs=-5",), subprocess.DEVNULL, -5),
            # Standard input closed (<&-): the program reads no count.
            ("--interactive <&-", ("--interactive",), "closed", 0),
        ]
        for what, args, stdin, runs in cases:
            with self.subTest(what):
                report = os.path.join(self.dir, "nothing.json")
                argv = command("run", *args, "--elf", Made.elf, "--json", report,
                               "--results", self.history)
                if stdin == "closed":
                    argv = ["bash", "-c", 'exec "$@" <&-', "bash", *argv]
                    stdin = None
                proc = subprocess.run(argv, stdin=stdin, capture_output=True, timeout=300,
                                      env=environment(), check=False)
                stderr = proc.stderr.decode()
                self.assertEqual(proc.returncode, 1, stderr)
                line = (f"kestralon: INVALID: no benchmark result: {runs} runs measure nothing; "
                        "give a run count of 1 or more")
                self.assertEqual(stderr.strip().splitlines()[-1], line)
                with open(report, encoding="utf-8") as f:
                    result = json.load(f)["result"]
                self.assertEqual((result["valid"], result["runs"]), (False, runs))
                gate = kestralon("diff", os.path.join(Made.dir, "run.json"), report,
                                 "--results", self.history)
                self.assertEqual(gate.returncode, 1, gate.stdout + gate.stderr)
                self.assertIn("verdict no longer valid", last_line(gate))
        self.assertEqual(len(rows_of(self.history)), 3)


class ResultsLostTest(Scratch):
    """Cases 6 to 9: the result written and recorded whatever happens."""

    def test_standard_output_broken_closed_or_full(self):
        cases = [
            # what, the command's redirection, what became of standard output
            # A reader gone before the report comes (| head -1 is one, when
            # the report is longer than the pipe holds).
            ("a reader that stops", "| true; exit ${PIPESTATUS[0]}",
             "was closed by its reader (broken pipe)"),
            ("closed", ">&-", "is closed"),
            ("a full device", ">/dev/full", "is full (No space left on device)"),
        ]
        number = 0
        for name, args in (("run", ("--runs", "100")), ("count", ())):
            for what, redirection, became in cases:
                with self.subTest(f"{name}, {what}"):
                    number += 1
                    report = os.path.join(self.dir, f"{name}-{number}.json")
                    argv = " ".join(command(name, *args, "--elf", Made.elf, "--json", report,
                                            "--results", self.history))
                    proc = harness.shell(f"{argv} {redirection}")
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertEqual(last_line(proc),
                                     f"kestralon: standard output {became}, so the report was "
                                     f"cut short; the result was recorded in {self.history} as "
                                     f"result {number} and written to {report}")
                    self.assertNotIn("Traceback", proc.stderr)
                    with open(report, encoding="utf-8") as f:
                        self.assertEqual(json.load(f)["command"], name)
                    self.assertEqual(len(rows_of(self.history)), number)
        # The result itself on a standard output that is full.
        proc = harness.shell(" ".join(command("count", "--elf", Made.elf, "--json", "-",
                                               "--results", self.history)) + " >/dev/full")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(last_line(proc), "kestralon: cannot write the result to standard "
                                          "output: it is full (No space left on device); the "
                                          f"result was recorded in {self.history} as result "
                                          f"{number + 1}")
        # An import says what it added on standard output; the files are in.
        other = os.path.join(self.dir, "imported.sqlite")
        proc = harness.shell(" ".join(command("history", "import", report, "--results",
                                               other)) + " >/dev/full")
        self.assert_one_line(proc, 2, "kestralon: standard output is full (No space left on "
                                      "device), so the report was cut short; the files were "
                                      f"imported into {other}")
        self.assertEqual(len(rows_of(other)), 1)

    def test_a_json_that_cannot_be_written_still_records_the_result(self):
        # The folder of --json is there when the run starts, and a file by
        # the time the result is written.
        folder = os.path.join(self.dir, "out")
        report = os.path.join(folder, "run.json")
        proc = subprocess.Popen(command("run", "--runs", "2000000", "--elf", Made.elf, "--json",
                                        report, "--results", self.history),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                env=environment())
        try:
            wait_for(f"file={Made.elf}")
            with open(folder, "w") as f:
                f.write("in the way\n")
            _, stderr = proc.communicate(timeout=300)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(proc.returncode, 2, stderr)
        self.assertRegex(stderr.strip().splitlines()[-1],
                         rf"^kestralon: cannot write {report}: .*; the result was recorded in "
                         rf"{self.history} as result 1$")
        self.assertEqual(len(rows_of(self.history)), 1)

    def test_a_destination_that_is_the_program_or_the_history_is_refused(self):
        program = shutil.copy(Made.elf, os.path.join(self.dir, "p.elf"))
        before = sha256_of(program)
        self.imported(*(os.path.join(Made.dir, f"{name}.json") for name in ("run", "count")))
        rows = rows_of(self.history)
        old = os.path.join(Made.dir, "count.json")
        cases = [
            ("count --json the program", ("count", "--elf", program, "--json", program),
             f"--json {program} is the program it measures"),
            ("count --json the history", ("count", "--elf", program, "--json", self.history),
             f"--json {self.history} is the results history"),
            ("run --json the history", ("run", "--runs", "10", "--elf", program, "--json",
                                        self.history), "is the results history"),
            ("history --json the history", ("history", "--json", self.history),
             "is the results history"),
            ("history --svg the history", ("history", "--svg", self.history),
             "is the results history"),
            ("diff --json its baseline", ("diff", old, "1", "--json", old),
             f"--json {old} is a result it compares"),
            ("report over the history", ("report", "--output", self.history),
             "is the results history"),
            ("--json a device", ("count", "--elf", program, "--json", "/dev/null"),
             "--json /dev/null is not a regular file"),
        ]
        for what, args, line in cases:
            with self.subTest(what):
                proc = kestralon(*args, "--results", self.history)
                self.assert_one_line(proc, 2, line)
                self.assertEqual(rows_of(self.history), rows)
                self.assertEqual(sha256_of(program), before)
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))

    def test_a_closed_error_stream_still_records_and_exits_by_the_verdict(self):
        # Through the ./kestralon script, as a user types it: the shell that
        # runs a script with 2>&- leaves the script's own file, read-only,
        # where the error stream was.
        script = os.path.join(paths.ROOT, "kestralon")
        cases = [("a valid run", ("--runs", "100"), 0, True),
                 ("a run that measures nothing", ("--runs", "0"), 1, False)]
        for number, (what, args, status, valid) in enumerate(cases, 1):
            with self.subTest(what):
                proc = subprocess.run(["bash", "-c", 'exec "$@" 2>&-', "bash", script, "run",
                                       *args, "--elf", Made.elf, "--results", self.history],
                                      capture_output=True, text=True, env=environment(),
                                      timeout=300, check=False)
                self.assertEqual(proc.returncode, status, proc.stdout[-2000:])
                self.assertIn("--- kestralon run summary ---", proc.stdout)
                self.assertEqual(len(rows_of(self.history)), number)
                with sqlite3.connect(self.history) as db:
                    stored = db.execute("SELECT document FROM results ORDER BY id DESC").fetchone()
                self.assertEqual(json.loads(stored[0])["result"]["valid"], valid)

    def test_no_writer_replaces_a_program_a_history_or_a_file_of_the_checkout(self):
        program = shutil.copy(Made.elf, os.path.join(self.dir, "p.elf"))
        self.imported(os.path.join(Made.dir, "count.json"))
        other = os.path.join(self.dir, "other.sqlite")
        shutil.copy(self.history, other)
        # A file of a build tree that kestralon did not write.
        tree = tempfile.mkdtemp(prefix="guard-", dir=paths.BUILD)
        self.addCleanup(shutil.rmtree, tree)
        cache = os.path.join(tree, "CMakeCache.txt")
        with open(cache, "w", encoding="utf-8") as f:
            f.write("CMAKE_BUILD_TYPE:STRING=Release\n")
        readme = os.path.join(paths.ROOT, "README.md")
        old = os.path.join(Made.dir, "count.json")
        # Every writer of every command, each a row: the command before the
        # option, and the option.
        writers = [(("probe",), "-o"), (("probe",), "--json"),
                   (("run", "--runs", "10", "--elf", program), "--json"),
                   (("count", "--elf", program), "--json"),
                   (("cycles", "--elf", program), "--json"),
                   (("compare",), "--json"), (("compare",), "--svg"),
                   (("history",), "--json"), (("history",), "--svg"),
                   (("diff", old, old), "--json"), (("diff", old, old), "--markdown"),
                   (("report",), "--output")]
        victims = [("a program", shutil.copy(Made.elf, os.path.join(self.dir, "other.elf")),
                    "is a program (an ELF file)"),
                   ("another history", other, "is a SQLite database (a results history?)"),
                   ("a file of a build tree", cache, "is a file of the checkout that is not"),
                   ("a file of the sources", readme, "is a file of the checkout that is not")]
        kept = {path: sha256_of(path) for _, path, _ in victims}
        for args, option in writers:
            for what, path, line in victims:
                with self.subTest(f"{args[0]} {option} onto {what}"):
                    history = () if args[0] == "probe" else ("--results", self.history)
                    proc = kestralon(*args, option, path, *history)
                    self.assert_one_line(proc, 2, f"{option} {path} {line}")
        # What a command will build, there or not yet.
        builds = os.path.join(self.dir, "builds")
        probe_elf = os.path.join(paths.BUILD, "zynqmp-rpu", "probe", "probe_add_pairs.elf")
        made = [
            ("compare --json its configuration's ELF",
             ("compare", "gcc-o3-arm", "--build-dir", builds, "--json",
              os.path.join(builds, "gcc-o3-arm", "kestralon.elf")),
             "is the ELF compare builds for gcc-o3-arm, which writing there would destroy"),
            ("compare --svg its configuration's build log",
             ("compare", "gcc-o3-arm", "--build-dir", builds, "--svg",
              os.path.join(builds, "gcc-o3-arm.log")),
             "is the log of compare's build of gcc-o3-arm, which writing there would destroy"),
            ("probe -o a kernel's ELF", ("probe", "--target", "zynqmp-rpu", "-o", probe_elf),
             "is the ELF probe builds for the kernel probe_add_pairs"),
            ("probe --json a kernel's ELF", ("probe", "--target", "zynqmp-rpu", "--json",
                                             probe_elf),
             "is the ELF probe builds for the kernel probe_add_pairs"),
        ]
        for what, args, line in made:
            with self.subTest(what):
                existed = os.path.exists(args[-1])
                history = () if args[0] == "probe" else ("--results", self.history)
                self.assert_one_line(kestralon(*args, *history), 2,
                                     f"{args[-2]} {args[-1]} {line}")
                self.assertEqual(os.path.exists(args[-1]), existed)
        self.assertFalse(os.path.exists(builds))
        others = [
            ("run --results another --json the default history",
             ("run", "--runs", "10", "--elf", program, "--results", other, "--json",
              self.history), f"--json {self.history} is a SQLite database"),
            ("probe -o a folder not there yet", ("probe", "-o", os.path.join(self.dir, "new/")),
             "names a folder (it ends in /); give a file name"),
            ("probe -o and --json one file", ("probe", "-o", os.path.join(self.dir, "x.json"),
                                              "--json", os.path.join(self.dir, "x.json")),
             "-o and --json name the same file"),
        ]
        for what, args, line in others:
            with self.subTest(what):
                self.assert_one_line(kestralon(*args), 2, line)
        self.assertEqual({path: sha256_of(path) for path in kept}, kept)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.json")))
        # Its own kind of file is written again, in the tree as elsewhere.
        listing = os.path.join(tree, "rows.json")
        for _ in range(2):
            proc = kestralon("history", "--json", listing, "--results", self.history)
            self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_a_link_is_written_through_and_never_replaced(self):
        import socket
        self.imported(os.path.join(Made.dir, "count.json"))
        folder = os.path.join(self.dir, "links")
        os.mkdir(folder)
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(os.path.join(folder, "socket"))
        kept = os.path.join(folder, "kept.json")
        with open(kept, "w", encoding="utf-8") as f:
            f.write('{"schema": "kestralon-history/1"}\n')
        elf = shutil.copy(Made.elf, os.path.join(folder, "p.elf"))
        listing = " ".join(command("history", "--json", "out", "--results", self.history))
        cases = [
            # what, the link's target, the shell's redirection, the status, the
            # file that must hold the listing ("-": standard output), the line
            ("a file", kept, "", 0, kept, None),
            ("a file not there yet", os.path.join(folder, "new", "rows.json"), "", 0,
             os.path.join(folder, "new", "rows.json"), None),
            ("standard output, a file", "/proc/self/fd/1", "> listed", 0,
             os.path.join(folder, "listed"), None),
            ("standard output, a pipe", "/proc/self/fd/1", "| cat", 0, "-", None),
            ("/dev/null", "/dev/null", "", 0, None, None),
            ("a socket", os.path.join(folder, "socket"), "", 2, None,
             "--json out is a link to something that is not a file, a terminal, a pipe or a "
             "character device"),
            ("a folder", folder, "", 2, None, "--json out is a directory"),
            ("a program", elf, "", 2, None, "--json out is a program (an ELF file)"),
        ]
        for what, target, redirection, status, holder, line in cases:
            with self.subTest(what):
                link = os.path.join(folder, "out")
                os.symlink(target, link)
                before = {name: sha256_of(os.path.join(folder, name))
                          for name in ("kept.json", "p.elf")}
                proc = harness.shell(f"cd {folder} && {listing} {redirection}")
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(os.readlink(link), target)
                if line is not None:
                    self.assert_one_line(proc, status, f"kestralon: {line}")
                    self.assertEqual({name: sha256_of(os.path.join(folder, name))
                                      for name in before}, before)
                elif holder == "-":
                    self.assertIn('"schema": "kestralon-history/1"', proc.stdout)
                elif holder is not None:
                    with open(holder, encoding="utf-8") as f:
                        self.assertEqual(len(json.load(f)["rows"]), 1)
                os.unlink(link)
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))

    def test_identical_results_made_at_once_are_all_kept(self):
        procs = [subprocess.Popen(command("run", "--runs", "100", "--elf", Made.elf,
                                          "--results", self.history),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  env=environment()) for _ in range(8)]
        for proc in procs:
            _, stderr = proc.communicate(timeout=300)
            self.assertEqual(proc.returncode, 0, stderr)
        self.assertEqual(len(rows_of(self.history)), 8)
        # The same figures made in the same second are still two results.
        made = self.real("run")
        with mock.patch.object(record, "created_now", return_value=made["created"]):
            for _ in range(2):
                record.publish(record.envelope("run", made["program"],
                                               record.HostInfo("qemu", "7.2"),
                                               Fields(made["result"]),
                                               made["platform"]), None, self.history, True)
        self.assertEqual(len(rows_of(self.history)), 10)
        # A file imported twice is still one result.
        again = kestralon("history", "import", os.path.join(Made.dir, "run.json"),
                          os.path.join(Made.dir, "run.json"), "--results", self.history)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout.splitlines()[1].split(": ", 1)[1],
                         "already in the history as result 11; not added again")
        self.assertEqual(len(rows_of(self.history)), 11)


class TracebacksTest(Scratch):
    """Cases 14 to 17: bad input of every kind, one line and exit status 2."""

    def test_files_that_are_no_result(self):
        fifo = os.path.join(self.dir, "fifo.json")
        os.mkfifo(fifo)
        count = os.path.join(Made.dir, "count.json")
        big = self.changed("big.json", "count", lambda d: d["result"].update(
            instructions_per_run=10**30))
        cases = [
            # what, the file, the line
            ("a device without end", "/dev/zero", "/dev/zero: cannot be read: it is not a regular file"),
            ("random bytes without end", "/dev/urandom", "/dev/urandom: cannot be read: it is not a regular file"),
            ("a pipe nobody writes", fifo, f"{fifo}: cannot be read: it is not a regular file"),
            ("a folder", self.dir, f"{self.dir}: cannot be read: it is a folder"),
            ("nested 100,000 deep", self.write("deep.json", "[" * 100000 + "]" * 100000),
             "is nested deeper than 64 levels, so not a result"),
            ("an integer of 5000 digits", self.changed(
                "digits.json", "count", ('"instructions_per_run": 279',
                                         '"instructions_per_run": ' + "9" * 5000)),
             "holds an integer of 5000 digits, beyond what a figure can be"),
            ("an integer beyond any figure", big,
             "holds an integer of 31 digits, beyond what a figure can be"),
            ("a lone surrogate", self.changed("surrogate.json", "count",
                                              ('"name": "qemu"', '"name": "\\ud800"')),
             "holds a string that is not Unicode text (a lone surrogate)"),
            ("not UTF-8", self.write("latin.json", b'{"schema": "caf\xe9"}'),
             "is not UTF-8 text"),
            ("runs: 10**400", self.changed("runs.json", "run",
                                           ('"runs": 100', '"runs": 1' + "0" * 400)),
             "holds an integer of 401 digits"),
            ("created 9999-99-99T99:99:99Z", self.changed(
                "date.json", "count", lambda d: d.update(created="9999-99-99T99:99:99Z")),
             "created: '9999-99-99T99:99:99Z' is not a date and time that exists"),
        ]
        for what, path, line in cases:
            for args in (("history", "import", path), ("diff", count, path)):
                with self.subTest(f"{what}: {args[0]}"):
                    proc = kestralon(*args, "--results", self.history, timeout=60)
                    self.assert_one_line(proc, 2, line)
                    self.assertFalse(os.path.exists(self.history))

    def test_ids_are_ascii_digits(self):
        self.imported(*(os.path.join(Made.dir, f"{name}.json")
                        for name in ("count", "count", "count", "run")))
        # A count three times is one result: result 3 is not there.
        self.imported(self.changed("third.json", "count",
                                   lambda d: d.update(created="2026-01-03T00:00:00Z")))
        cases = [("99999999999999999999999",
                  "result 99999999999999999999999 of {h}: no such result"),
                 ("9" * 5000, "result 99999999999999999999... of {h}: no such result"),
                 ("²", "²: no such file, and not a history id, which is written in the "
                       "digits 0-9"),
                 # int("٣") is 3, which is in the history: it must not be taken.
                 ("٣", "٣: no such file, and not a history id")]
        for name, line in cases:
            with self.subTest(name[:30]):
                proc = kestralon("diff", name, "1", "--results", self.history)
                self.assert_one_line(proc, 2, "kestralon: " + line.format(h=self.history))
        self.assertEqual(kestralon("diff", "3", "1", "--results", self.history).returncode, 0)

    def test_bad_rows_are_left_out_with_a_line_each(self):
        self.imported(os.path.join(Made.dir, "count.json"))
        count = self.real("count")
        nan = json.dumps(count).replace('"cycles_per_run": 275.0', '"cycles_per_run": NaN', 1)
        planted = [
            # what, the stored document, its created column, the line
            ("not JSON", "instructions per run: 279", "2026-01-02T00:00:00Z",
             "is not JSON (Expecting value at line 1, column 1)"),
            ("not UTF-8", b"\xff\xfe{}", "2026-01-03T00:00:00Z", "is not UTF-8 text"),
            ("nested deep", "[" * 100000 + "]" * 100000, "2026-01-04T00:00:00Z",
             "is nested deeper than 64 levels"),
            ("NaN cycles per run", nan, "2026-01-05T00:00:00Z",
             "holds NaN, which is not a JSON number"),
            ("cycles per run 1e999", nan.replace("NaN", "1e999"), "2026-01-06T00:00:00Z",
             "holds the number 1e999"),
            ("a created date that is none", dict(count, created="9999-99-99T99:99:99Z"),
             "9999-99-99T99:99:99Z", "created: '9999-99-99T99:99:99Z' is not a date"),
        ]
        ids = {what: self.store(document, created) for what, document, created, _ in planted}
        chart = os.path.join(self.dir, "history.svg")
        listing = os.path.join(self.dir, "rows.json")
        proc = kestralon("history", "--svg", chart, "--json", listing, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        said = proc.stderr.splitlines()
        self.assertEqual(len(said), len(planted), proc.stderr)
        for what, _, _, line in planted:
            with self.subTest(what):
                self.assertIn(f"kestralon: result {ids[what]} in {self.history} {line}",
                              "\n".join(said))
                shown = kestralon("diff", str(ids[what]), "1", "--results", self.history)
                self.assert_one_line(shown, 2, f"result {ids[what]} of {self.history}: {line}")
        self.assertTrue(all(line.endswith("; left out") for line in said), said)
        with open(chart, encoding="utf-8") as f:
            drawn = f.read()
        self.assertNotIn("nan", drawn.lower())
        self.assertNotIn("inf", drawn.lower())
        with open(listing, encoding="utf-8") as f:
            self.assertEqual(len(json.load(f)["rows"]), 1)


def _hot_journal(database: str, statement: str) -> None:
    """A writer of DATABASE killed in the middle of STATEMENT's transaction,
    its changes spilled into the file: the journal it leaves is hot."""
    code = ("import os, signal, sqlite3, sys\n"
            "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "db.execute('PRAGMA cache_size=1')\n"
            "db.execute('BEGIN IMMEDIATE')\n"
            "db.execute(sys.argv[2])\n"
            "os.kill(os.getpid(), signal.SIGKILL)\n")
    subprocess.run([sys.executable, "-c", code, database, statement], check=False, timeout=60)
    assert os.path.getsize(database + "-journal") > 0


class MessagesTest(Scratch):
    """Case 22: messages that misled; case 27: strings that forged output."""

    def contents(self, path: str) -> bytes:
        with open(path, "rb") as f:
            return f.read()

    def test_a_journal_left_beside_the_history(self):
        files = [os.path.join(Made.dir, f"{name}.json") for name in ("count", "run")]
        self.imported(*files)
        journal = self.history + "-journal"
        # Its own: a writer stopped while it changed every row.
        _hot_journal(self.history, "UPDATE results SET document = document || ' '")
        before = (self.contents(self.history), self.contents(journal))
        listed = kestralon("history", "--csv", "--results", self.history)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stderr,
                         f"kestralon: the results history {self.history} has an unfinished "
                         f"write ({journal}, left by a writer that was stopped): read as it was "
                         "before it; the next result recorded there completes the roll-back\n")
        self.assertNotIn("--no-record", listed.stderr)
        self.assertEqual(len(list(csv.DictReader(io.StringIO(listed.stdout)))), 2)
        self.assertEqual((self.contents(self.history), self.contents(journal)), before)
        # The next writer rolls it back and records.
        self.imported(self.changed("later.json", "count",
                                   lambda d: d.update(created="2026-01-03T00:00:00Z")))
        self.assertFalse(os.path.exists(journal))
        self.assertEqual(len(rows_of(self.history)), 3)
        # Another database's: rolling it back would damage this one.
        other = os.path.join(self.dir, "other.sqlite")
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE notes (text TEXT)")
            db.executemany("INSERT INTO notes VALUES (?)", [("x" * 3000,)] * 50)
        _hot_journal(other, "UPDATE notes SET text = 'y'")
        os.replace(other + "-journal", journal)
        before = (self.contents(self.history), self.contents(journal))
        line = (f"kestralon: the results history {self.history} has a journal beside it "
                f"({journal}) of another database, whose roll-back would damage it; both were "
                "left as they were")
        for args in (("history",), ("history", "import", files[0]), ("diff", "1", "2")):
            with self.subTest(" ".join(args)):
                proc = kestralon(*args, "--results", self.history)
                self.assert_one_line(proc, 2, line)
                self.assertEqual((self.contents(self.history), self.contents(journal)), before)

    def test_a_history_that_is_no_file_or_newer(self):
        newer = os.path.join(self.dir, "newer.sqlite")
        self.history = newer
        self.imported(os.path.join(Made.dir, "count.json"))
        with sqlite3.connect(newer) as db:
            db.execute("PRAGMA user_version = 9")
        cases = [
            (self.dir, f"the results history {self.dir} is a folder; give a file with --results"),
            ("/dev/null", "the results history /dev/null is not a regular file"),
            ("/dev/full", "the results history /dev/full is not a regular file"),
            ("/proc/version", "the results history /proc/version is not a SQLite database"),
        ]
        for path, line in cases:
            for args in (("history",), ("history", "import", os.path.join(Made.dir, "run.json")),
                         ("diff", "1", "2")):
                with self.subTest(f"{path}: {' '.join(args[:2])}"):
                    proc = kestralon(*args, "--results", path)
                    self.assert_one_line(proc, 2, line)
                    self.assertNotIn("cannot write", proc.stderr)
        listed = kestralon("history", "--csv", "--results", newer)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stderr, f"kestralon: warning: the results history {newer} was "
                                        "written by a newer Kestralon (format 9, this one reads "
                                        "1): what is listed may be incomplete; use that version "
                                        "to be sure\n")
        self.assertEqual(len(list(csv.DictReader(io.StringIO(listed.stdout)))), 1)
        refused = kestralon("history", "import", os.path.join(Made.dir, "run.json"),
                            "--results", newer)
        self.assert_one_line(refused, 2, "was written by a newer Kestralon (format 9)")

    def test_strings_from_results_are_escaped_and_json_is_strict(self):
        def forged_names(d):
            d["host"]["name"] = "qemu\x1b[2J\x1b[31m"
            d["machine"]["hostname"] = "vm\n 9  2026-01-01T00:00:00Z  count  fake-row"
            d["program"]["configuration"] = "gcc\r\x1b]0;title\x07-o3\u202e"
            d["program"]["sha256"] = "ab" * 32  # a build of its own, so its name shows
        forged = self.changed("forged.json", "count", forged_names)
        self.imported(os.path.join(Made.dir, "count.json"), forged)
        table = kestralon("history", "--results", self.history)
        csv_rows = kestralon("history", "--csv", "--results", self.history)
        shown = kestralon("diff", "1", "2", "--results", self.history)
        for proc in (table, csv_rows, shown):
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertFalse(set(proc.stdout) & {"\x1b", "\r", "\x07", "\u202e"}, proc.stdout)
        # No line more than the rows: a header and one line each.
        self.assertEqual(len(table.stdout.splitlines()), 3, table.stdout)
        self.assertEqual(len(csv_rows.stdout.splitlines()), 3, csv_rows.stdout)
        self.assertIn("gcc\\x0d\\x1b]0;title\\x07-o3\\u202e", table.stdout)
        genuine = kestralon("diff", "1", "1", "--results", self.history)
        self.assertEqual(len(shown.stdout.splitlines()), len(genuine.stdout.splitlines()))
        self.assertIn("vm\\x0a 9  2026-01-01T00:00:00Z  count  fake-row", shown.stdout)
        # history --json is JSON: a planted NaN row is left out, not written.
        self.store(json.dumps(self.real("count")).replace('"cycles_per_run": 275.0',
                                                         '"cycles_per_run": NaN', 1))
        listing = kestralon("history", "--json", "-", "--results", self.history)
        self.assertEqual(listing.returncode, 0, listing.stderr)

        def refuse(name):
            raise AssertionError(f"history --json wrote {name}")
        rows = json.loads(listing.stdout, parse_constant=refuse)["rows"]
        self.assertEqual(len(rows), 2)

    def test_file_names_are_escaped_where_they_are_echoed(self):
        # A name that would clear the screen, set the title and forge a line.
        name = "x\x1b[2J\x1b]0;pwn\x07\nkestralon: fake line"
        shown = "x\\x1b[2J\\x1b]0;pwn\\x07\\x0akestralon: fake line"
        result = shutil.copy(os.path.join(Made.dir, "count.json"),
                             os.path.join(self.dir, name + ".json"))
        elf = shutil.copy(Made.elf, os.path.join(self.dir, name + ".elf"))
        parameters = os.path.join(self.dir, name + ".parameters")
        with open(parameters, "w", encoding="utf-8") as f:
            json.dump({"schema_version": 1, "parameters": {"it_cycles": 1},
                       "source": {"description": "test"}}, f)
        cases = [
            # what, the command, its status, a line it prints
            ("history import", ("history", "import", result), 0,
             f"{self.dir}/{shown}.json: added as result 1"),
            ("diff", ("diff", os.path.join(Made.dir, "count.json"), result), 0,
             f"NEW  {self.dir}/{shown}.json, count"),
            ("run --elf", ("run", "--runs", "100", "--elf", elf, "--no-record"), 0,
             f"program:              {self.dir}/{shown}.elf"),
            ("cycles --parameters", ("cycles", "--parameters", parameters, "--no-record"), 0,
             f"parameters:           {self.dir}/{shown}.parameters (sha256 "),
            ("an error naming it", ("diff", result + ".missing", "1"), 2,
             f"kestralon: {self.dir}/{shown}.json.missing: no such file"),
        ]
        for what, args, status, line in cases:
            with self.subTest(what):
                proc = kestralon(*args, "--results", self.history)
                self.assertEqual(proc.returncode, status, proc.stderr)
                said = proc.stdout + proc.stderr
                self.assertFalse(set(said) & {"\x1b", "\x07"}, said)
                self.assertNotIn("\nkestralon: fake line", said)
                self.assertTrue(any(shown_line.startswith(line)
                                    for shown_line in said.splitlines()), said)

    def test_a_result_is_named_by_its_own_configuration(self):
        # The same ELF (sha256) under three names: three series, each named
        # whole, and none renamed by the results imported after it.
        genuine = self.real("count")["program"]["configuration"]
        self.imported(os.path.join(Made.dir, "count.json"))
        names = ["evil-html", "evil-savetemps"]
        for number, name in enumerate(names, 2):
            self.imported(self.changed(f"{name}.json", "count", lambda d, name=name: (
                d["program"].update(configuration=name),
                d.update(created=f"2026-01-0{number}T00:00:00Z"))))
        listed = kestralon("history", "--csv", "--results", self.history)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        rows = {row["id"]: row for row in csv.DictReader(io.StringIO(listed.stdout))}
        self.assertEqual(len({row["sha256"] for row in rows.values()}), 1)
        self.assertEqual({number: row["configuration"] for number, row in rows.items()},
                         {"1": genuine or rows["1"]["build"], "2": names[0], "3": names[1]})
        for name in names:
            with self.subTest(name):
                one = kestralon("history", "--csv", "--config", name, "--results", self.history)
                self.assertEqual(len(list(csv.DictReader(io.StringIO(one.stdout)))), 1)

    def test_csv_cells_never_begin_a_formula(self):
        cells = ['=HYPERLINK("http://evil.example/","open")', "+cmd|' /C calc'!A0",
                 "@SUM(1+1)*cmd|' /C calc'!A0", "-2+3", "\tx=1"]
        for number, cell in enumerate(cells, 1):
            self.imported(self.changed(f"formula-{number}.json", "count", lambda d, c=cell: (
                d["program"].update(configuration=c, compiler=c),
                d["machine"].update(hostname=c),
                d.update(created=f"2026-02-0{number}T00:00:00Z"))))
        listed = kestralon("history", "--csv", "--results", self.history)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        rows = list(csv.DictReader(io.StringIO(listed.stdout)))
        self.assertEqual(len(rows), len(cells))
        for row, cell in zip(rows, cells):
            with self.subTest(cell):
                # A tab is a control character, shown as \x09 like the others.
                shown = "\\x09x=1" if cell.startswith("\t") else "'" + cell
                for key in ("configuration", "compiler", "machine"):
                    self.assertEqual(row[key], shown, key)

    def test_html_from_results_reaches_no_markdown_summary_as_html(self):
        script, image = "<script>alert(1)</script>", "<img src=x onerror=alert(1)>"
        link = "[pay here](https://example.invalid)"

        def forged(d):
            d["program"]["configuration"] = f"gcc{script}"
            d["machine"]["hostname"] = f"vm{image}"
            d["program"]["compile_flags"].append(f"-fx={link}|`cell`")
            d["result"]["verdict"]["line"] += f" {image}"
            d["program"]["sha256"] = "ab" * 32
        self.imported(os.path.join(Made.dir, "count.json"),
                      self.changed("forged.json", "count", forged))
        proc = kestralon("diff", "1", "2", "--markdown", "-", "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # Rendered as GitHub renders a comment, raw HTML let through.
        rendered = subprocess.run(["cmark-gfm", "--unsafe", "-e", "table", "-e", "autolink"],
                                  input=proc.stdout, capture_output=True, text=True,
                                  timeout=60, check=True).stdout
        tags = Tags()
        tags.feed(rendered)
        self.assertLessEqual(tags.found, {"h2", "h3", "p", "strong", "ul", "li", "table",
                                          "thead", "tbody", "tr", "th", "td"}, rendered)
        # The text shows as it was written, in one table of seven columns.
        for text in (script, image, link, "|`cell`"):
            self.assertIn(text, tags.text)
        self.assertEqual(tags.columns, {7}, rendered)


class Tags(HTMLParser):
    """The elements of an HTML fragment, its text, and the cells of its rows."""

    def __init__(self):
        super().__init__()
        self.found, self.text, self.columns, self._cells = set(), "", set(), 0

    def handle_starttag(self, tag, attrs):
        self.found.add(tag)
        if tag == "tr":
            self._cells = 0
        if tag in ("td", "th"):
            self._cells += 1

    def handle_endtag(self, tag):
        if tag == "tr":
            self.columns.add(self._cells)

    def handle_data(self, data):
        self.text += data


if __name__ == "__main__":
    unittest.main()
