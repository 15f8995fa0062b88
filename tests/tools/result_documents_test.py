"""Each command's stored result, made by the command on the target under
QEMU, read by its own type (results/documents) and written back as it was
read: every key it writes is one its type names, and its figures are those
the document holds. A version of the format no type reads is refused by
name, with one line, and the last version but one still reads."""
import copy
import functools
import json
import os
import tempfile
import unittest

from kestralon.results import documents
from kestralon.results import headlines
from kestralon.results import result_files

import harness
import page_history

KESTRALON = os.environ["KEST_TARGET_ELF"]
kestralon = functools.partial(harness.kestralon, timeout=600)

# (name, the command's arguments, the scripted clock, the type its result reads as); a
# part of a run is traced over ten runs, the count typed at the program's prompt.
COMMANDS = (
    ("run", ["run", "--runs", "1000000"], "100,104", documents.RunDocument),
    ("count", ["count"], None, documents.CountDocument),
    ("count-region", ["count", "--from", "Proc_1", "--to", "Proc_6", "--input", "10"], None,
     documents.RegionCountDocument),
    ("count-between", ["count", "--between", "Proc_1", "--input", "10"], None,
     documents.WindowsCountDocument),
    ("cycles", ["cycles", "--mhz", "400"], None, documents.CyclesDocument),
    ("cycles-function", ["cycles", "--function", "Proc_1", "--mhz", "400", "--input", "10"], None,
     documents.FunctionDocument),
    ("cycles-region", ["cycles", "--from", "Proc_1", "--to", "Proc_6", "--input", "10"], None,
     documents.FunctionDocument),
    ("cycles-between", ["cycles", "--between", "Proc_1", "--mhz", "400", "--input", "10"], None,
     documents.WindowsDocument),
    ("compare", ["compare", "gcc-o3-arm"], None, documents.CompareDocument),
)


class Made:
    dir = None
    documents = {}


def setUpModule():
    Made.scratch = tempfile.TemporaryDirectory(prefix="kestralon-documents-")
    Made.dir = Made.scratch.name
    for name, args, clock, _ in COMMANDS:
        path = os.path.join(Made.dir, f"{name}.json")
        extra = (["--build-dir", os.path.join(Made.dir, "build")] if args[0] == "compare"
                 else ["--elf", KESTRALON])
        proc = kestralon(*args, *extra, "--json", path, "--no-record", clock=clock)
        if proc.returncode != 0:
            raise RuntimeError(f"{name}: exit {proc.returncode}: {harness.last_line(proc)}")
        with open(path, encoding="utf-8") as f:
            Made.documents[name] = json.load(f)


def tearDownModule():
    Made.scratch.cleanup()


def written(document) -> str:
    """DOCUMENT as JSON text, its keys in their order."""
    return json.dumps(document, ensure_ascii=False)


def others(document: documents.ResultDocument) -> dict:
    """Where in DOCUMENT a key was kept that no type names: section -> keys."""
    found = {"envelope": sorted(document.others)} if document.others else {}
    pending = [("result", document.result)]
    while pending:
        where, section = pending.pop()
        if section.others:
            found[where] = sorted(section.others)
        for name in section.keys():
            value = getattr(section, name)
            items = value if isinstance(value, list) else [value]
            pending += [(f"{where}.{name}", item) for item in items
                        if isinstance(item, documents.Section)]
    return found


class RoundTripTest(unittest.TestCase):
    def test_each_commands_result_reads_as_its_type_and_writes_back_as_read(self):
        for name, _, _, kind in COMMANDS:
            with self.subTest(name):
                document = Made.documents[name]
                self.assertEqual(result_files.problems(document), [])
                typed = documents.ResultDocument.from_json(document)
                self.assertIs(type(typed.result), kind)
                self.assertEqual(written(typed.to_json()), written(document))
                # What the command writes, its type names: none kept blind.
                self.assertEqual(others(typed), {})

    def test_the_page_historys_results_write_back_as_read(self):
        # A board's run with its counter in cycles and a comparison on two
        # targets, among others, in the form the commands write.
        for number, document in enumerate(page_history.results(), 1):
            with self.subTest(result=number, command=document["command"]):
                typed = documents.ResultDocument.from_json(document)
                self.assertEqual(written(typed.to_json()), written(document))
                self.assertEqual(others(typed), {})

    def test_a_key_no_type_names_is_kept_as_read(self):
        document = copy.deepcopy(Made.documents["run"])
        document["result"]["cycle_estimate"]["from_a_later_tool"] = [1, {"a": None}]
        document["from_a_later_tool"] = "kept"
        typed = documents.ResultDocument.from_json(document)
        self.assertEqual(others(typed), {"envelope": ["from_a_later_tool"],
                                         "result.cycle_estimate": ["from_a_later_tool"]})
        self.assertEqual(typed.to_json(), document)

    def test_figures_are_the_typed_results_own(self):
        run, count, cycles, compare = (Made.documents[name]
                                       for name in ("run", "count", "cycles", "compare"))
        entry = compare["result"]["configs"][0]
        cases = [
            ("run", run, run["result"]["instruction_count"]["instructions_per_run"],
             run["result"]["cycle_estimate"]["cycles_per_run"],
             run["result"]["cycle_estimate"]["range"]),
            ("count", count, count["result"]["instructions_per_run"],
             count["result"]["cycle_estimate"]["cycles_per_run"],
             count["result"]["cycle_estimate"]["range"]),
            ("cycles", cycles, cycles["result"]["instructions_per_run"],
             cycles["result"]["cycles_per_run"], cycles["result"]["range"]),
            ("compare", compare, entry["instructions_per_run"], entry["cycles_per_run"],
             entry["cycles_range"]),
        ]
        for name, document, instructions, estimated, bounds in cases:
            with self.subTest(name):
                line = headlines.of(document)[0]
                self.assertEqual((line.instructions_per_run, line.cycles_per_run,
                                  line.cycles_range),
                                 (instructions, estimated, (bounds["low"], bounds["high"])))
                # Under QEMU the counter counts instructions: no measured cycles.
                self.assertIsNone(line.figures["measured_cycles_per_run"])
        parts = {name: headlines.of(Made.documents[name])[0].part
                 for name in ("cycles-function", "cycles-region", "cycles-between",
                              "count-region", "count-between")}
        self.assertEqual(parts, {"cycles-function": "function Proc_1",
                                 "cycles-region": "region Proc_1 to Proc_6",
                                 "cycles-between": "between calls of Proc_1",
                                 "count-region": "region Proc_1 to Proc_6",
                                 "count-between": "between calls of Proc_1"})
        self.assertEqual(headlines.read(run).reportable, run["result"]["reportable"]["line"])


class VersionTest(unittest.TestCase):
    def test_a_version_no_type_reads_is_refused_by_name(self):
        cases = [
            ("a later version", "kestralon-result/4", "is a kestralon-result/4 result"),
            ("an earlier version", "kestralon-result/1", "is a kestralon-result/1 result"),
            ("a version that is no name", 3, "is a 3 result"),
        ]
        for what, schema, said in cases:
            with self.subTest(what):
                document = dict(Made.documents["count"], schema=schema)
                with self.assertRaises(documents.UnknownFormat) as raised:
                    documents.ResultDocument.from_json(document)
                self.assertEqual(str(raised.exception),
                                 f"{said}, not kestralon-result/3; make it again with this "
                                 "version of Kestralon")
        unnamed = dict(Made.documents["count"])
        del unnamed["schema"]
        with self.assertRaises(documents.UnknownFormat) as raised:
            documents.ResultDocument.from_json(unnamed)
        self.assertEqual(str(raised.exception),
                         'has no "schema" field, so it is not a Kestralon result')

    def test_a_later_version_is_refused_with_one_line(self):
        path = os.path.join(Made.dir, "later.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(dict(Made.documents["count"], schema="kestralon-result/4"), f)
        proc = kestralon("history", "import", path, "--results",
                         os.path.join(Made.dir, "history.sqlite"))
        self.assertEqual((proc.returncode, proc.stderr.splitlines()),
                         (2, [f"kestralon: {path}: is a kestralon-result/4 result, not "
                              "kestralon-result/3; make it again with this version of "
                              "Kestralon"]))

    def test_a_command_that_stores_no_result_is_refused_by_name(self):
        with self.assertRaises(documents.UnknownFormat) as raised:
            documents.ResultDocument.from_json(dict(Made.documents["count"], command="probe"))
        self.assertEqual(str(raised.exception),
                         "is a result of the command 'probe', which stores no result; those "
                         "that do: run, count, cycles, compare")

    def test_the_version_before_reads_and_writes_back_as_read(self):
        # kestralon-result/2: a run without its verdict's codes.
        document = copy.deepcopy(Made.documents["run"])
        document["schema"] = "kestralon-result/2"
        for key in ("code", "problem_codes"):
            del document["result"][key]
        self.assertEqual(result_files.problems(document), [])
        typed = documents.ResultDocument.from_json(document)
        self.assertIs(typed.result.code, documents.ABSENT)
        self.assertEqual(written(typed.to_json()), written(document))


if __name__ == "__main__":
    unittest.main()
