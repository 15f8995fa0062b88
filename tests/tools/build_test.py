"""Building the preset trees and the compared configurations, in fresh
copies of the checkout: two commands building one tree at once (the second
waits for the first and says so, and both succeed; without the lock their
configures collide), and the default flags reaching a tree built before
they changed."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kestralon import paths
from kestralon.program.elf import Elf
from kestralon.program.target_check import check_target_program

WAITING = "kestralon: waiting for another kestralon command to finish building or measuring "

BUILD_TARGET = "from kestralon.building import trees; trees.build('cortex-r5')"
# Each runs in the copy of the checkout, whose tools build the copy's trees.
BUILDS = [
    ("the target preset", BUILD_TARGET, os.path.join("build", "cortex-r5"), "kestralon.elf"),
    ("a compared configuration",
     "from kestralon.building import config_builds, configs\n"
     "from kestralon.plugins import targets\n"
     "config = next(c for c in configs.load_all(targets.load()) if c.name == 'gcc-os-arm')\n"
     "built = config_builds.build_one(config, 'build/compare', 4)\n"
     "raise SystemExit(built.reason)",
     os.path.join("build", "compare", "gcc-os-arm"), "kestralon.elf"),
]


def fresh_checkout(where: str) -> str:
    copy = os.path.join(where, "checkout")
    shutil.copytree(paths.ROOT, copy,
                    ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
    return copy


def start(copy: str, code: str) -> subprocess.Popen:
    environment = dict(os.environ, PYTHONPATH=os.path.join(copy, "tools"))
    return subprocess.Popen([sys.executable, "-c", code], cwd=copy, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class TwoBuildsAtOnceTest(unittest.TestCase):
    def test_both_succeed_and_the_second_waits(self):
        for what, code, tree, program in BUILDS:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                copy = fresh_checkout(scratch)
                builds = [start(copy, code) for _ in range(2)]
                outputs = [build.communicate(timeout=600) for build in builds]
                for build, (_, stderr) in zip(builds, outputs):
                    self.assertEqual(build.returncode, 0, stderr)
                waited = [stderr for _, stderr in outputs if WAITING + tree in stderr]
                self.assertEqual(len(waited), 1, outputs)
                check_target_program(os.path.join(copy, tree, program))


class DefaultFlagsTest(unittest.TestCase):
    def test_a_changed_default_reaches_an_existing_tree(self):
        with tempfile.TemporaryDirectory() as scratch:
            copy = fresh_checkout(scratch)
            tree = os.path.join(copy, "build", "cortex-r5")
            baseline = os.path.join(copy, "platform", "cores", "cortex-r5", "configs",
                                    "soft-float", "gcc-o3-arm.json")

            def build_and_read_flags() -> set:
                """The switches the program's compiler recorded."""
                build = start(copy, BUILD_TARGET)
                _, stderr = build.communicate(timeout=600)
                self.assertEqual(build.returncode, 0, stderr)
                program = Elf(os.path.join(tree, "kestralon.elf"))
                return {word for line in program.command_lines() for word in line.split()}

            with open(baseline) as f:
                config = json.load(f)
            self.assertLessEqual(set(config["opt_flags"]), build_and_read_flags())
            # Flags an earlier configure left in the tree's cache do not stay.
            subprocess.run(["cmake", "-DKEST_OPT_FLAGS=-O1", tree], check=True,
                           capture_output=True)
            config["opt_flags"] = ["-Os", "-fno-inline"]
            with open(baseline, "w") as f:
                json.dump(config, f)
            flags = build_and_read_flags()
            self.assertLessEqual({"-Os", "-fno-inline"}, flags)
            self.assertFalse({"-O3", "-O1"} & flags, flags)

    def test_two_baselines_are_refused_as_compare_refuses_them(self):
        with tempfile.TemporaryDirectory() as scratch:
            copy = fresh_checkout(scratch)
            folder = os.path.join(copy, "platform", "cores", "cortex-r5", "configs", "soft-float")
            with open(os.path.join(folder, "gcc-o1-arm.json"), "w") as f:
                json.dump({"name": "gcc-o1-arm", "description": "g++ -O1", "opt_flags": ["-O1"],
                           "baseline": True}, f)
            build = start(copy, BUILD_TARGET)
            _, stderr = build.communicate(timeout=600)
        self.assertNotEqual(build.returncode, 0, stderr)
        self.assertIn("more than one configuration in", stderr)
        self.assertIn("mark only the default one", stderr)


if __name__ == "__main__":
    unittest.main()
