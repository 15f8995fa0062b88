"""./kestralon compare on the target: two configurations end to end, and
builds that fail keeping their place with the reason."""
import json
import os
import tempfile
import unittest

from kestralon.measuring import comparison
from kestralon.report import compare_table
from kestralon.building import configs
from kestralon.plugins import hosts, targets

from harness import kestralon, prepare_tools

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(configs.__file__)))


def bad_config(name: str, toolchain: str, opt_flags=("-O2",)) -> configs.Config:
    return configs.Config(name, "a configuration that cannot build", toolchain,
                          ("-mcpu=cortex-r5", "-marm", "-mfloat-abi=soft"), tuple(opt_flags),
                          False, f"configs/{name}.json")


def read(path: str) -> str:
    if not os.path.isfile(path):
        return "null"
    with open(path, encoding="utf-8") as f:
        return f.read()


class TwoConfigurations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="kestralon-compare-")
        json_path = os.path.join(cls.scratch.name, "compare.json")
        svg_path = os.path.join(cls.scratch.name, "compare.svg")
        # The shortest measurement that still gives rates on the real clock.
        cls.proc = kestralon("compare", "gcc-os-arm", "--rates", "--seconds", "2",
                             "--build-dir", os.path.join(cls.scratch.name, "build"),
                             "--json", json_path, "--svg", svg_path, cwd=TOOLS, timeout=900)
        cls.envelope = json.loads(read(json_path))
        cls.json = cls.envelope["result"] if cls.envelope else None
        cls.svg = read(svg_path)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_succeeds_with_the_baseline_and_the_named_configuration(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        self.assertEqual([c["name"] for c in self.json["configs"]], ["gcc-o3-arm", "gcc-os-arm"])
        self.assertEqual(self.json["baseline"], "gcc-o3-arm")

    def test_every_figure_is_measured_and_validated(self):
        for entry in self.json["configs"]:
            with self.subTest(entry["name"]):
                self.assertTrue(entry["ok"], entry["problems"])
                self.assertIs(entry["final_values_valid"], True)
                self.assertIs(entry["faithful"], True)
                self.assertGreater(entry["instructions_per_run"], 100)
                self.assertEqual(entry["count"]["instructions_per_run"],
                                 entry["instructions_per_run"])
                sizes = entry["program"]["module_sizes"]
                self.assertGreater(sizes["kest_1"]["text"], 0)
                self.assertGreater(sizes["kest_2"]["text"], 0)
                self.assertEqual(entry["text_total"],
                                 sizes["kest_1"]["text"] + sizes["kest_2"]["text"])
                self.assertLessEqual(entry["cycles_range"]["low"], entry["cycles_per_run"])
                self.assertLessEqual(entry["cycles_per_run"], entry["cycles_range"]["high"])
                self.assertEqual(entry["cycle_estimate"]["instructions_per_run"],
                                 entry["instructions_per_run"])
                self.assertGreaterEqual(entry["runs_measured"], 100000)
                self.assertGreater(entry["runs_per_second"], 0)
                # The program was built with the configuration's own flags.
                switches = " ".join(entry["program"]["recorded_switches"])
                for flag in entry["cpu_flags"] + entry["opt_flags"]:
                    self.assertIn(flag, switches)

    def test_ratios_are_against_the_baseline(self):
        base, other = self.json["configs"]
        self.assertEqual(base["ratios"]["instructions_per_run"], 1.0)
        self.assertEqual(base["ratios"]["cycles_per_run"], 1.0)
        self.assertAlmostEqual(other["ratios"]["cycles_per_run"],
                               other["cycles_per_run"] / base["cycles_per_run"])
        self.assertAlmostEqual(other["ratios"]["instructions_per_run"],
                               other["instructions_per_run"] / base["instructions_per_run"])
        self.assertAlmostEqual(other["ratios"]["text_total"],
                               other["text_total"] / base["text_total"])
        # -Os trades speed for size.
        self.assertLess(other["text_total"], base["text_total"])

    def test_table_shows_the_figures_and_ratios(self):
        lines = self.proc.stdout.splitlines()
        self.assertIn("cycles/run", lines[0])
        self.assertIn("instr/run", lines[0])
        self.assertIn("ratio", lines[0])
        rows = {line.split()[0]: line for line in lines[2:4]}
        other = self.json["configs"][1]
        row = rows["gcc-os-arm"].split()
        self.assertEqual(row[1], "valid")
        self.assertIn(f"{other['instructions_per_run']:,}", row)
        self.assertIn(f"{other['ratios']['instructions_per_run']:.2f}x", row)
        self.assertEqual(row[2], f"{other['cycles_per_run']:,.1f}")
        self.assertEqual(row[4], f"{other['ratios']['cycles_per_run']:.2f}x")
        self.assertEqual(row[-1], "ok")
        # Ranked by estimated cycles, fewest first.
        ranked = sorted(self.json["configs"], key=lambda c: c["cycles_per_run"])
        self.assertEqual([line.split()[0] for line in lines[2:4]], [c["name"] for c in ranked])
        self.assertEqual(self.json["ranking"], [c["name"] for c in ranked])
        self.assertIn("1.00x", rows["gcc-o3-arm"].split())

    def test_chart_has_a_bar_per_configuration(self):
        for entry in self.json["configs"]:
            self.assertIn(f"{entry['name']}", self.svg)
            self.assertIn(f": {entry['instructions_per_run']}</title>", self.svg)
            self.assertIn(f": {entry['cycles_per_run']}</title>", self.svg)
            self.assertIn(f": range {entry['cycles_range']['low']:g} to "
                          f"{entry['cycles_range']['high']:g}</title>", self.svg)


class WithoutRates(unittest.TestCase):
    def test_values_validated_and_cycles_estimated_but_no_rate(self):
        with tempfile.TemporaryDirectory() as scratch:
            json_path = os.path.join(scratch, "compare.json")
            proc = kestralon("compare", "gcc-o2-arm", "--build-dir", os.path.join(scratch, "build"),
                             "--json", json_path, cwd=TOOLS, timeout=900)
            data = json.loads(read(json_path))["result"]
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("runs/s", proc.stdout.splitlines()[0])
        self.assertFalse(data["measurement"]["rates"])
        for entry in data["configs"]:
            with self.subTest(entry["name"]):
                self.assertIs(entry["final_values_valid"], True)
                self.assertIsNone(entry["runs_per_second"])
                self.assertGreater(entry["cycles_per_run"], 0)


class FailedBuilds(unittest.TestCase):
    def test_each_failure_stays_in_the_table_with_its_reason(self):
        with tempfile.TemporaryDirectory() as scratch:
            missing_compiler = os.path.join(scratch, "no-compiler.cmake")
            with open(missing_compiler, "w") as f:
                f.write("set(CMAKE_SYSTEM_NAME Generic)\n"
                        "set(CMAKE_C_COMPILER kest-no-such-cc)\n"
                        "set(CMAKE_CXX_COMPILER kest-no-such-c++)\n")
            chosen = [bad_config("bogus-flag", targets.load().toolchain, ["-fkest-no-such-flag"]),
                      bad_config("no-compiler", missing_compiler)]
            prepare_tools(measured=True)
            results = comparison.compare(chosen, os.path.join(scratch, "build"), hosts.load(),
                                      comparison.Measurement(2, None, 60))
            flag, compiler = results
            self.assertRegex(flag.problems[0], r"^building failed: .*-fkest-no-such-flag.* "
                                               r"\(log: .*bogus-flag\.log\)$")
            self.assertIn("-fkest-no-such-flag", read(os.path.join(scratch, "build", "bogus-flag.log")))
            self.assertRegex(compiler.problems[0], r"^configuring failed: .*kest-no-such-cc")
            table = compare_table.render(results, flag).splitlines()
            for line, result in zip(table[2:4], results):
                self.assertTrue(line.startswith(result.config.name), line)
                self.assertTrue(line.endswith(result.problems[0]), line)
                self.assertEqual(line.split()[1:4], ["-", "-", "-"])


if __name__ == "__main__":
    unittest.main()
