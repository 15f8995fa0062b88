"""The folders of tools/kestralon import only what docs/layout.md says they
may: the table's last column is the rule, and this reads it. The platform's
folders keep to theirs: a target uses its own files and its core's."""
import ast
import json
import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools" / "kestralon"
LAYOUT = ROOT / "docs" / "layout.md"
HOST_FILES = ROOT / "platform" / "hosts"
TARGETS = ROOT / "platform" / "targets"
CORES = ROOT / "platform" / "cores"


def layout_rules():
    """{folder: set of names it may import} from the layout's table. A
    column "everything below" allows every later folder; one that starts
    "nothing of the tools but" allows only the names it lists; any other
    allows the folders it lists and every module at the top."""
    rows = re.findall(r"^\| `(\w+)/` \|.*\| (.+?) \|$", LAYOUT.read_text(), re.M)
    top_modules = {path.stem for path in TOOLS.glob("*.py")} | {"VERSION"}
    rules = {}
    for index, (folder, column) in enumerate(rows):
        named = set(re.findall(r"`(\w+)`", column))
        if column.startswith("everything below"):
            rules[folder] = {later for later, _ in rows[index + 1:]} | top_modules
        elif column.startswith("nothing of the tools but"):
            rules[folder] = named
        else:
            rules[folder] = named | top_modules
    return rules


def module_limits() -> dict:
    """{(folder, folder it imports): the only modules of it allowed}, from
    the table's "`measuring` (its `command_results` and `stored_results` only)"."""
    rows = re.findall(r"^\| `(\w+)/` \|.*\| (.+?) \|$", LAYOUT.read_text(), re.M)
    limits = {}
    for folder, column in rows:
        for imported, modules in re.findall(r"`(\w+)` \(its ((?:`\w+`(?:, | and )?)+) only\)",
                                            column):
            limits[(folder, imported)] = set(re.findall(r"`(\w+)`", modules))
    return limits


def module_imports(source: str) -> set:
    """(folder, module) of each kestralon.FOLDER.MODULE that SOURCE imports."""
    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom) and node.module:
            parts = node.module.split(".")
            if parts[0] == "kestralon" and len(parts) > 2:
                found.add((parts[1], parts[2]))
            elif parts[0] == "kestralon" and len(parts) == 2:
                found |= {(parts[1], alias.name) for alias in node.names}
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "kestralon" and len(parts) > 2:
                    found.add((parts[1], parts[2]))
    return found


def kestralon_imports(source: str) -> set:
    """The names under kestralon that SOURCE imports: kestralon.X, or X in
    'from kestralon import X'."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom) and node.module:
            parts = node.module.split(".")
            if parts[0] == "kestralon":
                names |= {parts[1]} if len(parts) > 1 else {alias.name for alias in node.names}
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "kestralon" and len(parts) > 1:
                    names.add(parts[1])
    return names


def reaches(text: str, own: str) -> list:
    """The paths in TEXT, a file of the folder OWN of platform/targets or
    platform/cores, that lead out of it: any step up (../), and any
    platform/targets/NAME but its own."""
    up = re.findall(r"\.\./[^\s\"'),;]*", text)
    named = [match.group(0) for match in re.finditer(r"platform/targets/([\w.-]+)", text)
             if match.group(1) != own]
    return up + named


def build_files(folder: pathlib.Path) -> list:
    """The files of FOLDER that the build, the tools or a debug server read:
    all but the READMEs, which may point a reader anywhere."""
    return sorted(path for path in folder.rglob("*") if path.is_file() and path.suffix != ".md")


class PlatformTest(unittest.TestCase):
    """A target names its core and uses its own folder's files and its
    core's, never another target's; a core names no target."""

    def test_no_target_reaches_into_another_targets_folder(self):
        folders = sorted(path for path in TARGETS.iterdir() if (path / "target.json").is_file())
        self.assertGreaterEqual(len(folders), 4)
        for folder in folders:
            for path in build_files(folder):
                with self.subTest(file=str(path.relative_to(ROOT))):
                    self.assertEqual(reaches(path.read_text(), folder.name), [])

    def test_a_core_names_no_target(self):
        for path in build_files(CORES):
            with self.subTest(file=str(path.relative_to(ROOT))):
                self.assertEqual(reaches(path.read_text(), ""), [])

    def test_every_target_names_a_core_and_every_core_has_a_target(self):
        named = set()
        for description in sorted(TARGETS.glob("*/target.json")):
            with self.subTest(target=description.parent.name):
                core = json.loads(description.read_text())["core_folder"]
                self.assertTrue((CORES / core).is_dir(), core)
                named.add(core)
        self.assertEqual(named, {path.name for path in CORES.iterdir() if path.is_dir()})

    def test_the_reading_of_paths_catches_each_way_out(self):
        cases = [
            ("a step up", '"cmake": "../cortex-r5/board.cmake",', "zynqmp-rpu",
             ["../cortex-r5/board.cmake"]),
            ("a step up from CMake's folder",
             "include(${CMAKE_CURRENT_LIST_DIR}/../cortex-r5/target.cmake)", "cortex-r5f",
             ["../cortex-r5/target.cmake"]),
            ("another target by its path in the tree",
             "-f platform/targets/zynqmp-rpu/openocd.cfg", "am263x-am243x",
             ["platform/targets/zynqmp-rpu"]),
            ("its own folder by its path in the tree",
             "-f platform/targets/am263x-am243x/openocd.cfg", "am263x-am243x", []),
            ("a file of its core", '"cmake": "core:board.cmake",', "zynqmp-rpu", []),
            ("a file beside it", "INCLUDE tcm.ld", "zynqmp-rpu", []),
        ]
        for what, text, own, expected in cases:
            with self.subTest(what):
                self.assertEqual(reaches(text, own), expected)


class LayoutTest(unittest.TestCase):
    def test_every_folder_is_in_the_table(self):
        folders = {path.name for path in TOOLS.iterdir()
                   if path.is_dir() and any(path.glob("*.py"))}
        self.assertEqual(folders, set(layout_rules()))

    def test_no_folder_imports_what_the_table_does_not_allow(self):
        for folder, allowed in layout_rules().items():
            for path in sorted((TOOLS / folder).glob("*.py")):
                with self.subTest(module=f"{folder}/{path.name}"):
                    stray = kestralon_imports(path.read_text()) - allowed - {folder}
                    self.assertEqual(stray, set(), "imports the layout does not allow")

    def test_a_folder_imports_only_the_modules_the_table_names(self):
        limits = module_limits()
        self.assertIn(("report", "measuring"), limits, "the table names what report/ may take "
                                                       "of measuring/")
        for (folder, imported), allowed in limits.items():
            for path in sorted((TOOLS / folder).glob("*.py")):
                with self.subTest(module=f"{folder}/{path.name}"):
                    taken = {module for into, module in module_imports(path.read_text())
                             if into == imported}
                    self.assertEqual(taken - allowed, set(),
                                     f"imports more of {imported}/ than the layout allows")

    def test_no_folder_may_import_a_folder_above_it(self):
        rows = [folder for folder in layout_rules()]
        for index, folder in enumerate(rows):
            with self.subTest(folder=folder):
                above = set(rows[:index]) & layout_rules()[folder]
                self.assertEqual(above, set(), "the table lets it import back up")

    def test_report_reads_no_results(self):
        # The commands read results and hand report/ what they read.
        self.assertNotIn("results", layout_rules()["report"])
        for path in sorted((TOOLS / "report").glob("*.py")):
            with self.subTest(module=path.name):
                self.assertNotIn("results", kestralon_imports(path.read_text()))

    def test_no_circle_of_imports_between_folders(self):
        folders = set(layout_rules())
        edges = {folder: {name for path in (TOOLS / folder).glob("*.py")
                          for name in kestralon_imports(path.read_text())
                          if name in folders and name != folder}
                 for folder in folders}
        done, path = set(), []

        def visit(folder):
            if folder in path:
                self.fail("a circle of imports: " + " -> ".join(
                    path[path.index(folder):] + [folder]))
            if folder in done:
                return
            path.append(folder)
            for imported in sorted(edges[folder]):
                visit(imported)
            path.pop()
            done.add(folder)

        for folder in sorted(folders):
            visit(folder)

    def test_no_file_name_is_used_in_two_folders(self):
        # Two modules of one name force an import alias wherever both are used.
        seen = {}
        for path in sorted(TOOLS.rglob("*.py")):
            if path.name != "__init__.py":
                seen.setdefault(path.name, []).append(str(path.parent.relative_to(TOOLS)))
        self.assertEqual({name: folders for name, folders in seen.items() if len(folders) > 1},
                         {})

    def test_only_the_entry_point_imports_the_command_line(self):
        # cli imports every command: a module that imported it back would
        # close a circle.
        for path in sorted(TOOLS.rglob("*.py")):
            if path.name != "__main__.py":
                with self.subTest(module=str(path.relative_to(TOOLS))):
                    self.assertNotIn("cli", kestralon_imports(path.read_text()))

    def test_host_files_import_only_the_plugin_api(self):
        allowed = layout_rules()["plugins"] | {"plugins"}
        for path in sorted(HOST_FILES.glob("*.py")):
            with self.subTest(host=path.name):
                stray = kestralon_imports(path.read_text()) - allowed
                self.assertEqual(stray, set(), "imports more than plugins/")

    def test_the_reading_of_imports_catches_each_form(self):
        cases = [
            ("from kestralon.report import tables", {"report"}),
            ("from kestralon import errors, paths", {"errors", "paths"}),
            ("import kestralon.model.estimate", {"model"}),
            ("def f():\n    from kestralon.measuring import harness", {"measuring"}),
            ("import json\nfrom typing import Optional", set()),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(kestralon_imports(source), expected)
        modules = [
            ("from kestralon.results import headlines, store", {("results", "headlines"),
                                                                 ("results", "store")}),
            ("from kestralon.results.store import path_of", {("results", "store")}),
            ("import kestralon.results.record", {("results", "record")}),
            ("from kestralon import errors", set()),
        ]
        for source, expected in modules:
            with self.subTest(source=source):
                self.assertEqual(module_imports(source), expected)


if __name__ == "__main__":
    unittest.main()
