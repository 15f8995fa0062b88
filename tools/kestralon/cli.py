"""Command line of ./kestralon: one subcommand per tool."""
import argparse
import errno
import fcntl
import os
import signal
import sys

from kestralon import VERSION, paths, stopping
from kestralon.building import host_tools
from kestralon.commands import (compare, completion, count, cycles, diff, history, preflight,
                                probe, report, run, test)
from kestralon.console import say
from kestralon.errors import USAGE, UserError
from kestralon.safe_text import printable
from kestralon.options import examples
from kestralon.results import writers
from kestralon import packages

SUBCOMMANDS = [run, test, count, cycles, probe, preflight, compare, history, diff, report,
               completion]
NO_INSTALL = "--no-install"


class OneLineParser(argparse.ArgumentParser):
    """A usage error is one line that says where the full usage is."""

    def error(self, message):
        self.exit(USAGE, f"{self.prog}: {printable(message)}; see {self.prog} --help\n")

    def format_help(self):
        # The examples after the options keep their lines (argparse would
        # fill them into one paragraph).
        epilog, self.epilog = self.epilog, None
        try:
            text = super().format_help()
        finally:
            self.epilog = epilog
        return text + (f"\n{epilog}\n" if epilog else "")


def version_text() -> str:
    """The benchmark's version and the harness's own revision."""
    from kestralon.results import provenance
    project = provenance.project(paths.ROOT)
    if project["revision"] is None:
        return f"kestralon {VERSION} (harness revision unknown: not a git checkout)"
    dirty = ", with uncommitted changes" if project["dirty"] else ""
    return f"kestralon {VERSION} (harness revision {project['revision'][:12]}{dirty})"


class VersionAction(argparse.Action):
    """--version, which asks git only when given."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        print(version_text())
        parser.exit(0)


def _no_install_argument(parser, default) -> None:
    parser.add_argument(NO_INSTALL, action="store_true", default=default,
                        help="install no missing Debian package: name them and exit 2 "
                             f"(or set ${packages.NO_INSTALL_VARIABLE})")


def parser() -> argparse.ArgumentParser:
    top = OneLineParser(
        prog="kestralon",
        description="Build, run, check and measure the Kestralon benchmark on the Cortex-R5.",
        epilog=examples("./kestralon run", "./kestralon count --json count.json",
                        "./kestralon COMMAND --help"))
    top.add_argument("--version", action=VersionAction,
                     help="show the benchmark's version and the harness's revision")
    _no_install_argument(top, False)
    # The parser itself, for the commands that describe the command line
    # (completion): they are given it rather than import this module.
    top.set_defaults(parser=top)
    subparsers = top.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in SUBCOMMANDS:
        module.add_parser(subparsers)
    for name, command in subparsers.choices.items():
        if name != "test":  # whose options are ctest's
            # Also after the command; the default leaves one before it alone.
            _no_install_argument(command, argparse.SUPPRESS)
    return top


def parse(argv: list) -> argparse.Namespace:
    top = parser()
    # Options of ./kestralon itself may come before the command.
    lead = 0
    while lead < len(argv) and argv[lead] == NO_INSTALL:
        lead += 1
    if argv[lead:lead + 1] == ["test"] and not set(argv[lead + 1:lead + 2]) & {"-h", "--help"}:
        # Everything after "test" is ctest's, options included, except
        # --no-install before any "--": ctest would ignore it silently, after
        # every package had been installed.
        rest = argv[lead + 1:]
        ours = rest[:rest.index("--")] if "--" in rest else rest
        refused = NO_INSTALL in ours
        rest = [word for word in ours if word != NO_INSTALL] + rest[len(ours):]
        args = top.parse_args(argv[:lead] + ["test"])
        args.no_install = args.no_install or refused
        args.ctest_args = rest[1:] if rest[:1] == ["--"] else rest
        return args
    args, extra = top.parse_known_args(argv)
    if extra:
        # Said by the command's own parser, whose --help lists its options.
        _command_parser(top, argv).error(f"unrecognized arguments: {' '.join(extra)}")
    return args


def _command_parser(top, argv: list) -> argparse.ArgumentParser:
    """The parser of the command ARGV names (its first word that is one; a
    command's own options may reuse the name "command"), else TOP."""
    for action in top._actions:
        if isinstance(action, argparse._SubParsersAction):
            named = next((word for word in argv if word in action.choices), None)
            return action.choices[named] if named is not None else top
    return top


def _usable(number: int) -> bool:
    """Whether descriptor NUMBER is open for its stream's direction. A shell
    that runs a script with a stream closed (2>&-) can leave the script's
    own file, read-only, at that number."""
    try:
        mode = fcntl.fcntl(number, fcntl.F_GETFL) & os.O_ACCMODE
    except OSError:
        return False
    return mode != (os.O_WRONLY if number == 0 else os.O_RDONLY)


def _open_closed_streams() -> None:
    """Standard input, output and error on /dev/null where they were closed
    (<&-, >&-): a file opened later would otherwise take their number, and
    the report would go into it, or a host read its input from it. The
    report to a closed standard output is told as lost."""
    for number in (0, 1, 2):
        if _usable(number):
            continue
        null = os.open(os.devnull, os.O_RDWR)
        if null != number:
            os.dup2(null, number)
            os.close(null)
        stream = open(number, "r" if number == 0 else "w", closefd=False)
        if number == 0:
            sys.stdin = stream
        elif number == 1:
            sys.stdout = stream
            writers.stdout_was_closed()
        else:
            sys.stderr = stream


# What to do about the system errors a user can meet in any command.
_REMEDIES = {
    errno.EMFILE: "raise the limit on open files (ulimit -n) and run again",
    errno.ENFILE: "the system has too many files open; close some programs and run again",
    errno.ENOSPC: "free some space there and run again",
    errno.EDQUOT: "free some space there (the disk quota is full) and run again",
    errno.ENOMEM: "free some memory (or raise ulimit -v) and run again",
}


def system_refused(error: OSError) -> str:
    """The one line for ERROR, an OSError no command turned into a message."""
    what = error.strerror or str(error)
    where = f": {error.filename}" if error.filename else ""
    remedy = _REMEDIES.get(error.errno, "check the file or folder it names and run again; if "
                                         "it persists, report it with the command")
    return f"the system refused an operation: {what}{where}; {remedy}"


def main(argv=None) -> int:
    _open_closed_streams()
    # A file name that is not UTF-8 reaches the console as \xNN, not as a traceback.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    args = parse(sys.argv[1:] if argv is None else argv)
    stopping.catch()
    try:
        # Arguments first, then the packages this command needs (a command
        # that names none needs the tools' own).
        needs = getattr(args, "needs", None)
        install = packages.installs_allowed(args.no_install)
        if not install:
            # Later set-up steps (the host's QEMU for the cycle model) see it too.
            os.environ[packages.NO_INSTALL_VARIABLE] = "1"
        packages.ensure(needs(args) if needs else packages.for_roles(packages.TOOLS),
                        install=install)
        # Then the host tools its runs use, so that one that cannot be built
        # stops the command before anything runs.
        tools = getattr(args, "tools", None)
        if tools is not None:
            host_tools.prepare(tools(args))
        return args.handler(args)
    except UserError as error:
        say(str(error))
        return error.status
    except KeyboardInterrupt:
        say("interrupted")
        return 128 + signal.SIGINT
    except stopping.Stopped as stop:
        say(f"stopped by {stop.name}")
        return 128 + stop.signum
    except BrokenPipeError:
        # The reader went away (| head): say so once, where it can be seen.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        say("the output was closed before the command ended (broken pipe)")
        return USAGE
    except OSError as error:
        # The system refused something no command expected it to refuse (a
        # descriptor past the limit, a full disk): one line, not a traceback.
        say(system_refused(error))
        return USAGE
