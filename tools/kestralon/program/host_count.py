"""What QEMU itself counted of a run (platform/hosts/qemu_count): at each
semihosting call the program made, the instructions executed up to and
including it, where the call is, and the host's clock as it was made. From
it, the instructions between the program's two clock readings (the measured
run as the host saw it, which nothing the program prints or does to its own
counters can change) and the host's seconds between them.

QEMU 7.2's plug-ins cannot read registers, so a call's operation is not
known; the clock readings are told by their place. They are the calls made
from the C library's clock routine (_gettimeofday, which time() calls),
found in the program's code, and the benchmark reads the clock twice: a
run whose clock routine makes its call other than exactly twice, or whose
call there has a condition (counted whether or not it traps), cannot be
counted. A call elsewhere (a write, the run count's read) is never taken
for a clock reading, whatever it does, and none may come between the two:
the runs make no semihosting calls."""
from dataclasses import dataclass
from typing import Optional

# The routine of the C library's clock that time() calls (newlib's).
CLOCK_ROUTINE = "_gettimeofday"
# What the plug-in recognises as semihosting calls, as QEMU serves them on an
# A- or R-profile core: the ARM ones under any condition but 0xF.
THUMB_CALLS = (0xdfab, 0xbabc)  # SVC 0xAB, HLT 0x3C
ARM_CALLS = (0x0f123456, 0x010f0070)  # SVC 0x123456, HLT 0xF000, without the condition
CLOCK_READINGS = 2


@dataclass(frozen=True)
class Call:
    executed: int  # instructions executed up to and including the call
    address: int
    conditional: bool
    seconds: float  # the host's clock (CLOCK_REALTIME) as the call was made


@dataclass(frozen=True)
class Calls:
    calls: tuple  # of Call, in the order they were made
    total: Optional[int]  # every instruction of the run; None when QEMU did not exit
    overflowed: bool  # more calls than the plug-in lists


def parse(text: str) -> Calls:
    """The plug-in's file, as text; lines it does not write are an error."""
    calls, total, overflowed = [], None, False
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        try:
            if words == ["overflow"]:
                overflowed = True
            elif len(words) == 2 and words[0] == "end":
                total = int(words[1])
            elif len(words) in (3, 4) and words[3:] in ([], ["conditional"]):
                calls.append(Call(int(words[0]), int(words[1], 16), len(words) == 4,
                                  float(words[2])))
            else:
                raise ValueError(line)
        except ValueError:
            raise ValueError(f"line {number} of QEMU's call count is not one it writes: "
                             f"{line[:80]!r}") from None
    return Calls(tuple(calls), total, overflowed)


def _instructions(code: bytes, thumb: bool):
    """(offset, size, bytes) of each instruction of CODE, in order."""
    offset = 0
    while offset + 2 <= len(code):
        if not thumb:
            if offset + 4 > len(code):
                return
            yield offset, 4, code[offset:offset + 4]
            offset += 4
            continue
        half = int.from_bytes(code[offset:offset + 2], "little")
        size = 4 if half >> 11 in (0b11101, 0b11110, 0b11111) else 2
        yield offset, size, code[offset:offset + size]
        offset += size


def is_call(instruction: bytes) -> bool:
    if len(instruction) == 2:
        return int.from_bytes(instruction, "little") in THUMB_CALLS
    word = int.from_bytes(instruction, "little")
    return (word & 0x0fffffff) in ARM_CALLS and word >> 28 != 0xf


def clock_sites(elf) -> tuple:
    """The addresses of the semihosting calls in the clock routine of ELF (an
    elf.Elf); empty when it has no such routine or the routine makes none."""
    routine = elf.symbol(CLOCK_ROUTINE)
    if routine is None or not routine.is_function or routine.size <= 0:
        return ()
    code = elf.loaded_bytes(routine.address, routine.size)
    if code is None:
        return ()
    return tuple(routine.address + offset for offset, _, instruction
                 in _instructions(code, routine.thumb) if is_call(instruction))


def between_clock_readings(calls: Calls, sites: tuple) -> tuple:
    """(the instructions executed after the first clock reading's call up
    to and including the second's, None), or (None, why they cannot be
    told)."""
    if not sites:
        return None, (f"the program has no semihosting call in {CLOCK_ROUTINE}, the C library's "
                      "clock routine, so its clock readings cannot be told from its other calls; "
                      "build it with the project's toolchain (newlib's semihosting library)")
    if calls.total is None:
        return None, ("QEMU's count of the run ends early: the run did not exit normally, or "
                      "the count could not be written (a full disk, a file size limit)")
    readings = [call for call in calls.calls if call.address in sites]
    if any(call.conditional for call in readings):
        return None, (f"the clock routine's call at {readings[0].address:#x} has a condition, so "
                      "QEMU cannot tell whether it was made")
    if calls.overflowed and len(readings) < CLOCK_READINGS:
        return None, "the program made more semihosting calls than QEMU's count lists"
    if len(readings) != CLOCK_READINGS:
        return None, (f"the program read the clock {len(readings)} times where the benchmark "
                      f"reads it {CLOCK_READINGS} times, before and after its runs")
    first, second = (calls.calls.index(reading) for reading in readings)
    inside = calls.calls[first + 1:second]
    if inside:
        return None, (f"the program made {len(inside)} other semihosting calls between its clock "
                      f"readings (the first at {inside[0].address:#x}), where the benchmark's "
                      "runs make none")
    return readings[1].executed - readings[0].executed, None


def seconds_between_clock_readings(calls: Calls, sites: tuple) -> Optional[float]:
    """The host's seconds from the first clock reading's call to the
    second's, where the program read the clock exactly twice; else None."""
    readings = [call for call in calls.calls if call.address in sites]
    if len(readings) != CLOCK_READINGS:
        return None
    return readings[1].seconds - readings[0].seconds
