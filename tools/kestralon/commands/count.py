"""./kestralon count: exact instructions per run, the profile of one run and
whether the build makes every call the benchmark requires."""
from kestralon.commands import choice
from kestralon.console import say
from kestralon.errors import INVALID, USAGE, UserError
from kestralon.measuring import command_results, measurement
from kestralon.options import add_host_arguments, examples, positive_seconds
from kestralon.report import count_report, cycles_report
from kestralon.results import record, writers
from kestralon.model import routine_calls, timing_parameters


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "count", help="count the instructions of one run exactly, per routine, "
                      "and check the required calls",
        description="Trace the program under QEMU (directly or under GDB, --host) at several "
                    "run counts and print the exact instructions per run, a per-routine "
                    "profile of one run and whether every required call into module two is "
                    "made. Exit status 1 when it is not.",
        epilog=examples("./kestralon count",
                        "./kestralon count --elf other/kestralon.elf --json - --no-record"))
    parser.add_argument("--elf", metavar="PATH",
                        help="count this built program instead of building the project's")
    parser.add_argument("--json", metavar="FILE",
                        help="also write the result as JSON to FILE (- for standard output)")
    parser.add_argument("--timeout", type=positive_seconds, default=120.0, metavar="SECONDS",
                        help="the time limit of each traced run (default 120)")
    choice.add_region_arguments(parser)
    parser.add_argument("--between", metavar="NAME",
                        help="count the instructions of each window between two calls of "
                             "routine NAME, from the return of one call to the entry of the "
                             "next, in a program that runs to its end, traced once")
    parser.add_argument("--input", metavar="TEXT",
                        help="with --from or --between: what to type to the program (default: "
                             "the project's program gets its run count, another nothing)")
    add_host_arguments(parser, "trace")
    choice.add_record_arguments(parser)
    parser.set_defaults(handler=main, needs=choice.needs, tools=choice.tracing_tools)


def main(args) -> int:
    json_path, = writers.destinations([("--json", args.json, "json")], choice.inputs(args))
    region = choice.region_of(args)
    if args.between is not None and region is not None:
        raise UserError("--between or --from/--to: give one of them", USAGE)
    if args.input is not None and region is None and args.between is None:
        raise UserError("--input goes with --from or --between; the run counts are typed for "
                        "a run's count", USAGE)
    if region is not None or args.between is not None:
        # A region's count is no run's figure: --json writes it, the history
        # (which holds per-run counts) does not take it.
        args.no_record = True
    record.prepare(choice.history_path(args), not args.no_record)
    if args.between is not None:
        return _between_main(args, json_path)
    if region is not None:
        return _region_main(args, region, json_path)
    with choice.program_and_host(args) as (program, host):
        if args.remote is not None:
            # As run under --remote: what a board cannot trace is traced here.
            say(f"the count is traced under local QEMU; the remote {args.remote} is not used "
                "(a board's instructions cannot be traced, and the count does not depend on "
                "the machine)")
        figures = measurement.measure(program, host, args.timeout, whole=args.elf is not None)
        program.check_unchanged()
    result = figures.count
    if result is None:
        raise UserError(figures.count_error, INVALID)
    out = writers.report_stream(json_path)
    print(count_report.headline(result), file=out)
    print(file=out)
    for line in count_report.profile_lines(result):
        print(line, file=out)
    print(file=out)
    for line in cycles_report.summary_lines(figures):
        print(line, file=out)
    print(file=out)
    print(result.verdict.line(), file=out)
    published = choice.publish(args, record.envelope(
        "count", record.program(program), record.host_info(host),
        command_results.CountCommandResult(figures),
        record.platform_section(host.target, host, program)))
    out.check(published.kept())
    return 0 if result.verdict.ok or result.whole else INVALID


def _between_main(args, json_path) -> int:
    """count --between NAME: one traced run, the windows between NAME's calls."""
    with choice.program_and_host(args) as (program, host):
        tracer = measurement.tracing_host(host)
        windows = routine_calls.windows_between(
            program, tracer, args.timeout, args.between, timing_parameters.Settings(),
            measurement.engine_for(tracer), choice.typed_input(args),
            count_only=True)
        program.check_unchanged()
    out = writers.report_stream(json_path)
    for line in count_report.window_lines(windows):
        print(line, file=out)
    published = choice.publish(args, record.envelope(
        "count", record.program(program), record.host_info(host),
        command_results.WindowsCountResult(windows),
        record.platform_section(host.target, host, program)))
    out.check(published.kept())
    return 0


def _region_main(args, region: tuple, json_path) -> int:
    """count --from A --to B: one traced run, the region's passes."""
    with choice.program_and_host(args) as (program, host):
        tracer = measurement.tracing_host(host)
        passes = routine_calls.instructions_per_pass(
            program, tracer, args.timeout, measurement.engine_for(tracer),
            region, choice.typed_input(args))
        program.check_unchanged()
    out = writers.report_stream(json_path)
    for line in count_report.region_lines(region, passes):
        print(line, file=out)
    published = choice.publish(args, record.envelope(
        "count", record.program(program), record.host_info(host),
        command_results.RegionCountResult(region, passes),
        record.platform_section(host.target, host, program)))
    out.check(published.kept())
    return 0
