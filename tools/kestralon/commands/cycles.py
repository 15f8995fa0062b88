"""./kestralon cycles: estimated Cortex-R5 cycles of one run, from the
instruction traces and Arm's timing tables, with the range over the open
parameters and a per-routine table of cycles and stalls."""
from kestralon.commands import choice
from kestralon.errors import INVALID, USAGE, UserError
from kestralon.console import say
from kestralon.measuring import command_results, measured_run, measurement
from kestralon.options import add_host_arguments, clock_mhz, examples, positive_seconds
from kestralon.report import annotation_report
from kestralon.report import cycles_report, measured_cycles
from kestralon.report import function_report, tables
from kestralon.results import record, writers
from kestralon.model import parameters_file
from kestralon.model import routine_calls
from kestralon.model import timing_parameters
from kestralon.trace.tracing import RUN_COUNTS


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "cycles", help="estimate the Cortex-R5 cycles of one run from instruction traces",
        description="Trace the program under QEMU with its registers at several run counts "
                    "and estimate the cycles one run takes on a Cortex-R5 with zero-wait "
                    "tightly coupled memory, from the timing tables of Arm's Technical "
                    "Reference Manual: interlocks, dual issue, the divider, load/store "
                    "multiples and branch prediction. Prints the estimate, its range over "
                    "the parameters the manual leaves open, a per-routine table and the "
                    "faithfulness verdict. Exit status 1 when the build is not faithful. "
                    "With --function, the cycles per call of one routine of any program that "
                    "runs to its end; with --between, each window between two calls of one "
                    "routine; with --annotate, every instruction's cycles and stalls.",
        epilog=examples("./kestralon cycles", "./kestralon cycles --mhz 600 --json cycles.json",
                        "./kestralon cycles --elf firmware.elf --function crc32 --annotate",
                        "./kestralon cycles --elf firmware.elf --between read_cycle_counter"))
    parser.add_argument("--elf", metavar="PATH",
                        help="estimate this built program instead of building the project's")
    parser.add_argument("--json", metavar="FILE",
                        help="also write the result as JSON to FILE (- for standard output)")
    parser.add_argument("--mhz", type=clock_mhz, metavar="F",
                        help="also give runs per second and microseconds per run at F MHz")
    parser.add_argument("--no-dual-issue", action="store_true",
                        help="model the core with dual issue turned off, as its auxiliary "
                             "control register can")
    parser.add_argument("--timeout", type=positive_seconds, default=120.0, metavar="SECONDS",
                        help="the time limit of each traced run (default 120)")
    add_routine_arguments(parser)
    add_host_arguments(parser, "trace")
    choice.add_record_arguments(parser)
    parser.set_defaults(handler=main, needs=choice.needs, tools=choice.tracing_tools)


def add_routine_arguments(parser) -> None:
    """The options of one routine, the annotated listing and the parameters
    file."""
    parser.add_argument("--function", metavar="NAME",
                        help="give the cycles and instructions per call of routine NAME "
                             "(entry to return, callees included) in a program that runs to "
                             "its end, traced once")
    choice.add_region_arguments(parser)
    parser.add_argument("--between", metavar="NAME",
                        help="time each window between two calls of routine NAME, from the "
                             "return of one call to the entry of the next (as a benchmark "
                             "times its code between two reads of a cycle counter), in a "
                             "program that runs to its end, traced once: one figure per "
                             "window and their mean")
    parser.add_argument("--input", metavar="TEXT",
                        help="with --function, --from or --between: what to type to the program "
                             f"(default: the project's program gets {RUN_COUNTS[0]} runs, "
                             "another nothing)")
    parser.add_argument("--annotate", action="store_true",
                        help="also list every instruction of the measured region (a run, or "
                             "a call of --function) with its executions, cycles and stall "
                             "cycles by cause, and its source line where the program has "
                             "debug information")
    parser.add_argument("--order", choices=("hot", "address"), default="hot",
                        help="the annotated listing's order: most cycles first (default) or "
                             "by address")
    parser.add_argument("--parameters", metavar="FILE",
                        help="take the open timing parameters' values from FILE (JSON, see "
                             "docs/cycle-model.md) instead of the defaults")


def _left(used) -> dict:
    """The values the parameters file USED leaves each parameter it names."""
    return used.open_values() if used is not None else None


def _settings(args) -> tuple:
    """(Settings, the parameters file used or None)."""
    settings = timing_parameters.Settings(dual_issue=not args.no_dual_issue)
    used = parameters_file.read(args.parameters) if args.parameters else None
    if used is not None and used.source.get("emulator"):
        say(f"warning: {args.parameters} was written under an emulator: its values are not a "
            "measurement of the core")
    return (used.settings(settings) if used is not None else settings), used


def main(args) -> int:
    json_path, = writers.destinations([("--json", args.json, "json")], choice.inputs(args))
    region = choice.region_of(args)
    between = args.between
    if between is not None and (args.function is not None or region is not None):
        raise UserError("--between, --function or --from/--to: give one of them", USAGE)
    if between is not None and args.annotate:
        raise UserError("--annotate lists a run, a call or a pass; --between gives the windows "
                        "alone", USAGE)
    if args.input is not None and args.function is None and region is None and between is None:
        raise UserError("--input goes with --function, --from or --between; the run counts are "
                        "typed for a run's estimate", USAGE)
    record.prepare(choice.history_path(args), not args.no_record)
    settings, used = _settings(args)
    with choice.program_and_host(args) as (program, host):
        if between is not None:
            return _between_main(args, program, host, settings, used, json_path, between)
        if args.function is not None or region is not None:
            return _function_main(args, program, host, settings, used, json_path, region)
        figures = measurement.measure(program, host, args.timeout, settings,
                                      annotate=args.annotate, whole=args.elf is not None,
                                      left=_left(used))
        measured = (measured_run.on_board(program, host, args.timeout)
                    if figures.cycles is not None else None)
        program.check_unchanged()
    result = figures.cycles
    if result is None:
        raise UserError(figures.cycles_error, INVALID)
    result.parameters_file = parameters_file.record_of(used)
    out = writers.report_stream(json_path)
    measured_lines = measured_cycles.measured_run_lines(measured, result, args.mhz)
    for line in cycles_report.headline_lines(result, args.mhz) + measured_lines:
        print(line, file=out)
    print(function_report.parameters_line(result.parameters_file), file=out)
    _print_settled(used, out)
    _print_defaults(used, out)
    print(file=out)
    for line in cycles_report.routine_lines(result):
        print(line, file=out)
    _print_annotation(figures.annotation, args.order, out)
    print(file=out)
    print(result.verdict.line(), file=out)
    typed = command_results.CyclesResult(figures, result.parameters_file, args.mhz, measured)
    published = choice.publish(args, record.envelope(
        "cycles", record.program(program), record.host_info(host), typed,
        record.platform_section(host.target, host, program, args.mhz)))
    out.check(published.kept())
    return 0 if (result.verdict.ok or result.count.whole) and measured_run.ok(measured) else INVALID


def _function_main(args, program, host, settings, used, json_path, region) -> int:
    """cycles --function NAME or --from A --to B: one traced run, the
    routine's calls or the region's passes."""
    tracer = measurement.tracing_host(host)
    name = args.function if region is None else f"{region[0]} to {region[1]}"
    result = routine_calls.measure(program, tracer, args.timeout, name, settings,
                                   measurement.engine_for(tracer), choice.typed_input(args),
                                   annotate=args.annotate, region=region, left=_left(used))
    program.check_unchanged()
    recorded = parameters_file.record_of(used)
    out = writers.report_stream(json_path)
    for line in function_report.headline_lines(result, recorded):
        print(line, file=out)
    _print_settled(used, out, function_report.LABEL_WIDTH)
    _print_defaults(used, out)
    if args.mhz is not None:
        print(function_report.clock_line(result, args.mhz), file=out)
    print(file=out)
    for line in function_report.callee_lines(result):
        print(line, file=out)
    _print_annotation(result.annotation, args.order, out)
    typed = command_results.FunctionResult(result, recorded, args.mhz, region is not None)
    published = choice.publish(args, record.envelope(
        "cycles", record.program(program), record.host_info(host), typed,
        record.platform_section(host.target, host, program, args.mhz)))
    out.check(published.kept())
    return 0


def _between_main(args, program, host, settings, used, json_path, name: str) -> int:
    """cycles --between NAME: one traced run, the windows between NAME's calls."""
    tracer = measurement.tracing_host(host)
    windows = routine_calls.windows_between(
        program, tracer, args.timeout, name, settings, measurement.engine_for(tracer),
        choice.typed_input(args), left=_left(used))
    program.check_unchanged()
    recorded = parameters_file.record_of(used)
    out = writers.report_stream(json_path)
    for line in cycles_report.window_lines(windows, recorded, args.mhz):
        print(line, file=out)
        if line.startswith("parameters:"):
            _print_settled(used, out)
    _print_defaults(used, out)
    typed = command_results.WindowsResult(windows, recorded, args.mhz)
    published = choice.publish(args, record.envelope(
        "cycles", record.program(program), record.host_info(host), typed,
        record.platform_section(host.target, host, program, args.mhz)))
    out.check(published.kept())
    return 0


def _print_defaults(used, out) -> None:
    """The parameters a parameters file USED leaves out, which keep their
    defaults: said, so that a name mistyped or forgotten is seen."""
    if used is not None:
        left_out = [(p.name, p.default) for p in timing_parameters.PARAMETERS
                    if p.name not in used.values]
        if left_out:
            print(function_report.defaults_line(left_out), file=out)


def _print_settled(used, out, width: int = tables.LABEL_WIDTH) -> None:
    """Which parameters the file settles, and which it leaves open."""
    if used is not None:
        print(function_report.settled_line(used.settled(), used.open_values(), width),
              file=out)


def _print_annotation(annotation, order: str, out) -> None:
    if annotation is not None:
        print(file=out)
        for line in annotation_report.lines(annotation, order):
            print(line, file=out)
