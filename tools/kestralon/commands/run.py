"""./kestralon run: the benchmark on the target under the semihosting host,
its final values validated and the result summarised, optionally as JSON.

The run count is calibrated by default, fed with --runs, or typed by the
user with --interactive, who then sees the program's output as it comes."""
import sys

from kestralon.commands import choice
from kestralon.console import say
from kestralon.errors import DROPPED, UserError
from kestralon.measuring import calibrate, command_results, harness, measurement, repeat, verdict
from kestralon.options import (add_host_arguments, clock_mhz, examples, positive_seconds,
                               repeats, run_count)
from kestralon.plugins import processes
from kestralon.report import measured_cycles, reportable, summary
from kestralon.report.progress import Progress
from kestralon.results import record, writers


DEFAULT_TIMEOUT = 3600.0


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "run", help="run the benchmark under the semihosting host, validate and summarise it",
        description="Build the benchmark for the target (unless --elf is given), run it "
                    "under the semihosting host (QEMU unless --host says otherwise), check "
                    "every final value and summarise the result. Without "
                    "--runs or --interactive the run count is calibrated so that the "
                    "program's own measured time reaches --min-seconds. Exit status: 0 valid, "
                    "1 invalid result or target failure, 2 usage or set-up error, 3 valid "
                    "but the core's counter contradicts the clock, so its measured cycles "
                    "were dropped.",
        epilog=examples("./kestralon run",
                        "./kestralon run --runs 30000000 --repeat 5 --json run.json"))
    count = parser.add_mutually_exclusive_group()
    count.add_argument("--runs", type=run_count, metavar="N",
                       help="feed N as the run count instead of calibrating")
    count.add_argument("--interactive", action="store_true",
                       help="let the program ask for the run count on the terminal")
    parser.add_argument("--min-seconds", type=positive_seconds, default=10.0, metavar="S",
                        help="calibrate until the program measures at least S s (default 10)")
    parser.add_argument("--timeout", type=positive_seconds, metavar="SECONDS",
                        help="the time limit of any single run (default: "
                             f"{calibrate.FIRST_TRIAL_TIMEOUT:g} s for the first calibration "
                             "trial, then a few times what the trials show a run needs, at "
                             f"most {DEFAULT_TIMEOUT:g} s; {DEFAULT_TIMEOUT:g} s with --runs "
                             "or --interactive)")
    parser.add_argument("--repeat", type=repeats, default=1, metavar="N",
                        help="take N measured runs of the chosen count, each validated, and "
                             "give the median, min and max of their rates (default 1)")
    parser.add_argument("--json", metavar="FILE",
                        help="also write the result, with the raw transcript, to FILE "
                             "(- for standard output)")
    parser.add_argument("--elf", metavar="PATH",
                        help="run this built program instead of building the project's")
    parser.add_argument("--mhz", type=clock_mhz, metavar="F",
                        help="the core's clock: also give the measured and estimated cycles "
                             "as time per run and runs per second at F MHz")
    add_host_arguments(parser)
    choice.add_record_arguments(parser)
    parser.set_defaults(handler=main, needs=choice.measuring_needs, tools=choice.measuring_tools)


def _measure(args, program, host) -> verdict.BenchmarkResult:
    """The measured run, its count and estimate, and the decision on them."""
    timeout = args.timeout if args.timeout is not None else DEFAULT_TIMEOUT
    # The traces need nothing of the measured run, so they are made beside
    # it, in a process of their own at a lower priority; their figures are
    # kept only for a run that ended well, as if made after it.
    with processes.beside(lambda: measurement.measure(program, host, timeout)) as traces:
        outcome, source, calibration, samples = _measured(args, program.path, host, timeout)
        figures = traces.result() if outcome.ok else None
    return verdict.BenchmarkResult(outcome, source, calibration, figures, samples)


def _measured(args, elf: str, host, timeout: float) -> tuple:
    """(outcome, how its count was chosen, calibration, repeated samples)."""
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
        calibration = calibrate.calibrate(elf, host, args.min_seconds, timeout, say,
                                          Progress(), first_timeout=first)
        outcome = calibration.outcome
    samples = (repeat.take(outcome, args.repeat, timeout, host, Progress())
               if args.repeat > 1 and outcome.ok else None)
    return outcome, source, calibration, samples


def _server_mhz(host):
    """The core's clock as the host's debug server reports it, where it does."""
    return host.core_mhz()


def main(args) -> int:
    if args.interactive and args.repeat > 1:
        raise UserError("--repeat takes runs of a count it knows: give --runs or let it "
                        "calibrate, not --interactive")
    json_path, = writers.destinations([("--json", args.json, "json")], choice.inputs(args))
    record.prepare(choice.history_path(args), not args.no_record)
    with choice.program_and_host(args) as (program, host):
        host_info = record.host_info(host)
        result = _measure(args, program, host)
        program.check_unchanged()
    outcome = result.outcome
    report = writers.report_stream(json_path)
    if not args.interactive:  # an interactive run was shown as it came
        report.write_bytes(outcome.stdout.encode("latin-1"))
        sys.stderr.write(outcome.stderr)
    where = record.platform_section(host.target, host, program, args.mhz)
    # A calibrated run's first trial is short: its clock readings show the link's delay.
    shortest = result.calibration.first if result.calibration is not None else None
    server_mhz = _server_mhz(host)
    clock = measured_cycles.clock(outcome, args.mhz, server_mhz,
                                  command_results.link_delay(shortest, args.mhz or server_mhz))
    program_section = record.program(program)
    typed = command_results.RunResult(result, args.mhz, clock)
    typed.reportable = reportable.of(typed, program_section, host_info, where["placement"],
                                     where, clock)
    for line in summary.summary_lines(result, program, host_info, typed.reportable["line"],
                                      args.mhz, where, clock):
        print(line, file=report)
    published = choice.publish(args, record.envelope("run", program_section, host_info, typed,
                                                     where))
    if not result.valid:
        say(result.decision.line)
    report.check(published.kept())
    if result.valid and clock is not None and clock.agrees is False:
        say(f"valid, but the measured cycles were dropped: the core clock check "
            f"{clock.line.split(':', 1)[0]} ({_mhz_text(clock)}); give the core's real clock "
            "with --mhz, or check the board's clock set-up with ./kestralon preflight "
            f"(exit status {DROPPED})")
        return DROPPED
    return result.exit_status


def _mhz_text(check) -> str:
    high = f"{check.high_mhz:,.0f}" if check.high_mhz is not None else "any higher"
    return (f"{check.implied_mhz:,.0f} MHz by the counter, {check.low_mhz:,.0f} to {high} "
            "MHz by the program's clock")
