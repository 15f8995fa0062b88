#!/usr/bin/env python3
"""Builds programs of another target in its own tree (build/NAME), as
./kestralon --target NAME does, for the tests that run them: a CTest
fixture of the default target's tree. With --probe-kernels, also the probe
kernels, as ./kestralon probe builds them, for the tests that run them
through a debug server (a build of its own there would wait for every
command that measures in the tree).

    build_target.py NAME [--probe-kernels] PROGRAM...
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kestralon.building import trees  # noqa: E402
from kestralon.errors import UserError  # noqa: E402
from kestralon.plugins import targets  # noqa: E402
from kestralon.model import probe_kernels  # noqa: E402


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    programs = [name for name in sys.argv[2:] if name != "--probe-kernels"]
    if "--probe-kernels" in sys.argv[2:]:
        programs += [kernel.program for kernel in probe_kernels.load()]
    try:
        print(trees.build_target(targets.load(sys.argv[1]), tuple(programs)))
    except UserError as error:
        print(f"build_target: {error}", file=sys.stderr)
        return error.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
