"""Command line of ./kestralon: one subcommand per tool."""
import argparse
import os
import signal
import sys

from kestralon import VERSION
from kestralon.commands import compare, count, cycles, diff, history, report, run, test
from kestralon.console import say
from kestralon.errors import USAGE, UserError
from kestralon import packages

SUBCOMMANDS = [run, test, count, cycles, compare, history, diff, report]
# Signals that end the harness. Each becomes an exception in the main
# thread, so every host's process group is killed and every temporary
# trace removed on the way out, as after an error.
STOPPING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """The harness was told to stop by SIGNUM."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, _frame):
    raise Stopped(signum)


class OneLineParser(argparse.ArgumentParser):
    """A usage error is one line that says where the full usage is."""

    def error(self, message):
        self.exit(USAGE, f"{self.prog}: {message}; see {self.prog} --help\n")

    def format_help(self):
        # The examples after the options keep their lines (argparse would
        # fill them into one paragraph).
        epilog, self.epilog = self.epilog, None
        try:
            text = super().format_help()
        finally:
            self.epilog = epilog
        return text + (f"\n{epilog}\n" if epilog else "")


def parser() -> argparse.ArgumentParser:
    top = OneLineParser(
        prog="kestralon",
        description="Build, run, check and measure the Kestralon benchmark on the Cortex-R5.")
    top.add_argument("--version", action="version", version=f"kestralon {VERSION}")
    subparsers = top.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in SUBCOMMANDS:
        module.add_parser(subparsers)
    return top


def parse(argv: list) -> argparse.Namespace:
    top = parser()
    if argv[:1] == ["test"] and not set(argv[1:2]) & {"-h", "--help"}:
        # Everything after "test" is ctest's, options included.
        rest = argv[1:]
        args = top.parse_args(["test"])
        args.ctest_args = rest[1:] if rest[:1] == ["--"] else rest
        return args
    return top.parse_args(argv)


def main(argv=None) -> int:
    args = parse(sys.argv[1:] if argv is None else argv)
    for signum in STOPPING_SIGNALS:
        signal.signal(signum, _stop)
    try:
        # Arguments first, then the packages this command needs (a command
        # that names none needs the tools' own).
        needs = getattr(args, "needs", None)
        packages.ensure(needs(args) if needs else packages.for_roles(packages.TOOLS))
        return args.handler(args)
    except UserError as error:
        say(str(error))
        return error.status
    except KeyboardInterrupt:
        say("interrupted")
        return 128 + signal.SIGINT
    except Stopped as stop:
        say(f"stopped by {signal.Signals(stop.signum).name}")
        return 128 + stop.signum
    except BrokenPipeError:
        # The reader went away (| head): say so once, where it can be seen.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        say("the output was closed before the command ended (broken pipe)")
        return USAGE
