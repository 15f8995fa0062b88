"""The figures that come from instruction traces: the exact count of one run
and the estimated Cortex-R5 cycles, both from one set of traces, with one
failure policy for every command:

- a usage error (a tool that is missing, a program that cannot be read)
  stops the command;
- traces that cannot be made or read lose both figures, with the same
  reason;
- a timing model that fails loses the estimate alone, with its reason.

Neither figure depends on the machine, so a host that cannot trace (GDB on
a board's debug server) has them traced under QEMU here, for the same
target; the figures say so.

held() keeps one program's traces for estimates under many settings (the
probe kernels'); there, any failure stops the command."""
import functools
from contextlib import contextmanager
from dataclasses import dataclass
from fractions import Fraction
from typing import Optional

from kestralon.errors import USAGE, UserError
from kestralon.plugins import hosts
from kestralon.trace import annotated_runs, disassembly, estimate, instructions, reader, tracing


@dataclass(frozen=True)
class Figures:
    count: Optional[instructions.CountResult] = None
    count_error: Optional[str] = None
    cycles: Optional[estimate.CycleResult] = None
    cycles_error: Optional[str] = None
    traced_by: Optional[str] = None  # the version line of the host that traced
    traced_locally: bool = False  # by a local QEMU, the run's host being unable to
    annotation: object = None  # annotation.Annotation of a run, when asked for

    def to_dict(self) -> dict:
        return {"traced_by": self.traced_by, "traced_locally": self.traced_locally}


@functools.cache
def tracing_host(host):
    """The host that traces for HOST: itself when it can, else QEMU here,
    running programs of the same target; one for every program HOST runs
    (probe's kernels, compare's configurations)."""
    if getattr(host, "CAN_TRACE", True):
        return host
    return hosts.load("qemu", host.target)


def _prepared(program, host) -> tuple:
    """(tracer, routines, traced_by) for tracing PROGRAM for HOST."""
    tracer = tracing_host(host)
    routines = reader.RoutineMap.from_elf(program.elf)
    if not routines.starts:
        raise UserError(f"{program.path} has no function symbols; build it without stripping")
    return tracer, routines, tracer.version()


def measure(program, host, timeout: float, settings=None, with_range: bool = True,
            run_counts: tuple = tracing.RUN_COUNTS, annotate: bool = False) -> Figures:
    """The count and the estimate of PROGRAM (a program.Program) traced under
    HOST (or the host that traces for it) at RUN_COUNTS, each traced run
    limited to TIMEOUT seconds; SETTINGS are the timing model's (its defaults
    when None), WITH_RANGE whether the range over the open parameters is
    wanted; ANNOTATE adds the estimate's annotated listing of a run."""
    tracer, routines, traced_by = _prepared(program, host)
    local = tracer is not host
    try:
        with tracing.traced(program.path, tracer, timeout, run_counts) as traces:
            count = instructions.count(traces, routines)
            try:
                listing = disassembly.disassemble(program.path)
                cycles = estimate.estimate(traces, listing, routines, count, settings,
                                           with_range)
                annotation = (annotated_runs.annotate(traces, program.path, listing, routines,
                                                      cycles.settings) if annotate else None)
            except UserError as error:
                if error.status == USAGE:
                    raise
                return Figures(count, None, None, str(error), traced_by, local)
    except UserError as error:
        if error.status == USAGE:
            raise
        return Figures(None, str(error), None, str(error), traced_by, local)
    return Figures(count, None, cycles, None, traced_by, local, annotation)


@dataclass(frozen=True)
class Held:
    """A program's traces, kept: its exact count, and its estimate under any
    settings of the timing model."""
    path: str
    traces: tracing.Traces
    routines: reader.RoutineMap
    count: instructions.CountResult
    traced_by: str  # the version line of the host that traced
    disassembled: dict  # disassembly.disassemble of the program

    def cycles_under(self, choices: list) -> list:
        """The cycles of one run under each of CHOICES (timing Settings)."""
        return estimate.cycles_under(self.traces, self.disassembled, self.routines, self.count,
                                     choices)

    def listing(self) -> list:
        """(address, instruction as objdump shows it, executions per run) of
        every instruction one run executes, in address order."""
        first, last = (reader.executions(log) for log in (self.traces.logs[0],
                                                          self.traces.logs[-1]))
        runs = self.traces.run_counts[-1] - self.traces.run_counts[0]
        out = []
        for address in sorted(set(first) | set(last)):
            more = last[address] - first[address]
            if more:
                known = self.disassembled.get(address)
                text = f"{known.mnemonic} {known.operands}".strip() if known else "(unknown)"
                out.append((address, text, Fraction(more, runs)))
        return out


@contextmanager
def held(program, host, timeout: float, run_counts: tuple):
    """PROGRAM traced under HOST (or the host that traces for it) at
    RUN_COUNTS, its traces kept until the block ends; a failure is a
    UserError."""
    tracer, routines, traced_by = _prepared(program, host)
    with tracing.traced(program.path, tracer, timeout, run_counts) as traces:
        yield Held(program.path, traces, routines, instructions.count(traces, routines),
                   traced_by, disassembly.disassemble(program.path))
