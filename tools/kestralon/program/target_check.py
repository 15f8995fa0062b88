"""Whether a program is built for the target before anything runs it: a
program for another core does not fail under the host, it hangs until the
time limit. The target's core facts (its architecture and profile, the core
names a build may carry, where its exception vectors are) come from its
target.json."""
import os
import struct

from kestralon import paths
from kestralon.plugins import targets
from kestralon.program import placement
from kestralon.program.elf import Elf, ElfError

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
            or attributes.get("TAG_CPU_ARCH") != targets.ARCHITECTURES.get(core.arch)
            or named_other_core):
        shown = _describe(elf, ("TAG_CPU_ARCH_PROFILE", "TAG_CPU_ARCH", "TAG_CPU_NAME"))
        return f"{elf.path} is built for another core ({shown}), not the {core.name}; {hint}"
    return None


def fpu_needed(elf: Elf) -> bool:
    """Whether ELF's build attributes say it runs floating-point
    instructions: a VFP architecture (Tag_FP_arch), or floating-point
    arguments passed in VFP registers (Tag_ABI_VFP_args, the hard-float ABI)."""
    attributes = elf.attributes
    return bool(attributes.get("TAG_FP_ARCH")) or attributes.get("TAG_ABI_VFP_ARGS") == 1


def _fpu_problem(elf: Elf, target):
    if not fpu_needed(elf):
        return None
    shown = _describe(elf, ("TAG_FP_ARCH", "TAG_ABI_VFP_ARGS"))
    core = target.core
    if target.fpu is None:
        return (f"{elf.path} is built for a floating-point unit ({shown}), which the {core.name} "
                f"of target {target.name} does not have; run it on target {targets.FPU_TARGET}, "
                "whose core has one")
    fp_arch = elf.attributes.get("TAG_FP_ARCH")
    if fp_arch and fp_arch not in target.fp_architectures:
        return (f"{elf.path} is built for another floating-point unit ({shown}), not the "
                f"{core.name}'s {target.fpu}; build it with -mfpu=vfpv3-d16")
    return None


def _address(value: int) -> str:
    return f"{value:#x}" if value else "0"


def _vectors_problem(elf: Elf, target):
    core = target.core
    at = core.vectors_at
    hint = build_hint(target)
    code = elf.loaded_bytes(at, 4 * VECTORS)
    if code is None:
        if elf.loaded_bytes(elf.entry & ~1, 2) is not None:
            return None  # a program with its own layout, started at its entry: a warning
        return (f"{elf.path} has no exception vectors at address {_address(at)}, where the "
                f"{core.name} starts, and no code at its entry point; {hint}")
    for index, word in enumerate(struct.unpack(f"<{VECTORS}I", code)):
        if not _is_vector(word):
            return (f"{elf.path} has no exception vectors at address {_address(at)}: the word at "
                    f"{at + 4 * index:#x} is {word:#010x}, not a branch to a handler; {hint}")
    return None


def _memory_problem(elf: Elf, target):
    """A section that takes memory outside every memory of a board target:
    a program linked for another board, which would load where this one has
    nothing (or something else) and never run."""
    memories = placement.target_memories(target.folder) if target.folder else None
    if not memories:
        return None
    for section in sorted((s for s in elf.sections if s.allocated and s.size),
                          key=lambda s: s.address):
        end = section.address + section.size
        if not any(m["start"] <= section.address and end <= m["end"] for m in memories):
            return (f"{elf.path} is linked for another board: its {section.name} at "
                    f"{section.address:#010x}-{end - 1:#010x} is outside target {target.name}'s "
                    f"memories ({placement.memory_text(memories)}); build it for this target "
                    f"(./kestralon count --target {target.name} builds "
                    f"{_relative(target.elf)}), or give the --target it was built for")
    return None


def _relative(path: str) -> str:
    return os.path.relpath(path, paths.ROOT)


def warnings(elf: Elf, target) -> list:
    """What the user should know before ELF runs on TARGET: a program linked
    without the exception vectors (newlib's stock layout) runs, since every
    host starts a program at its entry point, but nothing catches a fault."""
    at = target.core.vectors_at
    if elf.loaded_bytes(at, 4 * VECTORS) is not None:
        return []
    return [f"warning: {elf.path} has no exception vectors at address {_address(at)}, so it "
            "runs from its entry point and a CPU exception on the target will not be reported "
            "(the run then lasts until its time limit); build it with the project's start-up "
            "to have faults reported"]


def check_target_program(path: str, target=None) -> Elf:
    """The program at PATH, read, once it is known to be built for TARGET (a
    targets.Target; the default target when None); otherwise an ElfError (a
    usage error) whose message is the whole line for the user: what is
    wrong and what to do."""
    target = target or targets.load()
    try:
        elf = Elf(path)
    except ElfError as error:
        raise ElfError(f"{error}; give the path of a program built for the target") from None
    problem = (_core_problem(elf, target) or _fpu_problem(elf, target)
               or _memory_problem(elf, target) or _vectors_problem(elf, target))
    if problem:
        raise ElfError(problem)
    return elf
