"""./kestralon report: the results page, one self-contained HTML file made
from the history, that opens from disk with no network."""
import os

from kestralon import packages
from kestralon.commands import choice
from kestralon.console import say
from kestralon.errors import UserError
from kestralon.options import examples
from kestralon.report import results_page
from kestralon.results import record
from kestralon.results import result_files
from kestralon.results import store
from kestralon.results import writers

PAGE = "report.html"


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "report", help="write the results page: the history as one HTML file",
        description="Write one self-contained HTML page from the results history: the latest "
                    "result of each build with its figures and provenance, each build's "
                    "trend and chart, and the difference of each from a baseline. It needs "
                    "no network: open it from disk in any browser.",
        epilog=examples("./kestralon report",
                        "./kestralon report --results ci-history.sqlite -o public/index.html "
                        "--baseline gcc-o3-arm"))
    choice.add_results_argument(parser)
    parser.add_argument("-o", "--output", metavar="FILE.html",
                        help=f"where to write the page (default: {PAGE} beside the history; "
                             "- for standard output)")
    parser.add_argument("--baseline", metavar="NAME",
                        help="the build the others are set against (default: the baseline of "
                             "the latest comparison, else the first build)")
    parser.set_defaults(handler=main,
                        needs=lambda args: packages.for_roles(packages.TOOLS, packages.SCHEMA))


def main(args) -> int:
    path = choice.history_path(args)
    output = args.output or os.path.join(os.path.dirname(os.path.abspath(path)), PAGE)
    output = writers.destination(output, "--output", ((path, "the results history"),))
    with store.reading(path) as kept:
        entries = kept.entries() if kept is not None else []
    checked = result_files.usable(entries, path, say)
    series = results_page.series_of(checked)
    if args.baseline is not None:
        known = [s.name for s in series]
        if args.baseline not in known:
            raise UserError(f"--baseline {args.baseline}: no such build in {path}; give one of: "
                            f"{', '.join(known) or 'none, the history is empty'}")
    page = results_page.render(checked, series, path, args.baseline, record.created_now())
    writers.write_text(output, page)
    if output != writers.STDOUT:
        say(f"wrote {output}: {len(checked)} results; open it in a browser")
    return 0
