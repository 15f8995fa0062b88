"""The program, target and host that a command's arguments choose (--elf,
--target, --host, --remote), and the packages that choice needs."""
import contextlib

from kestralon import packages
from kestralon.building import tree_lock, trees
from kestralon.console import say
from kestralon.plugins import hosts, targets
from kestralon.program import program


def needs(args) -> list:
    """The packages of the tools, of the host, and of the build unless a
    built program is given."""
    roles = (packages.TOOLS,) if args.elf else (packages.TOOLS, packages.BUILD)
    return packages.for_roles(*roles) + packages.for_host(args.host, args.remote)


def program_path(args) -> str:
    """The path of the program the arguments choose, before it is built."""
    return args.elf if args.elf is not None else targets.load(args.target).elf


@contextlib.contextmanager
def program_and_host(args):
    """(Program, host): the program given with --elf, or the project's built
    for the target, read once and checked to be built for the target before
    anything runs it (a program for another core would only hang or fault
    under the host), and the host loaded for that target. A program built
    here keeps its build tree locked (shared) until the block ends, so that
    no other command rebuilds it while it is measured."""
    target = targets.load(args.target)
    host = hosts.load(args.host, target, args.remote)
    with contextlib.ExitStack() as held:
        if args.elf is None:
            elf = trees.build_target(target)
            held.enter_context(tree_lock.locked(target.build_dir, shared=True))
        else:
            elf = args.elf
        chosen = program.read(elf, target)
        for warning in chosen.warnings:
            say(warning)
        yield chosen, host
