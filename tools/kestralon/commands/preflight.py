"""./kestralon preflight: a board's set-up checked in a minute, before a
long run: the server, its semihosting, the load, the FPU, the counter, two
programs in one session; then a verdict and the time a calibrated run
would take over this link."""
from kestralon.commands import choice
from kestralon.errors import INVALID
from kestralon.measuring import board_checks
from kestralon.options import add_host_arguments, clock_mhz, examples, positive_seconds

DEFAULT_TIMEOUT = 120.0


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "preflight", help="check a board's debug server and set-up before a long run",
        description="Run two short programs in one session through the host (a board's "
                    "debug server with --host gdb --remote) and print one line per check, "
                    "each failure with its fix: the server answers, and which it is; "
                    "semihosting serves the console; the image loads where the target "
                    "places it and reads back; the FPU is on (R5F targets); the cycle "
                    "counter counts, at a rate near --mhz; one session runs two programs "
                    "in a row, the second written over the first and started at its entry "
                    "in Thumb state. Ends with a verdict and the time a calibrated run would take "
                    "over this link. Exit status: 0 ready, 1 a check failed, 2 usage or "
                    "set-up error.",
        epilog=examples("./kestralon preflight --host gdb --remote localhost:3334 "
                        "--target am263x-am243x --mhz 400"))
    parser.add_argument("--mhz", type=clock_mhz, metavar="F",
                        help="the core's clock: the counter's rate is checked against it")
    parser.add_argument("--elf", metavar="PATH",
                        help="check with this built program instead of the project's (the "
                             "project's program entered in Thumb state)")
    parser.add_argument("--min-seconds", type=positive_seconds, default=10.0, metavar="S",
                        help="the --min-seconds of the run to estimate (default 10)")
    parser.add_argument("--timeout", type=positive_seconds, default=DEFAULT_TIMEOUT,
                        metavar="SECONDS", help="stop either program after this long "
                                                f"(default {DEFAULT_TIMEOUT:g})")
    add_host_arguments(parser, "check")
    parser.set_defaults(handler=main, needs=choice.needs)


def lines(result: board_checks.Preflight, target_name: str, host_version: str) -> list:
    shown = [f"preflight of {target_name} through {host_version}"]
    for check in result.checks:
        fix = f"; fix: {check.fix}" if check.fix else ""
        shown.append(f"  {check.status:<5} {check.name + ':':<14}{check.said}{fix}")
    if result.ready:
        shown.append(f"verdict: ready; a calibrated run takes about "
                     f"{result.estimate_seconds:.0f} s on the board over this link (each "
                     f"program after the first {result.link_seconds:.1f} s of it), then its "
                     "count and estimate traced here")
    else:
        failed = [check.name for check in result.checks if check.status == board_checks.FAIL]
        shown.append(f"verdict: not ready: fix {', '.join(failed)} (the lines marked "
                     f"{board_checks.FAIL}), then run preflight again")
    return shown


# The project's program entered in Thumb state, as newlib's start-up is in
# the default build: a debugger that starts a later program of the session
# in ARM state faults at once at its entry.
PROGRAM = "kestralon-thumb-entry"


def main(args) -> int:
    with choice.program_and_host(args, PROGRAM) as (program, host):
        try:
            result = board_checks.check(program, host, args.mhz, args.timeout, args.min_seconds)
        finally:
            host.close()
    for line in lines(result, host.target.name, host.version()):
        print(line)
    return 0 if result.ready else INVALID
