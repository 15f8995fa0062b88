"""The results history as rows: one per program of each result (a
comparison gives one per configuration), as a table, CSV or JSON."""
import csv
import io
from dataclasses import dataclass
from typing import Optional

from kestralon.report import headlines
from kestralon.report import tables

HASH_DIGITS = 12


@dataclass(frozen=True)
class Row:
    id: int
    created: str
    command: str
    configuration: str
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

    def to_dict(self) -> dict:
        return dict(self.__dict__)


FIELDS = list(Row.__dataclass_fields__)


def rows(entries: list, config: Optional[str] = None) -> list:
    """Rows of the history's (id, document) ENTRIES; CONFIG keeps those of
    that configuration, preset or compiler."""
    found = []
    for result_id, document in entries:
        project = document.get("project") or {}
        for line in headlines.of(document):
            program = line.program or {}
            names = {line.label, program.get("configuration"), program.get("preset"),
                     program.get("compiler")}
            if config is not None and config not in names:
                continue
            found.append(Row(result_id, document["created"], document["command"], line.label,
                             line.compiler, line.sha256, project.get("revision"),
                             project.get("dirty"),
                             (document.get("machine") or {}).get("hostname"),
                             line.instructions_per_run, line.cycles_per_run, line.text_total,
                             line.runs_per_second, line.ok, line.verdict))
    return found



def _short(digest: Optional[str]) -> str:
    return digest[:HASH_DIGITS] if digest else "-"


def _revision(row: Row) -> str:
    return _short(row.revision) + ("+" if row.dirty else "")


HEADER = ("id", "created", "command", "config/compiler", "elf sha256", "revision",
          "instr/run", "cycles/run", "text", "runs/s", "verdict")
RIGHT = {"id", "instr/run", "cycles/run", "text", "runs/s"}


def render(found: list) -> str:
    """A table; a revision with uncommitted changes ends in '+'."""
    cells = [HEADER] + [(str(r.id), r.created, r.command, r.configuration, _short(r.sha256),
                         _revision(r), tables.figure(r.instructions_per_run),
                         tables.figure(r.cycles_per_run), tables.figure(r.text_total),
                         tables.figure(r.runs_per_second), r.verdict or "-") for r in found]
    alignment = "".join("r" if name in RIGHT else "l" for name in HEADER)
    return "\n".join(tables.aligned(cells, alignment)) + "\n"


def to_csv(found: list) -> str:
    out = io.StringIO()
    writer = csv.DictWriter(out, FIELDS, lineterminator="\n")
    writer.writeheader()
    for row in found:
        writer.writerow({key: "" if value is None else value
                         for key, value in row.to_dict().items()})
    return out.getvalue()
