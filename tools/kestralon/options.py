"""Argument types shared by the commands, each with a message that says
what a good value is."""
import argparse
import math
import re

INT_MAX = 2**31 - 1
# ASCII decimal digits only: int() would also take "1_000" and other
# scripts' digits, which the program itself cannot read.
_DECIMAL = re.compile(r"[+-]?[0-9]+\Z")
# The longest time any one wait may be given: a week. Far beyond any run,
# and well inside what the operating system's timers take.
MAX_SECONDS = 7 * 24 * 3600


def run_count(text: str) -> int:
    """A count the program can read: any 32-bit int."""
    value = int(text, 10) if _DECIMAL.match(text) else None
    if value is None or not -INT_MAX - 1 <= value <= INT_MAX:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a run count; give a whole number up to {INT_MAX} in digits 0-9")
    return value


def positive_runs(text: str) -> int:
    value = run_count(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a run count above 0")
    return value


MAX_REPEATS = 1000


def repeats(text: str) -> int:
    """How many measured runs to take: 1 to MAX_REPEATS."""
    value = int(text, 10) if _DECIMAL.match(text) else 0
    if not 1 <= value <= MAX_REPEATS:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a number of measured runs from 1 to {MAX_REPEATS}")
    return value


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value <= MAX_SECONDS or not math.isfinite(value):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a number of seconds above 0 and at most {MAX_SECONDS}")
    return value


def add_host_arguments(parser, what: str = "run") -> None:
    """--host, --target and --remote: where and on what the program runs;
    the choices and defaults are the loaders'."""
    from kestralon.plugins import hosts, targets
    parser.add_argument("--host", default=hosts.DEFAULT, metavar="NAME",
                        help=f"the semihosting host to {what} under, a file in platform/hosts/: "
                             f"{hosts.choices_text()}")
    parser.add_argument("--target", metavar="NAME", type=name,
                        help="the target to build for, a folder in platform/targets/: "
                             f"{', '.join(targets.known())} (default: "
                             f"${targets.ENVIRONMENT_VARIABLE}, else {targets.DEFAULT})")
    parser.add_argument("--remote", metavar="HOST:PORT", type=remote_address,
                        help="with --host gdb: a board's GDB server instead of QEMU's gdbstub; "
                             "with --host lava: the LAVA server, an identity of lavacli's "
                             "configuration")
    parser.add_argument("--local", action="store_true",
                        help="with --host lava: run the job here with lava-run (as root) "
                             "instead of on a server")
    from kestralon.plugins import debug_servers
    parser.add_argument("--server", choices=debug_servers.NAMES, metavar="KIND",
                        help="with --remote: the kind of debug server there, for its monitor "
                             f"commands: {', '.join(debug_servers.NAMES)} (default "
                             f"{debug_servers.DEFAULT})")
    parser.add_argument("--server-command", metavar="COMMAND",
                        help="with --host gdb: start the board's debug server with this "
                             "command line, {port} its GDB port (and {telnet_port}, {elf}), "
                             "read the console from it and stop it at the end; for a server "
                             "that prints the console itself")
    parser.add_argument("--server-console", choices=(debug_servers.OUTPUT, debug_servers.TELNET),
                        help="with --server-command: where the server puts the console, its "
                             "own output (default) or its telnet port at {telnet_port}")


# A host name or IPv4 address, or an IPv6 address in brackets, then a port:
# all GDB's "target remote" is given, so nothing else can reach its command line.
_REMOTE = re.compile(r"(?:[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])"
                     r":([0-9]{1,5})\Z")


# A lavacli identity (--host lava): a name, with no port.
_IDENTITY = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}\Z")


def remote_address(text: str) -> str:
    """A debug server's HOST:PORT, or a lavacli identity, which the hosts
    that take a HOST:PORT refuse (plugins/hosts.load)."""
    if _IDENTITY.match(text):
        return text
    found = _REMOTE.match(text)
    if found is None or not 0 < int(found.group(1)) < 65536:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not HOST:PORT; give the debug server's host name or address and its "
            "port, e.g. localhost:3333")
    return text


def name(text: str) -> str:
    """A name that must be given if the option is: an empty one is a mistake,
    not the default."""
    if not text:
        raise argparse.ArgumentTypeError("an empty name; give one, or leave the option out")
    return text


def clock_mhz(text: str) -> float:
    """A core clock in MHz, above 0 (a Cortex-R5 runs at a few hundred)."""
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a clock frequency in MHz above 0")
    return value


def examples(*commands) -> str:
    """The epilog of a command's --help: COMMANDS as it would be typed."""
    return "examples:\n" + "\n".join(f"  {command}" for command in commands)
