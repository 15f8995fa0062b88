"""./kestralon history: the recorded results, one line each, as a table,
CSV, JSON or a chart over time; ./kestralon history import adds result files
made elsewhere."""
import argparse
import os

from kestralon.report import history_chart
from kestralon.report import history_table
from kestralon.results import headlines
from kestralon.results import result_files
from kestralon.results import store
from kestralon.results import writers
from kestralon import options, packages
from kestralon.commands import choice
from kestralon.console import say
from kestralon.errors import UserError
from kestralon.options import examples
from kestralon.safe_text import printable

COMMANDS = ("run", "count", "cycles", "compare")


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "history", help="list the recorded results, or import result files",
        usage="%(prog)s [options]\n       %(prog)s import FILE... [--results PATH]",
        epilog=examples("./kestralon history --command count --config gcc-o3-arm",
                        "./kestralon history import other-machine/*.json"),
        description="List every result in the results history, one line per program "
                    "(a comparison gives one per configuration): date, command, configuration "
                    "or compiler and flags, the ELF's sha256, the project revision ('+' for "
                    "uncommitted changes) and the headline figures. 'history import FILE...' "
                    "adds result files written elsewhere; a result already there is not "
                    "added again.")
    choice.add_results_argument(parser)
    parser.add_argument("--command", choices=COMMANDS, help="only results of this command")
    parser.add_argument("--config", metavar="NAME",
                        help="only this configuration, preset, compiler, or compiler and "
                             "flags as the build column names them")
    parser.add_argument("--target", metavar="NAME",
                        help="only results made for this target (./kestralon run --target's "
                             "names)")
    parser.add_argument("--csv", action="store_true", help="print CSV instead of a table")
    parser.add_argument("--json", metavar="FILE",
                        help="also write the rows to FILE as JSON (- for standard output)")
    parser.add_argument("--svg", metavar="FILE",
                        help="draw instructions and cycles per run over time to FILE, a line "
                             "per build (- for standard output)")
    actions = parser.add_subparsers(dest="action", title="actions", metavar="import FILE...")
    importing = actions.add_parser("import", help="add result files to the history",
                                   description="Add kestralon-result/3 (or /2) files to the history.")
    importing.add_argument("files", nargs="+", metavar="FILE")
    # Also after 'import'; the default leaves an earlier --results alone.
    importing.add_argument("--results", metavar="PATH", type=options.name, default=argparse.SUPPRESS)
    parser.set_defaults(handler=main, needs=lambda args: packages.for_roles(packages.TOOLS, packages.SCHEMA))


def import_files(args) -> int:
    documents = [(path, result_files.load(path)) for path in args.files]
    path = choice.history_path(args)
    # Among the files first, so that a refused import makes no history.
    result_files.refuse_disagreeing(documents, [], path)
    with store.writing(path) as kept:
        stored = result_files.usable(kept.entries(), path, lambda line: None)
        result_files.refuse_disagreeing(documents, stored, path)
        added = [(file, *kept.add(document, os.path.abspath(file)))
                 for file, document in documents]
    out = writers.report_stream()
    for file, result_id, new in added:
        file = printable(file)
        if new:
            print(f"{file}: added as result {result_id}", file=out)
        else:
            print(f"{file}: already in the history as result {result_id}; not added again",
                  file=out)
    out.check(f"the files were imported into {path}")
    return 0


def _no_such_configuration(args, checked: list, path: str) -> None:
    """--config that matched none of the results there are: a name that
    names nothing is a mistake, not an empty history."""
    builds = list(dict.fromkeys(row.configuration.split(" [")[0]
                                for row in history_table.rows(checked)))
    if not builds:
        return
    of = f"{args.command} " if args.command else ""
    shown = ", ".join(printable(build) for build in builds[:3]) + (", ..." if builds[3:] else "")
    raise UserError(f"--config {printable(args.config)!r} matches none of the {of}results in "
                    f"{path}; give a configuration, preset or compiler as the build column "
                    f"names them ({shown}), or leave --config out")


def main(args) -> int:
    if args.action == "import":
        return import_files(args)
    path = choice.history_path(args)
    json_path, svg_path = writers.destinations(
        [("--json", args.json, "json"), ("--svg", args.svg, "svg")],
        ((path, "the results history"),))
    out = writers.report_stream(json_path, svg_path)
    with store.reading(path) as kept:
        entries = kept.entries(args.command) if kept is not None else []
    checked = headlines.read_all(result_files.usable(entries, path, say))
    rows = history_table.rows(checked, args.config, args.target)
    if not rows and args.config is not None:
        _no_such_configuration(args, checked, path)
    if args.csv:
        out.write(history_table.to_csv(rows))
    elif rows:
        out.write(history_table.render(rows))
    else:
        say(f"no results in {path} match; run a command, or add result files with "
            "./kestralon history import")
    out.flush()
    if json_path is not None:
        writers.write_json(json_path, {"schema": "kestralon-history/1", "history": path,
                                       "rows": [row.to_dict() for row in rows]})
    if svg_path is not None:
        writers.write_text(svg_path, history_chart.render(
            rows, f"{len(rows)} results from {path}"))
    out.check()
    return 0
