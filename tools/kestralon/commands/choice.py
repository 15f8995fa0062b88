"""The program, target and host that a command's arguments choose (--elf,
--target, --host, --remote), and the packages that choice needs."""
from kestralon.building import trees
from kestralon.plugins import hosts
from kestralon import packages
from kestralon.plugins import targets


def needs(args) -> set:
    """The roles of scripts/debian-packages.txt: the tools, the host, and
    the build packages unless a built program is given."""
    return {packages.TOOLS} | packages.host_roles(args) | (set() if args.elf else {packages.BUILD})


def program_and_host(args) -> tuple:
    """(ELF, host): the program given with --elf, or the project's built for
    the target, and the host loaded for that target."""
    target = targets.load(args.target)
    host = hosts.load(args.host, target, args.remote)
    elf = trees.build_target(target) if args.elf is None else args.elf
    return elf, host
