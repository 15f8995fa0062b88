"""./kestralon report: the results page, one self-contained HTML file made
from the history, that opens from disk with no network."""
import os

from kestralon import packages
from kestralon.commands import choice
from kestralon.console import say
from kestralon.errors import UserError
from kestralon.options import examples
from kestralon.report import results_page
from kestralon.report import results_series
from kestralon.results import headlines
from kestralon.results import record
from kestralon.results import result_files
from kestralon.results import store
from kestralon.results import writers

PAGE = "report.html"


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "report", help="write the results page: the history as one HTML file",
        description="Write one self-contained HTML page from the results history: the latest "
                    "run of each build with its reportable line, the latest result of each "
                    "build with its target, figures, trend and provenance, the difference of "
                    "each from its target's baseline, and a chart of each target's history. "
                    "It needs no network: open it from disk in any browser.",
        epilog=examples("./kestralon report",
                        "./kestralon report --results ci-history.sqlite -o public/index.html "
                        "--baseline gcc-o3-arm"))
    choice.add_results_argument(parser)
    parser.add_argument("-o", "--output", metavar="FILE.html",
                        help=f"where to write the page (default: {PAGE} beside the history; "
                             "- for standard output)")
    parser.add_argument("--baseline", metavar="NAME", action="append", default=[],
                        help="the build the others of its target are set against (default: "
                             "the baseline of the target's latest comparison, else its first "
                             "build); again for another target")
    parser.set_defaults(handler=main,
                        needs=lambda args: packages.for_roles(packages.TOOLS, packages.SCHEMA))


def main(args) -> int:
    path = choice.history_path(args)
    output = args.output or os.path.join(os.path.dirname(os.path.abspath(path)), PAGE)
    output = writers.destination(output, "--output", ((path, "the results history"),), "html")
    with store.reading(path) as kept:
        entries = kept.entries() if kept is not None else []
    checked = headlines.read_all(result_files.usable(entries, path, say))
    series = results_series.series_of(checked)
    targets = {s.name: s.target for s in series}
    for name in args.baseline:
        if name not in targets:
            raise UserError(f"--baseline {name}: no such build in {path}; give one of: "
                            f"{', '.join(targets) or 'none, the history is empty'}")
        twice = [other for other in args.baseline if other != name
                 and targets[other] == targets[name]]
        if twice:
            raise UserError(f"--baseline {name} and --baseline {twice[0]} are both builds for "
                            f"{targets[name]}; give one baseline per target")
    page = results_page.render(checked, series, path, tuple(args.baseline),
                               record.created_now())
    writers.write_text(output, page)
    if output != writers.STDOUT:
        say(f"wrote {output}: {len(checked)} results; open it in a browser")
    return 0
