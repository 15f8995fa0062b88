#!/usr/bin/env python3
"""Builds programs of another target in its own tree (build/NAME), as
./kestralon --target NAME does, for the tests that run them: a CTest
fixture of the default target's tree.

    build_target.py NAME PROGRAM...
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kestralon.building import trees  # noqa: E402
from kestralon.errors import UserError  # noqa: E402
from kestralon.plugins import targets  # noqa: E402


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        print(trees.build_target(targets.load(sys.argv[1]), tuple(sys.argv[2:])))
    except UserError as error:
        print(f"build_target: {error}", file=sys.stderr)
        return error.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
