"""The program's instructions as binutils disassembles them: objdump -d on
the ELF, which knows ARM from Thumb by the mapping symbols ($a, $t) and
prints each instruction's encoding, mnemonic and operands."""
import re
import shutil
import subprocess
from dataclasses import dataclass

from kestralon.errors import USAGE, UserError

OBJDUMP = "arm-none-eabi-objdump"
INSTALL_HINT = ("install it with: sudo apt-get install binutils-arm-none-eabi (or run any "
                "./kestralon command, which installs what it needs)")

# '    8970:\te92d41f0 \tpush\t{r4, r5, r6, r7, r8, lr}' (ARM),
# '    ba34:\tea80 0c01 \teor.w\tip, r0, r1' (Thumb, 32-bit) or '    ba3c:\td137      \tbne.n\t...'.
_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{4}(?: [0-9a-f]{4})?|[0-9a-f]{8}) *\t([^\t\n]+)\t?([^\n]*)$",
                   re.MULTILINE)


@dataclass(frozen=True)
class Instruction:
    address: int
    size: int  # 2 or 4 bytes
    thumb: bool
    mnemonic: str  # as objdump prints it, e.g. 'ldreq.w'
    operands: str  # without objdump's trailing comment


def _strip_comment(operands: str) -> str:
    # objdump appends '@ 0x...' or '; 0x...' and '<symbol+off>' after targets.
    for mark in ("\t@", " @", "\t;", " ;"):
        cut = operands.find(mark)
        if cut >= 0:
            operands = operands[:cut]
    return operands.strip()


def parse(text: str) -> dict:
    """address -> Instruction for every instruction line of objdump -d TEXT."""
    program = {}
    for address, raw, mnemonic, operands in _LINE.findall(text):
        mnemonic = mnemonic.strip()
        if mnemonic.startswith("."):  # .word, .short: literal data in the text
            continue
        thumb = len(raw) != 8
        size = 2 if len(raw) == 4 else 4
        program[int(address, 16)] = Instruction(int(address, 16), size, thumb, mnemonic,
                                                _strip_comment(operands))
    return program


def disassemble(elf: str) -> dict:
    """address -> Instruction for every instruction of ELF."""
    tool = shutil.which(OBJDUMP)
    if tool is None:
        raise UserError(f"{OBJDUMP} not found; {INSTALL_HINT}", USAGE)
    # objdump names the file in its output: a path need not be UTF-8.
    result = subprocess.run([tool, "-d", elf], capture_output=True, text=True, errors="replace",
                            check=False)
    if result.returncode != 0:
        said = result.stderr.strip().splitlines()
        raise UserError(f"{OBJDUMP} cannot disassemble {elf}"
                        f"{': ' + said[-1] if said else ''}; give the path of a built program")
    return parse(result.stdout)
