"""The summary after a run and its figures as one JSON object: the
"result" of the kestralon-result/2 envelope (results/record.py), which holds
the program and the host."""
from kestralon.report import count_report, cycles_report, measured_cycles, platform, precision
from kestralon.report.tables import row as _row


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
    it, WHERE the platform section of the result (report/platform.py),
    CLOCK the counter's check against the clock (measured_cycles.clock())."""
    outcome = result.outcome
    lines = ["", "--- kestralon run summary ---", _row("run count", _count_text(
        outcome, result.source, result.calibration))]
    seconds = outcome.measured_seconds
    t = outcome.transcript
    shown = precision.rows(outcome.runs, seconds) if t.rates_printed else None
    if shown is not None:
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
    lines.append(_row("program", program.path))
    if result.figures is not None:
        lines.extend(count_report.summary_lines(result.figures))
        lines.extend(cycles_report.summary_lines(result.figures))
    if outcome.ok:
        cycles = result.figures.cycles if result.figures is not None else None
        lines.extend(measured_cycles.summary_lines(outcome, cycles, mhz, clock))
    if result.verification is not None:
        lines.append(_row("measured run", result.verification.line))
    if where is not None:
        lines.extend(platform.summary_lines(where))
    if reportable is not None:
        lines.append(_row("reportable", reportable))
    return lines


def result_object(result, mhz=None, clock=None) -> dict:
    """The figures of RESULT, a verdict.BenchmarkResult; CLOCK as for
    summary_lines()."""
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
        # What the whole-second clock allows the rates to be.
        "rate_uncertainty": precision.uncertainty(outcome.runs, outcome.measured_seconds),
        "repeats": result.samples.to_dict() if result.samples is not None else None,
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
        **figures_object(result.figures),
        **measured_cycles.fields(outcome, result.figures.cycles
                                 if result.figures is not None else None, mhz, clock),
        # Whether the measured run did the traced work (the counter under QEMU).
        "measured_run": (result.verification.to_dict()
                         if result.verification is not None else None),
    }


def figures_object(figures) -> dict:
    """The fields of FIGURES (measurement.Figures, or None when nothing was
    traced) in a result object."""
    count = figures.count if figures is not None else None
    cycles = figures.cycles if figures is not None else None
    return {
        "instruction_count": count.to_dict() if count is not None else None,
        "instruction_count_error": figures.count_error if figures is not None else None,
        "cycle_estimate": cycles.to_dict() if cycles is not None else None,
        "cycle_estimate_error": figures.cycles_error if figures is not None else None,
        "traced": figures.to_dict() if figures is not None else None,
    }
