#!/usr/bin/env python3
"""Runs one target test: a program under the semihosting host, fed a console
input, its whole transcript compared byte for byte with the expected one.

The expected transcript is a template from transcripts/ with these fields:
  {count}      the run count the program must echo
  {arr_2_8_7}  the final Arr_2_Glob[8][7]
  {address}    a record address: any number, the same one on every line
  {nul}        a zero byte
  {timing}     the two rate lines, or the two too-small lines
"""
import argparse
import codecs
import difflib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from kestralon.plugins import hosts, targets  # noqa: E402

FAKE_CLOCK_LIB_VARIABLE = "KEST_FAKE_CLOCK_LIB"

TOO_SMALL = ("Measured time too small to obtain meaningful results\n"
             "Please increase number of runs\n\n")
RATES = ("Microseconds for one run through Kestralon: {us} \n"
         "Kestralons per Second:                      {kps} \n\n")


def render(template: str, args, address: str) -> str:
    """The expected transcript, with ADDRESS wherever a record address goes."""
    timing = RATES.format(us=args.rates[0], kps=args.rates[1]) if args.rates else TOO_SMALL
    arr = args.arr if args.arr is not None else args.count + 10
    fields = {"{count}": str(args.count), "{arr_2_8_7}": str(arr), "{nul}": "\0",
              "{timing}": timing, "{address}": address}
    pieces = re.split(r"(\{[a-z0-9_]+\})", template)
    unknown = [p for p in pieces[1::2] if p not in fields]
    if unknown:
        raise SystemExit(f"unknown field {unknown[0]} in the template")
    return "".join(fields.get(piece, piece) if i % 2 else piece
                   for i, piece in enumerate(pieces))


def show_difference(expected: str, actual: str) -> None:
    printable = lambda text: text.replace("\0", "\\0").splitlines(keepends=True)
    sys.stderr.writelines(difflib.unified_diff(
        printable(expected), printable(actual), "expected", "actual"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--input", default=None,
                        help="console input, with backslash escapes such as \\n")
    parser.add_argument("--template", help="expected transcript (a file in transcripts/)")
    parser.add_argument("--count", type=int)
    parser.add_argument("--arr", type=int, help="final Arr_2_Glob[8][7] (default: count + 10)")
    parser.add_argument("--rates", nargs=2, metavar=("MICROSECONDS", "PER_SECOND"),
                        help="the printed rates, as the program must format them")
    parser.add_argument("--clock", help="script for the fake host clock, e.g. 100,104")
    parser.add_argument("--clock-lib", help="the fake clock library for the host")
    parser.add_argument("--expect-status", type=int, default=0)
    parser.add_argument("--expect-stderr", help="text the error stream must contain")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--host", default=hosts.DEFAULT, help="the semihosting host")
    parser.add_argument("--target", help="the target the program is built for (default: "
                                         "$KEST_PLATFORM, else cortex-r5)")
    args = parser.parse_args()

    if args.clock:
        os.environ["KEST_FAKE_CLOCK"] = args.clock
        os.environ[FAKE_CLOCK_LIB_VARIABLE] = args.clock_lib
    stdin = codecs.decode(args.input, "unicode_escape").encode("latin-1") \
        if args.input is not None else b""
    result = hosts.load(args.host, targets.load(args.target)).run(args.elf, stdin, args.timeout)
    stdout = result.stdout.decode("latin-1")
    stderr = result.stderr.decode("latin-1")
    failures = []

    if result.timed_out:
        failures.append(f"the program did not finish within {args.timeout:g} s")
    elif result.status != args.expect_status:
        failures.append(f"exit status {result.status}, expected {args.expect_status}")
    if args.expect_stderr is not None and args.expect_stderr not in stderr:
        failures.append(f"the error stream lacks {args.expect_stderr!r}")
    if args.template:
        with open(os.path.join(HERE, "transcripts", args.template), encoding="latin-1") as f:
            template = f.read()
        # The address is the allocator's to choose; the first one printed
        # must then appear wherever the template expects an address.
        address = re.search(r"^  Ptr_Comp: +(-?[0-9]+)$", stdout, re.MULTILINE)
        expected = render(template, args, address.group(1) if address else "(an address)")
        if stdout != expected:
            show_difference(expected, stdout)
            failures.append("the transcript differs from the expected one (diff above)")

    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if failures and stderr and args.expect_stderr is None:
        print("the program's error stream:\n" + stderr, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
