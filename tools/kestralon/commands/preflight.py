"""./kestralon preflight: a board's set-up checked in a minute, before a
long run: the server, its semihosting, the load, the FPU, the counter, two
programs in one session; then a verdict and the time a calibrated run
would take over this link."""
from kestralon.commands import choice
from kestralon.errors import INVALID
from kestralon.measuring import board_checks
from kestralon.options import add_host_arguments, clock_mhz, examples, positive_seconds
from kestralon.results import writers

DEFAULT_TIMEOUT = 120.0
SCHEMA = "kestralon-preflight/1"  # the --json document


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
    parser.add_argument("--json", metavar="FILE",
                        help="also write every check and the verdict as JSON to FILE (- for "
                             "standard output)")
    add_host_arguments(parser, "check")
    parser.set_defaults(handler=main, needs=choice.measuring_needs,
                        tools=choice.measured_run_tools)


def header_line(target_name: str, host_version: str) -> str:
    return f"preflight of {target_name} through {host_version}"


def check_line(check: board_checks.BoardCheck) -> str:
    fix = f"; fix: {check.fix}" if check.fix else ""
    return f"  {check.status:<5} {check.name + ':':<14}{check.said}{fix}"


def verdict_line(result: board_checks.Preflight) -> str:
    if result.ready:
        return (f"verdict: ready; a calibrated run takes about {result.estimate_seconds:.0f} s "
                f"on the board over this link (each program after the first "
                f"{result.link_seconds:.1f} s of it), then its count and estimate traced here")
    failed = [check.name for check in result.checks if check.status == board_checks.FAIL]
    return (f"verdict: not ready: fix {', '.join(failed)} (the lines marked "
            f"{board_checks.FAIL}), then run preflight again")


def to_json(result: board_checks.Preflight, target_name: str, host) -> dict:
    return {"schema": SCHEMA, "target": target_name, "host": host.version(),
            "remote": host.remote, "debug_server": host.debug_server(), "ready": result.ready,
            "checks": [{"name": check.name, "status": check.status, "said": check.said,
                        "fix": check.fix or None} for check in result.checks],
            "estimate_seconds": (round(result.estimate_seconds, 1)
                                 if result.estimate_seconds is not None else None),
            "link_seconds": (round(result.link_seconds, 3)
                             if result.link_seconds is not None else None),
            "verdict": verdict_line(result)}


# The project's program entered in Thumb state, as newlib's start-up is in
# the default build: a debugger that starts a later program of the session
# in ARM state faults at once at its entry.
PROGRAM = "kestralon-thumb-entry"


def main(args) -> int:
    json_path, = writers.destinations([("--json", args.json, "json")])
    out = writers.report_stream(json_path)
    with choice.program_and_host(args, PROGRAM) as (program, host):
        # Each check is printed as it ends: over a slow link the whole
        # takes minutes.
        print(header_line(host.target.name, host.version()), file=out, flush=True)
        try:
            result = board_checks.check(
                program, host, args.mhz, args.timeout, args.min_seconds,
                ended=lambda check: print(check_line(check), file=out, flush=True))
        finally:
            host.close()
    print(verdict_line(result), file=out)
    out.flush()
    if json_path is not None:
        writers.write_json(json_path, to_json(result, host.target.name, host))
    out.check()
    return 0 if result.ready else INVALID
