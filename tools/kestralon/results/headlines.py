"""The one reading of result documents into typed results (results/stored):
a checked document, read by its own type (results/documents), becomes a
StoredResult, with one Headline per program in it (a comparison has one
per configuration). A figure a result does not hold, or holds as something
other than a number, is None, so results from before a figure existed
(cycles per run) still list and compare.

Every text read here is made printable: a result file is anyone's, and what
it names reaches the terminal."""
from typing import Optional

from kestralon.results import documents
from kestralon.results.stored import (FIGURES, MODULES, UNKNOWN_TARGET, Headline, Source,
                                      StoredResult, model_marks, shown_text as _text)
from kestralon.safe_text import printable


def _number(value):
    """VALUE when it is a number; None where a result lacks it (one from
    before a figure existed) or holds something else there."""
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _figures(result) -> dict:
    return {figure.key: _number(getattr(result, figure.attribute, None)) for figure in FIGURES}


def _text_sizes(program: Optional[dict]) -> dict:
    sizes = (program or {}).get("module_sizes")
    sizes = sizes if isinstance(sizes, dict) else {}
    return {module: _number(sizes[module].get("text")) if isinstance(sizes.get(module), dict)
            else None for module in MODULES}


def _headline(command: str, result, program, configuration) -> Headline:
    """The Headline of RESULT (a documents.CommandResult) of the program
    PROGRAM (its section, or None)."""
    program = program if isinstance(program, dict) else None
    marked = result.estimate_marked
    ok, line = result.judged
    return Headline(command, program, configuration, _figures(result), _text_sizes(program),
                    model=model_marks(marked) if marked is not None else (),
                    cycles_range=result.estimate_range, part=result.part, ok=ok, verdict=line)


def _single(document: documents.ResultDocument) -> Headline:
    result, program = document.result, document.program_section
    headline = _headline(document.command, result, program,
                         _text((program or {}).get("configuration")))
    if isinstance(result, documents.RunDocument):
        headline.runs = _number(result.runs)
        headline.measured_seconds = _number(result.measured_seconds)
        headline.runs_per_second = _number(result.runs_per_second)
    return headline


def _configuration(entry: documents.ConfigurationEntry) -> Headline:
    program = entry.program if isinstance(entry.program, dict) else None
    headline = _headline("compare", entry, program,
                         _text(entry.name) or _text((program or {}).get("configuration")))
    headline.runs = _number(entry.runs_measured)
    headline.measured_seconds = _number(entry.measured_seconds)
    headline.runs_per_second = _number(entry.runs_per_second)
    return headline


def typed(document) -> documents.ResultDocument:
    """DOCUMENT (a checked result, as JSON or already typed) by its type."""
    if isinstance(document, documents.ResultDocument):
        return document
    return documents.ResultDocument.from_json(document)


def _field(section, key: str):
    return section.get(key) if isinstance(section, dict) else None


def source(document) -> Source:
    document = typed(document)
    project, machine = document.project, document.machine
    host, tools = document.host, document.tools
    dirty = _field(project, "dirty")
    return Source(document.command, document.created, _text(_field(project, "revision")),
                  dirty if isinstance(dirty, bool) else None,
                  _text(_field(machine, "hostname")),
                  {key: printable(str(value)) for key, value in machine.items()
                   if key in ("hostname", "cpu", "cores", "os") and isinstance(value, (str, int))
                   and not isinstance(value, bool)} if isinstance(machine, dict) else {},
                  _text(_field(host, "name")), _text(_field(host, "version")),
                  {printable(key): printable(value) for key, value in tools.items()
                   if isinstance(value, str)}
                  if isinstance(tools, dict) else {})


def of(document) -> list:
    """A Headline per program of the checked result DOCUMENT."""
    document = typed(document)
    if isinstance(document.result, documents.CompareDocument):
        return [_configuration(entry) for entry in document.result.entries]
    return [_single(document)]


def _mhz(document: documents.ResultDocument) -> Optional[float]:
    platform, counter = document.platform_section, document.result.counter
    for value in (platform.mhz if platform is not None else None,
                  counter.mhz if counter is not None else None):
        value = _number(value)
        if value is not None and value > 0:
            return value
    return None


def read(document, result_id: Optional[int] = None) -> StoredResult:
    """The checked result DOCUMENT, typed; RESULT_ID is the history's id of it."""
    document = typed(document)
    result, platform = document.result, document.platform_section
    counter = result.counter
    counts = counter.counts if counter is not None else None
    return StoredResult(
        result_id, source(document), tuple(of(document)),
        baseline=(_text(result.baseline)
                  if isinstance(result, documents.CompareDocument) else None),
        # A result from before the platform was recorded names its preset.
        target=(_text(platform.target if platform is not None else None)
                or _text((document.program_section or {}).get("preset")) or UNKNOWN_TARGET),
        board=_text(platform.board if platform is not None else None), mhz=_mhz(document),
        counter_counts=counts if counts in ("cycles", "instructions") else None,
        reportable=(result.reportable_line
                    if isinstance(result, documents.RunDocument) else None))


def read_all(entries: list) -> list:
    """The StoredResults of the history's checked (id, document) ENTRIES."""
    return [read(document, result_id) for result_id, document in entries]
