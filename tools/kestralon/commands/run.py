"""./kestralon run: the benchmark on the target under the semihosting host,
its final values validated and the result summarised, optionally as JSON.

The run count is calibrated by default, fed with --runs, or typed by the
user with --interactive, who then sees the program's output as it comes."""
import os
import sys

from kestralon.report import platform, record, summary, writers
from kestralon.measuring import calibrate
from kestralon.commands import choice
from kestralon.measuring import harness
from kestralon.measuring import verdict
from kestralon.trace import estimate
from kestralon.trace import instructions
from kestralon.program.target_check import check_target_program
from kestralon.errors import UserError
from kestralon.options import add_host_arguments, clock_mhz, positive_seconds, run_count
from kestralon.report.progress import Progress


DEFAULT_TIMEOUT = 3600.0


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "run", help="run the benchmark under the semihosting host, validate and summarise it",
        description="Build the benchmark for the target (unless --elf is given), run it "
                    "under the semihosting host (QEMU unless --host says otherwise), check "
                    "every final value and summarise the result. Without "
                    "--runs or --interactive the run count is calibrated so that the "
                    "program's own measured time reaches --min-seconds. Exit status: 0 valid, "
                    "1 invalid result or target failure, 2 usage or set-up error.")
    count = parser.add_mutually_exclusive_group()
    count.add_argument("--runs", type=run_count, metavar="N",
                       help="feed N as the run count instead of calibrating")
    count.add_argument("--interactive", action="store_true",
                       help="let the program ask for the run count on the terminal")
    parser.add_argument("--min-seconds", type=positive_seconds, default=10.0, metavar="S",
                        help="calibrate until the program measures at least S s (default 10)")
    parser.add_argument("--timeout", type=positive_seconds, metavar="SECONDS",
                        help="stop any single run after this long (default: "
                             f"{DEFAULT_TIMEOUT:g}, and {calibrate.FIRST_TRIAL_TIMEOUT:g} for "
                             "the first calibration trial)")
    parser.add_argument("--json", metavar="FILE",
                        help="also write the result, with the raw transcript, to FILE "
                             "(- for standard output)")
    parser.add_argument("--elf", metavar="PATH",
                        help="run this built program instead of building the project's")
    parser.add_argument("--mhz", type=clock_mhz, metavar="F",
                        help="the core's clock: also give the measured and estimated cycles "
                             "as time per run and runs per second at F MHz")
    add_host_arguments(parser)
    record.add_arguments(parser)
    parser.set_defaults(handler=main, needs=choice.needs)


def _say(text: str) -> None:
    print(f"kestralon: {text}", file=sys.stderr, flush=True)


def _setup(args):
    """The program to run, its build facts and the host."""
    elf, host = choice.program_and_host(args)
    host_info = summary.HostInfo(host.NAME, host.version())
    if not os.path.isfile(elf):
        raise UserError(f"no program at {elf}; give the path of a built target program")
    # A program for another core would only hang or fault under the host.
    program = summary.program_info(check_target_program(elf, host.target))
    return elf, host, host_info, program


def _measure(args, elf: str, host) -> verdict.BenchmarkResult:
    """The measured run, its count and the decision on them."""
    timeout = args.timeout if args.timeout is not None else DEFAULT_TIMEOUT
    calibration = None
    if args.interactive:
        source = "typed"
        outcome = harness.run_validated(elf, None, timeout, host)
    elif args.runs is not None:
        source = "given"
        with Progress().running(f"run of {args.runs:,} runs", None):
            outcome = harness.run_validated(elf, args.runs, timeout, host)
    else:
        source = "calibrated"
        first = args.timeout if args.timeout is not None else calibrate.FIRST_TRIAL_TIMEOUT
        calibration = calibrate.calibrate(elf, host, args.min_seconds, timeout, _say,
                                          Progress(), first_timeout=first)
        outcome = calibration.outcome
    count = error = cycles = cycles_error = None
    countable = getattr(host, "CAN_TRACE", True)
    if outcome.ok and countable:
        count, error = instructions.try_measure(elf, host, timeout)
        # The estimated Cortex-R5 cycles: a figure, not part of the decision.
        cycles, cycles_error = estimate.try_measure(elf, host, timeout)
    return verdict.BenchmarkResult(outcome, source, calibration, countable, count, error,
                                   cycles, cycles_error)


def main(args) -> int:
    json_path = writers.destination(args.json, "--json")
    record.prepare(args)
    elf, host, host_info, program = _setup(args)
    result = _measure(args, elf, host)
    outcome = result.outcome
    report = writers.report_stream(json_path)
    if not args.interactive:  # an interactive run was shown as it came
        report.flush()
        report.buffer.write(outcome.stdout.encode("latin-1"))
        report.buffer.flush()
        sys.stderr.write(outcome.stderr)
    where = platform.section(host.target, host, elf, args.mhz)
    for line in summary.summary_lines(result, program, host_info, args.mhz) \
            + platform.summary_lines(where):
        print(line, file=report)
    report.flush()
    record.publish(args, "run", record.program(elf), host_info,
                   summary.result_object(result, args.mhz), where)
    if not result.valid:
        print(f"kestralon: {result.decision.line}", file=sys.stderr)
    return result.exit_status
