"""The comparison chart: bars in proportion to their figures, and a document
that a browser (headless Chromium) shows without errors."""
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from kestralon.report import chart, history_chart, history_table, svg

SVG = "{http://www.w3.org/2000/svg}"
ENTRIES = [
    chart.Entry("gcc-o3-arm", 279, 1200, 400, baseline=True),
    chart.Entry("gcc-os-arm", 378, 800, 300),
    # Characters that must be escaped in XML, and a configuration that failed.
    chart.Entry("g++ <lto> & co", None, None, None),
]


def bars(svg_text: str) -> dict:
    """Bar title ('name: value') -> height, for every bar of the chart."""
    root = ET.fromstring(svg_text)
    return {rect.find(f"{SVG}title").text: float(rect.get("height"))
            for rect in root.iter(f"{SVG}rect") if rect.find(f"{SVG}title") is not None}


class Drawing(unittest.TestCase):
    def test_bars_are_in_proportion_within_each_panel(self):
        heights = bars(chart.render(ENTRIES, "t"))
        self.assertAlmostEqual(heights["gcc-os-arm: 378"] / heights["gcc-o3-arm (baseline): 279"], 378 / 279, places=3)
        self.assertAlmostEqual(heights["gcc-os-arm: 800"] / heights["gcc-o3-arm (baseline): 400"],
                               800 / 400, places=3)
        # The failed configuration has no bar in either panel.
        self.assertFalse([t for t in heights if t.startswith("g++")])

    def test_labels_a_reader_needs(self):
        texts = [t.text for t in ET.fromstring(chart.render(ENTRIES, "My title")).iter(f"{SVG}text")]
        for label in ("My title", "Instructions per run (fewer is better)",
                      "Code size (smaller is better)", "instructions executed per run",
                      "text bytes", "module one (kest_1)", "module two (kest_2)",
                      "gcc-o3-arm (baseline)", "g++ <lto> & co", "not measured", "279", "1600"):
            self.assertIn(label, texts)

    def test_cycles_bars_carry_their_range_as_error_bars(self):
        entries = [chart.Entry("a", 279, 1200, 400, True, 300.0, 250.0, 400.0),
                   chart.Entry("b", 378, 800, 300, False, 150.0, 140.0, 200.0)]
        root = ET.fromstring(chart.render(entries, "t"))
        heights = bars(chart.render(entries, "t"))
        self.assertAlmostEqual(heights["b: 150.0"] / heights["a (baseline): 300.0"], 0.5, places=3)
        errors = {line.find(f"{SVG}title").text: line for line in root.iter(f"{SVG}line")
                  if line.find(f"{SVG}title") is not None}
        self.assertEqual(set(errors), {"a (baseline): range 250 to 400", "b: range 140 to 200"})
        a, b = errors["a (baseline): range 250 to 400"], errors["b: range 140 to 200"]
        span = lambda line: float(line.get("y1")) - float(line.get("y2"))
        self.assertAlmostEqual(span(b) / span(a), 60 / 150, places=3)
        # The axis reaches the top of the highest range, not only of the bars.
        texts = [t.text for t in root.iter(f"{SVG}text")]
        self.assertIn("400", texts)

    def test_tick_steps_are_round_and_cover_the_top(self):
        for top, step in [(279, 100), (240, 50), (1600, 500), (7, 2), (0, 1)]:
            with self.subTest(top=top):
                self.assertEqual(svg.nice_step(top), step)


def history_row(number: int, created: str, name: str, per_run: int, cycles=None):
    return history_table.Row(number, created, "count", name, "GNU 12.2.1", "ab" * 32, None,
                             None, "vm", per_run, cycles, 2540, None, True, "faithful")


def marker_y(root, title: str) -> float:
    """The y of the marker whose title is TITLE ('name: value')."""
    for element in root.iter():
        found = element.find(f"{SVG}title")
        if found is not None and found.text == title:
            if element.tag == f"{SVG}circle":
                return float(element.get("cy"))
            if element.tag == f"{SVG}rect":
                return float(element.get("y")) + float(element.get("height")) / 2
            return float(element.get("points").split()[0].split(",")[1])
    raise AssertionError(f"no marker titled {title!r}")


class HistoryChart(unittest.TestCase):
    def test_one_instruction_more_is_plain_to_see(self):
        rows = [history_row(1, "2026-01-01T00:00:00Z", "gcc-o3-arm", 279, 275.0),
                history_row(2, "2026-01-02T00:00:00Z", "gcc-o3-arm", 280, 276.0)]
        root = ET.fromstring(history_chart.render(rows, "t"))
        # The axis spans the data, not 0 to 300: one instruction is a fifth of the panel.
        rise = marker_y(root, "gcc-o3-arm: 279") - marker_y(root, "gcc-o3-arm: 280")
        self.assertGreater(rise, history_chart.PANEL_HEIGHT / 5)
        rise = marker_y(root, "gcc-o3-arm: 275") - marker_y(root, "gcc-o3-arm: 276")
        self.assertGreater(rise, history_chart.PANEL_HEIGHT / 10)

    def test_time_ticks_are_round_times_in_order(self):
        cases = [("a week", "2026-01-01T09:30:00Z", "2026-01-08T17:00:00Z", "2026-01-03"),
                 ("an afternoon", "2026-01-01T13:05:00Z", "2026-01-01T17:40:00Z", "01-01 14:00"),
                 ("a minute", "2026-01-01T13:05:00Z", "2026-01-01T13:05:50Z", "01-01 13:05")]
        for what, first, last, one_tick in cases:
            with self.subTest(what):
                rows = [history_row(1, first, "a", 279, 275.0),
                        history_row(2, last, "a", 279, 275.0)]
                root = ET.fromstring(history_chart.render(rows, "t"))
                ticks = [(float(t.get("x")), t.text) for t in root.iter(f"{SVG}text")
                         if t.get("class") == "time-tick"]
                per_panel = ticks[:len(ticks) // 2]
                self.assertIn(one_tick, [label for _, label in per_panel])
                self.assertLessEqual(len(per_panel), history_chart.TIME_TICKS)
                xs = [x for x, _ in per_panel]
                self.assertEqual(xs, sorted(xs))
                left = history_chart.PANEL_LEFT
                self.assertTrue(all(left <= x <= left + history_chart.PANEL_WIDTH for x in xs))

    def test_the_legend_grows_and_every_series_looks_its_own(self):
        names = [f"config-{index}" for index in range(23)]
        rows = [history_row(index, f"2026-01-01T00:{index:02}:00Z", name, 279 + index)
                for index, name in enumerate(names)]
        root = ET.fromstring(history_chart.render(rows, "t"))
        height = float(root.get("height"))
        legend = [t for t in root.iter(f"{SVG}text") if t.get("class") == "legend"]
        self.assertEqual([t.get("data-name") for t in legend], names)
        self.assertEqual(["".join(t.itertext()) for t in legend], names)
        self.assertTrue(all(float(t.get("y")) < height for t in legend))
        styles = [(history_chart.colour(index), history_chart.marker(index))
                  for index in range(len(names))]
        self.assertEqual(len({colour for colour, _ in styles}), len(names))
        # Series that share a marker are far apart in colour.
        for index, (colour, shape) in enumerate(styles):
            others = [c for c, s in styles[:index] if s == shape]
            if others:
                with self.subTest(index=index):
                    self.assertGreater(min(distance(colour, other) for other in others), 40)
        self.assertEqual(len(set(styles)), len(names))
        self.assertEqual({shape for _, shape in styles[:10]}, {"circle"})

    def test_an_outlier_gets_a_band_of_its_own(self):
        # -Os a hundred above the -O3 and -O2 builds, which differ by one.
        rows = [history_row(1, "2026-01-01T00:00:00Z", "gcc-o3-arm", 279, 275.0),
                history_row(2, "2026-01-01T00:00:00Z", "gcc-o2-arm", 278, 285.0),
                history_row(3, "2026-01-01T00:00:00Z", "gcc-os-arm", 378, 382.0),
                history_row(4, "2026-01-02T00:00:00Z", "gcc-o3-arm", 279, 275.0),
                history_row(5, "2026-01-02T00:00:00Z", "gcc-o2-arm", 278, 285.0),
                # One result that jumped, and came back.
                history_row(6, "2026-01-03T00:00:00Z", "gcc-o2-arm", 400, 285.0),
                history_row(7, "2026-01-04T00:00:00Z", "gcc-o2-arm", 278, 285.0)]
        root = ET.fromstring(history_chart.render(rows, "t"))
        panels = {g.get("data-panel"): g for g in root.iter(f"{SVG}g")
                  if g.get("class") == "panel"}
        self.assertEqual(panels["instructions_per_run"].get("data-bands"), "2")
        # 279 and 278 stay a tenth of a band apart, the outliers above them.
        apart = marker_y(root, "gcc-o2-arm: 278") - marker_y(root, "gcc-o3-arm: 279")
        self.assertGreater(apart, history_chart.BAND_HEIGHT / 10)
        for outlier in ("gcc-os-arm: 378", "gcc-o2-arm: 400"):
            self.assertLess(marker_y(root, outlier), marker_y(root, "gcc-o3-arm: 279")
                            - history_chart.BAND_GAP)
        # The step to the outlier and back crosses the break: dashed.
        dashed = [line for line in panels["instructions_per_run"].iter(f"{SVG}line")
                  if line.get("stroke-dasharray")]
        self.assertEqual(len(dashed), 2)
        # Within one band, the scale is the band's: a value axis with no break
        # would put 278 and 279 a three-hundredth of the panel apart.
        self.assertEqual(history_chart.bands([279, 278, 378, 400, 266]),
                         [(378, 400), (266, 279)])
        self.assertEqual(history_chart.bands([275.0, 279.0, 285.0]), [(275.0, 285.0)])
        self.assertEqual(len(history_chart.bands([100, 200, 300, 400, 500])),
                         history_chart.MAX_BANDS)
        # The band of the many builds is the tall one; an outlier's is short.
        many = {f"gcc-{index}": [(0, 270 + index)] for index in range(5)}
        heights = history_chart._band_heights([(378, 378), (270, 274)],
                                              dict(many, outlier=[(0, 378)]))
        spare = history_chart.BANDS_HEIGHT - 2 * history_chart.BAND_HEIGHT
        self.assertEqual(heights, [history_chart.BAND_HEIGHT + spare / 6,
                                   history_chart.BAND_HEIGHT + spare * 5 / 6])
        self.assertAlmostEqual(sum(heights), history_chart.BANDS_HEIGHT)

    def test_each_legend_is_beside_its_panel_and_names_what_it_draws(self):
        rows = [history_row(1, "2026-01-01T00:00:00Z", "counted", 279),
                history_row(2, "2026-01-02T00:00:00Z", "estimated", 280, 276.0),
                history_row(3, "2026-01-03T00:00:00Z", "on a board", 281, 277.0)]
        rows[2] = rows[2].__class__(**dict(rows[2].__dict__, measured_cycles_per_run=290.5))
        root = ET.fromstring(history_chart.render(rows, "t"))
        legends = {g.get("data-panel"): g for g in root.iter(f"{SVG}g")
                   if g.get("class") == "legend"}
        self.assertEqual({key: [t.get("data-name") for t in g.iter(f"{SVG}text")]
                          for key, g in legends.items()},
                         {"instructions_per_run": ["counted", "estimated", "on a board"],
                          "cycles_per_run": ["estimated", "on a board"],
                          "measured_cycles_per_run": ["on a board"]})
        panels = {g.get("data-panel"): g for g in root.iter(f"{SVG}g")
                  if g.get("class") == "panel"}
        for key, legend in legends.items():
            with self.subTest(key):
                ys = [float(line.get("y1")) for line in panels[key].iter(f"{SVG}line")]
                top, bottom = min(ys), max(ys)
                texts = list(legend.iter(f"{SVG}text"))
                # To the right of the plot, between its top and its foot.
                self.assertTrue(all(float(t.get("x")) > history_chart.PANEL_LEFT
                                    + history_chart.PANEL_WIDTH for t in texts))
                self.assertTrue(all(top <= float(t.get("y")) <= bottom for t in texts))
        # A long name wraps within the legend's column, whole.
        long = ("GNU 12.2.1 -marm -O2 -funroll-loops "
                "[model: parameters=am263x-parameters.json@0123abcd]")
        root = ET.fromstring(history_chart.render([history_row(1, "2026-01-01T00:00:00Z",
                                                               long, 279)], "t"))
        text = next(t for t in root.iter(f"{SVG}text") if t.get("class") == "legend")
        spans = [span.text for span in text]
        self.assertGreater(len(spans), 1)
        self.assertEqual("".join(spans).replace(" ", ""), long.replace(" ", ""))
        self.assertTrue(all(len(span) <= history_chart.LEGEND_CHARACTERS for span in spans))
        self.assertLessEqual(history_chart.LEGEND_LEFT + 30
                             + 7 * history_chart.LEGEND_CHARACTERS, history_chart.WIDTH)


def distance(one: str, other: str) -> float:
    """How far apart two #rrggbb colours are."""
    a = [int(one[i:i + 2], 16) for i in (1, 3, 5)]
    b = [int(other[i:i + 2], 16) for i in (1, 3, 5)]
    return sum((x - y) ** 2 for x, y in zip(a, b)) ** 0.5


def chromium_command(scratch: str) -> list:
    browser = shutil.which("chromium")
    if browser is None:
        raise AssertionError("chromium not found on PATH; install it with: "
                             "apt-get install chromium (scripts/debian-packages.txt lists it)")
    cmd = [browser, "--headless", "--disable-gpu", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           f"--user-data-dir={os.path.join(scratch, 'profile')}"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    return cmd


class InTheBrowser(unittest.TestCase):
    def dump_dom(self, svg_text: str) -> str:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "chart.svg")
            with open(path, "w", encoding="utf-8") as f:
                f.write(svg_text)
            proc = subprocess.run(chromium_command(scratch) + ["--dump-dom", f"file://{path}"],
                                  capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return proc.stdout

    def test_the_chart_renders_without_errors(self):
        dom = self.dump_dom(chart.render(ENTRIES, "Kestralon 2.1: compilers and options"))
        self.assertNotIn("parsererror", dom)
        self.assertTrue(dom.lstrip().startswith("<svg"), dom[:200])
        self.assertIn("Instructions per run (fewer is better)", dom)

    def test_the_history_chart_renders_without_errors(self):
        rows = [history_row(index, f"2026-01-0{index + 1}T00:00:00Z", f"c&{index % 12}", 279)
                for index in range(9)]
        dom = self.dump_dom(history_chart.render(rows, "a <history>"))
        self.assertNotIn("parsererror", dom)
        self.assertIn("Instructions per run", dom)

    def test_the_check_sees_a_broken_document(self):
        # What the browser shows for a document with an unescaped "&".
        dom = self.dump_dom("<svg xmlns='http://www.w3.org/2000/svg'><text>a & b</text></svg>")
        self.assertIn("parsererror", dom)


if __name__ == "__main__":
    unittest.main()
