"""./kestralon run: the benchmark on the target, under the semihosting host."""
import argparse
import sys

from . import build, paths
from .errors import UserError

INT_MAX = 2**31 - 1


def run_count(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        value = None
    if value is None or not -INT_MAX - 1 <= value <= INT_MAX:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a run count; give a whole number up to {INT_MAX}")
    return value


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "run", help="build the program and run it under the semihosting host",
        description="Build the benchmark for the Cortex-R5 and run it under QEMU. "
                    "Without --runs the program asks for the run count.")
    parser.add_argument("--runs", type=run_count, metavar="N",
                        help="feed N as the run count instead of asking")
    parser.add_argument("--timeout", type=float, default=3600.0, metavar="SECONDS",
                        help="stop the run after this long (default 3600)")
    parser.set_defaults(handler=main)


def main(args) -> int:
    build.build(paths.TARGET_PRESET)
    host = paths.load_host()
    stdin = None if args.runs is None else f"{args.runs}\n".encode()
    try:
        result = host.run(paths.target_elf(), stdin, args.timeout, capture=False)
    except host.HostMissing as error:
        raise UserError(str(error))
    if result.timed_out:
        raise UserError(f"the run did not finish within {args.timeout:g} s and was stopped; "
                        "use fewer runs or a longer --timeout", status=1)
    return result.status
