"""Results as records, from real runs on the target under QEMU: the envelope
of run, count and compare against the schema and against the facts it
claims, the history they were recorded in, and ./kestralon diff as a gate."""
import copy
import functools
import csv
import io
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import jsonschema

from kestralon import paths
from kestralon.program import transcript

import harness
from harness import sha256_of

KESTRALON = os.environ["KEST_TARGET_ELF"]
kestralon = functools.partial(harness.kestralon, timeout=600)
SCHEMA_FILE = os.path.join(paths.ROOT, "schemas", "kestralon-result-3.json")


def git(*args) -> str:
    return subprocess.run(["git", *args], cwd=paths.ROOT, capture_output=True, text=True,
                          check=True).stdout


def load(path: str) -> dict:
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Made:
    """Each command once (count twice), all recorded in one history, made
    once for every test here."""
    dir = history = started = finished = schema = None
    procs = {}


def setUpModule():
    Made.scratch = tempfile.TemporaryDirectory(prefix="kestralon-records-")
    Made.dir = Made.scratch.name
    Made.history = os.path.join(Made.dir, "history.sqlite")
    Made.started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    # The scripted clock measures 4 s whatever the count: rates appear.
    runs = [("run", ["run", "--elf", KESTRALON, "--runs", "1000000"], "100,104"),
            ("count", ["count", "--elf", KESTRALON], None),
            ("count-again", ["count", "--elf", KESTRALON], None),
            ("compare", ["compare", "gcc-o3-arm", "--rates", "--seconds", "2",
                         "--build-dir", os.path.join(Made.dir, "build")], None)]
    for name, args, clock in runs:
        Made.procs[name] = kestralon(*args, "--json", os.path.join(Made.dir, f"{name}.json"),
                                     "--results", Made.history, clock=clock)
    Made.finished = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    with open(SCHEMA_FILE, encoding="utf-8") as f:
        Made.schema = json.load(f)


def tearDownModule():
    Made.scratch.cleanup()


class RealResults(unittest.TestCase):
    """Helpers over the results made by setUpModule."""
    dir = property(lambda self: Made.dir)
    schema = property(lambda self: Made.schema)

    def file(self, name: str) -> str:
        return os.path.join(Made.dir, f"{name}.json")

    def result(self, name: str) -> dict:
        proc = Made.procs[name]
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return load(self.file(name))
    def write(self, name: str, document) -> str:
        path = self.file(name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
        return path


class EnvelopeTest(RealResults):
    def test_every_command_writes_the_schema(self):
        for name in ("run", "count", "compare"):
            with self.subTest(name):
                document = self.result(name)
                jsonschema.validate(document, self.schema)
                self.assertEqual((document["schema"], document["command"]),
                                 ("kestralon-result/3", name))
                self.assertTrue(Made.started <= document["created"] <= Made.finished)
        run = self.result("run")["result"]
        self.assertEqual((run["code"], run["problem_codes"]), ("valid", []))

    def test_provenance_is_that_of_this_checkout_machine_and_program(self):
        revision = git("rev-parse", "HEAD").strip()
        qemu = subprocess.run(["qemu-system-arm", "--version"], capture_output=True,
                              text=True, check=True).stdout.splitlines()[0].strip()
        for name in ("run", "count"):
            with self.subTest(name):
                document = self.result(name)
                self.assertEqual(document["project"]["revision"], revision)
                self.assertIsInstance(document["project"]["dirty"], bool)
                self.assertEqual(document["machine"]["cores"], os.cpu_count())
                self.assertEqual(document["tools"]["host"], qemu)
                self.assertEqual(document["host"], {"name": "qemu", "version": qemu})
                self.assertTrue(document["tools"]["cross_compiler"].startswith(
                    "arm-none-eabi-gcc "))
                program = document["program"]
                self.assertEqual(program["sha256"], sha256_of(KESTRALON))
                # The link flags come from the build, which the ELF cannot tell.
                self.assertEqual(program["flags_from"], "build")
                self.assertIn("--specs=rdimon.specs", program["link_flags"])
                self.assertIn("-mcpu=cortex-r5", program["compile_flags"])
                self.assertEqual((program["preset"], program["configuration"]),
                                 ("cortex-r5", "gcc-o3-arm"))
                self.assertTrue(program["compiler"].startswith("GNU "), program["compiler"])

    def test_a_run_keeps_every_final_value_beside_its_expected_one(self):
        values = self.result("run")["result"]["final_values"]
        self.assertEqual([v["name"] for v in values], list(transcript.VARIABLES))
        by_name = {v["name"]: (v["value"], v["should_be"]) for v in values}
        self.assertEqual(by_name["Int_Glob"], ("5", "5"))
        self.assertEqual(by_name["Arr_2_Glob[8][7]"], ("1000010", "Number_Of_Runs + 10"))
        self.assertEqual(by_name["Str_2_Loc"][0], "KESTRALON PROGRAM, 2'ND STRING")

    def test_each_configuration_of_a_comparison_has_its_own_program(self):
        document = self.result("compare")
        self.assertIsNone(document["program"])
        entry, = document["result"]["configs"]
        program = entry["program"]
        self.assertEqual(program["configuration"], "gcc-o3-arm")
        self.assertEqual(program["sha256"], sha256_of(
            os.path.join(self.dir, "build", "gcc-o3-arm", "kestralon.elf")))
        self.assertIn("--specs=rdimon.specs", program["link_flags"])
        for flag in entry["cpu_flags"] + entry["opt_flags"]:
            self.assertIn(flag, program["compile_flags"])
        self.assertGreaterEqual(entry["measured_seconds"], 2)

    def test_a_program_without_its_build_information_still_has_a_valid_record(self):
        # Copied alone, the ELF keeps its compiler switches but not the link flags.
        lone = os.path.join(self.dir, "lone", "kestralon.elf")
        os.makedirs(os.path.dirname(lone))
        shutil.copy(KESTRALON, lone)
        path = os.path.join(self.dir, "lone.json")
        proc = kestralon("run", "--elf", lone, "--runs", "10", "--json", path, "--no-record")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        document = load(path)
        jsonschema.validate(document, self.schema)
        program = document["program"]
        self.assertEqual((program["flags_from"], program["link_flags"], program["preset"]),
                         ("program", None, None))
        self.assertIn("-O3", program["compile_flags"])
        self.assertIn("kestralon.build.json", program["build_info_missing"])


class UnusableHistoryTest(RealResults):
    def test_a_damaged_history_stops_each_command_before_it_measures(self):
        damaged = self.write("damaged-history", "no database here\n" * 200)
        with open(damaged, "rb") as f:
            before = f.read()
        for args in (["run", "--elf", KESTRALON, "--runs", "1000"],
                     ["count", "--elf", KESTRALON],
                     ["compare", "gcc-o3-arm", "--build-dir", os.path.join(self.dir, "unbuilt")]):
            with self.subTest(args[0]):
                proc = kestralon(*args, "--results", damaged)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(proc.stderr.splitlines(), [
                    f"kestralon: the results history {damaged} is damaged or not a SQLite "
                    "database (file is not a database); it was left as it was: move it aside "
                    "or choose another with --results"])
                self.assertFalse(os.path.exists(os.path.join(self.dir, "unbuilt")))
        # --no-record does without it.
        proc = kestralon("count", "--elf", KESTRALON, "--results", damaged, "--no-record")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(damaged, "rb") as f:
            self.assertEqual(f.read(), before)


class HistoryTest(RealResults):
    def history(self, *args, results=None):
        return kestralon("history", *args, "--results", results or Made.history)

    def test_every_result_is_listed_with_its_headline_figures(self):
        count = self.result("count")
        listing = self.history()
        self.assertEqual(listing.returncode, 0, listing.stderr)
        lines = listing.stdout.splitlines()
        self.assertEqual(lines[0].split()[:4], ["id", "created", "command", "build"])
        self.assertEqual([line.split()[2] for line in lines[1:]],
                         ["run", "count", "count", "compare"])
        per_run = count["result"]["instructions_per_run"]
        count_line = lines[2].split()
        # The default build is the baseline configuration's, and named so;
        # made for the default target, under QEMU: no board, no clock given.
        self.assertEqual(count_line[3:10], ["gcc-o3-arm", "cortex-r5", "-", "-",
                                            count["program"]["sha256"][:12],
                                            count["project"]["revision"][:12]
                                            + ("+" if count["project"]["dirty"] else ""),
                                            str(per_run)])
        self.assertIn("gcc-o3-arm", lines[4])

    def test_csv_and_filters(self):
        count, run = self.result("count"), self.result("run")
        rows = list(csv.DictReader(io.StringIO(self.history("--csv").stdout)))
        self.assertEqual(len(rows), 4)
        by_command = {row["command"]: row for row in rows}
        self.assertEqual(by_command["run"]["runs_per_second"],
                         str(run["result"]["runs_per_second"]))
        self.assertEqual(by_command["count"]["sha256"], count["program"]["sha256"])
        self.assertEqual(by_command["count"]["instructions_per_run"],
                         str(count["result"]["instructions_per_run"]))
        only_counts = list(csv.DictReader(io.StringIO(
            self.history("--csv", "--command", "count").stdout)))
        self.assertEqual([row["command"] for row in only_counts], ["count", "count"])
        # The default build and the comparison's baseline are one ELF, so one series.
        only_config = list(csv.DictReader(io.StringIO(
            self.history("--csv", "--config", "gcc-o3-arm").stdout)))
        self.assertEqual([(row["command"], row["configuration"]) for row in only_config],
                         [("run", "gcc-o3-arm"), ("count", "gcc-o3-arm"),
                          ("count", "gcc-o3-arm"), ("compare", "gcc-o3-arm")])
        self.assertEqual({row["sha256"] for row in only_config}, {count["program"]["sha256"]})

    def test_chart_and_json_of_the_rows(self):
        svg, rows = os.path.join(self.dir, "history.svg"), os.path.join(self.dir, "rows.json")
        proc = self.history("--svg", svg, "--json", rows)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        listed = load(rows)["rows"]
        self.assertEqual(len(listed), 4)
        with open(svg, encoding="utf-8") as f:
            chart = f.read()
        for row in listed:
            self.assertIsNotNone(row["instructions_per_run"], row)
            self.assertIn(f"<title>{row['configuration']}: {row['instructions_per_run']}</title>",
                          chart)

    def test_importing_a_result_twice_adds_it_once(self):
        fresh = os.path.join(self.dir, "imported.sqlite")
        first = self.history("import", self.file("run"), self.file("count"), results=fresh)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual([line.split(": ", 1)[1] for line in first.stdout.splitlines()],
                         ["added as result 1", "added as result 2"])
        again = self.history("import", self.file("count"), results=fresh)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("already in the history as result 2; not added again", again.stdout)
        self.assertEqual(len(self.history("--csv", results=fresh).stdout.splitlines()), 3)
        # A result recorded as it was made is the same result as its file.
        recorded = self.history("import", self.file("compare"))
        self.assertIn("already in the history", recorded.stdout)


def previous_format(document: dict) -> dict:
    """DOCUMENT (a run's) as kestralon-result/2 wrote it: with no verdict code."""
    old = copy.deepcopy(document)
    old["schema"] = "kestralon-result/2"
    del old["result"]["code"], old["result"]["problem_codes"]
    return old


class FormatsTest(RealResults):
    def test_a_run_of_the_previous_format_still_reads_and_shows_the_same(self):
        old = self.write("run-format-2", previous_format(self.result("run")))
        fresh = os.path.join(self.dir, "formats.sqlite")
        added = kestralon("history", "import", self.file("run"), old, "--results", fresh)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual([line.split(": ", 1)[1] for line in added.stdout.splitlines()],
                         ["added as result 1", "added as result 2"])
        for listing in (["--csv"], []):
            with self.subTest(listing=listing):
                shown = kestralon("history", *listing, "--results", fresh)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                rows = shown.stdout.splitlines()[1:]
                self.assertEqual(len(rows), 2, shown.stdout)
                # Alike but for the id each has in the history.
                first, second = (row.replace(",", " ").split(None, 1) for row in rows)
                self.assertEqual((first[0], second[0]), ("1", "2"))
                self.assertEqual(first[1], second[1])
        both = [kestralon("diff", first, second, "--results", fresh)
                for first, second in ((old, old), (self.file("run"), self.file("run")))]
        self.assertEqual([proc.returncode for proc in both], [0, 0], both[0].stderr)
        self.assertEqual(both[0].stdout.replace(old, self.file("run")), both[1].stdout)

    def test_a_run_whose_code_is_missing_or_disagrees_is_refused(self):
        run = self.result("run")
        no_code = copy.deepcopy(run)
        del no_code["result"]["code"]
        unknown = copy.deepcopy(run)
        unknown["result"]["code"] = "slow"
        disagrees = copy.deepcopy(run)
        disagrees["result"]["code"] = "time_out"
        too_many = copy.deepcopy(run)
        too_many["result"]["problem_codes"] = ["crash"]
        version_to_come = dict(run, schema="kestralon-result/4")
        cases = [
            ("no code", no_code, "lacks the required field result.code"),
            ("a code outside the set", unknown, "result.code: 'slow' is not one of"),
            ("a code that fails a valid run", disagrees,
             "valid is true but the code is 'time_out'"),
            ("a code for no problem", too_many, "1 codes for 0 problems"),
            ("a version to come", version_to_come,
             "is a kestralon-result/4 result, not kestralon-result/3"),
        ]
        for what, document, message in cases:
            with self.subTest(what):
                path = self.write("run-refused", document)
                proc = kestralon("diff", path, self.file("run"), "--results", Made.history)
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(message, proc.stderr)


def on_a_board(document: dict) -> None:
    """DOCUMENT changed to one made where the core's counter counts cycles, a
    board through its debug server; under QEMU it counts instructions, which
    are no measured cycles."""
    document["result"]["cycle_counter"]["counts"] = "cycles"
    document["host"] = {"name": "gdb", "version": "GNU gdb (Debian 13.1-3) 13.1, through "
                                                  "remote target localhost:3333"}
    document["platform"]["remote"] = "localhost:3333"


def counted(document: dict, more: int) -> None:
    """DOCUMENT, a count, changed to one of MORE instructions a run, in its
    first routine; its estimate counts them too."""
    result = document["result"]
    result["instructions_per_run"] += more
    result["routines"][0]["instructions_per_run"] += more
    estimate = result["cycle_estimate"]
    estimate["instructions_per_run"] += more
    name = result["routines"][0]["name"]
    next(row for row in estimate["routines"] if row["name"] == name)["instructions_per_run"] \
        += more
    estimate["instructions_per_cycle"] = round(estimate["instructions_per_run"]
                                               / estimate["cycles_per_run"], 4)


class DiffTest(RealResults):
    def diff(self, old, new, *args):
        return kestralon("diff", old, new, *args, "--results", Made.history)

    def changed(self, name: str, change, written: str = None) -> str:
        """A copy of result NAME with CHANGE made to it, in file WRITTEN."""
        document = copy.deepcopy(self.result(name))
        change(document)
        return self.write(written or f"{name}-changed", document)

    def test_two_counts_of_one_program_are_the_same(self):
        proc = self.diff(self.file("count"), self.file("count-again"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = {line.split("  ")[0]: line.split() for line in proc.stdout.splitlines()}
        per_run = str(self.result("count")["result"]["instructions_per_run"])
        self.assertEqual(rows["instructions per run"][3:7], [per_run, per_run, "0", "+0.00%"])
        self.assertEqual(rows["instructions per run"][-1], "same")

    def test_an_exact_figure_made_worse_fails_the_gate(self):
        def more_instructions(d):
            counted(d, 1)

        def bigger_module_two(d):
            d["program"]["module_sizes"]["kest_2"]["text"] += 8

        def fewer_instructions(d):
            counted(d, -1)

        def compared_config_worse(d):
            d["result"]["configs"][0]["instructions_per_run"] += 1

        def no_longer_valid(d):
            d["result"].update(valid=False, verdict="INVALID: Int_Glob is 4, should be 5",
                               code="wrong_value", problems=["Int_Glob is 4, should be 5"],
                               problem_codes=["wrong_value"])

        def more_measured_cycles(d):
            # One cycle more in every run, by the counter's total and so per run.
            on_a_board(d)
            counter = d["result"]["cycle_counter"]
            counter["cycles"] += counter["runs"]
            counter["per_run"] = round(counter["cycles"] / counter["runs"], 3)
            d["result"]["measured_cycles_per_run"] = counter["per_run"]

        def no_measured_cycles(d):
            on_a_board(d)
            d["result"]["measured_cycles_per_run"] = None

        count = self.result("count")
        instructions = 100 / count["result"]["instructions_per_run"]
        text = 800 / count["program"]["module_sizes"]["kest_2"]["text"]
        cases = [("count", more_instructions, (), 1,
                  f"instructions per run worse {instructions:+.2f}%"),
                 ("count", more_instructions, ("--tolerance", f"{instructions * 0.9}"), 1,
                  "instructions per run worse"),
                 ("count", more_instructions, ("--tolerance", f"{instructions * 1.1}"), 0,
                  "no exact figure"),
                 ("count", bigger_module_two, (), 1, f"text kest_2 (bytes) worse {text:+.2f}%"),
                 ("count", fewer_instructions, (), 0, "no exact figure"),
                 ("compare", compared_config_worse, (), 1,
                  "gcc-o3-arm: instructions per run worse"),
                 ("run", no_longer_valid, (), 1, "verdict no longer valid"),
                 # The core's cycle counter is gated as the exact figures are.
                 ("run", more_measured_cycles, (), 1, "measured cycles per run worse"),
                 ("run", no_measured_cycles, (), 1, "measured cycles per run lost")]
        for name, change, args, status, message in cases:
            with self.subTest(f"{name} {change.__name__} {' '.join(args)}"):
                old = self.file(name)
                if "measured_cycles" in change.__name__:
                    old = self.changed(name, on_a_board, f"{name}-on-a-board")
                proc = self.diff(old, self.changed(name, change), *args)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                shown = proc.stderr if status else proc.stdout
                self.assertIn(message, shown.splitlines()[-1])

    def test_rates_show_their_uncertainty_and_never_gate(self):
        run = self.result("run")

        def half_the_rate(d):
            d["result"]["runs_per_second"] /= 2
            d["result"]["microseconds_per_run"] *= 2
            d["result"]["measured_seconds"] *= 2

        proc = self.diff(self.file("run"), self.changed("run", half_the_rate))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rate = next(line for line in proc.stdout.splitlines()
                    if line.startswith("runs per second"))
        # 1,000,000 runs in 4 s by a whole-second clock: between 3 and 5 s.
        self.assertEqual(run["result"]["measured_seconds"], 4)
        self.assertIn("250,000.0 (200,000 to 333,333: 4 s ±1 s)", rate)
        self.assertIn("125,000.0 (111,111 to 142,857: 8 s ±1 s)", rate)
        self.assertIn("-50.00%", rate)
        self.assertTrue(rate.endswith("slower, not gated"), rate)

    def test_results_in_the_history_by_id(self):
        listing = kestralon("history", "--csv", "--command", "count", "--results", Made.history)
        ids = [row["id"] for row in csv.DictReader(io.StringIO(listing.stdout))]
        proc = self.diff(*ids)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.startswith(f"OLD  result {ids[0]} of {Made.history}, count"))

    def test_unusable_input_is_one_line_naming_the_file(self):
        count = self.result("count")
        old_schema = dict(count, schema="kestralon-run/1")
        no_figure = copy.deepcopy(count)
        del no_figure["result"]["instructions_per_run"]
        bad_hash = copy.deepcopy(count)
        bad_hash["program"]["sha256"] = "not a hash"
        cases = [
            ("not JSON", self.write("notes", "instructions per run: 279\n"),
             "not JSON (Expecting value at line 1, column 1)"),
            ("another schema", self.write("old-schema", old_schema),
             "is a kestralon-run/1 result, not kestralon-result/3"),
            ("a required field missing", self.write("no-figure", no_figure),
             "lacks the required field result.instructions_per_run"),
            ("a field of the wrong form", self.write("bad-hash", bad_hash),
             "program.sha256: "),
            ("no such file", os.path.join(self.dir, "missing.json"), "no such file"),
        ]
        for what, path, message in cases:
            with self.subTest(what):
                proc = self.diff(self.file("count"), path)
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertTrue(proc.stderr.startswith(f"kestralon: {path}: "), proc.stderr)
                self.assertIn(message, proc.stderr)
        other = self.diff(self.file("count"), self.file("run"))
        self.assertEqual(other.returncode, 2)
        self.assertIn("a run result, but", other.stderr)
        no_id = self.diff("99999", self.file("count"))
        self.assertEqual(no_id.returncode, 2)
        self.assertIn("result 99999 of", no_id.stderr)


if __name__ == "__main__":
    unittest.main()
