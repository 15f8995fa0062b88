"""./kestralon probe's measurements: each probe kernel run under the host,
its counter read, and its estimate under every value of the parameters it
probes, traced under QEMU here for the same target through the measurement
path; the parameters settled unit by unit (probe_kernels.UNITS), each with
the values found before it, and at the end every kernel estimated at the
values found."""
from __future__ import annotations

import contextlib
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Callable, Optional

from kestralon.errors import INVALID, UserError
from kestralon.measuring import measurement, probe_run
from kestralon.program import program as programs
from kestralon.model import probe_choice, probe_kernels, timing_parameters

if TYPE_CHECKING:
    from kestralon.program.counter import Reading

# Iterations of each traced run. The difference between the last and the
# first, 120, is a whole number of every pattern's period; the first 110
# warm up the predictor. Each position of the three has digits that
# newlib's scanf reads by the same path (a 0, an 8 or a 9 takes another),
# so the traces differ by the iterations alone.
TRACED_ITERATIONS = (110, 170, 230)
ITERATIONS = 120_000  # measured, by default
TRACED_AT_ONCE = 3  # kernels traced side by side, each in three runs


@dataclass
class KernelFigures:
    kernel: probe_kernels.Kernel
    path: str
    reading: Reading  # of the measured run
    instructions: int  # per iteration, traced
    listing: list  # (address, text, executions) of one iteration, traced
    unit: tuple = ()  # the parameters its estimates vary
    combinations: list = field(default_factory=list)  # dicts, probe_choice.combinations(unit)
    estimates: tuple = ()  # cycles per iteration under each combination
    base: timing_parameters.Settings = timing_parameters.Settings()  # the values beside them
    at_values: float = 0.0  # cycles per iteration at the values found

    @property
    def measured(self) -> float:
        return self.reading.per_run


@dataclass
class UnitFigures:
    unit: tuple
    chosen: dict  # the combination chosen
    choices: list  # probe_choice.Choice per parameter
    kernels: list  # KernelFigures


@dataclass
class Probe:
    settings: timing_parameters.Settings  # the values found, defaults where not determined
    units: list  # UnitFigures, in the order settled
    kernels: list  # KernelFigures of every kernel, in the file's order
    iterations: int
    counts: str  # what the counter counted: 'cycles' or 'instructions'
    traced_by: str
    traced_iterations: tuple = TRACED_ITERATIONS

    def found(self) -> dict:
        """The values for the parameters file, by name: those the measurements
        determined, and those they leave open between values other than the
        default (the nearest of which the later estimates used)."""
        return {choice.parameter: choice.value for unit in self.units
                for choice in unit.choices
                if choice.determined
                or choice.value != timing_parameters.BY_NAME[choice.parameter].default}


def run(kernels: list, path_of: Callable, host, iterations: int, timeout: float,
        progress: Optional[object] = None) -> Probe:
    """Every kernel of KERNELS (probe_kernels.Kernel), built at PATH_OF(kernel),
    measured under HOST over ITERATIONS iterations and traced here; each run
    limited to TIMEOUT seconds. PROGRESS (a report.progress.Progress) shows
    what runs."""
    read = {kernel.name: programs.read(path_of(kernel), host.target) for kernel in kernels}
    lock = threading.Lock()
    with contextlib.ExitStack() as kept, ThreadPoolExecutor(TRACED_AT_ONCE) as pool:
        def trace(kernel) -> tuple:
            """(its kept traces, one iteration's listing)"""
            context = measurement.held(read[kernel.name], host, timeout, TRACED_ITERATIONS)
            held = context.__enter__()
            with lock:
                kept.push(context.__exit__)
            listing = held.listing()
            problem = probe_kernels.mismatch(kernel, listing)
            if problem is not None:
                raise UserError(f"the probe kernel {kernel.name} is not the sequence "
                                f"probe/kernels.json gives for it: {problem}; rebuild it, or "
                                "mend the list", INVALID)
            return held, listing

        # The kernels are traced here while the host runs them one by one.
        tracing = {kernel.name: pool.submit(trace, kernel) for kernel in kernels}
        try:
            readings = {}
            started = time.monotonic()
            for number, kernel in enumerate(kernels, 1):
                with _counted(progress, f"probe kernel {kernel.name}", number, len(kernels),
                              started):
                    readings[kernel.name] = probe_run.measure(read[kernel.name].path,
                                                              kernel.name, iterations, timeout,
                                                              host)
                for future in tracing.values():  # a failed trace ends the probe at once
                    if future.done() and future.exception() is not None:
                        raise future.exception()
            with _stage(progress, "probe: tracing and estimating the kernels"):
                traced = {name: future.result() for name, future in tracing.items()}
                return _settle(kernels, traced, readings, iterations)
        except BaseException:
            for future in tracing.values():
                future.cancel()
            raise


def _counted(progress, label: str, number: int, total: int, started: float):
    return (progress.counted(label, number, total, started) if progress is not None
            else contextlib.nullcontext())


def _stage(progress, label: str):
    return progress.stage(label) if progress is not None else contextlib.nullcontext()


def _settle(kernels: list, traced: dict, readings: dict, iterations: int) -> Probe:
    """The units settled in turn from the kernels' traces and listings
    (TRACED) and measurements (READINGS), and every kernel at the values
    found."""
    held = {name: kept for name, (kept, _) in traced.items()}
    settings = timing_parameters.Settings()
    figures = {}
    tried = {}  # kernel name -> the settings of each of its estimates

    def estimated(kernel, unit: tuple, combinations: list) -> KernelFigures:
        kept, listing = traced[kernel.name]
        tried[kernel.name] = probe_choice.settings_of(settings, combinations)
        estimates = kept.cycles_under(tried[kernel.name])
        figures[kernel.name] = KernelFigures(kernel, kept.path, readings[kernel.name],
                                             kept.count.per_run, listing, unit, combinations,
                                             tuple(estimates), settings)
        return figures[kernel.name]

    units = []
    for unit in probe_kernels.UNITS:
        combinations = probe_choice.combinations(unit)
        measured = [estimated(kernel, unit, combinations)
                    for kernel in probe_kernels.unit_kernels(kernels, unit)]
        chosen, choices = probe_choice.choose(
            unit, settings, [probe_choice.Measured(k.kernel, k.measured, k.estimates)
                             for k in measured])
        settings = replace(settings, **chosen)
        units.append(UnitFigures(unit, chosen, choices, measured))
    for kernel in probe_kernels.checks(kernels):
        estimated(kernel, (), [{}])
    for name, figure in figures.items():
        if settings in tried[name]:  # settled last: estimated at these values already
            figure.at_values = figure.estimates[tried[name].index(settings)]
        else:
            figure.at_values = held[name].cycles_under([settings])[0]
    first = held[kernels[0].name]
    return Probe(settings, units, [figures[k.name] for k in kernels], iterations,
                 readings[kernels[0].name].counts, first.traced_by)
