"""The probe kernels (probe/kernels.json, built by probe/CMakeLists.txt):
what each isolates, the open parameter it probes and the instructions one
iteration executes, and the order in which ./kestralon probe settles the
parameters.

Each kernel is a target program, probe_NAME.elf, that runs its sequence a
given number of times between two clock readings. A kernel whose
parameter is null checks a rule the manual states, with the values found."""
import os
import re
from dataclasses import dataclass
from typing import Optional

from kestralon import descriptions, paths
from kestralon.errors import UserError
from kestralon.model import timing_parameters

KERNELS_FILE = os.path.join(paths.ROOT, "probe", "kernels.json")

# The order in which the parameters are settled, each unit with the values
# found before it. Every kernel's loop ends in a taken branch, so the bubble
# after one comes first; the pairs after a branch target next, since the
# other pairing kernels' first pair follows the loop's branch. The
# predictor's four are settled together: the hashing, the history's length
# and what enters it decide together which branches share a hint, and the
# hysteresis matters only where they do. The veneer's kernel, on the
# return stack, comes after the bubble it costs when predicted, and so do
# the jump tables' (a predicted jump is a taken branch); the VFP
# divider's and the VFP pairs' run only where the core has the unit, and
# are left at their defaults elsewhere. Whose outcomes pick a hint comes
# after the predictor's four: their kernels are written for a global
# history, and its kernel tells it under any of their values.
UNITS = (
    ("taken_branch_bubble",),
    ("pair_at_branch_target",),
    ("dual_issue_data_pairs",),
    ("paired_branches",),
    ("dual_issue_multi_cycle_first",),
    ("vfp_integer_pairs",),
    ("multiple_base_latency",),
    ("address_offset_register",),
    ("load_to_early_register",),
    ("pc_write_cycles",),
    ("it_cycles",),
    ("cp15_read_cycles",),
    ("veneer_branch",),
    ("jump_table_branch",),
    ("vfp_divide_blocks",),
    ("history_bits", "history_all_branches", "index_hash", "thrash_hysteresis"),
    ("pattern_history",),
)


@dataclass(frozen=True)
class Kernel:
    name: str
    parameter: Optional[str]  # None: a check of a rule the manual states
    isolates: str
    sequence: tuple  # one iteration's instructions as objdump shows them, branches bare
    thumb: bool = False
    rule: str = ""  # for a check, where the manual states it
    fpu: bool = False  # runs floating-point instructions: built for a core with the unit only

    @property
    def program(self) -> str:
        """Its CMake target and file name, without .elf."""
        return f"probe_{self.name}"


_BRANCH = re.compile(r"(?:blx|bl|b)(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?")


def shown(text: str) -> str:
    """An instruction as kernels.json writes it: objdump's text without a
    Thumb width suffix, a branch or call to a label without its target."""
    mnemonic, _, operands = text.partition(" ")
    mnemonic = mnemonic.removesuffix(".w").removesuffix(".n")
    if _BRANCH.fullmatch(mnemonic) and not operands.strip().startswith(("r", "sb", "sl", "fp",
                                                                        "ip", "sp", "lr", "pc")):
        return mnemonic
    return f"{mnemonic} {operands.strip()}".strip()


def mismatch(kernel: Kernel, listing: list):
    """How one iteration as traced ((address, text, executions) in address
    order) differs from what KERNEL says it executes; None when it does not."""
    again = [f"{text} at {address:#x} ({executions} times)"
             for address, text, executions in listing if executions != 1]
    if again:
        return f"not every instruction runs once an iteration: {', '.join(again)}"
    traced = [shown(text) for _, text, _ in listing]
    claimed = list(kernel.sequence)
    for number, (got, said) in enumerate(zip(traced, claimed), 1):
        if got != said:
            return f"instruction {number} of an iteration is {got}, not {said}"
    if len(traced) != len(claimed):
        return f"an iteration executes {len(traced)} instructions, not {len(claimed)}"
    return None


_HINT = "fix the list of probe kernels"


def load(path: str = KERNELS_FILE) -> list:
    """The kernels, in the file's order."""
    where = descriptions.shown(path)

    def _bad(problem: str) -> UserError:
        return descriptions.DescriptionError(where, problem, _HINT)

    data = descriptions.read(path, where, _HINT)
    loop = tuple(data.get("loop", ()))
    kernels = []
    for entry in data.get("kernels", ()):
        name, parameter = entry.get("name"), entry.get("parameter")
        if not isinstance(name, str) or not name.isidentifier():
            raise _bad(f"a kernel's name {name!r} is not an identifier")
        if parameter is not None and parameter not in timing_parameters.BY_NAME:
            raise _bad(f"kernel {name} probes {parameter!r}, not an open parameter")
        body = tuple(entry.get("body", ()))
        if not body or not all(isinstance(text, str) for text in body):
            raise _bad(f"kernel {name} has no body of instructions")
        sequence = (tuple(entry.get("prologue", ())) + body * int(entry.get("repeat", 1))
                    + loop)
        if parameter is None and not entry.get("rule"):
            raise _bad(f"kernel {name} probes no parameter and names no rule it checks")
        kernels.append(Kernel(name, parameter, str(entry.get("isolates", "")), sequence,
                              bool(entry.get("thumb", False)), str(entry.get("rule", "")),
                              bool(entry.get("fpu", False))))
    if len({k.name for k in kernels}) != len(kernels):
        raise _bad("two kernels have one name")
    return kernels


def for_target(kernels: list, target) -> list:
    """The kernels a core runs: those of the floating-point unit only where
    the target's core has one."""
    return [kernel for kernel in kernels if not kernel.fpu or target.fpu is not None]


def unit_kernels(kernels: list, unit: tuple) -> list:
    """The kernels that probe a parameter of UNIT."""
    return [kernel for kernel in kernels if kernel.parameter in unit]


def checks(kernels: list) -> list:
    """The kernels of rules the manual states."""
    return [kernel for kernel in kernels if kernel.parameter is None]
