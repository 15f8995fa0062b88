"""./kestralon count: exact instructions per run, the profile of one run and
whether the build makes every call the benchmark requires."""
from kestralon.commands import choice
from kestralon.trace import estimate
from kestralon.trace import instructions
from kestralon.report import platform, record, writers
from kestralon.options import add_host_arguments, positive_seconds


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "count", help="count the instructions of one run exactly, per routine, "
                      "and check the required calls",
        description="Trace the program under QEMU (directly or under GDB, --host) at several "
                    "run counts and print the exact instructions per run, a per-routine "
                    "profile of one run and whether every required call into module two is "
                    "made. Exit status 1 when it is not.")
    parser.add_argument("--elf", metavar="PATH",
                        help="count this built program instead of building the project's")
    parser.add_argument("--json", metavar="FILE", help="also write the result as JSON to FILE")
    parser.add_argument("--timeout", type=positive_seconds, default=120.0, metavar="SECONDS",
                        help="stop each traced run after this long (default 120)")
    add_host_arguments(parser, "trace")
    record.add_arguments(parser)
    parser.set_defaults(handler=main, needs=choice.needs)


def main(args) -> int:
    json_path = writers.destination(args.json, "--json")
    record.prepare(args)
    elf, host = choice.program_and_host(args)
    result = instructions.measure(elf, host, args.timeout)
    out = writers.report_stream(json_path)
    print(f"instructions per run: {result.per_run}", file=out)
    print(file=out)
    for line in result.profile_lines():
        print(line, file=out)
    print(file=out)
    cycles, cycles_error = estimate.try_measure(elf, host, args.timeout)
    for line in estimate.summary_lines(cycles, cycles_error):
        print(line, file=out)
    print(file=out)
    print(result.verdict.line(), file=out)
    out.flush()
    record.publish(args, "count", record.program(elf), record.host_info(host),
                   {**result.to_dict(), **estimate.fields(cycles, cycles_error)},
                   platform.section(host.target, host, elf))
    return 0 if result.verdict.ok else 1
