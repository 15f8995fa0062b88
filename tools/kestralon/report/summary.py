"""The summary after a run and its figures as one JSON object: the
"result" of the kestralon-result/2 envelope (report/record.py), which holds
the program and the host."""
from dataclasses import dataclass

from kestralon.program import sizes
from kestralon.report import measured_cycles
from kestralon.trace import estimate
from kestralon.trace import instructions
from kestralon.program.elf import Elf

LABEL_WIDTH = 22


@dataclass(frozen=True)
class ProgramInfo:
    """How the program was built, from the ELF alone."""
    elf: str
    compilers: list
    flags: list  # the recorded compiler command lines, one per distinct one
    module_sizes: dict  # module -> sizes.ModuleSize


def program_info(elf: Elf) -> ProgramInfo:
    """The build facts of ELF, a program already read."""
    return ProgramInfo(elf.path, elf.compilers(), elf.command_lines(), sizes.module_sizes(elf))


@dataclass(frozen=True)
class HostInfo:
    name: str
    version: str


def _row(label: str, value) -> str:
    return f"{label + ':':<{LABEL_WIDTH}}{value}"


def _count_text(outcome, source: str, calibration) -> str:
    if outcome.runs is None:
        return "none: the program read no count"
    if source == "typed":
        return f"{outcome.runs:,} (typed at the console)"
    if source == "calibrated" and calibration is not None:
        reached = "" if calibration.reached else " (did not reach the minimum)"
        return f"{outcome.runs:,} (calibrated{reached}: {calibration.reason})"
    return f"{outcome.runs:,} ({source})"


def summary_lines(result, program: ProgramInfo, host: HostInfo, mhz=None) -> list:
    """The summary of RESULT, a verdict.BenchmarkResult; MHZ is the core's
    clock when the user gave it."""
    outcome = result.outcome
    lines = ["", "--- kestralon run summary ---", _row("run count", _count_text(
        outcome, result.source, result.calibration))]
    seconds = outcome.measured_seconds
    t = outcome.transcript
    if t.rates_printed:
        lines.append(_row("measured time", f"{seconds} s" if seconds is not None
                          else "not a whole number of seconds (see verdict)"))
        lines.append(_row("microseconds per run", t.microseconds_text.strip()))
        lines.append(_row("runs per second", t.per_second_text.strip()))
    else:
        lines.append(_row("measured time", "below 2 s: the program printed no rates; "
                                           "give more runs for them"))
    lines.append(_row("verdict", result.decision.line))
    lines.append(_row("compiler", "; ".join(program.compilers) or "not recorded in the program"))
    lines.append(_row("flags", "; ".join(program.flags)
                      or "not recorded (build with -frecord-gcc-switches)"))
    lines.append("module sizes in bytes (text counts the module's functions):")
    for module, size in program.module_sizes.items():
        lines.append(_row(f"  {module}", size.line()))
    lines.append(_row("semihosting host", f"{host.name}, {host.version}"))
    lines.append(_row("program", program.elf))
    if result.countable and outcome.ok:
        lines.extend(instructions.summary_lines(result.count, result.count_error))
        lines.extend(estimate.summary_lines(result.cycles, result.cycles_error))
    elif outcome.ok:
        lines.extend(instructions.summary_lines(None, NOT_TRACED))
        lines.extend(estimate.summary_lines(None, NOT_TRACED))
    if outcome.ok:
        lines.extend(measured_cycles.summary_lines(outcome, result.cycles, mhz))
    return lines


# Why a host that cannot trace has no count or estimate of its own.
NOT_TRACED = ("this host cannot trace the program's instructions; ./kestralon count and "
              "cycles give them for the same program under --host qemu")


def result_object(result, mhz=None) -> dict:
    """The figures of RESULT, a verdict.BenchmarkResult."""
    outcome, calibration = result.outcome, result.calibration
    t = outcome.transcript
    return {
        "program_version": t.version,
        "runs": outcome.runs,
        "run_count_source": result.source,
        "calibration": calibration.to_dict() if calibration is not None else None,
        "rates_printed": t.rates_printed,
        "measured_seconds": outcome.measured_seconds,
        "microseconds_per_run": t.microseconds,
        "runs_per_second": t.per_second,
        "microseconds_per_run_text": t.microseconds_text,
        "runs_per_second_text": t.per_second_text,
        "valid": result.decision.valid,
        "verdict": result.decision.line,
        "problems": list(result.decision.problems),
        "failure": outcome.failure,
        "exit_status": outcome.status,
        "wall_seconds": round(outcome.wall_seconds, 3),
        # Every reported variable, as printed, beside its "should be" line.
        "final_values": [{"name": name, "value": reported.value,
                          "should_be": reported.should_be}
                         for name, reported in t.values.items()],
        "transcript": outcome.stdout,
        "instruction_count": result.count.to_dict() if result.count is not None else None,
        "instruction_count_error": result.count_error,
        "cycle_estimate": result.cycles.to_dict() if result.cycles is not None else None,
        "cycle_estimate_error": result.cycles_error,
        **_not_traced(result),
        **measured_cycles.fields(outcome, result.cycles, mhz),
    }


def _not_traced(result) -> dict:
    """A host that cannot trace says so where the count would be."""
    if result.countable or not result.outcome.ok:
        return {}
    return {"instruction_count_error": NOT_TRACED, "cycle_estimate_error": NOT_TRACED}
