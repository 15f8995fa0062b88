"""./kestralon diff OLD NEW...: results against a baseline, as a regression
gate: exit status 1 when a NEW is worse on an exact figure beyond its
threshold. As text, JSON (--json) and Markdown (--markdown)."""
import argparse
import contextlib
import datetime
import functools
import math
import os
import re
import sys

from kestralon.commands import choice
from kestralon.console import say
from kestralon.errors import INVALID, UserError
from kestralon.options import examples
from kestralon.report import colours
from kestralon.report import diff_report
from kestralon.results import headlines
from kestralon.results import regressions
from kestralon.results import result_files
from kestralon.results import store
from kestralon.results import writers
from kestralon.safe_text import printable
from kestralon import packages

_MOMENT = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}(T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)?\Z")
# A history id: ASCII digits (str.isdigit takes '²' and '٣' too).
_ID = re.compile(r"[0-9]+\Z")
_LARGEST_ID = 2**63 - 1  # SQLite's


def percent(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a percentage of 0 or more")
    return value


def threshold(text: str) -> tuple:
    """FIGURE=PERCENT, FIGURE one that diff gates."""
    name, equals, value = text.partition("=")
    if not equals or not regressions.threshold_keys(name):
        known = ", ".join(g.key for g in regressions.GATED)
        raise argparse.ArgumentTypeError(
            f"{text!r} is not FIGURE=PERCENT with a figure of: {known} (or their first "
            "words: instructions, cycles, measured_cycles, text)")
    return name, percent(value)


def moment(text: str) -> str:
    if not _MOMENT.match(text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a date (2026-12-22) or a UTC time "
                                         "(2026-12-22T15:57:46Z)")
    try:
        datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ" if "T" in text else "%Y-%m-%d")
    except ValueError:
        # Of the right form, but no day or time there is (2027-02-30, 24:00:00).
        raise argparse.ArgumentTypeError(f"{text!r} is no date or time that exists") from None
    return text


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "diff", help="compare results with a baseline; exit 1 when one is worse",
        description="Show the figures of results of one command beside a baseline (OLD), "
                    "with the change. OLD and each NEW are result files (--json of run, "
                    "count, cycles or compare) or ids in the results history; --latest and "
                    "--since take NEW results from the history. Exit status 1 when a NEW is "
                    "worse than OLD on an exact figure (instructions, estimated or measured "
                    "cycles per run, a module's text size, a valid result no longer valid) "
                    "by more than its threshold; cycle estimates made with other model "
                    "settings are not compared, and rates are shown with their uncertainty "
                    "and never fail. 2 for input that cannot be compared.",
        epilog=examples("./kestralon diff reference.json candidate.json",
                        "./kestralon diff reference.json --latest --threshold cycles=1 "
                        "--markdown summary.md --json diff.json"))
    parser.add_argument("old", metavar="OLD", help="the baseline: a file or a history id")
    parser.add_argument("new", metavar="NEW", nargs="*",
                        help="results to compare with it: files or history ids")
    parser.add_argument("--tolerance", type=percent, default=0.0, metavar="PERCENT",
                        help="how much any exact figure may grow before it counts as worse "
                             "(default 0)")
    parser.add_argument("--threshold", type=threshold, action="append", default=[],
                        metavar="FIGURE=PERCENT",
                        help="the threshold of one figure, over --tolerance, e.g. "
                             "instructions=0 or cycles=1; again for others")
    query = parser.add_argument_group("NEW results from the history")
    query.add_argument("--latest", action="store_true",
                       help="the latest result of each build in the history (of OLD's command)")
    query.add_argument("--since", type=moment, metavar="WHEN",
                       help="every result of OLD's command made since WHEN (2026-12-22 or "
                            "2026-12-22T15:57:46Z)")
    query.add_argument("--config", metavar="NAME",
                       help="with --latest or --since: only this configuration, preset, "
                            "compiler, or compiler and flags")
    parser.add_argument("--only-changed", action="store_true",
                        help="show only the figures that changed (in the text and the "
                             "Markdown; the JSON keeps every figure)")
    parser.add_argument("--json", metavar="FILE",
                        help="also write the comparison as JSON to FILE (- for standard output)")
    parser.add_argument("--markdown", metavar="FILE",
                        help="also write it as Markdown to FILE, e.g. $GITHUB_STEP_SUMMARY "
                             "(- for standard output)")
    choice.add_results_argument(parser)
    parser.set_defaults(handler=main,
                        needs=lambda args: packages.for_roles(packages.TOOLS, packages.SCHEMA))


def load(name: str, history_path: str, opened) -> tuple:
    """(where, checked result) of a file or, for a number that names no
    file, a result in the history, which OPENED() gives."""
    if os.path.lexists(name) or not _ID.match(name):
        if name.isdigit() and not os.path.lexists(name):
            raise UserError(f"{printable(name)}: no such file, and not a history id, which is "
                            "written in the digits 0-9")
        return name, result_files.load(name)
    shown = name.lstrip("0") or "0"
    where = f"result {shown if len(shown) <= 24 else shown[:20] + '...'} of {history_path}"
    number = int(name) if len(name) <= 19 else None  # int() takes only so many digits
    kept = opened()
    found, stored = (kept.get(number) if kept is not None and number is not None
                     and number <= _LARGEST_ID else (False, None))
    if not found:
        raise UserError(f"{where}: no such result; ./kestralon history lists the ids")
    return where, result_files.from_history(stored, where)


def _parts(lines) -> set:
    """The parts of a run that a result's Headlines measured (None: the whole)."""
    return {line.part for line in lines}


def _what(result) -> str:
    parts = sorted(part for part in _parts(result.lines) if part) or ["whole-run"]
    return f"{result.command} {', '.join(parts)}"


def queried(args, old: dict, history_path: str, opened) -> tuple:
    """((where, result) of the history's results that --latest, --since and
    --config choose, oldest first, never OLD itself; whether OLD was among
    them: with --latest, that OLD is the latest of its build)."""
    kept = opened()
    # The latest is the latest recorded: a date a document gives itself
    # cannot keep it the latest.
    entries = (kept.entries(headlines.source(old).command, as_recorded=args.latest)
               if kept is not None else [])
    old_digest = store.digest(old)
    old_parts = _parts(headlines.of(old))
    chosen = {}
    for result_id, document in result_files.usable(entries, history_path, say):
        if args.since and headlines.source(document).created < args.since:
            continue
        lines = headlines.of(document)
        # Like with like: a routine's or a region's result is never set
        # against a whole run, nor a run against one.
        if _parts(lines) != old_parts:
            continue
        if args.config is not None and not any(args.config in line.names | {line.compiler}
                                               for line in lines):
            continue
        # --latest: a later result of the same builds takes the place of an
        # earlier, OLD's included.
        key = tuple(line.series for line in lines) if args.latest else result_id
        chosen.pop(key, None)
        chosen[key] = (f"result {result_id} of {history_path}", document)
    found = [entry for entry in chosen.values() if store.digest(entry[1]) != old_digest]
    return found, len(found) < len(chosen)


def main(args) -> int:
    path = choice.history_path(args)
    kept = ((path, "the results history"),) + tuple(
        (name, "a result it compares") for name in [args.old] + args.new
        if os.path.lexists(name))
    json_path, markdown_path = writers.destinations(
        [("--json", args.json, "json"), ("--markdown", args.markdown, "markdown")], kept)
    if args.config is not None and not (args.latest or args.since):
        raise UserError("--config chooses among the history's results: give it with "
                        "--latest or --since")
    with contextlib.ExitStack() as stack:
        # Opened at the first id or query that needs it, and only once.
        opened = functools.cache(lambda: stack.enter_context(store.reading(path)))
        old_where, old = load(args.old, path, opened)
        news = [load(name, path, opened) for name in args.new]
        old_is_chosen = False
        if args.latest or args.since:
            chosen, old_is_chosen = queried(args, old, path, opened)
            news += chosen
            if not news and not old_is_chosen:
                raise UserError(f"no result in {path} matches the query; ./kestralon history "
                                "lists what it holds")
        elif not news:
            raise UserError("give NEW results to compare with OLD, or --latest or --since to "
                            "take them from the history")
    old = headlines.read(old)
    news = [(where, headlines.read(new)) for where, new in news]
    for where, new in news:
        if old.command != new.command:
            raise UserError(f"{where}: a {new.command} result, but {old_where} is a "
                            f"{old.command} result; compare results of the same command")
        if _parts(old.lines) != _parts(new.lines):
            raise UserError(f"{where}: a {_what(new)} result, but {old_where} is a "
                            f"{_what(old)} result; compare results of the same part of a run")
    for where, result in [(old_where, old)] + news:
        twice = regressions.repeated(result)
        if twice:
            raise UserError(f"{where}: the configuration {twice[0]} appears more than once, so "
                            "which to compare cannot be told; compare results that name each "
                            "configuration once")
    limits = regressions.thresholds(args.tolerance, args.threshold)
    compared = [(where, new, regressions.compare(old, new, limits)) for where, new in news]
    out = writers.report_stream(json_path, markdown_path)
    colour = colours.wanted(sys.stderr if writers.STDOUT in (json_path, markdown_path)
                            else sys.stdout)
    print(f"OLD  {diff_report.describe(old, old_where)}", file=out)
    if not compared:
        # The query chose OLD alone: nothing newer, so nothing is worse.
        print("no newer result of its build" + (" since " + args.since if args.since else "")
              + f" in {path}: nothing to compare", file=out)
    worse = []
    for where, new, found in compared:
        print(f"NEW  {diff_report.describe(new, where)}", file=out)
        print(file=out)
        print(diff_report.render(found, args.only_changed, colour), end="", file=out)
        print(file=out)
        line = diff_report.verdict_line(found)
        if not found.regressions:
            print(colours.paint(line, colours.GREEN if colour else None), file=out)
        else:
            # A worse result is said on the error stream, as the failure it is.
            worse.append(where)
            if len(compared) > 1:
                say(f"{where}: {line}")
        if len(compared) > 1:
            print(file=out)
    out.flush()
    if json_path is not None:
        writers.write_json(json_path, regressions.to_json((old_where, old), compared, limits,
                                                           diff_report.verdict_line))
    if markdown_path is not None:
        writers.write_text(markdown_path, diff_report.to_markdown((old_where, old), compared,
                                                            args.only_changed))
    out.check()
    if len(compared) == 1 and worse:
        raise UserError(diff_report.verdict_line(compared[0][2]), INVALID)
    if worse:
        raise UserError(f"{len(worse)} of {len(compared)} results are worse than OLD: "
                        f"{', '.join(worse)}", INVALID)
    return 0
