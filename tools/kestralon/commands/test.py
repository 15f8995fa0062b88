"""./kestralon test: build both trees and run every test through CTest."""
import os
import subprocess

from kestralon.building import host_tools, trees
from kestralon import packages
from kestralon import paths
from kestralon.options import examples
from kestralon.plugins import targets

# One CTest run over both trees, so there is one summary at the end.
TOP_LEVEL_TESTFILE = """# Written by ./kestralon test: runs the tests of both build trees.
subdirs("{target}")
subdirs("{host}")
"""


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "test", help="build and run every test, host and target, through CTest",
        description="Build both trees (the target's and the native one) and run all their "
                    "tests in one CTest run. Every argument goes to ctest as it is, but for "
                    "--no-install (before any --), which installs no missing package.",
        epilog=examples("./kestralon test", "./kestralon test -R transcript -LE long"))
    parser.add_argument("ctest_args", nargs="*", metavar="CTEST_ARG",
                        help="passed on to ctest as they are, e.g. -R transcript or -LE long")
    # Every host tool, built once before the tests, so that none waits for
    # another to build it (and the cycle model's QEMU, fetched where the
    # system's is older).
    parser.set_defaults(handler=main, needs=lambda args: packages.everything(),
                        tools=lambda args: list(host_tools.EVERY))


def main(args) -> int:
    target = targets.load()  # $KEST_PLATFORM: every argument is ctest's
    trees.build_target(target)
    trees.build(paths.HOST_PRESET)
    with open(os.path.join(paths.BUILD, "CTestTestfile.cmake"), "w") as testfile:
        testfile.write(TOP_LEVEL_TESTFILE.format(target=target.name,
                                                 host=paths.HOST_PRESET))
    cmd = ["ctest", "--test-dir", paths.BUILD, "--output-on-failure", "--no-tests=error",
           "-j", str(os.cpu_count() or 2)] + args.ctest_args
    return subprocess.run(cmd, check=False).returncode
