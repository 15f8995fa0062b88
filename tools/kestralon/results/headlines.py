"""The one reading of result documents into typed results
(results/stored): a checked document becomes a StoredResult, with
one Headline per program in it (a comparison has one per configuration). A
figure a result does not hold, or holds as something other than a number,
is None, so results from before a figure existed (cycles per run) still
list and compare.

Every text read here is made printable: a result file is anyone's, and what
it names reaches the terminal."""
from typing import Optional

from kestralon.results.stored import (FIGURES, MODULES, UNKNOWN_TARGET, Figure,
                                                Headline, Source, StoredResult, model_marks,
                                                shown_text as _text)
from kestralon.safe_text import printable

# Where each command's result holds the cycle estimate, whose settings mark it.
_ESTIMATE = {"run": ("cycle_estimate",), "count": ("cycle_estimate",), "cycles": (),
             "compare": ("cycle_estimate",)}
# Where it holds the estimate's range over the open timing parameters.
_RANGE = {"run": ("cycle_estimate", "range"), "count": ("cycle_estimate", "range"),
          "cycles": ("range",), "compare": ("cycles_range",)}


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _at(section, path: tuple):
    for key in path:
        if not isinstance(section, dict):
            return None
        section = section.get(key)
    return section


def _number(section, path: tuple):
    """The number at PATH in SECTION; None where a result lacks it (one from
    before a figure existed) or holds something else there."""
    value = _at(section, path)
    return value if _is_number(value) else None


def _figure(figure: Figure, command: str, section):
    if command not in figure.paths:
        return None
    if figure.only_where and _at(section, figure.only_where[0]) != figure.only_where[1]:
        return None
    return _number(section, figure.paths[command])


def _figures(command: str, section) -> dict:
    return {figure.key: _figure(figure, command, section) for figure in FIGURES}


def _verdict(value) -> tuple:
    """(ok, line) of a verdict that is a line or an object."""
    if isinstance(value, dict):
        ok = value.get("ok")
        return ok if isinstance(ok, bool) else None, _text(value.get("line") or value.get("text"))
    return None, _text(value)


def _range(command: str, section) -> Optional[tuple]:
    low, high = (_number(section, _RANGE[command] + (end,)) for end in ("low", "high"))
    return (low, high) if low is not None and high is not None and low <= high else None


def _text_sizes(program: Optional[dict]) -> dict:
    sizes = _at(program, ("module_sizes",))
    return {module: _number(sizes, (module, "text")) for module in MODULES}


def _part(result) -> Optional[str]:
    """What part of a run RESULT measured, when not the whole: a routine's
    calls (cycles --function), the windows between them (--between) or a
    region's passes (--from/--to)."""
    function = _at(result, ("function",))
    if isinstance(function, dict):
        return f"function {_text(function.get('name')) or '?'}"
    between = _at(result, ("between",))
    if isinstance(between, dict):
        return f"between calls of {_text(between.get('name')) or '?'}"
    region = _at(result, ("region",))
    if isinstance(region, dict):
        named = _text(region.get("name"))
        return "region " + (named or f"{_text(region.get('from')) or '?'} to "
                                     f"{_text(region.get('to')) or '?'}")
    return None


def _single(document: dict) -> Headline:
    result, program = document.get("result"), document.get("program")
    command = document["command"]
    program = program if isinstance(program, dict) else None
    headline = Headline(command, program, _text((program or {}).get("configuration")),
                        _figures(command, result), _text_sizes(program),
                        model=model_marks(_at(result, _ESTIMATE[command])),
                        cycles_range=_range(command, result), part=_part(result))
    ok, line = _verdict(_at(result, ("verdict",)))
    if command == "run":
        # A run's "valid" is the one decision on it, its count included.
        headline.runs = _number(result, ("runs",))
        headline.measured_seconds = _number(result, ("measured_seconds",))
        headline.runs_per_second = _number(result, ("runs_per_second",))
        valid = _at(result, ("valid",))
        ok = valid if isinstance(valid, bool) else None
    headline.ok, headline.verdict = ok, line
    return headline


def _configuration(entry) -> Headline:
    entry = entry if isinstance(entry, dict) else {}
    program = entry.get("program") if isinstance(entry.get("program"), dict) else None
    ok = entry.get("ok") if isinstance(entry.get("ok"), bool) else None
    problems = entry.get("problems")
    problems = [p for p in problems if isinstance(p, str)] if isinstance(problems, list) else []
    line = "ok" if ok else "; ".join(problems) or "failed"
    return Headline("compare", program,
                    _text(entry.get("name")) or _text((program or {}).get("configuration")),
                    _figures("compare", entry), _text_sizes(program),
                    _number(entry, ("runs_measured",)), _number(entry, ("measured_seconds",)),
                    _number(entry, ("runs_per_second",)), ok, line,
                    model_marks(_at(entry, _ESTIMATE["compare"])), _range("compare", entry))


def source(document: dict) -> Source:
    project, machine = document.get("project"), document.get("machine")
    host, tools = document.get("host"), document.get("tools")
    dirty = _at(project, ("dirty",))
    return Source(document["command"], document["created"], _text(_at(project, ("revision",))),
                  dirty if isinstance(dirty, bool) else None,
                  _text(_at(machine, ("hostname",))),
                  {key: printable(str(value)) for key, value in (machine or {}).items()
                   if key in ("hostname", "cpu", "cores", "os") and isinstance(value, (str, int))
                   and not isinstance(value, bool)} if isinstance(machine, dict) else {},
                  _text(_at(host, ("name",))), _text(_at(host, ("version",))),
                  {printable(key): printable(value) for key, value in tools.items()
                   if isinstance(value, str)}
                  if isinstance(tools, dict) else {})


def of(document: dict) -> list:
    """A Headline per program of the checked result DOCUMENT."""
    if document["command"] == "compare":
        configs = _at(document, ("result", "configs"))
        return [_configuration(entry) for entry in configs] if isinstance(configs, list) else []
    return [_single(document)]


def _mhz(document: dict) -> Optional[float]:
    for path in (("platform", "mhz"), ("result", "cycle_counter", "mhz")):
        value = _number(document, path)
        if value is not None and value > 0:
            return value
    return None


def read(document: dict, result_id: Optional[int] = None) -> StoredResult:
    """The checked result DOCUMENT, typed; RESULT_ID is the history's id of it."""
    counts = _at(document, ("result", "cycle_counter", "counts"))
    return StoredResult(
        result_id, source(document), tuple(of(document)),
        baseline=(_text(_at(document, ("result", "baseline")))
                  if document["command"] == "compare" else None),
        # A result from before the platform was recorded names its preset.
        target=(_text(_at(document, ("platform", "target")))
                or _text(_at(document, ("program", "preset"))) or UNKNOWN_TARGET),
        board=_text(_at(document, ("platform", "board"))), mhz=_mhz(document),
        counter_counts=counts if counts in ("cycles", "instructions") else None,
        reportable=_text(_at(document, ("result", "reportable", "line"))))


def read_all(entries: list) -> list:
    """The StoredResults of the history's checked (id, document) ENTRIES."""
    return [read(document, result_id) for result_id, document in entries]
