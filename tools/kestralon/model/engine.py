"""Runs the trace engine (tools/engine, C++) over one traced run: QEMU
writes its instruction trace into a FIFO that the engine reads as it is
written, so no trace is kept and memory does not grow with its length.
Where the host has a QEMU of 9.0 or later (its model_qemu()), the same
model runs inside QEMU as a plug-in instead (PLUGIN, built beside the
engine), with no trace at all, and gives the same figures.
The engine applies the pipeline model under every setting asked for in one
pass, and counts executions; this module gives it its table
(engine_table.py) and reads its figures back. Figures only."""
import json
import os
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Optional

from kestralon.errors import INVALID, USAGE, UserError
from kestralon.plugins import processes
from kestralon.model import engine_protocol as protocol
from kestralon.model import engine_table
from kestralon.trace import tracing

# How long the engine may take after the traced run ends to give its figures.
FINISH_SECONDS = 120.0
# The most trace a run may write: a program that never ends is stopped here
# if its time limit does not stop it first (some billions of instructions).
TRACE_LIMIT = 1 << 40
TOO_LONG = protocol.TOO_LONG  # the engine's exit status past the limit
CAUSES = protocol.CAUSES
REASONS = protocol.REASONS  # a branch's reasons by the engine's number
CYCLES, INSTRUCTIONS, STALLS = 0, 1, 2  # a routine row: cycles, instructions, stalls by cause
ROW_WIDTH = STALLS + len(CAUSES)
FLAGS = protocol.FLAGS  # the flags, as a register the tally can name
# The model as QEMU's plug-in, built beside the engine's executable.
PLUGIN = "libkestralon-engine-plugin.so"
# How a Job's runs are traced: by the plug-in where the host can, by the
# text trace, or by the plug-in or not at all.
AUTO, TEXT, PLUGIN_ONLY = "auto", "text", "plugin"


def empty_row() -> list:
    return [0] * ROW_WIDTH


@dataclass
class Simulated:
    """One setting's figures over the whole trace."""
    cycles: int
    instructions: int
    by_routine: dict  # routine name -> [cycles, instructions, stalls by cause]


@dataclass
class Passes:
    """The calls of a routine (or passes through a region) that ended."""
    count: int
    nested: int
    cycles: list  # (cycles, times) at the first setting
    instructions: list  # (instructions, times)
    sums: list  # every setting's cycles over all of them
    # Calls: each outermost call's (first record, record after its last,
    # every setting's cycles before each), in order, the first 4,096.
    bounds: list = field(default_factory=list)
    bounds_dropped: int = 0  # the calls past them


@dataclass
class Run:
    """What the engine made of one traced run."""
    output: bytes  # the program's console output
    trace_lines: int
    records: int
    settings: list  # Simulated per setting
    executions: dict  # address -> times
    entries: dict  # (address before, routine entry) -> arrivals
    tally: Optional[list] = None  # per address, see Tally below
    passes: Optional[Passes] = None
    names: list = field(default_factory=list)  # routine names by index


@dataclass
class Job:
    """What to ask of the engine over one program's runs."""
    executable: str  # the built engine
    program: engine_table.TracedProgram
    settings: list  # timing_parameters.Settings; empty: count only
    entry: Optional[int] = None
    region: Optional[tuple] = None
    detail: bool = False
    path: str = AUTO  # AUTO, TEXT or PLUGIN_ONLY


def model_plugin(job: Job, host) -> Optional[str]:
    """The plug-in library that runs JOB's model inside HOST's QEMU, or None
    where the text trace is read (no QEMU of 9.0 or later, or TEXT asked)."""
    library = os.path.join(os.path.dirname(os.path.abspath(job.executable)), PLUGIN)
    usable = (job.path != TEXT and os.path.isfile(library) and host.RUNS_MODEL
              and host.model_qemu() is not None)
    if job.path == PLUGIN_ONLY and not usable:
        raise UserError("the cycle model's QEMU plug-in needs a QEMU of 9.0 or later and the "
                        f"plug-in {library}", status=INVALID)
    return library if usable else None


def _hold_open(fifo: str, engine: subprocess.Popen, deadline: float) -> int:
    """A write end of FIFO held by the harness once the engine reads it, so
    that the engine sees the trace's end only when the harness closes it,
    even if QEMU never opens it."""
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            if engine.poll() is not None or time.monotonic() > deadline:
                # The tools' fault, never the program's: nothing is recorded of it.
                raise UserError(f"the trace engine did not start ({_said(engine)}); this is a "
                                "fault of the tools: remove build/engine and run again, or "
                                "report it", status=USAGE) from None
            time.sleep(0.005)


def _said(engine: subprocess.Popen) -> str:
    try:
        err = engine.stderr.read() if engine.poll() is not None else b""
    except (OSError, ValueError):
        err = b""
    lines = err.decode("utf-8", "replace").strip().splitlines()
    return lines[-1] if lines else f"exit status {engine.returncode}"


def traced(job: Job, elf: str, host, timeout: float, typed: bytes, runs: str = "") -> Run:
    """ELF run once under HOST, TYPED on its console, its trace read by the
    engine as it is written (RUNS names the run in a failure's line)."""
    library = model_plugin(job, host)
    if library is not None:
        return _traced_inside(job, library, elf, host, timeout, typed, runs)
    with processes.scratch_folder("kestralon-engine-") as scratch:
        table = os.path.join(scratch, "table.txt")
        engine_table.write(table, job.program, job.settings, job.entry, job.region,
                           job.detail, TRACE_LIMIT)
        fifo = os.path.join(scratch, "trace.fifo")
        os.mkfifo(fifo, 0o600)
        with processes.ProcessGroups() as groups:
            engine = groups.start([job.executable, table, fifo], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            held = _hold_open(fifo, engine, time.monotonic() + 30)
            try:
                output = tracing.run_traced(elf, host, timeout, typed, fifo, runs)
            except UserError:
                os.close(held)
                held = None
                _finished(engine)
                if engine.returncode == TOO_LONG:  # QEMU died writing into a closed FIFO
                    raise _too_long(runs) from None
                raise
            finally:
                if held is not None:
                    os.close(held)
            out, err = _results(engine)
    if engine.returncode == TOO_LONG:
        raise _too_long(runs)
    if engine.returncode != 0:
        said = err.decode("utf-8", "replace").strip().splitlines()
        raise UserError(f"cannot read the register trace ({said[-1] if said else 'no reason given'}"
                        "); check that the host writes the registers with its instruction "
                        "trace", status=INVALID)
    return _read(out, output, job.program.routines)


def _traced_inside(job: Job, library: str, elf: str, host, timeout: float, typed: bytes,
                   runs: str) -> Run:
    """traced() with the model run inside QEMU: its figures are written to
    a file when QEMU exits."""
    with processes.scratch_folder("kestralon-engine-") as scratch:
        table = os.path.join(scratch, "table.txt")
        engine_table.write(table, job.program, job.settings, job.entry, job.region,
                           job.detail, TRACE_LIMIT)
        out = os.path.join(scratch, "figures.json")
        output = tracing.run_traced(elf, host, timeout, typed, "", runs,
                                    engine_plugin=(library, table, out))
        try:
            with open(out, "rb") as f:
                text = f.read()
        except OSError:
            text = b""
    if not text.strip():
        raise UserError("the cycle model's QEMU plug-in gave no figures (QEMU "
                        f"{host.model_qemu().version}); run again with "
                        "KESTRALON_TRACE_PATH=text to read QEMU's text trace instead",
                        status=INVALID)
    return _read(text, output, job.program.routines)


def read_file(job: Job, path: str) -> Run:
    """The engine's figures of a trace already written at PATH, or being
    written into a FIFO there (no program output)."""
    with processes.scratch_folder("kestralon-engine-") as scratch:
        table = os.path.join(scratch, "table.txt")
        engine_table.write(table, job.program, job.settings, job.entry, job.region, job.detail)
        # In a group of its own, as every child is: it dies with the harness.
        with processes.ProcessGroups() as groups:
            engine = groups.start([job.executable, table, path], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            out, err = _results(engine)
    if engine.returncode != 0:
        raise UserError(err.decode("utf-8", "replace").strip(), status=INVALID)
    return _read(out, b"", job.program.routines)


def _finished(engine: subprocess.Popen) -> None:
    """The engine ended, its figures read and dropped (it may block on a
    full pipe while writing them)."""
    try:
        engine.communicate(timeout=FINISH_SECONDS)
    except subprocess.TimeoutExpired:
        pass


def _results(engine: subprocess.Popen) -> tuple:
    try:
        return engine.communicate(timeout=FINISH_SECONDS)
    except subprocess.TimeoutExpired:
        raise UserError("the trace engine did not finish; report this with the program",
                        status=INVALID) from None


def _too_long(runs: str) -> UserError:
    what = f"the run{runs}" if runs else "the traced run"
    return UserError(f"the trace of {what.removeprefix('the ')} reached {TRACE_LIMIT:,} bytes "
                     "and was stopped: the program runs far longer than the benchmark, or does "
                     "not end", status=INVALID)


def _read(text: bytes, output: bytes, routines: engine_table.Routines) -> Run:
    data = json.loads(text)
    names = routines.names
    settings = [Simulated(s["cycles"], s["instructions"],
                          {names[row[0]]: row[1:] for row in s["by_routine"]})
                for s in data["settings"]]
    passes = data.get("passes")
    if passes is not None:
        passes = Passes(passes["count"], passes["nested"],
                        [tuple(pair) for pair in passes["cycles"]],
                        [tuple(pair) for pair in passes["instructions"]], passes["sums"],
                        [tuple(bounds) for bounds in passes.get("bounds", [])],
                        passes.get("bounds_dropped", 0))
    if data["records"] == 0:
        raise UserError("cannot read the register trace (it holds no instructions with their "
                        "registers); check that the host writes the registers with its "
                        "instruction trace", status=INVALID)
    return Run(output, data["trace_lines"], data["records"], settings,
               {address: times for address, times in data["executions"]},
               {(before, entry): times for before, entry, times in data["entries"]},
               data.get("tally"), passes, names)


def traced_at(job: Job, elf: str, host, timeout: float, run_counts: tuple) -> list:
    """ELF traced under HOST at each of RUN_COUNTS side by side (each typed
    as its run count), one Run each; their outputs must have one length, or
    the start-up and report would not cancel out."""
    with ThreadPoolExecutor(len(run_counts)) as pool:
        runs = list(pool.map(lambda n: traced(job, elf, host, timeout, f"{n}\n".encode(),
                                              f" of {n} runs"), run_counts))
    tracing.check_outputs([run.output for run in runs], run_counts)
    return runs
