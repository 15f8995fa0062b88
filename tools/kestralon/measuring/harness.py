"""One run of a benchmark program under the semihosting host, fed its run
count, with its transcript parsed and validated. A time-out, a crash or a
cut-short transcript is a failure with its own message."""
from __future__ import annotations

import contextlib
import functools
import os
import signal
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

from kestralon.building import host_tools
from kestralon.plugins import processes
from kestralon.program import counter
from kestralon.program import elf as elf_file
from kestralon.program import host_count
from kestralon.program import rates
from kestralon.program import transcript
from kestralon.program import validate
from kestralon.verdict_codes import Code

if TYPE_CHECKING:
    from kestralon.program.counter import Reading

FAULT_PREFIX = "kestralon: target fault: "


@dataclass
class Outcome:
    elf: str
    runs: Optional[int]  # None when a typed count never reached the program
    timeout: float
    stdout: str  # the program's console output, every byte kept (latin-1)
    stderr: str
    status: Optional[int]
    timed_out: bool
    wall_seconds: float  # host time of the whole run, start-up included
    # Host time over what the program's clock spans, where the host can tell
    # (hosts.Result.timed_seconds), else the whole run's.
    timed_seconds: float
    transcript: transcript.Transcript
    verdict: validate.ValuesVerdict
    failure: Optional[str]  # why the run itself failed; None when it ended normally
    # The core's cycle counter over the runs, or why not.
    counter: Optional[Reading] = None
    counter_error: Optional[str] = None
    counter_lines: int = 0  # how many counter reports the program printed
    # Who gave the counter's figure: 'debugger' (a board's, read at the clock
    # readings; the program's report only compared with it) or 'program';
    # why the debugger could not read it; the report against its reading.
    counter_source: Optional[str] = None
    counter_unverified: Optional[str] = None
    counter_contradiction: Optional[str] = None
    # What the host itself counted (hosts that count calls, QEMU): the
    # instructions between the clock readings, or why they cannot be told.
    host_counted: bool = False
    host_instructions: Optional[int] = None
    host_count_error: Optional[str] = None
    failure_code: Optional[Code] = None  # the code of the failure, with it
    # The host's own seconds between the program's two clock readings, where
    # it can tell them (QEMU's count, a board's breakpoints on the clock),
    # and why the program's measured time contradicts them, if it does: then
    # the outcome has no measured time and no rates.
    host_seconds: Optional[float] = None
    clock_error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.failure is None and self.verdict.ok

    @property
    def code(self) -> Code:
        """The code of the one verdict line."""
        if self.failure is not None:
            return self.failure_code
        return Code.VALID if self.verdict.ok else Code.WRONG_VALUE

    def line(self) -> str:
        """The one verdict line."""
        return self.failure if self.failure is not None else self.verdict.line()

    @property
    def program_seconds(self) -> Optional[int]:
        """The program's own measured time, when it printed rates, whether
        or not the host's clock agrees."""
        t = self.transcript
        if not t.rates_printed or self.runs is None:
            return None
        return rates.measured_seconds(self.runs, t.microseconds_text, t.per_second_text)

    @property
    def measured_seconds(self) -> Optional[int]:
        """The program's own measured time, when it printed rates that the
        host's clock does not contradict."""
        return None if self.clock_error else self.program_seconds

    @property
    def microseconds_per_run(self) -> Optional[float]:
        return None if self.clock_error else self.transcript.microseconds

    @property
    def runs_per_second(self) -> Optional[float]:
        return None if self.clock_error else self.transcript.per_second


def what_it_said(stderr_text: str) -> tuple:
    """(the target's fault line or None, the last other line stripped, or "")
    of a run's error stream, the counter's report left out."""
    said = [line for line in counter.without(stderr_text).splitlines() if line.strip()]
    fault = next((line for line in said if line.startswith(FAULT_PREFIX)), None)
    return fault, said[-1].strip() if said else ""


# Why a hard-float program faults in its start-up, where it turns the FPU on.
NO_FPU = ("the start-up turns the FPU on (CPACR, FPEXC.EN) before any C code: a fault there "
          "means the core has none; build for --target cortex-r5")


def hard_float(target) -> bool:
    """Whether TARGET's programs are built for the core's FPU."""
    return target is not None and target.core.name.endswith("F") \
        and "-mfloat-abi=hard" in target.cpu_flags


def _failure(result, timeout: float, parsed, stderr_text: str, fpu: bool = False) -> tuple:
    """(the code, the text) of why the run failed, or (None, None)."""
    if result.output_overflow:
        return Code.CRASH, ("FAILED: the program kept printing, far past the length of the "
                            "benchmark's report, and was stopped; check that it is the benchmark")
    if result.timed_out:
        return Code.TIME_OUT, (f"FAILED: the program did not finish within {timeout:g} s and was "
                               "stopped; give it a longer time limit, or fewer runs")
    fault, last = what_it_said(stderr_text)
    if fault is not None:
        why = NO_FPU if fpu and "undefined instruction" in fault else "check how it was built"
        return Code.CRASH, (f"FAILED: the program crashed on the target "
                            f"({fault[len('kestralon: '):]}, exit status {result.status}); {why}")
    said = f": {last}" if last else ""
    if result.status is None:
        return Code.TOOL_ERROR, (f"FAILED: the host ended without the program's exit "
                                 f"status{said}; run it again, and check the host if it "
                                 "happens again")
    if result.status < 0:
        return Code.TOOL_ERROR, (f"FAILED: the host was ended by "
                                 f"{_signal_name(-result.status)}{said}; run it again when "
                                 "nothing stops it")
    if result.status != 0:
        return Code.CRASH, f"FAILED: the program ended with exit status {result.status}{said}"
    reports = counter.lines(stderr_text)
    if reports > 1:
        return Code.NOT_VERIFIED, (f"FAILED: the program printed {reports} cycle counter reports "
                                   "where a run prints one, so none of them can be believed; "
                                   "check how it was built")
    missing = parsed.missing()
    if missing:
        return Code.CRASH, (f"FAILED: the transcript is cut short: it lacks {missing}; "
                            "the program stopped early or is not the benchmark")
    return None, None


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


@functools.lru_cache(maxsize=8)
def _clock_sites(path: str, size: int, modified: int) -> tuple:
    return host_count.clock_sites(elf_file.Elf(path))


def _host_count(path: str, log: str) -> tuple:
    """(instructions between the clock readings, None, the host's seconds
    between them) of a run of the program at PATH from the host's call log
    LOG, or (None, why not, the seconds or None)."""
    try:
        with open(log, encoding="ascii") as f:
            calls = host_count.parse(f.read())
    except (OSError, UnicodeDecodeError, ValueError) as error:
        return None, f"QEMU's count of the run cannot be read ({error})", None
    info = os.stat(path)
    sites = _clock_sites(path, info.st_size, info.st_mtime_ns)
    return (*host_count.between_clock_readings(calls, sites),
            host_count.seconds_between_clock_readings(calls, sites))


def _run(host, elf: str, runs: Optional[int], timeout: float, call_log: Optional[str]):
    kwargs = {"call_log": call_log} if call_log else {}
    if runs is None:
        return host.run(elf, None, timeout, echo=True, **kwargs)
    return host.run(elf, f"{runs}\n".encode(), timeout, **kwargs)


def run_validated(elf: str, runs: Optional[int], timeout: float, host) -> Outcome:
    """Run ELF under HOST with RUNS typed as the run count, stopped after
    TIMEOUT seconds. With RUNS None the user types the count at the console
    and sees the output as it comes; the count is then the one the program
    echoes. A host that counts calls (QEMU) counts the run too. Raises
    hosts.HostMissing and FileNotFoundError as host.run does."""
    counts_calls = host.COUNTS_CALLS
    if counts_calls:
        host_tools.path(host_tools.COUNT_PLUGIN)  # prepared before the command's first run
    with (processes.scratch_folder("kestralon-calls-") if counts_calls
          else contextlib.nullcontext()) as scratch:
        call_log = os.path.join(scratch, "calls.log") if counts_calls else None
        started = time.monotonic()
        result = _run(host, elf, runs, timeout, call_log)
        wall = time.monotonic() - started
        counted = _host_count(elf, call_log) if counts_calls else (None, None, None)
    stdout = (result.stdout or b"").decode("latin-1")
    parsed = transcript.parse(stdout)
    if runs is None:
        runs = parsed.count
    stderr = (result.stderr or b"").decode("utf-8", "replace")
    timed = result.timed_seconds if result.timed_seconds is not None else wall
    failure_code, failure = _failure(result, timeout, parsed, stderr,
                                     hard_float(getattr(host, "target", None)))
    outcome = Outcome(elf, runs, timeout, stdout, counter.without(stderr), result.status,
                      result.timed_out, wall, timed, parsed, validate.validate(parsed, runs),
                      failure, failure_code=failure_code)
    reported, why = counter.reading(stderr, runs, host.COUNTER_COUNTS)
    held = counter.held_to_host(reported, why, result.core_counter, runs, host.COUNTER_COUNTS)
    outcome.counter, outcome.counter_error = held.reading, held.error
    outcome.counter_source, outcome.counter_unverified = held.source, held.unverified
    outcome.counter_contradiction = held.contradiction
    outcome.counter_lines = counter.lines(stderr)
    outcome.host_counted = counts_calls
    outcome.host_instructions, outcome.host_count_error, outcome.host_seconds = counted
    if outcome.host_seconds is None:
        outcome.host_seconds = result.clock_seconds
    outcome.clock_error = rates.clock_contradiction(
        outcome.program_seconds, outcome.host_seconds, host.CLOCK_MARGIN_SECONDS)
    return outcome
