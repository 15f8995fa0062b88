"""The results history without the target: several writers at once, cycle
estimates picked up when a result has them, and databases and result files
that cannot be used, each one line and exit status 2 with nothing lost."""
import csv
import hashlib
import io
import json
import os
import pty
import sqlite3
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from typing import Optional
from unittest import mock

from kestralon.errors import UserError
from kestralon.report import history_table
from kestralon.report.diff_report import markdown_text
from kestralon.results import headlines
from kestralon.results import record
from kestralon.results import result_files
from kestralon.results import store

from harness import command, environment, kestralon, read_terminal

SVG = "{http://www.w3.org/2000/svg}"


DEFAULT_FLAGS = ("-mcpu=cortex-r5", "-marm", "-mfloat-abi=soft", "-O3", "-fomit-frame-pointer",
                 "-frecord-gcc-switches")


class Fields(dict):
    """A result's fields given as they are, where a command gives its typed
    result (measuring/command_results.py)."""

    def to_dict(self) -> dict:
        return dict(self)


def count_result(created: str, per_run: int = 279, cycles=None, kest_2_text: int = 324,
                 sha256: Optional[str] = None, flags=DEFAULT_FLAGS, configuration=None,
                 command: str = "count", settings=None, parameters_file="defaults") -> dict:
    """A complete count result of the form the command writes (a cycles
    result with COMMAND "cycles", estimated with SETTINGS and PARAMETERS_FILE).
    Each count is its own ELF unless SHA256 says otherwise (one ELF always
    runs the same instructions); that of 279 instructions is ab...ab."""
    if sha256 is None:
        sha256 = "ab" * 32 if per_run == 279 else hashlib.sha256(b"%d" % per_run).hexdigest()
    program = {"path": "build/cortex-r5/kestralon.elf", "sha256": sha256,
               "compiler": "GNU 12.2.1 (/usr/bin/arm-none-eabi-g++)",
               "compile_flags": list(flags),
               "link_flags": ["-mcpu=cortex-r5", "--specs=rdimon.specs"],
               "configuration": configuration, "preset": "cortex-r5",
               "module_sizes": {"kest_1": {"text": 2216, "data": 0, "bss": 10238, "missing": []},
                                "kest_2": {"text": kest_2_text, "data": 0, "bss": 0,
                                           "missing": []}}}
    result = {"instructions_per_run": per_run, "run_counts": [10, 20, 30],
              "routines": [{"name": "main", "module": "kest_1", "instructions_per_run": per_run,
                            "calls_per_run": 0, "share": 1.0}],
              "calls": [], "calls_from_module_one": {},
              "verdict": {"ok": True, "problems": [], "line": "faithful: all 9 required calls"}}
    if cycles is not None:
        result["cycle_estimate"] = {"cycles_per_run": cycles}
    if command == "cycles":
        result = {"cycles_per_run": cycles, "instructions_per_run": per_run,
                  "settings": dict(MODEL_DEFAULTS, **(settings or {})),
                  "parameters": [{"name": name, "default": value, "values": [value]}
                                 for name, value in MODEL_DEFAULTS.items()
                                 if name != "dual_issue"],
                  "parameters_file": parameters_file}
    document = record.envelope(command, program, record.HostInfo("qemu", "QEMU emulator version 7.2"),
                               Fields(result))
    document["created"] = created
    return document


MODEL_DEFAULTS = {"history_bits": 8, "index_hash": "history", "dual_issue": True}


def compare_result(created: str, configs: dict) -> dict:
    """A complete comparison of CONFIGS (name -> (instructions per run,
    kest_1 text)), each with its own program."""
    entries = []
    for name, (per_run, text) in configs.items():
        program = count_result(created)["program"]
        program.update(configuration=name, preset=None,
                       sha256=hashlib.sha256(name.encode()).hexdigest())
        program["module_sizes"]["kest_1"]["text"] = text
        entries.append({"name": name, "description": name, "ok": True, "problems": [],
                        "program": program, "final_values_valid": True,
                        "instructions_per_run": per_run, "faithful": True, "count": None,
                        "runs_measured": 1000000, "measured_seconds": 4,
                        "runs_per_second": 250000.0, "microseconds_per_run": 4.0,
                        "ratios": {}})
    result = {"baseline": next(iter(configs)), "configs": entries,
              "measurement": {"seconds": 10, "runs": None, "timeout": 600}}
    document = record.envelope("compare", None, record.HostInfo("qemu", "QEMU emulator version 7.2"),
                               Fields(result))
    document["created"] = created
    return document


def contents(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kestralon-history-")
        self.dir = self.scratch.name
        self.history = os.path.join(self.dir, "history.sqlite")

    def tearDown(self):
        self.scratch.cleanup()

    def write(self, name: str, document) -> str:
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
        return path

    def listed(self) -> list:
        proc = kestralon("history", "--csv", "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return list(csv.DictReader(io.StringIO(proc.stdout)))


class WritersAtOnceTest(Scratch):
    def test_several_writers_at_once_lose_nothing(self):
        writers, each = 8, 5
        batches = [[self.write(f"w{w}-{i}.json", count_result(f"2026-01-01T00:{w:02}:{i:02}Z",
                                                               per_run=300 + w * each + i))
                    for i in range(each)] for w in range(writers)]
        # One import per result file, all started together.
        procs = [subprocess.Popen(command("history", "import", path, "--results", self.history),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for batch in batches for path in batch]
        for proc in procs:
            out, err = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0, err)
            self.assertIn(": added as result ", out)
        rows = self.listed()
        self.assertEqual(sorted(int(row["instructions_per_run"]) for row in rows),
                         list(range(300, 300 + writers * each)))
        self.assertEqual(len({row["id"] for row in rows}), writers * each)

    def test_a_history_begun_by_another_writer_after_its_size_was_read_is_used(self):
        # Another command creates the history and writes SQLite's first
        # page between this one's look at its size (0) and its read of it.
        first = os.path.join(self.dir, "first.sqlite")
        with store.writing(first):
            pass
        begun = contents(first)
        open(self.history, "wb").close()
        real_stat = os.stat

        def stat_then_written(path, *args, **kwargs):
            found = real_stat(path, *args, **kwargs)
            if path == self.history:
                with open(self.history, "wb") as f:
                    f.write(begun)
            return found

        with mock.patch("os.stat", stat_then_written), store.writing(self.history) as history:
            self.assertEqual(history.path, self.history)


class CyclesTest(Scratch):
    def test_cycle_estimates_are_listed_and_gated_when_present(self):
        before = self.write("before.json", count_result("2026-01-01T00:00:00Z"))
        estimated = self.write("estimated.json", count_result("2026-01-02T00:00:00Z",
                                                              cycles=812))
        slower = self.write("slower.json", count_result("2026-01-03T00:00:00Z", cycles=830))
        proc = kestralon("history", "import", before, estimated, slower, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual([row["cycles_per_run"] for row in self.listed()], ["", "812", "830"])
        cases = [(before, estimated, 0, "no exact figure"),  # a figure that is new
                 (estimated, slower, 1, "cycles per run worse +2.22%"),
                 (slower, estimated, 0, "no exact figure"),
                 (estimated, before, 1, "cycles per run lost")]
        for old, new, status, message in cases:
            with self.subTest(f"{os.path.basename(old)} to {os.path.basename(new)}"):
                diff = kestralon("diff", old, new)
                self.assertEqual(diff.returncode, status, diff.stdout + diff.stderr)
                self.assertIn(message, (diff.stderr if status else diff.stdout).splitlines()[-1])


class MeasuredCyclesTest(unittest.TestCase):
    def test_the_counters_cycles_are_listed_beside_the_estimate_where_it_counts_cycles(self):
        def run(counts: str) -> dict:
            result = {"runs": 1000, "valid": True, "verdict": "valid: all 22 final values",
                      "cycle_estimate": {"cycles_per_run": 275.0},
                      "measured_cycles_per_run": 290.125,
                      "cycle_counter": {"counts": counts, "cycles": 290125, "runs": 1000}}
            program = count_result("2026-01-01T00:00:00Z")["program"]
            return record.envelope("run", program, record.HostInfo("gdb", "GNU gdb 13"),
                                   Fields(result))

        on_board, under_qemu = history_table.rows(
            headlines.read_all([(1, run("cycles")), (2, run("instructions"))]))
        self.assertEqual(on_board.measured_cycles_per_run, 290.125)
        # Under QEMU the counter counts instructions: no measured cycles.
        self.assertIsNone(under_qemu.measured_cycles_per_run)
        table = history_table.render([on_board, under_qemu]).splitlines()
        self.assertIn("measured", table[0].split())
        self.assertIn(" 290.1 (+5.5%) ", table[1])
        self.assertNotIn("290", table[2])


class ComparisonDiffTest(Scratch):
    def test_configurations_are_matched_by_name(self):
        old = self.write("old.json", compare_result("2026-01-01T00:00:00Z", {
            "gcc-o3-arm": (279, 2216), "gcc-o2-arm": (278, 2204), "gcc-os-arm": (378, 1968)}))
        new = self.write("new.json", compare_result("2026-01-02T00:00:00Z", {
            "gcc-o3-arm": (279, 2216), "clang-o3-arm": (266, 2324), "gcc-os-arm": (378, 1980)}))
        for path in (old, new):
            with open(path, encoding="utf-8") as f:
                self.assertEqual(result_files.problems(json.load(f)), [])
        proc = kestralon("diff", old, new)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        # A configuration dropped from NEW (or renamed) fails the gate.
        self.assertEqual(proc.stderr, "kestralon: NEW is worse than OLD on 2 exact figures "
                                      "beyond their thresholds: gcc-o2-arm: configuration "
                                      "missing in NEW, gcc-os-arm: text kest_1 (bytes) worse "
                                      "+0.61% (threshold 0%)\n")
        lines = proc.stdout.splitlines()
        self.assertIn("clang-o3-arm: only in NEW, not compared", lines)
        missing = [line for line in lines if line.startswith("gcc-o2-arm: ")]
        self.assertEqual(len(missing), 1, lines)
        self.assertTrue(missing[0].endswith("missing in NEW"), missing)
        figures = [line.split("  ")[0] for line in lines
                   if line.startswith("gcc-") and line not in missing]
        self.assertEqual(sorted(set(f.split(":")[0] for f in figures)),
                         ["gcc-o3-arm", "gcc-os-arm"])
        rows = self.listed_after_import(old, new)
        self.assertEqual([(row["id"], row["configuration"]) for row in rows],
                         [("1", "gcc-o3-arm"), ("1", "gcc-o2-arm"), ("1", "gcc-os-arm"),
                          ("2", "gcc-o3-arm"), ("2", "clang-o3-arm"), ("2", "gcc-os-arm")])

    def listed_after_import(self, *files) -> list:
        proc = kestralon("history", "import", *files, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return self.listed()


class BuildIdentityTest(Scratch):
    """A result is named by its own configuration, else by its compiler and
    flags: the same ELF under two names is two series, two flag sets are
    two, and estimates with other model settings are a series of their own."""

    def setUp(self):
        super().setUp()
        same_elf = compare_result("2026-01-01T00:00:00Z", {"gcc-o3-arm": (279, 2216)})
        same_elf["result"]["configs"][0]["program"]["sha256"] = "ab" * 32
        results = [
            same_elf,
            # The same ELF without a configuration: named by its flags, not
            # by the name another result gives it.
            count_result("2026-01-02T00:00:00Z"),
            count_result("2026-01-03T00:00:00Z", configuration="gcc-o3-arm"),
            count_result("2026-01-04T00:00:00Z", 281, sha256="cd" * 32,
                         flags=DEFAULT_FLAGS[:3] + ("-O2", "-funroll-loops")),
            count_result("2026-01-05T00:00:00Z", 283, sha256="ef" * 32,
                         flags=DEFAULT_FLAGS[:3] + ("-O2", "-fno-inline")),
            count_result("2026-01-06T00:00:00Z", cycles=275.0, command="cycles"),
            count_result("2026-01-07T00:00:00Z", cycles=301.0, command="cycles",
                         settings={"dual_issue": False}),
            count_result("2026-01-08T00:00:00Z", cycles=280.0, command="cycles",
                         settings={"history_bits": 6}),
            count_result("2026-01-09T00:00:00Z", cycles=262.0, command="cycles",
                         parameters_file={"path": "/boards/zcu102.json", "sha256": "12" * 32}),
        ]
        files = [self.write(f"r{index}.json", document) for index, document in enumerate(results)]
        proc = kestralon("history", "import", *files, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_series_are_builds_and_model_settings(self):
        series = [(row["command"], row["configuration"], row["model"]) for row in self.listed()]
        flags = "GNU 12.2.1 -marm -O3 -fomit-frame-pointer"
        self.assertEqual(series, [
            ("compare", "gcc-o3-arm", ""),
            ("count", flags, ""),
            ("count", "gcc-o3-arm", ""),
            ("count", "GNU 12.2.1 -marm -O2 -funroll-loops", ""),
            ("count", "GNU 12.2.1 -marm -O2 -fno-inline", ""),
            ("cycles", flags, ""),
            ("cycles", f"{flags} [model: no dual issue]", "no dual issue"),
            ("cycles", f"{flags} [model: history_bits=6]", "history_bits=6"),
            ("cycles", f"{flags} [model: parameters=zcu102.json@12121212]",
             "parameters=zcu102.json@12121212")])

    def test_a_configuration_is_only_the_results_that_name_it(self):
        for config, commands in [("gcc-o3-arm", ["compare", "count"]),
                                 ("GNU 12.2.1 -marm -O2 -fno-inline", ["count"]),
                                 ("cortex-r5", ["count"] * 4 + ["cycles"] * 4)]:
            with self.subTest(config):
                proc = kestralon("history", "--csv", "--config", config, "--results",
                                 self.history)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                rows = list(csv.DictReader(io.StringIO(proc.stdout)))
                self.assertEqual([row["command"] for row in rows], commands)

    def test_a_configuration_that_names_nothing_is_told(self):
        empty = os.path.join(self.dir, "empty.sqlite")
        cases = [
            # what, arguments, status, the line on standard error
            ("a name no build has", ["--config", "nosuch", "--results", self.history], 2,
             f"kestralon: --config 'nosuch' matches none of the results in {self.history}; give "
             "a configuration, preset or compiler as the build column names them (gcc-o3-arm, "
             "GNU 12.2.1 -marm -O3 -fomit-frame-pointer, GNU 12.2.1 -marm -O2 -funroll-loops, "
             "...), or leave --config out"),
            ("a name of another command's results",
             ["--command", "compare", "--config", "GNU 12.2.1 -marm -O2 -fno-inline",
              "--results", self.history], 2,
             "kestralon: --config 'GNU 12.2.1 -marm -O2 -fno-inline' matches none of the "
             f"compare results in {self.history}; give a configuration, preset or compiler as "
             "the build column names them (gcc-o3-arm), or leave --config out"),
            ("an empty history", ["--config", "nosuch", "--results", empty], 0,
             f"kestralon: no results in {empty} match; run a command, or add result files "
             "with ./kestralon history import")]
        for what, args, status, line in cases:
            with self.subTest(what):
                proc = kestralon("history", *args)
                self.assertEqual((proc.returncode, proc.stderr.splitlines(), proc.stdout),
                                 (status, [line], ""))

    def test_the_chart_draws_a_line_per_series(self):
        chart = os.path.join(self.dir, "history.svg")
        proc = kestralon("history", "--svg", chart, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(chart, encoding="utf-8") as f:
            root = ET.fromstring(f.read())
        # The legend beside the instructions' panel, which every series has.
        panel = next(g for g in root.iter(f"{SVG}g") if g.get("class") == "legend"
                     and g.get("data-panel") == "instructions_per_run")
        legend = [t.get("data-name") for t in panel.iter(f"{SVG}text")]
        flags = "GNU 12.2.1 -marm -O3 -fomit-frame-pointer"
        self.assertEqual(legend, ["gcc-o3-arm", flags, "GNU 12.2.1 -marm -O2 -funroll-loops",
                                  "GNU 12.2.1 -marm -O2 -fno-inline",
                                  f"{flags} [model: no dual issue]",
                                  f"{flags} [model: history_bits=6]",
                                  f"{flags} [model: parameters=zcu102.json@12121212]"])


class DiffForCITest(Scratch):
    """diff as a CI gate: a threshold per figure, JSON and Markdown, a
    baseline against several results, and builds named by their flags."""

    def setUp(self):
        super().setUp()
        self.old = self.write("old.json", count_result("2026-01-01T00:00:00Z", 279, 275.0))

    def diff(self, *args):
        return kestralon("diff", self.old, *args, "--results", self.history)

    def figures(self, path: str, comparison: int = 0) -> dict:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        self.assertEqual(document["schema"], "kestralon-diff/1")
        return {line["figure"]: line for line in document["comparisons"][comparison]["figures"]}

    def test_each_figure_has_its_own_threshold(self):
        slower = self.write("slower.json", count_result("2026-01-02T00:00:00Z", 279, 277.0))
        more = self.write("more.json", count_result("2026-01-02T00:00:00Z", 280, 277.0))
        report = os.path.join(self.dir, "diff.json")
        cases = [("cycles gated exactly", slower, (), 1, {"cycles_per_run": "worse"}),
                 ("cycles 1%", slower, ("--threshold", "cycles=1"), 0,
                  {"cycles_per_run": "within threshold", "instructions_per_run": "same"}),
                 ("cycles 1%, one instruction more", more, ("--threshold", "cycles=1"), 1,
                  {"cycles_per_run": "within threshold", "instructions_per_run": "worse"}),
                 ("a tolerance for all, instructions exact", more,
                  ("--tolerance", "1", "--threshold", "instructions_per_run=0"), 1,
                  {"cycles_per_run": "within threshold", "instructions_per_run": "worse"}),
                 ("a tolerance for all", more, ("--tolerance", "1"), 0,
                  {"instructions_per_run": "within threshold"})]
        for what, new, args, status, expected in cases:
            with self.subTest(what):
                proc = self.diff(new, *args, "--json", report)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                figures = self.figures(report)
                for key, wanted in expected.items():
                    self.assertEqual(figures[key]["status"], wanted, figures[key])
                    self.assertEqual(figures[key]["worse"], wanted == "worse")
                self.assertEqual(figures["cycles_per_run"]["old"], 275.0)
                self.assertEqual(figures["cycles_per_run"]["new"], 277.0)
        limits = self.figures(report)
        self.assertEqual((limits["instructions_per_run"]["threshold"],
                          limits["text_kest_1"]["threshold"]), (1.0, 1.0))

    def test_json_to_standard_output_and_markdown_to_a_file(self):
        bigger = self.write("bigger.json", count_result("2026-01-02T00:00:00Z", 279, 275.0,
                                                         kest_2_text=330))
        summary = os.path.join(self.dir, "summary.md")
        proc = self.diff(bigger, "--json", "-", "--markdown", summary)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        document = json.loads(proc.stdout)
        self.assertTrue(document["worse"])
        self.assertIn("OLD  ", proc.stderr)  # the table moved to the error stream
        with open(summary, encoding="utf-8") as f:
            markdown = f.read()
        self.assertIn("| text kest\\_2 (bytes) | 324 | 330 | +6 | +1.85% | 0% | **worse** |",
                      markdown)
        self.assertIn("| instructions per run | 279 | 279 | 0 | +0.00% | 0% | same |", markdown)

    def test_other_model_settings_are_not_compared(self):
        old = self.write("cycles.json", count_result("2026-01-01T00:00:00Z", 279, 275.0,
                                                      command="cycles"))
        new = self.write("no-dual.json", count_result("2026-01-02T00:00:00Z", 279, 301.0,
                                                       command="cycles",
                                                       settings={"dual_issue": False}))
        proc = kestralon("diff", old, new)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("other model settings, not compared", proc.stdout)
        self.assertIn("NEW  " + new, proc.stdout)
        self.assertIn("model: no dual issue", proc.stdout.splitlines()[1])
        self.assertIn("the cycle estimates were made with other settings of the model "
                      "(OLD: defaults; NEW: no dual issue)", proc.stdout)

    def test_a_baseline_against_several_results(self):
        same = self.write("same.json", count_result("2026-01-02T00:00:00Z", 279, 275.0))
        unrolled = self.write("unrolled.json", count_result(
            "2026-01-03T00:00:00Z", 290, 270.0, sha256="cd" * 32,
            flags=DEFAULT_FLAGS[:3] + ("-O2", "-funroll-loops")))
        proc = self.diff(same, unrolled, "--markdown", "-")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stderr.splitlines()[-1],
                         f"kestralon: 1 of 2 results are worse than OLD: {unrolled}")
        # The paths as Markdown shows them (a "_" in a folder's name escaped).
        self.assertIn(f"### NEW: {markdown_text(same)}, count", proc.stdout)
        # Both headers name the compiler and the flags.
        self.assertIn(f"OLD: {markdown_text(self.old)}, count, 2026-01-01T00:00:00Z",
                      proc.stdout)
        self.assertIn("GNU 12.2.1 -marm -O3 -fomit-frame-pointer", proc.stdout)
        self.assertIn("ELF cdcdcdcdcdcd, GNU 12.2.1 -marm -O2 -funroll-loops", proc.stdout)
        self.assertIn("**worse**: 1 of 2 results worse", proc.stdout)

    def test_the_latest_of_each_build_in_the_history(self):
        files = [self.old,
                 self.write("a.json", count_result("2026-01-02T00:00:00Z", 281, 275.0)),
                 self.write("b.json", count_result("2026-01-03T00:00:00Z", 279, 275.0)),
                 self.write("c.json", count_result("2026-01-04T00:00:00Z", 283, 275.0,
                                                   sha256="cd" * 32, flags=("-O2",))),
                 self.write("d.json", count_result("2026-01-05T00:00:00Z", 279, 275.0,
                                                   sha256="ef" * 32, flags=("-Os",)))]
        proc = kestralon("history", "import", *files, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        report = os.path.join(self.dir, "latest.json")
        cases = [(("--latest",), 1, ["result 3", "result 4", "result 5"]),
                 (("--latest", "--config", "GNU 12.2.1 -Os"), 0, ["result 5"]),
                 (("--since", "2026-01-04"), 1, ["result 4", "result 5"]),
                 (("--since", "2026-01-02T00:00:00Z", "--config", "gcc-o3-arm"), 0, [])]
        for args, status, wanted in cases:
            with self.subTest(" ".join(args)):
                proc = self.diff(*args, "--json", report)
                if not wanted:
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertIn("no result in", proc.stderr)
                    continue
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                with open(report, encoding="utf-8") as f:
                    compared = json.load(f)["comparisons"]
                self.assertEqual([c["new"]["where"].split(" of ")[0] for c in compared], wanted)

    def test_the_latest_is_of_the_same_part_of_a_run(self):
        # A routine's or a region's result is recorded as what it is: never
        # a build's latest whole run, never set against one.
        def part_of_run(created: str, key: str, name: str) -> dict:
            document = count_result(created, 279, 275.0, command="cycles")
            document["result"] = {"cycles_per_run": None, "parameters_file": "defaults",
                                  key: {"name": name, "per": "call", "calls": 1,
                                        "cycles_per_call": 30.0,
                                        "instructions_per_call": 28.0}}
            return document
        whole = [self.write(f"whole-{day}.json", count_result(f"2026-01-0{day}T00:00:00Z", 279,
                                                              275.0, command="cycles"))
                 for day in (1, 4)]
        function = [self.write(f"function-{day}.json",
                               part_of_run(f"2026-01-0{day}T00:00:00Z", "function", "Proc_1"))
                    for day in (2, 5)]
        region = self.write("region.json", part_of_run("2026-01-03T00:00:00Z", "region",
                                                       "Proc_1 to Proc_2"))
        windows = part_of_run("2026-01-06T00:00:00Z", "between", "Proc_1")
        windows["result"]["between"].update(
            entry="0x00008000", windows=1, cycles_per_window=219.0,
            instructions_per_window=222.0, range={"low": 210.0, "high": 230.0},
            each=[{"instructions": 222, "cycles": 219.0, "range": {"low": 210.0, "high": 230.0}}])
        between = self.write("between.json", windows)
        report = os.path.join(self.dir, "latest.json")
        cases = [  # files imported, OLD, NEW or query, status, compared, what stdout says
            # The gate a CI job runs after a run and a routine's estimate.
            (whole[:1] + function[:1], whole[0], ("--latest",), 0, [],
             "no newer result of its build"),
            (whole + function + [region], whole[0], ("--latest",), 0, ["result 2"], "same"),
            (whole + function + [region], function[0], ("--latest",), 0, ["result 4"], "same"),
            (whole + function + [region], function[0], ("--since", "2026-01-01"), 0,
             ["result 4"], "same"),
            (whole + function + [region], region, ("--latest",), 0, [],
             "no newer result of its build"),
            # The windows between a routine's calls are no whole run either.
            (whole + [between], whole[0], ("--latest",), 0, ["result 2"], "same"),
            (whole + [between], between, ("--latest",), 0, [],
             "no newer result of its build"),
        ]
        for files, old, query, status, wanted, said in cases:
            with self.subTest(old=os.path.basename(old), query=query, files=len(files)):
                if os.path.exists(self.history):
                    os.remove(self.history)
                proc = kestralon("history", "import", *files, "--results", self.history)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                proc = kestralon("diff", old, *query, "--json", report,
                                 "--results", self.history)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertIn(said, proc.stdout)
                with open(report, encoding="utf-8") as f:
                    compared = json.load(f)["comparisons"]
                self.assertEqual([c["new"]["where"].split(" of ")[0] for c in compared], wanted)
        # Named by hand, a routine's result is refused beside a whole run.
        proc = kestralon("diff", whole[0], function[0], "--results", self.history)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn(f"{function[0]}: a cycles function Proc_1 result, but {whole[0]} is a "
                      "cycles whole-run result; compare results of the same part of a run",
                      proc.stderr)
        os.remove(self.history)
        proc = kestralon("history", "import", *whole, *function, region, between,
                         "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        build = "GNU 12.2.1 -marm -O3 -fomit-frame-pointer"
        self.assertEqual([(row["configuration"], row["part"]) for row in self.listed()],
                         [(build, ""), (f"{build} [function Proc_1]", "function Proc_1"),
                          (f"{build} [region Proc_1 to Proc_2]", "region Proc_1 to Proc_2"),
                          (build, ""), (f"{build} [function Proc_1]", "function Proc_1"),
                          (f"{build} [between calls of Proc_1]", "between calls of Proc_1")])

    def comparisons(self) -> tuple:
        """A comparison of three configurations and a later one in which one
        configuration is better, one worse and one the same."""
        old = self.write("old-compare.json", compare_result("2026-01-01T00:00:00Z", {
            "gcc-o3-arm": (279, 2216), "gcc-o2-arm": (278, 2204), "gcc-os-arm": (378, 1968)}))
        new = self.write("new-compare.json", compare_result("2026-01-02T00:00:00Z", {
            "gcc-o3-arm": (279, 2216), "gcc-o2-arm": (270, 2204), "gcc-os-arm": (378, 1980)}))
        return old, new

    def test_only_the_changes_and_the_geometric_mean_of_a_comparison(self):
        old, new = self.comparisons()
        report, summary = os.path.join(self.dir, "d.json"), os.path.join(self.dir, "d.md")
        full = kestralon("diff", old, new)
        proc = kestralon("diff", old, new, "--only-changed", "--json", report,
                         "--markdown", summary)
        self.assertEqual((full.returncode, proc.returncode), (1, 1), proc.stderr)
        table = proc.stdout.split("\n\n")[1].splitlines()
        means = "geometric mean (3 configurations): "
        self.assertEqual([line.split("  ")[0] for line in table],
                         ["figure", "gcc-o2-arm: instructions per run",
                          "gcc-os-arm: text kest_1 (bytes)", means + "instructions per run",
                          means + "text kest_1 (bytes)"])
        # Every row of the full table that is left out is one that did not move.
        shown = [line.split("  ")[0] for line in table]
        left_out = [line for line in full.stdout.split("\n\n")[1].splitlines()
                    if line.split("  ")[0] not in shown]
        self.assertEqual(len(left_out), 15 + 3 - 4)
        self.assertTrue(all(line.endswith(("same", "within the clock's uncertainty, not gated"))
                            for line in left_out), left_out)
        with open(report, encoding="utf-8") as f:
            compared = json.load(f)["comparisons"][0]
        # The JSON keeps every figure; the means are each side's own.
        self.assertEqual(len(compared["figures"]), 15)
        found = {line["figure"]: line for line in compared["geometric_means"]}
        self.assertAlmostEqual(found["instructions_per_run"]["old"], (279 * 278 * 378) ** (1 / 3))
        self.assertAlmostEqual(found["instructions_per_run"]["percent"],
                               ((279 * 270 * 378) / (279 * 278 * 378)) ** (1 / 3) * 100 - 100,
                               places=4)
        self.assertEqual((found["text_kest_1"]["status"], found["text_kest_1"]["worse"]),
                         ("worse overall, not gated", False))
        self.assertEqual(found["text_kest_2"]["status"], "same")
        with open(summary, encoding="utf-8") as f:
            markdown = f.read()
        self.assertEqual(markdown.count("\n| "), 5, markdown)  # the header and four rows
        self.assertIn("| gcc-os-arm: text kest\\_1 (bytes) | 1,968 | 1,980 | +12 | +0.61% | 0% "
                      "| **worse** |", markdown)
        # The same result twice: nothing changed.
        same = kestralon("diff", old, old, "--only-changed", "--markdown", "-")
        self.assertEqual(same.returncode, 0, same.stderr)
        self.assertIn("No figure changed.", same.stdout)
        self.assertIn("\nno figure changed\n", same.stderr)

    def test_colour_only_on_a_terminal_and_never_with_no_color(self):
        old, new = self.comparisons()
        cases = [("a terminal", True, {}, True),
                 ("a terminal, NO_COLOR=1", True, {"NO_COLOR": "1"}, False),
                 ("a terminal, NO_COLOR empty", True, {"NO_COLOR": ""}, True),
                 ("a terminal, TERM=dumb", True, {"TERM": "dumb"}, False),
                 ("a pipe", False, {}, False)]
        for what, terminal, env, coloured in cases:
            with self.subTest(what):
                env = dict(env)
                if "NO_COLOR" not in env:
                    env["NO_COLOR"] = ""
                env.setdefault("TERM", "xterm")
                if terminal:
                    proc, shown = on_a_terminal(command("diff", old, new), env)
                else:
                    proc = kestralon("diff", old, new, env=env)
                    shown = proc.stdout
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("gcc-os-arm: text kest_1 (bytes)", shown)
                self.assertEqual("\x1b[31;1mgcc-os-arm: text kest_1" in shown, coloured, shown)
                self.assertEqual("\x1b[" in shown, coloured, shown)
                # The error stream is a pipe: its line is plain.
                self.assertNotIn("\x1b", proc.stderr)

    def test_usage_errors(self):
        cases = [(("--threshold", "speed=1"), "is not FIGURE=PERCENT"),
                 (("--threshold", "cycles=-1"), "is not a percentage"),
                 ((), "give NEW results to compare with OLD"),
                 ((self.old, "--config", "gcc-o3-arm"), "give it with --latest or --since"),
                 (("--since", "yesterday"), "is not a date"),
                 # Of the form, but no day or time there is.
                 (("--since", "2027-02-30"), "'2027-02-30' is no date or time that exists"),
                 (("--since", "2027-02-28T24:00:00Z"), "is no date or time that exists")]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                proc = self.diff(*args)
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(message, proc.stderr)


def on_a_terminal(args: list, env: dict) -> tuple:
    """(the finished process, what it wrote to its standard output) for ARGS
    run with a pseudo-terminal as standard output, its error stream a pipe."""
    reader, writer = pty.openpty()
    try:
        proc = subprocess.Popen(args, env=environment(env), stdout=writer,
                                stderr=subprocess.PIPE, text=True)
        os.close(writer)
        writer = None
        out = read_terminal(reader)
        _, err = proc.communicate(timeout=120)
        proc.stderr = err
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)
    return proc, out.decode("utf-8", "replace").replace("\r\n", "\n")


class BoardTest(Scratch):
    def test_results_keep_their_target_board_and_clock(self):
        def on(target: str, board, mhz, created: str) -> dict:
            document = count_result(created, 279, 275.0)
            document["platform"] = {"target": target, "description": target,
                                    "core": "Cortex-R5F", "board": board, "mhz": mhz,
                                    "placement": None, "caches": "as reset leaves them",
                                    "mpu": "as reset leaves them", "debug_server": None}
            return document
        files = [self.write("qemu.json", on("cortex-r5", None, None, "2026-01-01T00:00:00Z")),
                 self.write("board.json", on("zynqmp-rpu", "RPU core 0", 500.0,
                                             "2026-01-02T00:00:00Z"))]
        proc = kestralon("history", "import", *files, "--results", self.history)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual([(row["target"], row["board"], row["mhz"]) for row in self.listed()],
                         [("cortex-r5", "", ""), ("zynqmp-rpu", "RPU core 0", "500.0")])
        proc = kestralon("history", "--json", "-", "--target", "zynqmp-rpu",
                         "--results", self.history)
        rows = json.loads(proc.stdout)["rows"]
        self.assertEqual([(row["id"], row["target"], row["board"], row["mhz"]) for row in rows],
                         [(2, "zynqmp-rpu", "RPU core 0", 500.0)])
        table = kestralon("history", "--results", self.history).stdout.splitlines()
        self.assertEqual(table[0].split()[4:7], ["target", "board", "MHz"])
        self.assertIn(" zynqmp-rpu  RPU core 0  500 ", table[2])
        self.assertIn(" cortex-r5   -             - ", table[1])
        # diff's headers name the board and its clock.
        proc = kestralon("diff", files[0], files[1])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.splitlines()[1].endswith(
            ", on zynqmp-rpu, board RPU core 0, 500 MHz"), proc.stdout)
        self.assertNotIn(" on cortex-r5", proc.stdout.splitlines()[0])


class BadDatabaseTest(Scratch):
    def setUp(self):
        super().setUp()
        self.result_file = self.write("result.json", count_result("2026-01-01T00:00:00Z"))
        first = kestralon("history", "import", self.result_file, "--results", self.history)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.another = self.write("another.json", count_result("2026-01-02T00:00:00Z", 280))

    def assert_one_line(self, proc, message: str):
        self.assertEqual(proc.returncode, 2, proc.stdout)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertTrue(proc.stderr.startswith("kestralon: "), proc.stderr)
        self.assertIn(message, proc.stderr)

    def test_a_locked_history_is_one_error_and_keeps_its_results(self):
        holder = sqlite3.connect(self.history, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            with self.assertRaises(UserError) as caught:
                with store.writing(self.history, timeout=0.2) as kept:
                    kept.add(count_result("2026-01-03T00:00:00Z"), "recorded")
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(caught.exception.status, 2)
        self.assertIn(f"the results history {self.history} is locked by another program",
                      str(caught.exception))
        self.assertEqual(len(self.listed()), 1)
        # Once free, it takes results again.
        self.assertEqual(kestralon("history", "import", self.another, "--results",
                                   self.history).returncode, 0)
        self.assertEqual(len(self.listed()), 2)

    def test_a_read_only_history_is_one_error_and_unchanged(self):
        before = contents(self.history)
        if os.geteuid() == 0:  # root writes through file modes
            lock = ["chattr", "+i", self.history]
            unlock = ["chattr", "-i", self.history]
        else:
            lock, unlock = ["chmod", "0444", self.history], ["chmod", "0644", self.history]
        if subprocess.run(lock, capture_output=True, check=False).returncode != 0:
            self.skipTest(f"{' '.join(lock)} is not possible on this file system")
        try:
            proc = kestralon("history", "import", self.another, "--results", self.history)
            listing = kestralon("history", "--results", self.history)
        finally:
            subprocess.run(unlock, check=True)
        self.assert_one_line(proc, "cannot write the results history")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(contents(self.history), before)

    def test_a_damaged_history_is_one_error_and_left_as_it_was(self):
        damaged = os.path.join(self.dir, "damaged.sqlite")
        other = os.path.join(self.dir, "other.sqlite")
        with open(damaged, "wb") as f:
            f.write(b"these are not the results you are looking for\n" * 100)
        db = sqlite3.connect(other)
        db.execute("CREATE TABLE notes (text TEXT)")
        db.commit()
        db.close()
        cases = [(damaged, ("history",), "is damaged or not a SQLite database"),
                 (damaged, ("history", "import", self.another), "is damaged or not a SQLite"),
                 (damaged, ("diff", "1", self.another), "is damaged or not a SQLite database"),
                 (other, ("history",), "is a SQLite database but not a results history")]
        for path, args, message in cases:
            with self.subTest(f"{os.path.basename(path)}: {' '.join(args[:2])}"):
                before = contents(path)
                self.assert_one_line(kestralon(*args, "--results", path), message)
                self.assertEqual(contents(path), before)

    def test_a_result_that_cannot_be_recorded_is_still_written(self):
        damaged = self.write("damaged.sqlite", "not a database\n" * 100)
        json_path = os.path.join(self.dir, "kept.json")
        document = count_result("2026-01-03T00:00:00Z")
        with self.assertRaises(UserError) as caught:
            record.publish(record.envelope("count", document["program"],
                                           record.HostInfo("qemu", "QEMU emulator version 7.2"),
                                           Fields(document["result"])), json_path, damaged,
                           True)
        self.assertIn(f"the result was not recorded: the results history {damaged}",
                      str(caught.exception))
        self.assertTrue(str(caught.exception).endswith(f"; the result is in {json_path}"))
        with open(json_path, encoding="utf-8") as f:
            self.assertEqual(result_files.problems(json.load(f)), [])


class BadResultFileTest(Scratch):
    def test_an_unusable_file_is_one_line_and_nothing_is_imported(self):
        good = self.write("good.json", count_result("2026-01-01T00:00:00Z"))
        old = count_result("2026-01-01T00:00:00Z")
        old["schema"] = "kestralon-count/1"
        no_machine = count_result("2026-01-01T00:00:00Z")
        del no_machine["machine"]
        bad_date = count_result("2026-01-01 00:00")
        cases = [("not JSON", self.write("a.json", "{\"schema\": "), "not JSON"),
                 ("a list", self.write("b.json", "[1, 2]"), "holds no JSON object"),
                 ("no schema", self.write("c.json", {"command": "count"}),
                  'has no "schema" field'),
                 ("another schema", self.write("d.json", old),
                  "is a kestralon-count/1 result, not kestralon-result/3"),
                 ("no machine", self.write("e.json", no_machine),
                  "lacks the required field machine"),
                 ("a date that is not ISO 8601 UTC", self.write("f.json", bad_date), "created: "),
                 ("history's rows", self.write("g.json", {"schema": "kestralon-history/1",
                                                          "rows": []}),
                  "is the rows of ./kestralon history --json, not a result; give a result "
                  "file (--json of run, count, cycles or compare) or a history id")]
        for what, path, message in cases:
            with self.subTest(what):
                proc = kestralon("history", "import", good, path, "--results", self.history)
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertEqual(proc.stderr.splitlines(), [proc.stderr.strip()])
                self.assertTrue(proc.stderr.startswith(f"kestralon: {path}: "), proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(self.history))


if __name__ == "__main__":
    unittest.main()
