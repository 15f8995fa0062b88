"""./kestralon compare: the program built with several compilers and options,
measured side by side."""
import os
import tempfile

from kestralon import packages, paths
from kestralon.building import config_builds, configs
from kestralon.commands import choice
from kestralon.console import say
from kestralon.errors import INVALID, UserError
from kestralon.measuring import command_results, comparison
from kestralon.options import add_host_arguments, examples, positive_runs, positive_seconds
from kestralon.plugins import targets
from kestralon.report import chart, compare_table
from kestralon.report.progress import Progress
from kestralon.results import record, writers

DEFAULT_BUILD_ROOT = os.path.join(paths.BUILD, "compare")
PROGRAM = command_results.COMPARED


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "compare", help="build with several compilers and options and compare the figures",
        description="Build the benchmark in each configuration of the target's configs folder (or the ones "
                    "named), in parallel, then measure each in turn under the semihosting "
                    "host (--host): estimated Cortex-R5 cycles per run with their range, "
                    "validated final values, instructions per run and code size of both "
                    "modules, and with --rates the host's runs per second. Configurations are "
                    "ranked by estimated cycles. The baseline configuration is always "
                    "included; ratios are "
                    "against it.",
        epilog=examples("./kestralon compare",
                        "./kestralon compare gcc-o2-arm clang-o3-arm --json "
                        "build/compare/compare.json --svg build/compare/compare.svg"))
    parser.add_argument("names", nargs="*", metavar="CONFIG",
                        help="configurations to compare (default: all of the target's, "
                             "in the folder its target.json names as \"configs\")")
    parser.add_argument("--json", metavar="FILE",
                        help="write every figure to FILE as JSON (- for standard output)")
    parser.add_argument("--svg", metavar="FILE",
                        help="write a bar chart of estimated cycles per run (range as error "
                             "bars), instructions per run and code size to FILE")
    parser.add_argument("--rates", action="store_true",
                        help="also measure runs per second under QEMU (the emulator's host "
                             "machine, not a Cortex-R5); calibrated to --seconds")
    parser.add_argument("--seconds", type=positive_seconds, default=10.0, metavar="S",
                        help="calibrate each rate measurement to at least S s of the "
                             "program's clock (default 10; it counts whole seconds, so "
                             "longer is more exact)")
    parser.add_argument("--runs", type=positive_runs, metavar="N",
                        help="measure the rate with N runs instead of a count fitted to --seconds "
                             "(without --rates: validate the values with N runs)")
    parser.add_argument("--timeout", type=positive_seconds, default=600.0, metavar="SECONDS",
                        help="the time limit of each run under the host (default 600)")
    parser.add_argument("--build-dir", default=DEFAULT_BUILD_ROOT, metavar="DIR",
                        help="where the configurations are built (default build/compare)")
    add_host_arguments(parser, "measure")
    choice.add_record_arguments(parser)
    parser.set_defaults(handler=main, needs=needs, tools=choice.measuring_tools)


def needs(args) -> list:
    """The packages these configurations and the host need."""
    chosen = configs.select(configs.load_all(targets.load(args.target)), args.names)
    toolchains = set().union(*(packages.toolchain_roles(c.toolchain) for c in chosen))
    return list(dict.fromkeys(
        packages.for_roles(packages.TOOLS, packages.ENGINE, packages.BUILD, packages.SCHEMA,
                           *sorted(toolchains))
        + packages.for_host(args.host, args.remote) + packages.for_measured_runs(args.host)))


def chart_svg(results: list, host_version: str, target_name: str) -> str:
    entries = [chart.Entry(r.config.name, r.per_run, r.text_module_one, r.text_module_two,
                           r.config.baseline, r.cycles_per_run, r.cycles_low, r.cycles_high)
               for r in command_results.ranked(results)]
    return chart.render(entries, f"{PROGRAM} on {target_name}: compilers and options",
                        f"cycles estimated from Arm's timing tables (zero-wait TCM) and "
                        f"instructions counted under {host_version}; text bytes from the "
                        "program's symbols")


def _build_root(path: str) -> str:
    """PATH as a folder the builds can be made in, checked before any build."""
    root = os.path.abspath(path)
    if os.path.exists(root) and not os.path.isdir(root):
        raise UserError(f"--build-dir {path} is a file, not a folder; give a folder")
    try:
        os.makedirs(root, exist_ok=True)
        with tempfile.TemporaryFile(dir=root):
            pass
    except OSError as error:
        raise UserError(f"--build-dir {path}: cannot build there ({error.strerror}); "
                        "give a folder that can be written") from None
    return root


def main(args) -> int:
    target = targets.load(args.target)
    chosen = configs.select(configs.load_all(target), args.names)
    # What the builds will write, there or not yet, is no place for a result.
    built = tuple(made for config in chosen
                  for made in config_builds.made_files(config, os.path.abspath(args.build_dir)))
    json_path, svg_path = writers.destinations(
        [("--json", args.json, "json"), ("--svg", args.svg, "svg")],
        ((choice.history_path(args), "the results history"),) + built)
    record.prepare(choice.history_path(args), not args.no_record)
    build_root = _build_root(args.build_dir)
    host = choice.load_host(args, target)
    host_info = record.host_info(host)
    measurement = comparison.Measurement(args.seconds, args.runs, args.timeout, args.rates)
    results = comparison.compare(chosen, build_root, host, measurement, say, Progress())
    baseline = next(r for r in results if r.config.baseline)
    out = writers.report_stream(json_path, svg_path)
    print(compare_table.render(results, baseline, args.rates), end="", file=out)
    programs = {r.config.name: record.program(r.program, r.config.name)
                for r in results if r.program is not None}
    published = choice.publish(args, record.envelope(
        "compare", None, host_info,
        command_results.ComparisonResult(results, measurement, programs),
        record.platform_section(target, host)))
    if svg_path is not None:
        writers.write_text(svg_path, chart_svg(results, host_info.version, target.name))
    out.check(published.kept())
    failed = [r.config.name for r in results if not r.ok]
    if failed:
        raise UserError(f"{len(failed)} of {len(results)} configurations failed "
                        f"({', '.join(failed)}); the status column says why", INVALID)
    return 0
