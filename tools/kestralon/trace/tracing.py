"""The traced runs that the count and the cycle estimate both come from:
the program run under the host at several run counts with the same number
of digits, every executed instruction logged with the register file it saw.
Its start-up, dialogue and report then execute the same instructions at
each count, so the difference between two traces is the runs alone; the
runs before the measured ones warm up the branch predictor.

The counts are small so that the traced loop takes milliseconds: the
program then always reports a time too small for rates, and its output,
like its instructions, is the same on every machine."""
import os
import resource
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass

from kestralon.errors import INVALID, UserError
from kestralon.plugins import processes

RUN_COUNTS = (10, 20, 30)


@dataclass(frozen=True)
class Traces:
    run_counts: tuple  # ascending
    logs: tuple  # the trace of each run count, in the same order


# Free space below this after a traced run means the trace may be cut short.
LEAST_FREE_BYTES = 1 << 20


def _trace_problem(log: str, what: str):
    """Why the trace LOG of the run WHAT is cut short, if it is: a full disk
    or a file size limit (usage errors), or the trace limit (a failed run)."""
    size = os.path.getsize(log) if os.path.exists(log) else 0
    folder = os.path.dirname(log)
    space = os.statvfs(folder)
    if space.f_bavail * space.f_frsize < LEAST_FREE_BYTES:
        return UserError(f"cannot write the instruction trace: the disk of {folder} is full; "
                         "free some space, or set TMPDIR to a folder on a disk with room")
    soft, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    if soft != resource.RLIM_INFINITY and size >= soft:
        return UserError(f"cannot write the instruction trace: files may be at most {soft} "
                         "bytes here (ulimit -f); raise the limit")
    if size >= processes.TRACE_LIMIT:
        return UserError(f"the trace of {what.removeprefix('the traced ')} reached "
                         f"{processes.TRACE_LIMIT:,} bytes and was stopped: the program runs far "
                         "longer than the benchmark, or does not end", status=INVALID)
    return None


def traced_run(elf: str, host, timeout: float, runs: int, log: str,
               trace_registers: bool = True) -> bytes:
    """The output of ELF run under HOST with RUNS typed as its run count and
    its instructions traced to LOG (with the registers if TRACE_REGISTERS);
    a failure is a UserError."""
    return run_traced(elf, host, timeout, f"{runs}\n".encode(), log, f" of {runs} runs",
                      trace_registers)


def run_traced(elf: str, host, timeout: float, typed: bytes, log: str, runs: str = "",
               trace_registers: bool = True, streamed: bool = False) -> bytes:
    """The output of ELF run under HOST once, TYPED on its console, its
    instructions traced to LOG (STREAMED: a FIFO a reader empties as it is
    written, which no disk or file limit cuts short); RUNS (' of 10 runs')
    names the run in a failure's line."""
    what = f"the traced run{runs}"
    try:
        result = host.run(elf, typed, timeout, trace=log, trace_registers=trace_registers)
    except FileNotFoundError as error:
        raise UserError(f"{error}; build it first or give the path of a built program") from None
    problem = None if streamed else _trace_problem(log, what)
    if problem is not None:
        raise problem
    if result.output_overflow:
        raise UserError(f"{what} kept printing, far past the length of the benchmark's "
                        "report, and was stopped; check that it is the benchmark",
                        status=INVALID)
    if result.timed_out:
        raise UserError(f"{what} did not finish within {timeout:g} s and was stopped; give a "
                        "longer --timeout, or a program that runs to its end", status=INVALID)
    said = (result.stderr or b"").decode("utf-8", "replace").strip().splitlines()
    if result.status is None:
        detail = f" ({said[-1]})" if said else ""
        raise UserError(f"{what} ended without an exit status from the host{detail}; run it "
                        "with platform/hosts/run-on-target to see why", status=INVALID)
    if result.status != 0:
        detail = f": {said[-1]}" if said else ""
        raise UserError(f"the program failed when traced{runs.replace(' of ', ' at ')} (exit "
                        f"status {result.status}{detail}); run it with platform/hosts/"
                        "run-on-target to see why", status=INVALID)
    return result.stdout or b""


def check_outputs(outputs: list, run_counts: tuple) -> None:
    """The program's outputs at each run count must have one length, or its
    start-up and report would not cancel out."""
    if len({len(out) for out in outputs}) != 1:
        lengths = ", ".join(f"{len(out)} bytes at {runs} runs"
                            for out, runs in zip(outputs, run_counts))
        raise UserError(f"the program's output differs in length with the run count ({lengths}), "
                        "so its start-up and report do not cancel out; run the count again",
                        status=INVALID)


@contextmanager
def traced(elf: str, host, timeout: float, run_counts: tuple = RUN_COUNTS):
    """Traces of ELF under HOST at each of RUN_COUNTS, run side by side, each
    run limited to TIMEOUT seconds; removed when the block ends."""
    with processes.scratch_folder("kestralon-trace-") as scratch:
        logs = tuple(os.path.join(scratch, f"exec-{runs}.log") for runs in run_counts)
        with ThreadPoolExecutor(len(run_counts)) as pool:
            outputs = list(pool.map(lambda pair: traced_run(elf, host, timeout, *pair),
                                    zip(run_counts, logs)))
        check_outputs(outputs, run_counts)
        yield Traces(tuple(run_counts), logs)
