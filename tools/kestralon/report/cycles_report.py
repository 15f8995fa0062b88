"""The cycle estimate as a person reads it: the headline of ./kestralon
cycles, the per-routine table of cycles and stalls, and the estimate's rows
in a summary."""
from kestralon.report.function_report import parameters_text
from kestralon.report.tables import aligned, row
from kestralon.model import engine
from kestralon.model.estimate import MEMORY, WHOLE_RUN
from kestralon.trace.faithful import number_text


def headline_lines(cycles, mhz=None) -> list:
    """CYCLES: an estimate.CycleResult; MHZ: a core clock to turn it into time."""
    if cycles.count.whole:
        return _whole_lines(cycles, mhz)
    lines = [f"cycles per run: {cycles.cycles_per_run:.1f}",
             row("range", f"{cycles.low:.1f} to {cycles.high:.1f} over the open timing "
                          "parameters"),
             row("instructions per run", f"{cycles.count.per_run} (exact, as ./kestralon count)"),
             row("instructions/cycle", f"{cycles.instructions_per_cycle:.2f}"),
             row("runs/s per MHz", f"{cycles.runs_per_second_per_mhz:.1f}")]
    if mhz is not None:
        lines.append(row(f"at {mhz:g} MHz", f"{cycles.runs_per_second_per_mhz * mhz:,.1f} "
                                           f"runs/s, {cycles.cycles_per_run / mhz:.4g} "
                                           "microseconds per run"))
    lines.append(row("assumes", f"{MEMORY}, dual issue "
                                f"{'on' if cycles.settings.dual_issue else 'off'}"))
    return lines


def _whole_lines(cycles, mhz=None) -> list:
    """The headline of a program that reads no run count: its whole run."""
    lines = [f"cycles of the whole program: {cycles.cycles_per_run:.1f} (from its entry to its "
             "exit: it reads no run count)",
             row("range", f"{cycles.low:.1f} to {cycles.high:.1f} over the open timing "
                          "parameters"),
             row("instructions", f"{cycles.count.per_run} (exact, as ./kestralon count)"),
             row("instructions/cycle", f"{cycles.instructions_per_cycle:.2f}")]
    if mhz is not None:
        lines.append(row(f"at {mhz:g} MHz", f"{cycles.cycles_per_run / mhz:.4g} microseconds"))
    lines.append(row("assumes", f"{WHOLE_RUN}, dual issue "
                                f"{'on' if cycles.settings.dual_issue else 'off'}"))
    return lines


def routine_lines(cycles) -> list:
    per = "" if cycles.count.whole else "/run"
    header = ("routine", "module", f"cycles{per}", f"instr{per}") + tuple(engine.CAUSES)
    cells = [header] + [(r.name, r.module, f"{r.cycles_per_run:.1f}",
                         number_text(r.instructions_per_run),
                         *(f"{value:.1f}" for value in r.stalls_per_run))
                        for r in cycles.routines]
    return (aligned(cells, "ll" + "r" * (len(header) - 2))
            + [f"stall cycles{' per run' if per else ''} by cause; the cycles include them"])


def summary_lines(figures) -> list:
    """The estimate's rows in the summary of ./kestralon run or count, from
    FIGURES (measurement.Figures), or why there is no estimate."""
    cycles = figures.cycles
    if cycles is None:
        return [row("Cortex-R5 cycles/run", f"not estimated: {figures.cycles_error}")]
    if cycles.count.whole:
        return [row("Cortex-R5 cycles", f"{cycles.cycles_per_run:.1f} (estimated for the whole "
                                        f"program, range {cycles.low:.1f} to {cycles.high:.1f}; "
                                        "./kestralon cycles for the profile)"),
                row("assumes", WHOLE_RUN)]
    return [row("Cortex-R5 cycles/run", f"{cycles.cycles_per_run:.1f} (estimated, range "
                                        f"{cycles.low:.1f} to {cycles.high:.1f}; "
                                        "./kestralon cycles for the profile)"),
            row("runs/s per MHz", f"{cycles.runs_per_second_per_mhz:.1f} ({MEMORY})")]


SHOWN_WINDOWS = 100  # the windows listed on the console; --json has every one


def window_lines(windows, parameters_record, mhz=None) -> list:
    """What cycles --between prints: the mean window between calls of a
    routine, then each window in the order the program ran them."""
    means = windows.means()
    lines = [f"cycles per window between calls of {windows.name}: "
             f"{windows.cycles_per_window:.1f} (the mean of {windows.count} windows, each from "
             "the return of one call to the entry of the next)",
             row("range", f"{min(means):.1f} to {max(means):.1f} over the open timing "
                          "parameters"),
             row("instructions/window", f"{windows.instructions_per_window:g}"),
             row("calls", f"{windows.calls}" + (
                 f" (the windows of the first {windows.calls - windows.dropped} are given)"
                 if windows.dropped else ""))]
    if mhz is not None:
        lines.append(row(f"at {mhz:g} MHz", f"{windows.cycles_per_window / mhz:.4g} "
                                           "microseconds per window"))
    lines += [row("assumes", "zero-wait tightly coupled memory, the predictor as the code "
                             f"before left it, dual issue "
                             f"{'on' if windows.settings.dual_issue else 'off'}"),
              row("parameters", parameters_text(parameters_record)), ""]
    cells = [("window", "cycles", "instructions", "range")]
    for number, (instructions, cycles) in enumerate(zip(windows.instructions, windows.cycles),
                                                    1):
        if number > SHOWN_WINDOWS:
            break
        cells.append((f"{number}", f"{cycles[0]}", f"{instructions}",
                      f"{min(cycles)} to {max(cycles)}"))
    lines += aligned(cells, "rrrl")
    if windows.count > SHOWN_WINDOWS:
        lines.append(f"and {windows.count - SHOWN_WINDOWS} more windows (--json has each)")
    return lines
