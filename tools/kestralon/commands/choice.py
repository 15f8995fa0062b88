"""The program, target and host that a command's arguments choose (--elf,
--target, --host, --remote), and the packages that choice needs."""
from kestralon import packages
from kestralon.building import trees
from kestralon.plugins import hosts, targets
from kestralon.program import program


def needs(args) -> list:
    """The packages of the tools, of the host, and of the build unless a
    built program is given."""
    roles = (packages.TOOLS,) if args.elf else (packages.TOOLS, packages.BUILD)
    return packages.for_roles(*roles) + packages.for_host(args.host, args.remote)


def program_and_host(args) -> tuple:
    """(Program, host): the program given with --elf, or the project's built
    for the target, read once and checked to be built for the target before
    anything runs it (a program for another core would only hang or fault
    under the host), and the host loaded for that target."""
    target = targets.load(args.target)
    host = hosts.load(args.host, target, args.remote)
    elf = trees.build_target(target) if args.elf is None else args.elf
    return program.read(elf, target), host
