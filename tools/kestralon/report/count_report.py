"""The exact instruction count as a person reads it: the per-routine profile
of one run, and the count's rows in a summary."""
from kestralon.report.tables import aligned, row
from kestralon.trace.faithful import number_text


def profile_lines(count) -> list:
    """The per-routine table of COUNT (an instructions.InstructionCount), biggest first."""
    per = "" if count.whole else "/run"
    header = ("routine", "module", f"instructions{per}", f"calls{per}", "share")
    cells = [header] + [(r.name, r.module, number_text(r.instructions_per_run),
                         number_text(r.calls_per_run), f"{float(r.share) * 100:.1f}%")
                        for r in count.routines]
    return aligned(cells, "llrrr")


def headline(count) -> str:
    """The count's first line: per run, or of a whole program."""
    if count.whole:
        return (f"instructions of the whole program: {count.per_run} (from its entry to its "
                "exit: it reads no run count)")
    return f"instructions per run: {count.per_run}"


def traced_text(figures) -> str:
    """Where FIGURES (measurement.Figures) were traced, when not under the run's host."""
    if not figures.traced_locally:
        return ""
    return f", traced here under {figures.traced_by}: no figure of it depends on the machine"


def summary_lines(figures) -> list:
    """The count's rows in a summary: the exact figure and the faithfulness
    verdict, or why there is no count."""
    if figures.count is None:
        return [row("instructions per run", f"not counted: {figures.count_error}")]
    return [row("instructions per run", f"{figures.count.per_run} (exact, from instruction "
                                        f"traces{traced_text(figures)}; ./kestralon count "
                                        "for the profile)"),
            row("faithfulness", figures.count.verdict.line())]


def region_lines(region: tuple, passes) -> list:
    """What count --from A --to B prints: the instructions per pass."""
    per_pass = sum(value * times for value, times in passes.instructions) / passes.count
    lines = [f"instructions per pass from {region[0]} to {region[1]}: {per_pass:g}",
             row("passes", f"{passes.count}")]
    if len(passes.instructions) > 1:
        lines.append(row("instructions over passes", f"min {passes.instructions[0][0]}, max "
                                                     f"{passes.instructions[-1][0]}"))
    return lines


SHOWN_WINDOWS = 100  # the windows listed on the console; --json has every one


def window_lines(windows) -> list:
    """What count --between NAME prints: the mean instructions per window
    between NAME's calls, then each window in the order the program ran."""
    lines = [f"instructions per window between calls of {windows.name}: "
             f"{windows.instructions_per_window:g} (the mean of {windows.count} windows, each "
             "from the return of one call to the entry of the next)",
             row("calls", f"{windows.calls}" + (
                 f" (the windows of the first {windows.calls - windows.dropped} are given)"
                 if windows.dropped else "")), ""]
    cells = [("window", "instructions")] + [
        (f"{number}", f"{instructions}")
        for number, instructions in enumerate(windows.instructions[:SHOWN_WINDOWS], 1)]
    lines += aligned(cells, "rr")
    if windows.count > SHOWN_WINDOWS:
        lines.append(f"and {windows.count - SHOWN_WINDOWS} more windows (--json has each)")
    return lines
