"""The folders of tools/kestralon import only what tools/kestralon/layout.json
says they may, and hold the modules it lists: that file is the rule, read
here through scripts/layout-doc, which also writes docs/layout.md's part on
the tools from it. The platform's folders keep to theirs: a target uses its
own files and its core's."""
import ast
import importlib.machinery
import importlib.util
import json
import pathlib
import re
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools" / "kestralon"
DOC = ROOT / "docs" / "layout.md"
SCRIPT = ROOT / "scripts" / "layout-doc"
HOST_FILES = ROOT / "platform" / "hosts"
TARGETS = ROOT / "platform" / "targets"
CORES = ROOT / "platform" / "cores"


def _script():
    loader = importlib.machinery.SourceFileLoader("layout_doc", str(SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


layout_doc = _script()


def top_names(layout: dict) -> set:
    """What a folder can import of the top of tools/kestralon: its modules
    and the names its __init__.py defines (VERSION)."""
    defined = {target.id for node in ast.parse((TOOLS / "__init__.py").read_text()).body
               if isinstance(node, ast.Assign) for target in node.targets
               if isinstance(target, ast.Name)}
    return set(layout["top"]["modules"]) | defined


def layout_rules(layout: dict = None) -> dict:
    """{folder: set of names it may import}, in the layout's order, from its
    "imports": "everything below" allows every later folder and the top;
    otherwise the folders it names, and of the top what its "top" allows."""
    layout = layout or layout_doc.read()
    folders = [entry["folder"] for entry in layout["folders"]]
    top = top_names(layout)
    rules = {}
    for index, entry in enumerate(layout["folders"]):
        imports = entry["imports"]
        if imports == layout_doc.BELOW:
            rules[entry["folder"]] = set(folders[index + 1:]) | top
            continue
        allowed = {name for name in imports if name != layout_doc.TOP}
        of_top = imports.get(layout_doc.TOP, [])
        rules[entry["folder"]] = allowed | (top if of_top == layout_doc.ALL else set(of_top))
    return rules


def module_limits(layout: dict = None) -> dict:
    """{(folder, folder it imports): the only modules of it allowed}, from
    the imports that list modules, as report/'s of measuring/."""
    layout = layout or layout_doc.read()
    return {(entry["folder"], imported): set(allowed)
            for entry in layout["folders"] if entry["imports"] != layout_doc.BELOW
            for imported, allowed in entry["imports"].items()
            if imported != layout_doc.TOP and allowed != layout_doc.ALL}


def modules_on_disk(folder: pathlib.Path) -> set:
    """The modules of FOLDER of the tools, by name; a folder's __init__.py
    only marks a package and is not one of them."""
    return {path.stem for path in folder.glob("*.py")
            if folder == TOOLS or path.name != "__init__.py"}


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
    def test_every_folder_is_in_the_layout(self):
        folders = {path.name for path in TOOLS.iterdir()
                   if path.is_dir() and any(path.glob("*.py"))}
        self.assertEqual(folders, set(layout_rules()))

    def test_no_folder_imports_what_the_layout_does_not_allow(self):
        for folder, allowed in layout_rules().items():
            for path in sorted((TOOLS / folder).glob("*.py")):
                with self.subTest(module=f"{folder}/{path.name}"):
                    stray = kestralon_imports(path.read_text()) - allowed - {folder}
                    self.assertEqual(stray, set(), "imports the layout does not allow")

    def test_a_folder_imports_only_the_modules_the_layout_names(self):
        limits = module_limits()
        self.assertIn(("report", "measuring"), limits, "the layout names what report/ may take "
                                                       "of measuring/")
        for (folder, imported), allowed in limits.items():
            for path in sorted((TOOLS / folder).glob("*.py")):
                with self.subTest(module=f"{folder}/{path.name}"):
                    taken = {module for into, module in module_imports(path.read_text())
                             if into == imported}
                    self.assertEqual(taken - allowed, set(),
                                     f"imports more of {imported}/ than the layout allows")

    def test_every_module_on_disk_is_in_the_layout_and_every_one_listed_exists(self):
        layout = layout_doc.read()
        listed = {entry["folder"]: set(entry["modules"]) for entry in layout["folders"]}
        listed[layout_doc.TOP] = set(layout["top"]["modules"])
        for folder, modules in listed.items():
            with self.subTest(folder=folder):
                path = TOOLS if folder == layout_doc.TOP else TOOLS / folder
                on_disk = modules_on_disk(path)
                self.assertEqual(sorted(on_disk - modules), [],
                                 "modules missing from tools/kestralon/layout.json")
                self.assertEqual(sorted(modules - on_disk), [],
                                 "modules in tools/kestralon/layout.json with no file")

    def test_a_folders_init_holds_nothing(self):
        # It is not in the layout, so nothing may hide in it.
        for path in sorted(TOOLS.glob("*/__init__.py")):
            with self.subTest(package=path.parent.name):
                self.assertEqual(path.read_text().strip(), "")

    def test_no_folder_may_import_a_folder_above_it(self):
        rows = [folder for folder in layout_rules()]
        for index, folder in enumerate(rows):
            with self.subTest(folder=folder):
                above = set(rows[:index]) & layout_rules()[folder]
                self.assertEqual(above, set(), "the layout lets it import back up")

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


# A layout of three folders: everything below, one module of another, and
# two modules of the top only.
FIXTURE = {
    "folders": [
        {"folder": "commands", "owns": "the commands", "imports": "everything below",
         "modules": {"run": "the run"}},
        {"folder": "report", "owns": "lines", "imports": {"measuring": ["verdict"], "top": "all"},
         "modules": {"summary": "the summary"}},
        {"folder": "measuring", "owns": "runs", "imports": {"top": ["errors", "paths"]},
         "modules": {"verdict": "the verdict", "harness": "one run"}},
    ],
    "top": {"owns": "what all use", "modules": {"errors": "errors", "paths": "paths"}},
}


def fixture(change=None) -> str:
    """FIXTURE as JSON, after CHANGE(layout) has altered a copy of it."""
    layout = json.loads(json.dumps(FIXTURE))
    if change:
        change(layout)
    return json.dumps(layout)


class LayoutDataTest(unittest.TestCase):
    """tools/kestralon/layout.json read strictly, and docs/layout.md written
    from it."""

    def test_the_page_is_what_the_data_writes(self):
        doc = DOC.read_text()
        if doc != layout_doc.rewritten(doc, layout_doc.read()):
            self.fail("docs/layout.md is out of date with tools/kestralon/layout.json; "
                      "run: scripts/layout-doc")

    def test_the_check_command_passes_on_the_tree(self):
        done = subprocess.run([sys.executable, str(SCRIPT), "--check"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_rules_are_read_from_the_data(self):
        layout = layout_doc.parse(fixture())
        top = top_names(layout)
        self.assertEqual(layout_rules(layout), {"commands": {"report", "measuring"} | top,
                                                "report": {"measuring"} | top,
                                                "measuring": {"errors", "paths"}})
        self.assertEqual(module_limits(layout), {("report", "measuring"): {"verdict"}})

    def test_the_reading_refuses_each_fault(self):
        def add(folder, key, value):
            return lambda layout: layout["folders"][folder].update({key: value})

        cases = [
            ("a module twice", fixture().replace('"summary": "the summary"',
                                                 '"summary": "one", "summary": "two"'),
             "summary given twice"),
            ("an import of no folder", fixture(add(1, "imports", {"measure": "all"})),
             "'measure' is no folder of the layout"),
            ("a limit naming a module the folder lacks",
             fixture(add(1, "imports", {"measuring": ["verdicts"]})), "no module verdicts"),
            ("a limit of no module", fixture(add(1, "imports", {"measuring": []})),
             "must be \"all\" or a list of its modules"),
            ("a top module the top lacks", fixture(add(2, "imports", {"top": ["cli"]})),
             "no module cli"),
            ("imports of another word", fixture(add(0, "imports", "everything")),
             "must be \"everything below\" or an object of folders"),
            ("a description of two lines", fixture(add(2, "owns", "runs\nand more")),
             "folder measuring, owns: not one line of text"),
            ("a folder twice", fixture(lambda layout: layout["folders"].append(
                dict(layout["folders"][1]))), "folder report is listed twice"),
            ("a folder with no modules", fixture(add(0, "modules", {})),
             "must name one module or more"),
            ("a key too many", fixture(add(0, "rule", "x")),
             "folder 1: must have exactly the keys folder, owns, imports, modules"),
            ("not JSON", fixture()[:-1], "not JSON"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                with self.assertRaises(layout_doc.LayoutError) as caught:
                    layout_doc.parse(text)
                self.assertIn(message, str(caught.exception))

    def test_the_page_is_rewritten_between_its_markers_only(self):
        layout = layout_doc.parse(fixture())
        stale = f"# Title\n\nprose\n{layout_doc.BEGIN}\nold lines\n{layout_doc.END}\nmore prose\n"
        written = layout_doc.rewritten(stale, layout)
        self.assertTrue(written.startswith("# Title\n\nprose\n" + layout_doc.BEGIN))
        self.assertTrue(written.endswith(layout_doc.END + "\nmore prose\n"))
        self.assertNotIn("old lines", written)
        self.assertEqual(layout_doc.rewritten(written, layout), written)
        lines = written.split("\n")
        for line in ["### `report/`",
                     "Owns lines. Imports `measuring/` (its `verdict` only) and the modules at "
                     "the top.",
                     "Owns runs. Imports `errors` and `paths` of the modules at the top.",
                     "Owns the commands. Imports every folder below it and the modules at the top.",
                     "- `harness.py`: one run",
                     "- `errors.py`: errors"]:
            with self.subTest(line=line):
                self.assertIn(line, lines)
        for broken in ["no markers", layout_doc.BEGIN + " only",
                       layout_doc.END + "\n" + layout_doc.BEGIN,
                       stale + layout_doc.BEGIN]:
            with self.subTest(broken=broken):
                with self.assertRaises(layout_doc.LayoutError):
                    layout_doc.rewritten(broken, layout)


if __name__ == "__main__":
    unittest.main()
