"""./kestralon report: the results page from a history, as headless Chromium
shows it: it renders, its figures are the history's, the difference from
the baseline is the history's latest less the baseline's, and it fetches
nothing."""
import json
import os
import re
import subprocess
import tempfile
import unittest
from html.parser import HTMLParser

from chart_test import chromium_command
from harness import kestralon
from history_test import DEFAULT_FLAGS, compare_result, count_result


class Cells(HTMLParser):
    """The figure cells of a page: (table id, series, figure) -> attributes and text."""

    def __init__(self):
        super().__init__()
        self.cells, self.table, self.open = {}, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table":
            self.table = attrs.get("id")
        if tag == "td" and "data-figure" in attrs:
            self.open = (self.table, attrs["data-series"], attrs["data-figure"])
            self.cells[self.open] = dict(attrs, text="")

    def handle_data(self, data):
        if self.open is not None:
            self.cells[self.open]["text"] += data

    def handle_endtag(self, tag):
        if tag == "td":
            self.open = None


def results() -> list:
    comparison = compare_result("2026-01-01T00:00:00Z", {"gcc-o3-arm": (279, 2216),
                                                         "gcc-os-arm": (378, 1968)})
    comparison["result"]["configs"][0]["program"]["sha256"] = "ab" * 32
    return [comparison,
            count_result("2026-01-02T10:00:00Z", 279, 275.0),
            count_result("2026-01-03T10:00:00Z", 280, 276.0, configuration="gcc-o3-arm"),
            count_result("2026-01-04T00:00:00Z", 290, 270.0, sha256="cd" * 32,
                         flags=DEFAULT_FLAGS[:3] + ("-O2", "-funroll-loops")),
            count_result("2026-01-05T00:00:00Z", 279, 301.0, command="cycles",
                         settings={"dual_issue": False}),
            # Text that must be escaped, in a build's name.
            count_result("2026-01-06T00:00:00Z", 281, 280.0, sha256="ef" * 32,
                         flags=("-O2", "-DNAME=<b>&")),
            ]


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="kestralon-report-")
        cls.dir = cls.scratch.name
        cls.history = os.path.join(cls.dir, "history.sqlite")
        files = []
        for index, document in enumerate(results()):
            files.append(os.path.join(cls.dir, f"r{index}.json"))
            with open(files[-1], "w", encoding="utf-8") as f:
                json.dump(document, f)
        imported = kestralon("history", "import", *files, "--results", cls.history)
        assert imported.returncode == 0, imported.stderr
        cls.page = os.path.join(cls.dir, "out", "page.html")  # a folder that is not there yet
        cls.proc = kestralon("report", "--results", cls.history, "-o", cls.page)
        rows = kestralon("history", "--json", "-", "--results", cls.history)
        cls.rows = json.loads(rows.stdout)["rows"]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def dom(self, page: str) -> str:
        with tempfile.TemporaryDirectory() as profile:
            proc = subprocess.run(chromium_command(profile) + ["--dump-dom", f"file://{page}"],
                                  capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return proc.stdout

    def cells(self) -> dict:
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        parser = Cells()
        parser.feed(self.dom(self.page))
        return parser.cells

    def latest(self) -> dict:
        """Series -> its latest row, as ./kestralon history lists them."""
        return {row["configuration"]: row for row in self.rows}

    def test_the_latest_figures_are_the_historys(self):
        cells = self.cells()
        latest = self.latest()
        self.assertEqual(set(latest), {"gcc-o3-arm", "gcc-os-arm",
                                       "GNU 12.2.1 -marm -O2 -funroll-loops",
                                       "gcc-o3-arm [model: no dual issue]",
                                       "GNU 12.2.1 -O2"})
        for series, row in latest.items():
            for figure in ("instructions_per_run", "cycles_per_run", "text_total"):
                with self.subTest(series=series, figure=figure):
                    cell = cells[("latest", series, figure)]
                    if row[figure] is None:
                        self.assertNotIn("data-value", cell)
                        self.assertEqual(cell["text"], "-")
                    else:
                        self.assertEqual(float(cell["data-value"]), row[figure])
        self.assertEqual(cells[("latest", "gcc-o3-arm", "instructions_per_run")]["text"], "280")
        self.assertEqual(cells[("latest", "gcc-os-arm", "runs_per_second")]["text"],
                         "250,000.0 (200,000 to 333,333: 4 s ±1 s)")

    def test_the_difference_from_the_baseline(self):
        cells = self.cells()
        latest = self.latest()
        # The comparison's baseline is the default.
        base = latest["gcc-o3-arm"]
        for series, row in latest.items():
            for figure in ("instructions_per_run", "cycles_per_run", "text_total"):
                with self.subTest(series=series, figure=figure):
                    change = cells[("against-baseline", series, figure)]["data-change"]
                    if row[figure] is None or base[figure] is None:
                        self.assertEqual(change, "-")
                    else:
                        self.assertAlmostEqual(float(change), row[figure] - base[figure])
        self.assertEqual(cells[("against-baseline", "gcc-os-arm", "instructions_per_run")]["text"],
                         "+98 (+35.00%)")
        other = os.path.join(self.dir, "other.html")
        proc = kestralon("report", "--results", self.history, "-o", other,
                         "--baseline", "GNU 12.2.1 -marm -O2 -funroll-loops")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        parser = Cells()
        parser.feed(self.dom(other))
        self.assertEqual(parser.cells[("against-baseline", "gcc-o3-arm",
                                       "instructions_per_run")]["data-change"], "-10")

    def test_the_page_stands_alone(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        with open(self.page, encoding="utf-8") as f:
            page = f.read()
        # Nothing to fetch: no script, link, image or style sheet from elsewhere.
        self.assertEqual(re.findall(r"\b(?:src|href)\s*=|@import|url\(|<script|<link", page), [])
        dom = self.dom(self.page)
        self.assertNotIn("parsererror", dom)
        for text in ("The latest result of each build", "Against the baseline: gcc-o3-arm",
                     "Trends", "Provenance of the latest results", "Estimated cycles per run",
                     "-O2 -DNAME=&lt;b&gt;&amp;", "--specs=rdimon.specs"):
            self.assertIn(text, dom)

    def test_an_empty_history_and_an_unknown_baseline(self):
        empty = os.path.join(self.dir, "empty.html")
        proc = kestralon("report", "--results", os.path.join(self.dir, "none.sqlite"), "-o", empty)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("The history holds no results yet", self.dom(empty))
        proc = kestralon("report", "--results", self.history, "-o", empty, "--baseline", "gcc")
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertIn("--baseline gcc: no such build", proc.stderr)


if __name__ == "__main__":
    unittest.main()
