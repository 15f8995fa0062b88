"""The loader of a target's configurations: the shipped set, what a
configuration takes from its target, and one clear error for each kind of
bad entry."""
import json
import os
import tempfile
import unittest

from kestralon.building import configs
from kestralon.errors import UserError
from kestralon.plugins import targets

TARGET = targets.load("cortex-r5")
# A file that exists, named relative to the configurations, outside the tree.
OUTSIDE = os.path.relpath("/etc/hostname", TARGET.configs_dir)
GOOD = {
    "name": "gcc-o3-arm",
    "description": "g++ -O3, ARM state",
    "cpu_flags": ["-mcpu=cortex-r5", "-marm", "-mfloat-abi=soft"],
    "opt_flags": ["-O3", "-fomit-frame-pointer"],
    "baseline": True,
}


def changed(**fields) -> dict:
    entry = dict(GOOD)
    for key, value in fields.items():
        if value is None:
            del entry[key]
        else:
            entry[key] = value
    return entry


class ShippedConfigurations(unittest.TestCase):
    def test_every_shipped_file_loads_with_one_baseline_first(self):
        loaded = configs.load_all(TARGET)
        names = [c.name for c in loaded]
        self.assertEqual(loaded[0].name, "gcc-o3-arm")
        self.assertEqual([c.name for c in loaded if c.baseline], ["gcc-o3-arm"])
        for expected in ("gcc-o2-arm", "gcc-os-arm", "gcc-o3-thumb", "clang-o3-arm"):
            self.assertIn(expected, names)
        # The default build's own flags, so the baseline is the program users run.
        self.assertEqual(loaded[0].cpu_flags, ("-mcpu=cortex-r5", "-marm", "-mfloat-abi=soft"))
        self.assertEqual(loaded[0].opt_flags, ("-O3", "-fomit-frame-pointer"))

    def test_a_configuration_takes_the_targets_toolchain_and_cpu_flags_unless_it_names_its_own(self):
        by_name = {c.name: c for c in configs.load_all(TARGET)}
        self.assertEqual(by_name["gcc-os-arm"].toolchain, TARGET.toolchain)
        self.assertEqual(by_name["gcc-os-arm"].cpu_flags, TARGET.cpu_flags)
        self.assertEqual(by_name["gcc-o3-thumb"].cpu_flags,
                         ("-mcpu=cortex-r5", "-mthumb", "-mfloat-abi=soft"))
        self.assertEqual(os.path.basename(by_name["clang-o3-arm"].toolchain),
                         "clang-toolchain.cmake")
        self.assertEqual(by_name["clang-o3-arm"].to_dict()["toolchain"],
                         "platform/cores/cortex-r5/clang-toolchain.cmake")

    def test_selection_keeps_the_baseline_and_rejects_unknown_names(self):
        loaded = configs.load_all(TARGET)
        self.assertEqual([c.name for c in configs.select(loaded, ["gcc-os-arm"])],
                         ["gcc-o3-arm", "gcc-os-arm"])
        with self.assertRaisesRegex(UserError, r"no configuration named 'gcc-o9'; choose from: "):
            configs.select(loaded, ["gcc-o9"])


class BadEntries(unittest.TestCase):
    CASES = [
        ("bad JSON", '{"name": "gcc-o3-arm",', r"not valid JSON"),
        ("not an object", "[1, 2]", r"must hold one JSON object"),
        ("missing field", changed(opt_flags=None), r'missing field "opt_flags"'),
        ("unknown field", changed(optflags=["-O2"]), r'unknown field "optflags"'),
        ("name not a string", changed(name=3), r'"name" must be a non-empty string'),
        ("name unusable as a directory", changed(name="../up"), r'"name" \'../up\' may hold only'),
        ("flags not a list", changed(cpu_flags="-marm"), r'"cpu_flags" must be a list'),
        ("flag not a string", changed(opt_flags=["-O2", 3]), r'"opt_flags" must be a list'),
        ("flag with a list separator", changed(opt_flags=["-O2;-g"]), r'"opt_flags" has a flag with a ";"'),
        ("unknown toolchain file", changed(toolchain="../none.cmake"),
         r'toolchain file "../none.cmake" does not exist beside the configurations'),
        ("toolchain outside the tree", changed(toolchain=OUTSIDE),
         r'toolchain file "[./]*etc/hostname" is outside the source tree'),
        ("baseline not a boolean", changed(baseline="yes"), r'"baseline" must be true or false'),
    ]

    def test_each_bad_entry_names_the_file_and_the_problem(self):
        for label, entry, message in self.CASES:
            with self.subTest(label):
                text = entry if isinstance(entry, str) else json.dumps(entry)
                with self.assertRaises(UserError) as caught:
                    configs.parse(text, "configs/x.json", TARGET, TARGET.configs_dir)
                self.assertRegex(str(caught.exception), r"^configs/x\.json: " + message)
                self.assertNotIn("\n", str(caught.exception))


class Directory(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.directory = scratch.name

    def write(self, file: str, entry: dict) -> None:
        with open(os.path.join(self.directory, file), "w") as f:
            json.dump(entry, f)

    def test_two_baselines_are_refused(self):
        self.write("a.json", changed(name="a"))
        self.write("b.json", changed(name="b"))
        with self.assertRaisesRegex(UserError, r'exactly one configuration .* must have '
                                               r'"baseline": true \(found .*a\.json, .*b\.json\)'):
            configs.load_all(TARGET, self.directory)

    def test_no_baseline_is_refused(self):
        self.write("a.json", changed(name="a", baseline=False))
        with self.assertRaisesRegex(UserError, r"\(found none\)"):
            configs.load_all(TARGET, self.directory)

    def test_name_must_match_the_file(self):
        self.write("gcc-o2.json", changed(name="gcc-o3"))
        with self.assertRaisesRegex(UserError, r"gcc-o2\.json: \"name\" is 'gcc-o3' but the file"):
            configs.load_all(TARGET, self.directory)

    def test_an_empty_directory_says_so(self):
        with self.assertRaisesRegex(UserError, r"no configurations \(\*\.json\) in "):
            configs.load_all(TARGET, self.directory)

    def test_unreadable_files_name_the_file(self):
        self.write("base.json", changed(name="base"))
        cases = [
            ("not UTF-8", lambda path: open(path, "wb").write(b'{"name": "caf\xe9"}'),
             "is not UTF-8 text"),
            ("a dangling link", lambda path: os.symlink(os.path.join(self.directory, "gone"),
                                                        path), "cannot be read"),
        ]
        for what, make, problem in cases:
            with self.subTest(what):
                path = os.path.join(self.directory, "odd.json")
                make(path)
                with self.assertRaisesRegex(UserError, rf"odd\.json.*{problem}"):
                    configs.load_all(TARGET, self.directory)
                os.remove(path)

    def test_a_new_file_is_all_a_new_configuration_needs(self):
        self.write("base.json", changed(name="base"))
        self.write("gcc-o1.json", changed(name="gcc-o1", baseline=None, opt_flags=["-O1"]))
        loaded = configs.load_all(TARGET, self.directory)
        self.assertEqual([(c.name, c.baseline, c.opt_flags) for c in loaded],
                         [("base", True, tuple(GOOD["opt_flags"])), ("gcc-o1", False, ("-O1",))])



if __name__ == "__main__":
    unittest.main()
