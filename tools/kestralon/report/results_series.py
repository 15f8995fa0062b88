"""What the results page shows, with no HTML: the history's results as
series (one per build and target, oldest first), each target's series and
its baseline build, the figures some result holds, the latest comparison
of each target, and the change of a figure between two results, fewer
being better. report/results_page draws it. It is handed the stored results
(results/stored: StoredResult, Headline) already read."""
from dataclasses import dataclass
from typing import Optional

from kestralon.report import diff_report
from kestralon.report import history_table


WITHIN_RANGE = "within the model's range"


@dataclass
class Series:
    name: str
    entries: list  # (StoredResult, Headline, history_table.Row), oldest first

    @property
    def latest(self) -> tuple:
        return self.entries[-1]

    @property
    def previous(self) -> Optional[tuple]:
        return self.entries[-2] if len(self.entries) > 1 else None

    @property
    def target(self) -> str:
        return self.latest[0].target

    @property
    def latest_run(self) -> Optional[tuple]:
        """The latest result of ./kestralon run, which alone has a
        reportable line and the board's figures."""
        return next((entry for entry in reversed(self.entries) if entry[0].command == "run"),
                    None)

    @property
    def latest_measured_run(self) -> Optional[tuple]:
        """The latest run whose board's counter measured its cycles."""
        return next((entry for entry in reversed(self.entries) if entry[0].command == "run"
                     and entry[1].figures.get("measured_cycles_per_run") is not None), None)

    @property
    def flag_changes(self) -> list:
        """(result id, build before, build after) where the series' compiler
        or flags changed under one configuration's name."""
        changes = []
        for before, after in zip(self.entries, self.entries[1:]):
            if before[1].program and after[1].program and before[1].build != after[1].build:
                changes.append((after[0].id, before[1].build, after[1].build))
        return changes

    @property
    def latest_rate(self) -> Optional[tuple]:
        """The latest result with a rate under the host (a run, or a
        comparison with --rates): any other command measures none."""
        return next((entry for entry in reversed(self.entries)
                     if entry[1].runs_per_second is not None), None)


def series_of(results: list) -> list:
    """The history's RESULTS (StoredResults) as Series, one per build and
    target, in the order each first appears; the names and rows are the
    history's own. A result of part of a run (one routine, one region) is
    no build's."""
    found = {}
    for entry in history_table.named_rows(results):
        if entry[1].part is not None:
            continue
        name = entry[2].configuration
        found.setdefault((name, entry[0].target), Series(name, [])).entries.append(entry)
    return list(found.values())


def targets_of(series: list) -> dict:
    """Target -> its series, in the order each target first appears."""
    grouped = {}
    for s in series:
        grouped.setdefault(s.target, []).append(s)
    return grouped


def baselines(series: list, chosen: tuple = ()) -> dict:
    """Target -> the name of its baseline build: one of CHOSEN that is of
    the target, else the baseline the target's latest comparison names,
    else its first build. A hard-float board build is never set against
    the soft-float reference."""
    out = {}
    for target, members in targets_of(series).items():
        names = [s.name for s in members]
        picked = [name for name in chosen if name in names]
        if picked:
            out[target] = picked[0]
            continue
        results = sorted((entry[0] for s in members for entry in s.entries),
                         key=lambda result: (result.created, result.id))
        named = next((result.baseline for result in reversed(results)
                      if result.baseline in names), None)
        out[target] = named or names[0]
    return out


def figure_keys(series: list) -> list:
    """The exact figures that some result holds, in the order of the table
    of figures the stored results carry."""
    lines = [entry[1] for s in series for entry in s.entries]
    table = lines[0].FIGURE_TABLE if lines else ()
    return [figure for figure in table
            if any(line.figures.get(figure.key) is not None for line in lines)]


def latest_holding(s: Series, key: str) -> Optional[tuple]:
    """The latest entry of S that holds figure KEY: a count after a board's
    run holds no measured cycles, and must not hide the run's."""
    return next((entry for entry in reversed(s.entries)
                 if entry[1].figures.get(key) is not None), None)


def within_model_range(old, new) -> bool:
    """Whether both estimates lie where the two ranges over the open timing
    parameters overlap: the model cannot tell such builds apart, however
    the estimates at its defaults differ."""
    if old.cycles_range is None or new.cycles_range is None \
            or old.cycles_per_run is None or new.cycles_per_run is None:
        return False
    low = max(old.cycles_range[0], new.cycles_range[0])
    high = min(old.cycles_range[1], new.cycles_range[1])
    return low <= min(old.cycles_per_run, new.cycles_per_run) \
        and max(old.cycles_per_run, new.cycles_per_run) <= high


def value(line, key: str):
    return line.text_total if key == "text_total" else line.figures.get(key)


def change(old, new, key: str) -> tuple:
    """(text, status) of figure KEY of NEW against OLD, fewer being better;
    status is '', 'same', 'better', 'worse' or 'within' (an estimate inside
    the overlap of both ranges)."""
    before, after = value(old, key), value(new, key)
    if before is None or after is None:
        return "-", ""
    moved = after - before
    if moved == 0:
        return "same", "same"
    percent = f" ({moved / before * 100:+.2f}%)" if before else ""
    text = diff_report.change_text(moved) + percent
    if key == "cycles_per_run" and within_model_range(old, new):
        return f"{text}, {WITHIN_RANGE}", "within"
    return text, "worse" if moved > 0 else "better"


def latest_comparisons(results: list, grouped: dict) -> dict:
    """Target -> its latest comparison (a StoredResult of compare), for the
    targets on the page, in their order."""
    latest = {}
    for result in sorted(results, key=lambda r: (r.created, r.id or 0)):
        if result.command == "compare" and result.target in grouped:
            latest[result.target] = result
    return {target: latest[target] for target in grouped if target in latest}
