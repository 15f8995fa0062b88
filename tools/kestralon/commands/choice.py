"""The program, target and host that a command's arguments choose (--elf,
--target, --host, --remote), the packages that choice needs, the results
history they choose (--results, --no-record), and the part of the program
measured (--from, --to) with what it is typed."""
import contextlib
import os

from kestralon import options, packages, paths
from kestralon.building import host_tools, tree_lock, trees
from kestralon.console import say
from kestralon.errors import USAGE, UserError
from kestralon.trace.tracing import RUN_COUNTS
from kestralon.plugins import hosts, targets
from kestralon.program import program, target_check
from kestralon.program.elf import Elf, ElfError
from kestralon.results import record, result_files, store


def needs(args) -> list:
    """The packages of the tools, the trace engine and the result's schema,
    of the host, and of the build unless a built program is given."""
    roles = ((packages.TOOLS, packages.ENGINE, packages.SCHEMA)
             + (() if args.elf else (packages.BUILD,)))
    return packages.for_roles(*roles) + packages.for_host(args.host, args.remote)


def measuring_needs(args) -> list:
    """needs(), and the packages the host's measured runs need (QEMU's
    counting plug-in is built for this machine)."""
    return list(dict.fromkeys(needs(args) + packages.for_measured_runs(args.host)))


def _tools(args, measured: bool, traced: bool) -> list:
    """The host tools of the runs a command makes under the host the
    arguments choose (at --remote, or the server --server-command starts)."""
    remote = args.remote if args.remote is not None else getattr(args, "server_command", None)
    return host_tools.for_runs(args.host, remote, measured=measured, traced=traced)


def tracing_tools(args) -> list:
    """The tools of a command that traces the program (count, cycles, probe)."""
    return _tools(args, measured=False, traced=True)


def measuring_tools(args) -> list:
    """The tools of a command that traces the program and measures it (run,
    compare)."""
    return _tools(args, measured=True, traced=True)


def measured_run_tools(args) -> list:
    """The tools of a command that measures the program without tracing it
    (preflight)."""
    return _tools(args, measured=True, traced=False)


def program_path(args) -> str:
    """The path of the program the arguments choose, before it is built."""
    return args.elf if args.elf is not None else targets.load(args.target).elf


def target_for(args):
    """The target named (--target, else $KEST_PLATFORM); when none is, a
    program given with --elf whose build attributes say it needs the
    floating-point unit runs on the target whose core has one, and any other
    on the default target. A program that cannot be read is left to the
    program check to report."""
    if targets.named(args.target) or args.elf is None:
        return targets.load(args.target)
    try:
        needs_fpu = target_check.fpu_needed(Elf(args.elf))
    except (ElfError, OSError):
        needs_fpu = False
    return targets.load(targets.FPU_TARGET if needs_fpu else None)


SERVER_OPTIONS = ("server", "server_command", "server_console")


def load_host(args, target):
    """The host --host names, for TARGET's programs: --remote for a debug
    server or a farm's server; a farm's host (its --remote an identity) runs
    here only when --local says so; what the arguments say of a board's debug
    server: its kind beside --remote or --server-command, and the command
    that starts it instead of --remote."""
    local = getattr(args, "local", False)
    if args.host in hosts.known():
        by_identity = getattr(hosts.load_module(args.host), "REMOTE_KIND", "") == "identity"
        if local and not by_identity:
            raise UserError(f"--local is for a farm's host (--host lava); --host {args.host} "
                            "runs here unless --remote is given", USAGE)
        if local and args.remote is not None:
            raise UserError("give --local or --remote, not both", USAGE)
        if by_identity and not local and args.remote is None:
            raise UserError(f"--host {args.host} runs a job on a server (--remote IDENTITY, "
                            "from lavacli's configuration) or here (--local); give one", USAGE)
    given = {name: getattr(args, name) for name in SERVER_OPTIONS
             if getattr(args, name, None) is not None}
    command = given.get("server_command")
    if given and args.host != "gdb":
        raise UserError("--server, --server-command and --server-console are for a board's "
                        "debug server: give them with --host gdb", USAGE)
    if command is not None and args.remote is not None:
        raise UserError("--server-command starts the server on a port of this machine; give "
                        "it or --remote, not both", USAGE)
    if given.get("server") is not None and command is None and args.remote is None:
        raise UserError("--server names the kind of debug server at --remote or "
                        "--server-command; give one of them", USAGE)
    if given.get("server_console") is not None and command is None:
        raise UserError("--server-console says where a server started with --server-command "
                        "puts the console; give --server-command", USAGE)
    return hosts.load(args.host, target, args.remote, **given)


@contextlib.contextmanager
def program_and_host(args, built: str = "kestralon"):
    """(Program, host): the program given with --elf, or the project's
    program BUILT built for the target, read once and checked to be built
    for the target before anything runs it (a program for another core would only hang or fault
    under the host), and the host loaded for that target. A program built
    here keeps its build tree locked (shared) until the block ends, so that
    no other command rebuilds it while it is measured."""
    target = target_for(args)
    host = load_host(args, target)
    with contextlib.ExitStack() as held:
        if args.elf is None:
            elf = os.path.join(os.path.dirname(trees.build_target(target)), f"{built}.elf")
            held.enter_context(tree_lock.locked(target.build_dir, shared=True))
        else:
            elf = args.elf
        chosen = program.read(elf, target)
        for warning in chosen.warnings:
            say(warning)
        yield chosen, host


def add_results_argument(parser) -> None:
    parser.add_argument("--results", metavar="PATH", type=options.name,
                        help=f"the results history (default: ${store.ENVIRONMENT}, else "
                             f"{os.path.relpath(store.DEFAULT_PATH, paths.ROOT)} in the checkout)")


def add_record_arguments(parser) -> None:
    """--results and --no-record, for every command that publishes a result."""
    add_results_argument(parser)
    parser.add_argument("--no-record", action="store_true",
                        help="do not record the result in the results history")


def history_path(args) -> str:
    return store.path_of(getattr(args, "results", None))


def inputs(args) -> tuple:
    """(path, what it is) of the files a measuring command reads, which none
    of its outputs may replace: the program and the results history."""
    return ((program_path(args), "the program it measures"),
            (history_path(args), "the results history"))


def publish(args, document: dict) -> record.Published:
    """DOCUMENT written to --json and recorded unless --no-record, once it
    has passed the strict reading every result gets when it is read back: a
    result that reading would refuse is a fault of the tools, and is neither
    written nor recorded."""
    found = result_files.problems(document)
    if found:
        raise UserError(f"the {document['command']} result made here fails its own reading "
                        f"({found[0]}); this is a fault of the tools, so it was neither "
                        "written nor recorded", USAGE)
    return record.publish(document, args.json, history_path(args), not args.no_record)


def add_region_arguments(parser) -> None:
    """--from and --to: one region of a program, traced once."""
    parser.add_argument("--from", dest="region_from", metavar="SYMBOL|ADDRESS",
                        help="measure the region from each arrival at this function or "
                             "address to the next arrival at --to, in a program that runs to "
                             "its end, traced once")
    parser.add_argument("--to", dest="region_to", metavar="SYMBOL|ADDRESS",
                        help="where the region of --from ends (that instruction not counted)")


def region_of(args):
    """(from, to) as given, or None; a UserError when only one is given."""
    if (args.region_from is None) != (args.region_to is None):
        raise UserError("--from and --to go together; give both ends of the region", USAGE)
    if args.region_from is None:
        return None
    if getattr(args, "function", None) is not None:
        raise UserError("--function or --from/--to: give one of them", USAGE)
    return args.region_from, args.region_to


def typed_input(args) -> bytes:
    """What a program traced once is typed: --input, else the project's
    program its run count and another nothing."""
    typed = args.input if args.input is not None else (
        f"{RUN_COUNTS[0]}" if args.elf is None else "")
    return typed.encode() + (b"\n" if typed and not typed.endswith("\n") else b"")
