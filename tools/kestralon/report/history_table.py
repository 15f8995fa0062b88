"""The results history as rows: one per program of each result (a
comparison gives one per configuration), as a table, CSV or JSON."""
import csv
import io
from dataclasses import dataclass
from typing import Optional

from kestralon.measuring.command_results import percent_from
from kestralon.report import precision, tables

HASH_DIGITS = 12


@dataclass(frozen=True)
class Row:
    id: int
    created: str
    command: str
    configuration: str  # the series' name: configuration, else compiler and flags; its model
    compiler: Optional[str]
    sha256: Optional[str]
    revision: Optional[str]
    dirty: Optional[bool]
    machine: Optional[str]
    instructions_per_run: Optional[int]
    cycles_per_run: Optional[float]
    text_total: Optional[int]
    runs_per_second: Optional[float]
    ok: Optional[bool]
    verdict: Optional[str]
    build: str = ""  # the compiler and the flags that tell builds apart
    model: Optional[str] = None  # the cycle model's settings other than its defaults
    host: Optional[str] = None  # the semihosting host's name
    # The core's counter where it counts cycles (a board), beside the estimate.
    measured_cycles_per_run: Optional[float] = None
    target: Optional[str] = None  # the target it was made for (its platform's, else its preset)
    board: Optional[str] = None  # the target's board, where it names one
    mhz: Optional[float] = None  # the core's clock, as given
    part: Optional[str] = None  # the part of a run it measured, when not the whole

    def to_dict(self) -> dict:
        return dict(self.__dict__)


FIELDS = list(Row.__dataclass_fields__)


def _names(line, series: str) -> set:
    return {series, line.recorded_compiler} | line.names


def named_rows(results: list) -> list:
    """(StoredResult, Headline, Row) of the history's RESULTS (StoredResults),
    one per program of each result, each row named by its series (the same
    ELF with the same model settings is one)."""
    lines = [(result, line) for result in results for line in result.lines]
    names = {line.series: line.series_name for _, line in lines}
    found = []
    for result, line in lines:
        made = result.source
        row = Row(result.id, made.created, made.command, names[line.series],
                  line.compiler, line.sha256, made.revision, made.dirty, made.hostname,
                  line.instructions_per_run, line.cycles_per_run, line.text_total,
                  line.runs_per_second, line.ok, line.verdict, line.build,
                  ", ".join(line.model) or None, made.host_name,
                  line.figures.get("measured_cycles_per_run"), result.target, result.board,
                  result.mhz, line.part)
        found.append((result, line, row))
    return found


def rows(results: list, config: Optional[str] = None, target: Optional[str] = None) -> list:
    """The Rows of named_rows(RESULTS); CONFIG keeps those of that
    configuration, preset, compiler, or compiler and flags, TARGET those made
    for that target."""
    return [row for _, line, row in named_rows(results)
            if (config is None or config in _names(line, row.configuration)
                or config == row.configuration.split(" [")[0])
            and (target is None or row.target == target)]


def _short(digest: Optional[str]) -> str:
    return digest[:HASH_DIGITS] if digest else "-"


def _revision(row: Row) -> str:
    return _short(row.revision) + ("+" if row.dirty else "")


HEADER = ("id", "created", "command", "build", "target", "board", "MHz", "elf sha256",
          "revision", "instr/run", "cycles/run", "measured", "text", "runs/s", "verdict")
RIGHT = {"id", "MHz", "instr/run", "cycles/run", "measured", "text", "runs/s"}


def _measured(row: Row) -> str:
    """The counter's cycles per run, and how far they are from the estimate,
    in percent of it (as run's summary gives it)."""
    measured, estimate = row.measured_cycles_per_run, row.cycles_per_run
    if not measured:
        return "-"
    shown = tables.figure(float(measured))
    if not estimate:
        return shown
    return f"{shown} ({percent_from(measured, estimate):+.1f}%)"


def _rate(runs_per_second: Optional[float]) -> str:
    """Runs per second to three significant digits, as run's summary gives
    them: the program's whole-second clock allows no more."""
    return "-" if runs_per_second is None else precision.significant(runs_per_second)


def render(found: list) -> str:
    """A table; a revision with uncommitted changes ends in '+'."""
    cells = [HEADER] + [(str(r.id), r.created, r.command, r.configuration, r.target or "-",
                         r.board or "-", f"{r.mhz:g}" if r.mhz else "-", _short(r.sha256),
                         _revision(r), tables.figure(r.instructions_per_run),
                         tables.figure(r.cycles_per_run), _measured(r),
                         tables.figure(r.text_total),
                         _rate(r.runs_per_second), r.verdict or "-") for r in found]
    alignment = "".join("r" if name in RIGHT else "l" for name in HEADER)
    return "\n".join(tables.aligned(cells, alignment)) + "\n"


# A spreadsheet takes a cell that begins so for a formula.
_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def csv_cell(value) -> object:
    """VALUE as a CSV cell that a spreadsheet shows and never runs: text that
    begins as a formula would gets a single quote before it, the usual
    form, so that imported names cannot become =HYPERLINK(...) or +cmd|..."""
    if value is None:
        return ""
    if isinstance(value, str) and value.startswith(_FORMULA_STARTS):
        return "'" + value
    return value


def to_csv(found: list) -> str:
    out = io.StringIO()
    writer = csv.DictWriter(out, FIELDS, lineterminator="\n")
    writer.writeheader()
    for row in found:
        writer.writerow({key: csv_cell(value) for key, value in row.to_dict().items()})
    return out.getvalue()
