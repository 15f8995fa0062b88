"""./kestralon diff OLD NEW: two results side by side, as a regression gate:
exit status 1 when NEW is worse on an exact figure beyond --tolerance."""
import argparse
import math
import os

from kestralon.errors import INVALID, UserError
from kestralon.report import diff
from kestralon.report import history
from kestralon.report import result_files
from kestralon import packages


def tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a percentage of 0 or more")
    return value


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "diff", help="compare two results; exit 1 when the newer is worse",
        description="Show the figures of two results of the same command side by side, with "
                    "the change. OLD and NEW are result files (--json of run, count, cycles or "
                    "compare) or ids in the results history. Exit status 1 when NEW is worse "
                    "than OLD on an exact figure (instructions or cycles per run, a module's "
                    "text size, a valid result no longer valid) by more than --tolerance; "
                    "rates are shown with their uncertainty and never fail. 2 for input that "
                    "cannot be compared.")
    parser.add_argument("old", metavar="OLD", help="the earlier result: a file or a history id")
    parser.add_argument("new", metavar="NEW", help="the later result: a file or a history id")
    parser.add_argument("--tolerance", type=tolerance, default=0.0, metavar="PERCENT",
                        help="how much an exact figure may grow before it counts as worse "
                             "(default 0)")
    history.add_results_argument(parser)
    parser.set_defaults(handler=main, needs=lambda args: packages.for_roles(packages.TOOLS, packages.SCHEMA))


def load(name: str, history_path: str) -> tuple:
    """(where, checked result) of a file or, for a number that names no
    file, a result in the history."""
    if os.path.exists(name) or not name.isdigit():
        return name, result_files.load(name)
    where = f"result {name} of {history_path}"
    with history.reading(history_path) as kept:
        document = kept.get(int(name)) if kept is not None else None
    if document is None:
        raise UserError(f"{where}: no such result; ./kestralon history lists the ids")
    return where, result_files.check(document, where)


def main(args) -> int:
    path = history.path_from(args)
    old_where, old = load(args.old, path)
    new_where, new = load(args.new, path)
    if old["command"] != new["command"]:
        raise UserError(f"{new_where}: a {new['command']} result, but {old_where} is a "
                        f"{old['command']} result; compare results of the same command")
    print(f"OLD  {diff.describe(old, old_where)}")
    print(f"NEW  {diff.describe(new, new_where)}")
    print()
    found = diff.compare(old, new, args.tolerance)
    print(diff.render(found), end="")
    print()
    line = diff.verdict_line(found, args.tolerance)
    if found.regressions:
        raise UserError(line, INVALID)
    print(line)
    return 0
