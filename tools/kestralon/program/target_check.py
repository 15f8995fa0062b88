"""Whether a program is built for the target before anything runs it: a
program for another core does not fail under the host, it hangs until the
time limit. The target's core facts (its architecture and profile, the core
names a build may carry, where its exception vectors are) come from its
target.json."""
import struct

from kestralon.plugins import targets
from kestralon.program.elf import Elf, ElfError

# Tag_CPU_arch values of the Arm ELF ABI's build attributes, by name.
ARCHITECTURES = {"v4": 1, "v4T": 2, "v5T": 3, "v5TE": 4, "v5TEJ": 5, "v6": 6, "v6KZ": 7,
                 "v6T2": 8, "v6K": 9, "v7": 10, "v6-M": 11, "v6S-M": 12, "v7E-M": 13,
                 "v8": 14, "v8-R": 15}
VECTORS = 8  # reset, undefined, SVC, prefetch abort, data abort, reserved, IRQ, FIQ


def build_hint(target) -> str:
    cpu = " ".join(flag for flag in target.cpu_flags if flag.startswith("-mcpu="))
    return f"build it for the {target.core.name} with the project's settings ({cpu})"


def _is_vector(word: int) -> bool:
    """An ARM-state branch to a handler: b LABEL or ldr pc, [pc, #OFFSET]."""
    return (word & 0xFF000000) == 0xEA000000 or (word & 0xFF7FF000) == 0xE51FF000


def _describe(elf: Elf, tags: tuple) -> str:
    from elftools.elf.descriptions import describe_attr_tag_arm  # Elf has imported it
    shown = [describe_attr_tag_arm(tag, elf.attributes[tag], None).strip()
             for tag in tags if tag in elf.attributes]
    return ", ".join(shown)


def _core_problem(elf: Elf, target):
    core = target.core
    attributes = elf.attributes
    hint = build_hint(target)
    if "TAG_CPU_ARCH_PROFILE" not in attributes and "TAG_CPU_ARCH" not in attributes:
        return f"{elf.path} has no build attributes (.ARM.attributes) naming its core; {hint}"
    name = str(attributes.get("TAG_CPU_NAME", "")).lower()
    # The real build records a number ("7") for the name; only another
    # Cortex core's name is a sign of the wrong build.
    named_other_core = name.startswith("cortex-") and name not in core.compatible_cpus
    if (attributes.get("TAG_CPU_ARCH_PROFILE") != ord(core.arch_profile)
            or attributes.get("TAG_CPU_ARCH") != ARCHITECTURES.get(core.arch)
            or named_other_core):
        shown = _describe(elf, ("TAG_CPU_ARCH_PROFILE", "TAG_CPU_ARCH", "TAG_CPU_NAME"))
        return f"{elf.path} is built for another core ({shown}), not the {core.name}; {hint}"
    return None


def _address(value: int) -> str:
    return f"{value:#x}" if value else "0"


def _vectors_problem(elf: Elf, target):
    core = target.core
    at = core.vectors_at
    hint = build_hint(target)
    code = elf.loaded_bytes(at, 4 * VECTORS)
    if code is None:
        return (f"{elf.path} has no exception vectors at address {_address(at)}, where the "
                f"{core.name} starts (no code is loaded there); {hint}")
    for index, word in enumerate(struct.unpack(f"<{VECTORS}I", code)):
        if not _is_vector(word):
            return (f"{elf.path} has no exception vectors at address {_address(at)}: the word at "
                    f"{at + 4 * index:#x} is {word:#010x}, not a branch to a handler; {hint}")
    return None


def check_target_program(path: str, target=None) -> Elf:
    """The program at PATH, read, once it is known to be built for TARGET (a
    targets.Target; the default target when None); otherwise an ElfError (a
    usage error) whose message is the whole line for the user: what is
    wrong and what to do."""
    target = target or targets.load()
    elf = check_core(path, target)
    problem = _vectors_problem(elf, target)
    if problem:
        raise ElfError(problem)
    return elf


def check_core(path: str, target=None) -> Elf:
    """As check_target_program, for a program that need not start at the
    core's vectors (a host that loads an ELF starts it at its entry point):
    only its core is checked."""
    target = target or targets.load()
    try:
        elf = Elf(path)
    except ElfError as error:
        raise ElfError(f"{error}; give the path of a program built for the target") from None
    problem = _core_problem(elf, target)
    if problem:
        raise ElfError(problem)
    return elf
