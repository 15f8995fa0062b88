"""./kestralon cycles: estimated Cortex-R5 cycles of one run, from the
instruction traces and Arm's timing tables, with the range over the open
parameters and a per-routine table of cycles and stalls."""
from kestralon.options import add_host_arguments, clock_mhz, positive_seconds
from kestralon.report import platform, record, writers
from kestralon.commands import choice
from kestralon.trace import estimate
from kestralon.trace import timing_parameters


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "cycles", help="estimate the Cortex-R5 cycles of one run from instruction traces",
        description="Trace the program under QEMU with its registers at several run counts "
                    "and estimate the cycles one run takes on a Cortex-R5 with zero-wait "
                    "tightly coupled memory, from the timing tables of Arm's Technical "
                    "Reference Manual: interlocks, dual issue, the divider, load/store "
                    "multiples and branch prediction. Prints the estimate, its range over "
                    "the parameters the manual leaves open, a per-routine table and the "
                    "faithfulness verdict. Exit status 1 when the build is not faithful.")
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
                        help="stop each traced run after this long (default 120)")
    add_host_arguments(parser, "trace")
    record.add_arguments(parser)
    parser.set_defaults(handler=main, needs=choice.needs)


def main(args) -> int:
    json_path = writers.destination(args.json, "--json")
    record.prepare(args)
    elf, host = choice.program_and_host(args)
    settings = timing_parameters.Settings(dual_issue=not args.no_dual_issue)
    result = estimate.measure(elf, host, args.timeout, settings)
    out = writers.report_stream(json_path)
    for line in result.headline_lines(args.mhz):
        print(line, file=out)
    print(file=out)
    for line in result.routine_lines():
        print(line, file=out)
    print(file=out)
    print(result.verdict.line(), file=out)
    out.flush()
    data = result.to_dict()
    if args.mhz is not None:
        data["mhz"] = args.mhz
        data["runs_per_second"] = round(result.runs_per_second_per_mhz * args.mhz, 3)
        data["microseconds_per_run"] = round(result.cycles_per_run / args.mhz, 6)
    record.publish(args, "cycles", record.program(elf), record.host_info(host), data,
                   platform.section(host.target, host, elf, args.mhz))
    return 0 if result.verdict.ok else 1
