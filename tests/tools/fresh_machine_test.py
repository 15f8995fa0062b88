"""./kestralon on a machine that has none of the Python packages of
scripts/debian-packages.txt: each is shadowed by a module of that name that
cannot be imported (first on PYTHONPATH, after the tools' own folder that
the launcher puts there), and dpkg-query reads it as not installed. The
command line, every --help and the set-up then run on the standard library
alone: --help works, and --no-install names what is missing, with no
traceback."""
import os
import tempfile
import unittest

from kestralon import cli, packages
from setup_test import LAUNCHER, Fakes

# The module each Python package of the list gives.
MODULES = {"python3-pyelftools": "elftools", "python3-jsonschema": "jsonschema",
           "python3-pyflakes": "pyflakes", "python3-shtab": "shtab", "python3-yaml": "yaml"}
# A command that needs each package.
NEEDING = {"python3-pyelftools": ["run"], "python3-jsonschema": ["diff", "old.json", "new.json"],
           "python3-pyflakes": ["test"], "python3-shtab": ["completion", "bash"],
           "python3-yaml": ["test"]}
SHADOW = 'raise ModuleNotFoundError("No module named {0!r} (shadowed)", name="{0}")\n'


def python_packages() -> list:
    return [name for name in packages.read_list() if name.startswith("python3-")]


def commands() -> list:
    top = cli.parser()
    return sorted(next(action for action in top._actions
                       if action.dest == "command").choices)


class FreshMachineTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.fakes = Fakes(scratch.name)
        self.shadow = os.path.join(scratch.name, "shadow")
        for module in MODULES.values():
            os.makedirs(os.path.join(self.shadow, module))
            with open(os.path.join(self.shadow, module, "__init__.py"), "w") as f:
                f.write(SHADOW.format(module))

    def kestralon(self, *args):
        return self.fakes.run([LAUNCHER, *args], missing=" ".join(MODULES),
                              env={"PYTHONPATH": self.shadow})

    def test_every_python_package_of_the_list_is_shadowed(self):
        listed = python_packages()
        self.assertEqual(sorted(MODULES), sorted(listed),
                         "name the module of each python3- package of the list in MODULES, "
                         "and a command that needs it in NEEDING")
        self.assertEqual(sorted(NEEDING), sorted(listed))
        # The shadow is what Python meets.
        done = self.fakes.run(["/usr/bin/python3", "-c", "import elftools"], missing="",
                              env={"PYTHONPATH": self.shadow})
        self.assertIn("ModuleNotFoundError: No module named 'elftools' (shadowed)", done.stderr)

    def test_every_help_works_without_them(self):
        for args in [["--help"], ["--version"]] + [[name, "--help"] for name in commands()]:
            with self.subTest(" ".join(args)):
                done = self.kestralon(*args)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertTrue(done.stdout.startswith(("usage: ", "kestralon ")), done.stdout)
        self.assertEqual(self.fakes.calls(), [])

    def test_no_install_names_the_missing_package(self):
        for package, args in NEEDING.items():
            for where in ("before", "after"):
                words = ["--no-install", *args] if where == "before" else [*args, "--no-install"]
                with self.subTest(" ".join(words)):
                    done = self.kestralon(*words)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 1, done.stderr)
                    missing = lines[0].split("missing Debian packages: ", 1)[1].split(";")[0]
                    self.assertIn(package, missing.split())
                    self.assertIn(f"install them with: sudo apt-get install {missing} ", lines[0])
                    self.assertEqual(done.stdout, "")
        self.assertEqual(self.fakes.calls(), [])


if __name__ == "__main__":
    unittest.main()
