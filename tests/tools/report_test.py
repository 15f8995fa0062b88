"""./kestralon report: the results page from a history of two targets, as
headless Chromium shows it: it leads with the latest run of each build and
its reportable line, its figures are the history's, each target is set
against its own baseline with estimates inside each other's range marked
so, each target has its chart and its latest comparison's, it fits a
window of any width from 390 pixels (1280 with no table scrolling), and it
fetches nothing."""
import html
import json
import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from html.parser import HTMLParser

from kestralon.report import results_page
from kestralon.report import results_series
from kestralon.results import headlines

import page_history
from chart_test import SVG, chromium_command
from harness import kestralon


class Cells(HTMLParser):
    """The figure cells of a page: (table id, series, figure) -> attributes and text."""

    def __init__(self):
        super().__init__()
        self.cells, self.table, self.open = {}, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table":
            self.table = " ".join(filter(None, (attrs.get("id") or attrs.get("class"),
                                                attrs.get("data-target"))))
        if tag == "td" and "data-figure" in attrs:
            self.open = (self.table, attrs["data-series"], attrs["data-figure"])
            self.cells[self.open] = dict(attrs, text="")

    def handle_data(self, data):
        if self.open is not None:
            self.cells[self.open]["text"] += data

    def handle_endtag(self, tag):
        if tag == "td":
            self.open = None


class Fetching(HTMLParser):
    """What a page would fetch or run: scripts, links, images, frames and
    any attribute that names an address."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "link", "img", "iframe", "object", "embed", "image", "use"):
            self.found.append(tag)
        self.found += [f"{tag} {name}" for name, _ in attrs
                       if name in ("src", "href", "xlink:href", "srcset", "action")]


MEASURE = """<script>
(function () {
  var root = document.documentElement, found = {innerWidth: window.innerWidth,
    scrollWidth: root.scrollWidth, clientWidth: root.clientWidth,
    bodyScrollWidth: document.body.scrollWidth, tables: [], builds: [], rates: [],
    reportable: [], boxes: [], charts: []};
  document.querySelectorAll("td[data-figure='reportable'] div").forEach(function (line) {
    var box = line.getBoundingClientRect();
    found.reportable.push({left: box.left, right: box.right, lines: line.getClientRects().length});
  });
  document.querySelectorAll('div.scroll, div.chart').forEach(function (box) {
    found.boxes.push({right: box.getBoundingClientRect().right});
  });
  document.querySelectorAll('div.chart svg text').forEach(function (text) {
    var size = parseFloat(text.getAttribute('font-size'));
    var scale = text.ownerSVGElement.getBoundingClientRect().width
                / text.ownerSVGElement.viewBox.baseVal.width;
    found.charts.push(size * scale);
  });
  document.querySelectorAll('table').forEach(function (t) {
    found.tables.push({id: t.id || t.className, right: t.getBoundingClientRect().right,
                       scrollWidth: t.scrollWidth, clientWidth: t.clientWidth});
  });
  document.querySelectorAll('td.build span.name').forEach(function (name) {
    found.builds.push({text: name.textContent, lines: name.getClientRects().length});
  });
  document.querySelectorAll("td[data-figure='runs_per_second']").forEach(function (c) {
    found.rates.push(c.getBoundingClientRect().width);
  });
  document.body.setAttribute('data-measured', JSON.stringify(found));
})();
</script>"""
SCREENSHOT = os.environ.get("KEST_REPORT_SCREENSHOT")


def png_size(path: str) -> tuple:
    """(width, height) of the PNG file PATH, from its header."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def documents() -> dict:
    """The fixture's results by the id the history gives them (in order)."""
    return dict(enumerate(page_history.results(), 1))


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="kestralon-report-")
        cls.dir = cls.scratch.name
        cls.history = os.path.join(cls.dir, "history.sqlite")
        files = []
        for number, document in documents().items():
            files.append(os.path.join(cls.dir, f"r{number}.json"))
            with open(files[-1], "w", encoding="utf-8") as f:
                json.dump(document, f)
        imported = kestralon("history", "import", *files, "--results", cls.history)
        assert imported.returncode == 0, imported.stderr
        cls.page = os.path.join(cls.dir, "out", "page.html")  # a folder that is not there yet
        cls.proc = kestralon("report", "--results", cls.history, "-o", cls.page)
        rows = kestralon("history", "--json", "-", "--results", cls.history)
        cls.rows = json.loads(rows.stdout)["rows"]
        cls.parsed = None

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def dom(self, page: str, *options) -> str:
        with tempfile.TemporaryDirectory() as profile:
            proc = subprocess.run(chromium_command(profile) + list(options)
                                  + ["--dump-dom", f"file://{page}"],
                                  capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return proc.stdout

    def cells(self, page=None) -> dict:
        """(table, series, figure) -> the cell, as Chromium shows the page."""
        if page is None and PageTest.parsed is not None:
            return PageTest.parsed
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        parser = Cells()
        parser.feed(self.dom(page or self.page))
        if page is None:
            PageTest.parsed = parser.cells
        return parser.cells

    def latest(self) -> dict:
        """Series -> its latest row of a whole run, as ./kestralon history
        lists them."""
        return {row["configuration"]: row for row in self.rows if row["part"] is None}

    def test_it_leads_with_the_latest_run_of_each_build(self):
        cells = self.cells()
        with open(self.page, encoding="utf-8") as f:
            page = f.read()
        # The first section after the title is the runs'.
        self.assertLess(page.index("The latest run of each build"),
                        page.index("The latest result of each build"))
        headline = {series for table, series, _ in cells if table == "headline"}
        self.assertEqual(headline, {"gcc-o3-arm", "gcc-o3-arm-hard",
                                    "gcc-o3-arm-hard (latest measured)"})
        results = documents()
        cases = [  # series, its run, MHz, measured, measured's note, time per run
            ("gcc-o3-arm", 4, "-", "-", "the counter counts instructions here", "-"),
            # The board's latest run measured nothing; the latest that did is beside it.
            ("gcc-o3-arm-hard", 11, "500", "-", "not measured", "0.562 µs estimated"),
            ("gcc-o3-arm-hard (latest measured)", 5, "500", "290.1", "+3.2% from the estimate",
             "0.5803 µs measured0.562 µs estimated")]
        for series, run, mhz, measured, note, per_run in cases:
            with self.subTest(series):
                document = results[run]
                self.assertEqual(document["command"], "run")
                # Later results (a comparison, a count) hide no figure of the run.
                if series != "gcc-o3-arm-hard":
                    self.assertNotEqual(self.latest()[series.split(" (")[0]]["id"], run)
                self.assertEqual(cells[("headline", series, "reportable")]["text"],
                                 document["result"]["reportable"]["line"])
                self.assertEqual(cells[("headline", series, "mhz")]["text"], mhz)
                self.assertEqual(cells[("headline", series, "measured_cycles_per_run")]["text"],
                                 measured + note)
                self.assertEqual(cells[("headline", series, "time_per_run")]["text"], per_run)
                self.assertEqual(float(cells[("headline", series, "cycles_per_run")]
                                       ["data-value"]),
                                 document["result"]["cycle_estimate"]["cycles_per_run"])
                self.assertTrue(cells[("headline", series, "runs_per_second")]["text"]
                                .startswith("250,000.0200,000 to 333,333 (4 s ±1 s)"))
        self.assertEqual(cells[("headline", "gcc-o3-arm-hard", "target")]["text"],
                         "zynqmp-rpu" + page_history.BOARD)

    def test_the_latest_figures_and_targets_are_the_historys(self):
        cells = self.cells()
        latest = self.latest()
        targets = {**{name: "cortex-r5" for name in page_history.SOFT},
                   **{name: "zynqmp-rpu" for name in page_history.HARD},
                   "GNU 12.2.1 -marm -O2 -funroll-loops": "cortex-r5",
                   "gcc<img src=x onerror=alert(1)>": "cortex-r5"}
        self.assertEqual(set(latest), set(targets))
        for series, row in latest.items():
            with self.subTest(series=series):
                self.assertEqual(cells[("latest", series, "target")]["text"], targets[series])
                for figure in ("instructions_per_run", "cycles_per_run", "text_total"):
                    self.assertEqual(float(cells[("latest", series, figure)]["data-value"]),
                                     row[figure])
        # The rate and the board's measured cycles come from the latest result
        # that has them, which is not the latest result.
        self.assertEqual(cells[("latest", "gcc-o3-arm", "runs_per_second")]["text"],
                         "250,000.0200,000 to 333,333 (4 s ±1 s); result 4")
        self.assertEqual(cells[("latest", "gcc-o3-arm-hard", "measured_cycles_per_run")]
                         ["text"], "290.1result 5")
        self.assertEqual(cells[("latest", "gcc-o2-arm", "runs_per_second")]["text"], "-")

    def test_each_target_against_its_own_baseline(self):
        cells = self.cells()
        latest = self.latest()
        tables = {}
        for (table, series, figure), cell in cells.items():
            if table.startswith("against-baseline"):
                tables.setdefault(table, set()).add(series)
        self.assertEqual(tables, {
            "against-baseline cortex-r5": set(page_history.SOFT) | {
                "GNU 12.2.1 -marm -O2 -funroll-loops", "gcc<img src=x onerror=alert(1)>"},
            "against-baseline zynqmp-rpu": set(page_history.HARD)})
        for table, base in (("against-baseline cortex-r5", "gcc-o3-arm"),
                            ("against-baseline zynqmp-rpu", "gcc-o3-arm-hard")):
            for series in tables[table]:
                for figure in ("instructions_per_run", "cycles_per_run", "text_total"):
                    with self.subTest(table=table, series=series, figure=figure):
                        change = cells[(table, series, figure)]["data-change"]
                        self.assertAlmostEqual(float(change),
                                               latest[series][figure] - latest[base][figure])
        # An estimate inside the overlap of both ranges is no gain or loss.
        cases = [("gcc-o2-arm", "cycles_per_run", "within", "+10.0 (+3.64%), within the "
                  "model's range"),
                 ("clang-o3-arm", "cycles_per_run", "within", "+4.0 (+1.45%), within the "
                  "model's range"),
                 ("gcc-os-arm", "cycles_per_run", "worse", "+107.0 (+38.91%)"),
                 ("gcc-o2-arm", "instructions_per_run", "better", "-1 (-0.36%)"),
                 ("gcc-o3-arm", "cycles_per_run", "same", "same")]
        for series, figure, status, text in cases:
            with self.subTest(series=series, figure=figure):
                cell = cells[("against-baseline cortex-r5", series, figure)]
                self.assertEqual((cell["data-status"], cell["text"]), (status, text))
                self.assertIn(status, cell["class"].split())

    def test_a_baseline_per_target_is_chosen(self):
        other = os.path.join(self.dir, "other.html")
        proc = kestralon("report", "--results", self.history, "-o", other,
                         "--baseline", "clang-o3-arm", "--baseline", "clang-o3-arm-hard")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        cells = self.cells(other)
        self.assertEqual(cells[("against-baseline cortex-r5", "gcc-o3-arm",
                                "instructions_per_run")]["data-change"], "13")
        self.assertEqual(cells[("against-baseline zynqmp-rpu", "gcc-o3-arm-hard",
                                "instructions_per_run")]["data-change"], "12")
        cases = [(("--baseline", "gcc"), "--baseline gcc: no such build"),
                 (("--baseline", "gcc-o2-arm", "--baseline", "gcc-os-arm"),
                  "are both builds for cortex-r5; give one baseline per target")]
        for args, message in cases:
            with self.subTest(args):
                proc = kestralon("report", "--results", self.history, "-o", other, *args)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(message, proc.stderr)

    def test_a_chart_per_target_each_legend_with_its_panel(self):
        with open(self.page, encoding="utf-8") as f:
            page = f.read()
        charts = dict(re.findall(r"<div class='chart' data-target='([^']+)'>\n(<svg.*?</svg>)",
                                 page, re.S))
        self.assertEqual(set(charts), {"cortex-r5", "zynqmp-rpu"})
        for target, names in (("cortex-r5", set(page_history.SOFT) | {
                "GNU 12.2.1 -marm -O2 -funroll-loops", "gcc<img src=x onerror=alert(1)>"}),
                              ("zynqmp-rpu", set(page_history.HARD))):
            with self.subTest(target):
                root = ET.fromstring(charts[target])
                legends = {group.get("data-panel"): {t.get("data-name") for t in group.iter(
                    f"{SVG}text")} for group in root.iter(f"{SVG}g")
                    if group.get("class") == "legend"}
                panels = {"instructions_per_run", "cycles_per_run"}
                if target == "zynqmp-rpu":  # the board's counter
                    panels.add("measured_cycles_per_run")
                self.assertEqual(set(legends), panels)
                self.assertEqual(legends["instructions_per_run"], names)
        root = ET.fromstring(charts["zynqmp-rpu"])
        measured = next(g for g in root.iter(f"{SVG}g") if g.get("class") == "legend"
                        and g.get("data-panel") == "measured_cycles_per_run")
        self.assertEqual([t.get("data-name") for t in measured.iter(f"{SVG}text")],
                         ["gcc-o3-arm-hard"])

    def test_the_latest_comparison_of_each_target_is_drawn_titled_by_its_target(self):
        with open(self.page, encoding="utf-8") as f:
            page = f.read()
        drawn = re.findall(r"<div class='chart comparison' data-target='([^']+)' "
                           r"data-result='(\d+)'>\n(<svg.*?</svg>)", page, re.S)
        self.assertEqual([(target, int(number)) for target, number, _ in drawn],
                         [("cortex-r5", 7), ("zynqmp-rpu", 2)])
        for target, _, chart in drawn:
            with self.subTest(target):
                root = ET.fromstring(chart)
                texts = [t.text for t in root.iter(f"{SVG}text")]
                self.assertEqual(texts[0], f"Kestralon on {target}: compilers and options")
                names = set(page_history.SOFT if target == "cortex-r5" else page_history.HARD)
                self.assertTrue(names <= {t.replace(" (baseline)", "") for t in texts})
        titles = re.findall(r"<text [^>]*font-size='18'[^>]*>([^<]*)</text>", page)
        self.assertEqual(titles, ["Kestralon on cortex-r5: results over time",
                                  "Kestralon on zynqmp-rpu: results over time"])

    def test_a_configuration_whose_flags_changed_is_shown_changed(self):
        before = page_history.count("2026-03-01T00:00:00Z", "gcc-o3-arm", 279, 275.0, 237.0,
                                    337.0)
        after = page_history.count("2026-03-02T00:00:00Z", "gcc-o3-arm", 281, 276.0, 238.0,
                                   338.0, flags=page_history.DEFAULT_FLAGS[:3] + ("-O2",))
        same = page_history.count("2026-03-03T00:00:00Z", "gcc-o3-arm", 281, 276.0, 238.0,
                                  338.0, flags=page_history.DEFAULT_FLAGS[:3] + ("-O2",))
        stored = [headlines.read(d, number) for number, d in enumerate((before, after, same), 1)]
        series, = results_series.series_of(stored)
        self.assertEqual(series.flag_changes,
                         [(2, "GNU 12.2.1 -marm -O3 -fomit-frame-pointer", "GNU 12.2.1 -marm -O2")])
        page = results_page.render(stored, [series], "h.sqlite", (), "now")
        self.assertEqual(page.count("flags changed in result 2: GNU 12.2.1 -marm -O3 "
                                    "-fomit-frame-pointer to GNU 12.2.1 -marm -O2"), 2)

    def measured(self, width: int) -> dict:
        """What MEASURE finds of the page in a window WIDTH pixels wide: the
        page is shown in a frame of that width (headless Chromium makes no
        window narrower than 500 pixels), whose document is the host's own
        (srcdoc), so that the host's script reads what the frame's found."""
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        with open(self.page, encoding="utf-8") as f:
            page = f.read().replace("</body>", MEASURE + "</body>")
        host = os.path.join(self.dir, f"measured-{width}.html")
        with open(host, "w", encoding="utf-8") as f:
            f.write("<!DOCTYPE html><html><body style='margin:0'>"
                    f"<iframe id='page' style='width:{width}px;height:1000px;border:0' "
                    f"srcdoc=\"{html.escape(page)}\"></iframe><script>"
                    "document.getElementById('page').onload = function () {"
                    "  document.body.setAttribute('data-measured', this.contentDocument.body"
                    "    .getAttribute('data-measured')); };</script></body></html>")
        dom = self.dom(host, "--window-size=1400,1100", "--hide-scrollbars",
                       "--virtual-time-budget=10000")
        found = json.loads(html.unescape(re.search(r"<body[^>]*data-measured=\"([^\"]*)\"",
                                                   dom).group(1)))
        self.assertEqual(found["innerWidth"], width)
        return found

    def test_it_fits_any_width_from_390_pixels(self):
        # A phone's, a tablet's and a laptop's: the page never scrolls
        # sideways; each table and chart scrolls in its own box, the
        # reportable lines wrap inside the window, and no chart's text is
        # drawn smaller than 9 pixels.
        for width in (390, 768, 1280):
            with self.subTest(width=width):
                found = self.measured(width)
                self.assertLessEqual(found["scrollWidth"], found["clientWidth"], found)
                self.assertLessEqual(found["bodyScrollWidth"], found["clientWidth"])
                self.assertEqual(len(found["boxes"]), 4 + 2 + 2)  # tables, histories, comparisons
                for box in found["boxes"]:
                    self.assertLessEqual(box["right"], found["clientWidth"] + 0.5, box)
                self.assertEqual(len(found["reportable"]), 3)
                for line in found["reportable"]:
                    self.assertGreaterEqual(line["left"], 0)
                    self.assertLessEqual(line["right"], found["clientWidth"], line)
                self.assertGreaterEqual(min(found["charts"]), 9, width)

    def test_it_fits_1280_pixels(self):
        found = self.measured(1280)
        self.assertLessEqual(found["scrollWidth"], found["clientWidth"], found)
        self.assertEqual(len(found["tables"]), 4)
        for table in found["tables"]:
            with self.subTest(table=table["id"]):
                self.assertLessEqual(table["right"], found["clientWidth"])
                self.assertLessEqual(table["scrollWidth"], table["clientWidth"])
        # No build name takes three lines; no rate cell a quarter of the window.
        self.assertEqual(len(found["builds"]), 3 + 2 * len(self.latest()))
        for cell in found["builds"]:
            with self.subTest(build=cell["text"]):
                self.assertIn(cell["lines"], (1, 2), cell)
        self.assertLess(max(found["rates"]), 1280 / 4, found["rates"])
        # A screenshot at 1280 px to look at, the page's whole height.
        screenshot = SCREENSHOT or os.path.join(self.dir, "page.png")
        with tempfile.TemporaryDirectory() as profile:
            proc = subprocess.run(chromium_command(profile) + [
                "--window-size=1280,3600", "--hide-scrollbars", f"--screenshot={screenshot}",
                f"file://{self.page}"], capture_output=True, text=True, timeout=120,
                check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        self.assertEqual(png_size(screenshot), (1280, 3600))

    def test_the_page_stands_alone_and_escapes_what_it_shows(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        with open(self.page, encoding="utf-8") as f:
            page = f.read()
        # Nothing to fetch: no script, link, image or style sheet from elsewhere.
        fetching = Fetching()
        fetching.feed(page)
        self.assertEqual(fetching.found, [])
        self.assertEqual(re.findall(r"@import|url\(", page), [])
        dom = self.dom(self.page)
        self.assertNotIn("parsererror", dom)
        for text in ("The latest run of each build", "The latest result of each build",
                     "cortex-r5: against gcc-o3-arm", "zynqmp-rpu: against gcc-o3-arm-hard",
                     "Trends", "Provenance of the latest results", "Estimated cycles per run",
                     "gcc&lt;img src=x onerror=alert(1)&gt;", "-O2 -DNAME=&lt;b&gt;&amp;",
                     "--specs=rdimon.specs"):
            self.assertIn(text, dom)

    def test_an_empty_history_and_one_without_a_run(self):
        empty = os.path.join(self.dir, "empty.html")
        proc = kestralon("report", "--results", os.path.join(self.dir, "none.sqlite"), "-o", empty)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("The history holds no results yet", self.dom(empty))
        counts = os.path.join(self.dir, "counts.sqlite")
        path = os.path.join(self.dir, "count.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(documents()[3], f)
        proc = kestralon("history", "import", path, "--results", counts)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        proc = kestralon("report", "--results", counts, "-o", empty)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("No run is recorded yet", self.dom(empty))


if __name__ == "__main__":
    unittest.main()
