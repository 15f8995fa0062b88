"""The figures that come from instruction traces: the exact count of one run
and the estimated Cortex-R5 cycles, both from one engine pass over each
traced run, with one failure policy for every command:

- a usage error (a tool that is missing or was not prepared, a program
  that cannot be read) stops the command;
- traces that cannot be made or read lose both figures, with the same
  reason;
- a program objdump cannot disassemble, or a timing model that fails,
  loses the estimate alone, with its reason.

Neither figure depends on the machine, so a host that cannot trace (GDB on
a board's debug server) has them traced under QEMU here, for the same
target; the figures say so.

held() keeps one program for estimates under many settings (the probe
kernels'), tracing it again for the settings it has not estimated yet (no
trace is kept); there, any failure stops the command."""
from __future__ import annotations

import functools
from contextlib import contextmanager
from dataclasses import dataclass, field
from fractions import Fraction
from typing import TYPE_CHECKING, Optional

from kestralon.building import host_tools
from kestralon.errors import INVALID, USAGE, UserError
from kestralon.plugins import hosts
from kestralon.model import annotated_runs, engine, engine_table, estimate, timing_parameters
from kestralon.trace import disassembly, instructions, reader, tracing

if TYPE_CHECKING:
    from kestralon.model.annotation import Annotation


@dataclass(frozen=True)
class Figures:
    count: Optional[instructions.InstructionCount] = None
    count_error: Optional[str] = None
    cycles: Optional[estimate.CycleResult] = None
    cycles_error: Optional[str] = None
    traced_by: Optional[str] = None  # the version line of the host that traced
    traced_locally: bool = False  # by a local QEMU, the run's host being unable to
    annotation: Optional[Annotation] = None  # of a run, when asked for

    def to_dict(self) -> dict:
        return {"traced_by": self.traced_by, "traced_locally": self.traced_locally}


@functools.cache
def tracing_host(host):
    """The host that traces for HOST: itself when it can, else QEMU here,
    running programs of the same target; one for every program HOST runs
    (probe's kernels, compare's configurations)."""
    if host.CAN_TRACE:
        return host
    return hosts.load("qemu", host.target)


def engine_for(tracer) -> str:
    """The trace engine for traces made by TRACER (a tracing_host()), as the
    command prepared it, with the model's QEMU plug-in where TRACER runs
    the model inside itself."""
    if tracer.RUNS_MODEL:
        host_tools.path(host_tools.MODEL_PLUGIN)
    return host_tools.path(host_tools.ENGINE)


def _prepared(program, host) -> tuple:
    """(tracer, routines, traced_by) for tracing PROGRAM for HOST."""
    tracer = tracing_host(host)
    routines = reader.RoutineMap.from_elf(program.elf)
    if not routines.starts:
        raise UserError(f"{program.path} has no function symbols; build it without stripping")
    return tracer, routines, tracer.version()


def _static_side(program, routines) -> tuple:
    """(engine_table.TracedProgram, why the estimate cannot be made or None): a
    program objdump cannot disassemble is still counted."""
    try:
        return engine_table.TracedProgram(disassembly.disassemble(program.path), routines), None
    except UserError as error:
        if error.status == USAGE:
            raise
        return engine_table.TracedProgram.counting_only(routines), str(error)


def measure(program, host, timeout: float, settings=None, with_range: bool = True,
            run_counts: tuple = tracing.RUN_COUNTS, annotate: bool = False,
            whole: bool = False, left: Optional[dict] = None) -> Figures:
    """The count and the estimate of PROGRAM (a program.Program) traced under
    HOST (or the host that traces for it) at RUN_COUNTS, each traced run
    limited to TIMEOUT seconds; SETTINGS are the timing model's (its defaults
    when None), WITH_RANGE whether the range over the open parameters is
    wanted; ANNOTATE adds the estimate's annotated listing of a run; WHOLE
    gives a program that reads no run count the figures of its whole run,
    traced once (never the benchmark's: a build whose runs do nothing is
    invalid). LEFT narrows the range to the values a parameters file leaves
    open."""
    tracer, routines, traced_by = _prepared(program, host)
    local = tracer is not host
    settings = settings or timing_parameters.Settings()
    tried = (estimate.settings_to_try(settings, left) if with_range
             else [("defaults", None, settings)])
    static, model_error = _static_side(program, routines)
    job = engine.Job(engine_for(tracer), static,
                     [s for _, _, s in tried] if model_error is None else [], detail=annotate)
    try:
        runs, run_counts = _traced(job, program.path, tracer, timeout, run_counts, routines,
                                   whole)
        count = instructions.from_runs(run_counts, runs, routines, whole)
    except UserError as error:
        if error.status == USAGE:
            raise
        return Figures(None, str(error), None, str(error), traced_by, local)
    if model_error is not None:
        return Figures(count, None, None, model_error, traced_by, local)
    try:
        cycles = estimate.estimate(runs, count, tried, run_counts, routines.module_of)
    except UserError as error:
        if error.status == USAGE:
            raise
        return Figures(count, None, None, str(error), traced_by, local)
    annotation = (annotated_runs.annotate(runs, run_counts, program.path, static, count.whole)
                  if annotate else None)
    return Figures(count, None, cycles, None, traced_by, local, annotation)


def _traced(job, elf: str, tracer, timeout: float, run_counts: tuple, routines,
            whole: bool) -> tuple:
    """(the engine's Run of each trace, the run counts they were typed):
    the program at every run count side by side; with WHOLE, traced once
    first, and at the other counts only when it reads its console, as a
    program that reads a run count does. One that does not is its one
    trace, whatever its clock read there."""
    if not whole:
        return engine.traced_at(job, elf, tracer, timeout, run_counts), run_counts
    first = engine.traced(job, elf, tracer, timeout, f"{run_counts[0]}\n".encode())
    if not instructions.reads_console(first, routines):
        return [first], run_counts[:1]
    runs = [first] + engine.traced_at(job, elf, tracer, timeout, run_counts[1:])
    tracing.check_outputs([run.output for run in runs], run_counts)
    return runs, run_counts


@dataclass
class Held:
    """A program kept for estimates under any settings of the timing model:
    its exact count and executions from one traced pass; each new estimate
    is another pass (no trace is kept), whose figures are kept by setting."""
    path: str
    tracer: hosts.Host  # the host that traces
    timeout: float
    run_counts: tuple
    routines: reader.RoutineMap
    count: instructions.InstructionCount
    traced_by: str  # the version line of the host that traced
    static: engine_table.TracedProgram
    runs: list  # the first pass's engine.Run per run count
    known: dict = field(default_factory=dict)  # Settings -> cycles of one run

    @property
    def disassembled(self) -> dict:
        return self.static.listing

    def cycles_under(self, choices: list) -> list:
        """The cycles of one run under each of CHOICES (timing Settings)."""
        new = list(dict.fromkeys(choice for choice in choices if choice not in self.known))
        if new:
            job = engine.Job(engine_for(self.tracer), self.static, new)
            runs = engine.traced_at(job, self.path, self.tracer, self.timeout, self.run_counts)
            if instructions.from_runs(self.run_counts, runs, self.routines).per_run != \
                    self.count.per_run:
                raise UserError(f"{self.path} ran other instructions when traced again; "
                                "a probe kernel must run the same instructions every time",
                                status=INVALID)
            estimate.check_runs(runs, self.count)
            self.known.update(zip(new, estimate.per_run_cycles(runs, self.run_counts)))
        return [self.known[choice] for choice in choices]

    def listing(self) -> list:
        """(address, instruction as objdump shows it, executions per run) of
        every instruction one run executes, in address order."""
        first, last = self.runs[0].executions, self.runs[-1].executions
        steps = self.run_counts[-1] - self.run_counts[0]
        out = []
        for address in sorted(set(first) | set(last)):
            more = last.get(address, 0) - first.get(address, 0)
            if more:
                known = self.disassembled.get(address)
                text = f"{known.mnemonic} {known.operands}".strip() if known else "(unknown)"
                out.append((address, text, Fraction(more, steps)))
        return out


@contextmanager
def held(program, host, timeout: float, run_counts: tuple):
    """PROGRAM traced under HOST (or the host that traces for it) at
    RUN_COUNTS, kept until the block ends; a failure is a UserError."""
    tracer, routines, traced_by = _prepared(program, host)
    static = engine_table.TracedProgram(disassembly.disassemble(program.path), routines)
    job = engine.Job(engine_for(tracer), static, [])
    runs = engine.traced_at(job, program.path, tracer, timeout, run_counts)
    yield Held(program.path, tracer, timeout, tuple(run_counts), routines,
               instructions.from_runs(run_counts, runs, routines), traced_by, static, runs)
