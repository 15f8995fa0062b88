"""The summary after a run, read from its typed result (the figures'
dict is measuring/command_results.py's)."""
from kestralon.report import count_report, cycles_report, measured_cycles, platform, precision
from kestralon.report.tables import row as _row
from kestralon.safe_text import printable


def _count_text(outcome, source: str, calibration) -> str:
    if outcome.runs is None:
        return "none: the program read no count"
    if source == "typed":
        return f"{outcome.runs:,} (typed at the console)"
    if source == "calibrated" and calibration is not None:
        reached = "" if calibration.reached else " (did not reach the minimum)"
        return f"{outcome.runs:,} (calibrated{reached}: {calibration.reason})"
    return f"{outcome.runs:,} ({source})"


def _repeat_lines(samples) -> list:
    """The spread of the measured runs of run --repeat."""
    spread = samples.spread("runs_per_second")
    times = ", ".join(f"{o.measured_seconds} s" if o.measured_seconds is not None else "-"
                      for o in samples.outcomes)
    rates = (f"runs/s median {precision.significant(spread['median'])}, min "
             f"{precision.significant(spread['min'])}, max {precision.significant(spread['max'])}"
             if spread else "no rates printed")
    return [_row("measured runs", f"{len(samples.outcomes)} of {samples.outcomes[0].runs:,} "
                                  f"runs each: {rates}"),
            _row("measured times", times)]


def summary_lines(result, program, host, reportable: str = None, mhz=None,
                  where: dict = None, clock=None) -> list:
    """The summary of RESULT, a verdict.BenchmarkResult, of PROGRAM (a
    program.Program) run under HOST (a record.HostInfo), ending with the
    REPORTABLE line when given; MHZ is the core's clock when the user gave
    it, WHERE the platform section of the result (results/record.platform_section),
    CLOCK the counter's check against the clock (measured_cycles.clock())."""
    outcome = result.outcome
    lines = ["", "--- kestralon run summary ---", _row("run count", _count_text(
        outcome, result.source, result.calibration))]
    seconds = outcome.measured_seconds
    t = outcome.transcript
    shown = precision.rows(outcome.runs, seconds) if t.rates_printed else None
    if outcome.clock_error:
        lines.append(_row("measured time", "contradicted by the host's clock (see verdict), so "
                                           "no rates"))
    elif shown is not None:
        for label, text in zip(("measured time", "microseconds per run", "runs per second"),
                               shown):
            lines.append(_row(label, text))
    elif t.rates_printed:
        lines.append(_row("measured time", f"{seconds} s" if seconds is not None
                          else "not a whole number of seconds (see verdict)"))
        lines.append(_row("microseconds per run", t.microseconds_text.strip()))
        lines.append(_row("runs per second", t.per_second_text.strip()))
    else:
        lines.append(_row("measured time", "below 2 s: the program printed no rates; "
                                           "give more runs for them"))
    if result.samples is not None:
        lines.extend(_repeat_lines(result.samples))
    lines.append(_row("verdict", result.decision.line))
    lines.append(_row("compiler", "; ".join(program.compilers) or "not recorded in the program"))
    lines.append(_row("flags", "; ".join(program.command_lines)
                      or "not recorded (build with -frecord-gcc-switches)"))
    lines.append("module sizes in bytes (text counts the module's functions):")
    for module, size in program.sizes.items():
        lines.append(_row(f"  {module}", size.line()))
    lines.append(_row("semihosting host", f"{host.name}, {host.version}"))
    lines.append(_row("program", printable(program.path)))
    if result.figures is not None:
        lines.extend(count_report.summary_lines(result.figures))
        lines.extend(cycles_report.summary_lines(result.figures))
    reading = outcome.counter
    if outcome.ok and not result.valid and reading is not None and reading.per_run is not None:
        # An INVALID run's counter line is the program's word, not a measurement.
        label = (measured_cycles.INSTRUCTIONS_LABEL if reading.counts == "instructions"
                 else measured_cycles.LABEL)
        lines.append(_row(label, "none: the run is INVALID (see verdict), so its counter "
                                 "line is not quoted"))
    elif outcome.ok:
        cycles = result.figures.cycles if result.figures is not None else None
        lines.extend(measured_cycles.summary_lines(outcome, cycles, mhz, clock))
    if result.verification is not None:
        lines.append(_row("measured run", result.verification.line))
    if where is not None:
        lines.extend(platform.summary_lines(where))
    if reportable is not None:
        lines.append(_row("reportable", reportable))
    return lines
