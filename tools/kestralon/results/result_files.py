"""Reading result documents back, from result files and from the history's
rows: JSON in the kestralon-result/3 envelope (kestralon-result/2 read
too), checked against the schema in schemas/, read by its own type
(results/documents, which refuses a version or a command it does not
know by name) and checked against itself. Each problem is one line naming
where the document came from, with exit status 2.

The JSON is read strictly: no NaN or Infinity (which Python's json module
takes, but JSON has not), no number beyond a float or of more digits than a
figure has, no string that is not Unicode text, and no nesting deeper than
a result goes, so that no figure that cannot be compared or drawn, and no
text that cannot be stored, gets past here; nor an object that names a key
twice (which of the two is meant cannot be told, and two readers could take
different ones).

What can be worked out again from a document is, and a document whose
figures disagree is refused as one that contradicts itself, naming the
first contradiction: "valid" against its problems, its verdict line, the
check of the measured run, the calibration and the repeated runs; the final
values against the transcript kept with them, and a valid one's transcript
against the run count; per-run figures against their totals; every range
in order (low <= value <= high). A result dated in the future is refused,
so that none can stay the latest for ever."""
import datetime
import functools
import json
import math
import re

from kestralon import bounded_files
from kestralon.errors import USAGE, UserError
from kestralon.program import rates
from kestralon.program import transcript as transcripts
from kestralon.program import validate
from kestralon.results import documents
from kestralon.results import headlines
from kestralon.results import record
from kestralon.results import store
from kestralon.safe_text import printable
from kestralon.verdict_codes import Code

# A run's result is tens of kB, a comparison of every configuration a few
# MB; far more is not a result, and reading it could take all memory. The
# history reads no larger stored result either.
MOST_BYTES = store.MOST_STORED_BYTES
# A result nests about eight levels deep.
MOST_DEPTH = 64
# Wide enough for any 64-bit count.
MOST_DIGITS = 20
# A text field of a result (a name, a flag, a verdict line) is short; a
# transcript is what the program printed, which the host stops at 1 MiB.
MOST_TEXT = 64 << 10
MOST_TRANSCRIPT = 4 << 20
# How far ahead of this machine's clock another's may be.
CLOCK_SKEW = datetime.timedelta(minutes=10)
_SURROGATE = re.compile("[\ud800-\udfff]")


class Unusable(Exception):
    """What keeps a text from being a result document, as one line."""


def _float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise Unusable(f"holds the number {text[:24]}, beyond what a figure can be")
    return value


def _int(text: str) -> int:
    digits = len(text.lstrip("-"))
    if digits > MOST_DIGITS:
        raise Unusable(f"holds an integer of {digits} digits, beyond what a figure can be")
    return int(text)


def _constant(name: str):
    raise Unusable(f"holds {name}, which is not a JSON number")


def _unique(pairs: list) -> dict:
    """An object whose every key is named once."""
    found = dict(pairs)
    if len(found) != len(pairs):
        seen = set()
        for key, _ in pairs:
            if key in seen:
                raise Unusable(f"names the key {printable(key)[:40]!r} twice in one object, so "
                               "which is meant cannot be told")
            seen.add(key)
    return found


def _check_shape(document) -> None:
    """No nesting past MOST_DEPTH, no string (or key) with a lone surrogate,
    and no text longer than a field of a result holds."""
    pending = [(document, 1, ())]
    while pending:
        value, depth, path = pending.pop()
        if isinstance(value, (dict, list)):
            if depth > MOST_DEPTH:
                raise Unusable(f"is nested deeper than {MOST_DEPTH} levels, so not a result")
            items = value.items() if isinstance(value, dict) else enumerate(value)
            for key, item in items:
                if isinstance(key, str) and (_SURROGATE.search(key) or len(key) > MOST_TEXT):
                    raise Unusable("holds a name that is not Unicode text (a lone surrogate)"
                                   if _SURROGATE.search(key) else
                                   f"holds a name of {len(key):,} characters, beyond what a "
                                   "result names")
                # Only the path's last names: a deep path is refused above.
                pending.append((item, depth + 1, path[-7:] + (key,)))
        elif isinstance(value, str):
            if _SURROGATE.search(value):
                raise Unusable("holds a string that is not Unicode text (a lone surrogate)")
            most = MOST_TRANSCRIPT if path[-1:] == ("transcript",) else MOST_TEXT
            if len(value) > most:
                where = printable(".".join(str(part) for part in path))[:120]
                raise Unusable(f"{where}: a text of {len(value):,} characters, beyond the "
                               f"{most:,} a field of a result holds")


def decode(data: bytes):
    """The JSON value in DATA, read strictly; raises Unusable."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Unusable(f"is not UTF-8 text (byte {error.start})") from None
    try:
        document = json.loads(text, parse_float=_float, parse_int=_int,
                              parse_constant=_constant, object_pairs_hook=_unique)
    except json.JSONDecodeError as error:
        raise Unusable(f"is not JSON ({error.msg} at line {error.lineno}, "
                       f"column {error.colno})") from None
    except RecursionError:
        raise Unusable(f"is nested deeper than {MOST_DEPTH} levels, so not a result") from None
    _check_shape(document)
    return document


@functools.lru_cache(maxsize=None)
def _validator():
    try:
        import jsonschema
    except ImportError:
        raise UserError("python3-jsonschema is not installed; install it with: "
                        "sudo apt-get install python3-jsonschema") from None
    with open(record.SCHEMA_FILE, encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    return cls(schema)


def _where(path) -> str:
    parts = [str(part) for part in path]
    return ".".join(parts) if parts else "the top level"


# The other documents the commands write, which no result file is.
_OTHER_DOCUMENTS = {"kestralon-history/1": "the rows of ./kestralon history --json",
                    "kestralon-diff/1": "a comparison written by ./kestralon diff --json",
                    "kestralon-probe/1": "what ./kestralon probe --json wrote",
                    "kestralon-preflight/1": "what ./kestralon preflight --json wrote"}


def problems(document) -> list:
    """What keeps DOCUMENT from being a kestralon-result/3 (or /2) result, most
    telling first; empty when it is one."""
    if not isinstance(document, dict):
        return ["holds no JSON object"]
    schema = document.get("schema")
    if schema is None:
        return ['has no "schema" field, so it is not a Kestralon result']
    if isinstance(schema, str) and schema in _OTHER_DOCUMENTS:
        return [f"is {_OTHER_DOCUMENTS[schema]}, not a result; give a result file (--json of "
                "run, count, cycles or compare) or a history id"]
    if schema not in record.READS:
        return [f"is a {printable(str(schema))[:80]} result, not {record.SCHEMA}; make it "
                "again with this version of Kestralon"]
    errors = list(_validator().iter_errors(document))
    if errors:
        import jsonschema
        # The most telling error, down inside "one of" alternatives.
        best = jsonschema.exceptions.best_match(errors)
        return [_describe(best)] + [_describe(error) for error in errors if error is not best]
    try:
        typed = documents.ResultDocument.from_json(document)
    except documents.UnknownFormat as error:
        return [str(error)]
    return _date_problems(document) + disagreements(typed)


def _describe(error) -> str:
    if error.validator == "required":
        missing = [name for name in error.validator_value if name not in error.instance]
        return f"lacks the required field {_where(list(error.absolute_path) + missing[:1])}"
    message = error.message if len(error.message) <= 160 else error.message[:157] + "..."
    return printable(f"{_where(error.absolute_path)}: {message}")


def _date_problems(document: dict, now=None) -> list:
    """The schema's pattern takes 9999-99-99T99:99:99Z; a date must be one,
    and not one to come."""
    try:
        created = datetime.datetime.strptime(document["created"], "%Y-%m-%dT%H:%M:%SZ")
    except ValueError:
        return [f"created: {document['created']!r} is not a date and time that exists"]
    now = now or datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    if created > now + CLOCK_SKEW:
        return [f"created: {document['created']} is in the future (this machine's clock says "
                f"{now.strftime('%Y-%m-%dT%H:%M:%SZ')}), so the result would stay the latest "
                "whatever is recorded after it"]
    return []


# The verdict lines the tools write begin so; any other word is a failure.
_VALID_LINE = "valid"
_FAITHFUL_LINE = "faithful"


def _listed(problems: list) -> str:
    return f"{len(problems)} problem{'s are' if len(problems) > 1 else ' is'} listed"


def _contradiction(where: str, text: str) -> str:
    return f"{where}: {text}, so the result contradicts itself"


def _faithful_problems(verdict: dict, where: str) -> list:
    """A faithfulness verdict: its ok, problems and line agree."""
    ok, listed, line = verdict["ok"], verdict["problems"], verdict["line"]
    if ok and listed:
        return [_contradiction(where, f"ok is true but {_listed(listed)}")]
    if not ok and not listed:
        return [_contradiction(where, "ok is false but no problem is listed")]
    if ok != line.startswith(_FAITHFUL_LINE):
        return [_contradiction(where, f"ok is {str(ok).lower()} but the line reads "
                                      f"{printable(line[:60])!r}")]
    return []


def _held(value):
    """VALUE, None where the document does not hold it."""
    return None if value is documents.ABSENT else value


def _run_problems(result: documents.RunDocument) -> list:
    valid, listed, line, runs = result.valid, result.problems, result.verdict, result.runs
    if valid and listed:
        return [_contradiction("result", f"valid is true but {_listed(listed)} "
                                         f"({printable(listed[0][:60])!r})")]
    if not valid and not listed:
        return [_contradiction("result", "valid is false but no problem is listed")]
    if valid != line.startswith(_VALID_LINE):
        return [_contradiction("result", f"valid is {str(valid).lower()} but the verdict reads "
                                         f"{printable(line[:60])!r}")]
    if not valid:
        return []
    if runs is None or runs <= 0:
        return [_contradiction("result", f"valid is true after {runs} runs, which measure "
                                         "nothing")]
    if _held(result.failure) is not None:
        return [_contradiction("result", "valid is true but a failure is recorded")]
    measured_run = result.measured_run
    if isinstance(measured_run, dict) and measured_run.get("verified") is False:
        return [_contradiction("result.measured_run", "verified is false but the run is valid")]
    calibration = result.calibration
    if isinstance(calibration, dict) and calibration.get("failure") is not None:
        return [_contradiction("result.calibration", "calibration failed but the run is valid")]
    repeats = result.repeats
    samples = repeats.get("samples") if isinstance(repeats, dict) else None
    for index, sample in enumerate(samples if isinstance(samples, list) else []):
        if isinstance(sample, dict) and sample.get("valid") is False:
            return [_contradiction(f"result.repeats.samples.{index}",
                                   "a repeated run is not valid but the result is")]
    count = result.count
    if count is None or not count.verdict["ok"]:
        return [_contradiction("result", "valid is true but the instructions were not counted "
                                         "faithful")]
    # The transcript kept with the result shows the run it claims.
    verdict = validate.validate(transcripts.parse(result.transcript), runs)
    if not verdict.ok or not verdict.measured:
        found = "; ".join(verdict.problems)[:100] or "it measures nothing"
        return [_contradiction("result.transcript", f"valid is true but the transcript does "
                                                    f"not show {runs} valid runs "
                                                    f"({printable(found)})")]
    return []


def _code_problems(result: documents.RunDocument) -> list:
    """A run's verdict code fails as its valid says, with a code per problem
    (a kestralon-result/2 run has no codes)."""
    if result.code is documents.ABSENT:
        return []
    valid, codes = result.valid, result.problem_codes
    if valid != (result.code == Code.VALID.json_name):
        return [_contradiction("result", f"valid is {str(valid).lower()} but the code is "
                                         f"{result.code!r}")]
    if len(codes) != len(result.problems) or (codes and codes[0] != result.code):
        return [_contradiction("result.problem_codes", f"{len(codes)} codes for "
                                                       f"{len(result.problems)} problems")]
    return []


def _final_value_problems(result: documents.RunDocument) -> list:
    """A run's final values are those its transcript shows, in its order."""
    shown = transcripts.parse(result.transcript).values
    listed = [(v.get("name"), v.get("value"), v.get("should_be")) for v in result.final_values
              if isinstance(v, dict)]
    expected = [(name, reported.value, reported.should_be) for name, reported in shown.items()]
    for index, (given, found) in enumerate(zip(listed, expected)):
        if given != found:
            name = printable(str(given[0]))[:40]
            return [_contradiction(f"result.final_values.{index}",
                                   f"{name} is {printable(str(given[1]))[:40]!r} (should be "
                                   f"{printable(str(given[2]))[:40]!r}) but the transcript shows "
                                   f"{printable(str(found[0]))[:40]} as "
                                   f"{printable(str(found[1]))[:40]!r} (should be "
                                   f"{printable(str(found[2]))[:40]!r})")]
    if len(listed) != len(expected):
        return [_contradiction("result.final_values", f"{len(listed)} final values are listed "
                                                      f"but the transcript shows {len(expected)}")]
    return []


def _walk(value, where: str = "result"):
    """(where, object) of every object in VALUE, outermost first."""
    pending = [(value, where)]
    while pending:
        value, where = pending.pop()
        if isinstance(value, dict):
            yield where, value
            pending.extend((item, f"{where}.{key}") for key, item in reversed(value.items()))
        elif isinstance(value, list):
            pending.extend((item, f"{where}.{index}")
                           for index, item in reversed(list(enumerate(value))))


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _figure(value) -> str:
    return f"{value:.10g}" if isinstance(value, float) else str(value)


def _near(value: float, worked_out: float, digits: int, slack: float = 0.0) -> bool:
    """VALUE is WORKED_OUT as rounded to DIGITS decimals, give or take SLACK
    (what the rounding of the figures it is worked out from allows)."""
    return abs(value - worked_out) <= 0.5 * 10 ** -digits + slack + 1e-9 * abs(worked_out)


def _figure_problems(result: dict) -> list:
    """Ranges in order, and per-run figures that their totals give."""
    sections = list(_walk(result))
    for where, section in sections:
        low, high = section.get("low"), section.get("high")
        if _is_number(low) and _is_number(high) and low > high:
            return [_contradiction(where, f"low {_figure(low)} is above high {_figure(high)}")]
        spread = [section.get(key) for key in ("min", "median", "max")]
        if all(_is_number(value) for value in spread) and not spread[0] <= spread[1] <= spread[2]:
            return [_contradiction(where, "min, median and max are not in order")]
    for where, section in sections:
        value = section.get("cycles_per_run")
        for key in ("range", "cycles_range"):
            bounds = section.get(key)
            if _is_number(value) and isinstance(bounds, dict) and _is_number(bounds.get("low")) \
                    and _is_number(bounds.get("high")) \
                    and not bounds["low"] <= value <= bounds["high"]:
                return [_contradiction(where, f"cycles_per_run {_figure(value)} is outside its "
                                              f"{key} {_figure(bounds['low'])} to "
                                              f"{_figure(bounds['high'])}")]
        counter = section.get("cycle_counter")
        if isinstance(counter, dict) and all(_is_number(counter.get(key))
                                             for key in ("cycles", "runs", "per_run")) \
                and counter["runs"] > 0:
            worked_out = counter["cycles"] / counter["runs"]
            if not _near(counter["per_run"], worked_out, 3):
                return [_contradiction(f"{where}.cycle_counter",
                                       f"per_run is {_figure(counter['per_run'])} but "
                                       f"{counter['cycles']} cycles over {counter['runs']} runs "
                                       f"are {worked_out:.3f}")]
            measured = section.get("measured_cycles_per_run")
            if _is_number(measured) and not _near(measured, counter["per_run"], 3):
                return [_contradiction(where, f"measured_cycles_per_run is {_figure(measured)} "
                                              "but the cycle counter's per_run is "
                                              f"{_figure(counter['per_run'])}")]
        instructions = section.get("instructions_per_run")
        per_cycle = section.get("instructions_per_cycle")
        if _is_number(value) and value > 0 and _is_number(instructions):
            # cycles_per_run is kept to 3 decimals, the ratios from the figure before.
            rounding = 0.0005 / value ** 2
            if _is_number(per_cycle) and not _near(per_cycle, instructions / value, 4,
                                                    instructions * rounding):
                return [_contradiction(where, f"instructions_per_cycle is {_figure(per_cycle)} "
                                              f"but {_figure(instructions)} instructions in "
                                              f"{_figure(value)} cycles are "
                                              f"{instructions / value:.4f}")]
            per_mhz = section.get("runs_per_second_per_mhz")
            if _is_number(per_mhz) and not _near(per_mhz, 1e6 / value, 3, 1e6 * rounding):
                return [_contradiction(where, f"runs_per_second_per_mhz is {_figure(per_mhz)} but "
                                              f"{_figure(value)} cycles per run give "
                                              f"{1e6 / value:.3f}")]
    return []


def _routine_problems(result: dict) -> list:
    """Each count and estimate against the sum of its routines, and the
    estimate's instructions against the count's."""
    for where, section in _walk(result):
        routines = section.get("routines")
        if not isinstance(routines, list) or not all(isinstance(row, dict) for row in routines):
            continue
        for key, digits in (("instructions_per_run", 6), ("cycles_per_run", 3)):
            value = section.get(key)
            figures = [row.get(key) for row in routines]
            if not _is_number(value) or not all(_is_number(figure) for figure in figures):
                continue
            # Each routine's figure and the total are rounded to DIGITS decimals.
            total = sum(figures)
            if not _near(value, total, digits, 0.5 * 10 ** -digits * len(figures)):
                return [_contradiction(where, f"{key} is {_figure(value)} but its "
                                              f"{len(figures)} routines add up to "
                                              f"{_figure(round(total, digits))}")]
    count = result.get("instruction_count")
    if not isinstance(count, dict) and isinstance(result.get("routines"), list):
        count = result  # a count's result is its count
    estimate = result.get("cycle_estimate")
    if isinstance(count, dict) and isinstance(estimate, dict) \
            and _is_number(count.get("instructions_per_run")) \
            and _is_number(estimate.get("instructions_per_run")) \
            and count["instructions_per_run"] != estimate["instructions_per_run"]:
        return [_contradiction("result.cycle_estimate",
                               f"instructions_per_run is {_figure(estimate['instructions_per_run'])} "
                               f"but the instruction count's is "
                               f"{_figure(count['instructions_per_run'])}")]
    return []


def _rate_problem(where: str, runs, seconds, per_second, microseconds) -> list:
    """Rates against the runs and the whole seconds they were measured in:
    the clock counts whole seconds, so the time was within a second of
    SECONDS; the rates are printed to a tenth, in single precision."""
    span = rates.rate_range(runs, seconds)
    if span is None:
        return []
    low, high = span
    slack = 0.05 + 1e-6 * high
    if _is_number(per_second) and not low - slack <= per_second <= high + slack:
        return [_contradiction(where, f"runs_per_second is {_figure(per_second)} but {runs} "
                                      f"runs in {seconds} s (to the second) are {low:.1f} to "
                                      f"{high:.1f} a second")]
    fastest, slowest = 1e6 / high, 1e6 / low
    slack = 0.05 + 1e-6 * slowest
    if _is_number(microseconds) and not fastest - slack <= microseconds <= slowest + slack:
        return [_contradiction(where, f"microseconds_per_run is {_figure(microseconds)} but "
                                      f"{runs} runs in {seconds} s (to the second) take "
                                      f"{fastest:.1f} to {slowest:.1f} microseconds each")]
    return []


def _rates_problems(result: documents.CommandResult) -> list:
    """Every rate a result holds against its runs and measured seconds."""
    found = []
    if isinstance(result, documents.RunDocument):
        found += _rate_problem("result", _held(result.runs), _held(result.measured_seconds),
                               _held(result.runs_per_second), _held(result.microseconds_per_run))
        repeats = result.repeats
        samples = repeats.get("samples") if isinstance(repeats, dict) else None
        for index, sample in enumerate(samples if isinstance(samples, list) else []):
            if isinstance(sample, dict):
                found += _rate_problem(f"result.repeats.samples.{index}", repeats.get("runs"),
                                       sample.get("measured_seconds"),
                                       sample.get("runs_per_second"),
                                       sample.get("microseconds_per_run"))
    elif isinstance(result, documents.CompareDocument):
        for index, entry in enumerate(result.configs or []):
            if isinstance(entry, documents.ConfigurationEntry):
                found += _rate_problem(f"result.configs.{index}", _held(entry.runs_measured),
                                       _held(entry.measured_seconds),
                                       _held(entry.runs_per_second),
                                       _held(entry.microseconds_per_run))
    return found[:1]


def _on_qemu(document: documents.ResultDocument) -> bool:
    """Whether the result was made under QEMU: its own host, or GDB through
    the QEMU it starts (no --remote), as the host's version says."""
    host = document.host
    return host["name"] == "qemu" or (host["name"] == "gdb"
                                      and ", through QEMU emulator" in host["version"])


def _host_problems(document: documents.ResultDocument) -> list:
    """Under QEMU the core's counter counts instructions (-icount shift=0),
    so it claims no cycles, and counts at least a valid run's instructions."""
    if not _on_qemu(document):
        return []
    result = document.result
    sections = ([(f"result.configs.{index}", entry) for index, entry in enumerate(result.configs)
                 if isinstance(entry, documents.ConfigurationEntry)]
                if isinstance(result, documents.CompareDocument) else [("result", result)])
    for where, section in sections:
        counter = section.counter
        if counter is None:
            continue
        if counter.counts != "instructions":
            return [_contradiction(f"{where}.cycle_counter",
                                   f"counts is {printable(str(_held(counter.counts)))[:20]!r} "
                                   f"but the host is {printable(str(document.host['name']))}, "
                                   "whose counter counts instructions, not cycles")]
        count = getattr(section, "instruction_count", None)
        per_run = counter.per_run
        instructions = (count.instructions_per_run if isinstance(count, documents.Count)
                        else None)
        if getattr(section, "valid", None) is True and _is_number(per_run) \
                and _is_number(instructions) and not count.whole_program \
                and per_run < instructions - 0.0005:
            return [_contradiction(f"{where}.cycle_counter",
                                   f"per_run is {_figure(per_run)} instructions but a run "
                                   f"counts {_figure(instructions)}")]
    return []


def _compare_problems(result: documents.CompareDocument) -> list:
    found = []
    for index, entry in enumerate(result.configs):
        where = f"result.configs.{index}"
        ok, listed = entry.ok, entry.problems
        if ok and listed:
            found.append(_contradiction(where, f"ok is true but {_listed(listed)}"))
        elif not ok and not listed:
            found.append(_contradiction(where, "ok is false but no problem is listed"))
        elif ok and (entry.final_values_valid is False or entry.faithful is False):
            found.append(_contradiction(where, "ok is true but its final values or its calls "
                                               "are not"))
    return found


def disagreements(document: documents.ResultDocument) -> list:
    """Where the schema-valid DOCUMENT, read by its type, says one thing and
    another: each command's result by its fields, and the figures and
    routines of every object it holds."""
    result = document.result
    found = []
    if isinstance(result, documents.RunDocument):
        found += _run_problems(result) + _code_problems(result)
        if result.count is not None:
            found += _faithful_problems(result.count.verdict, "result.instruction_count.verdict")
        found += _final_value_problems(result)
    elif isinstance(getattr(result, "verdict", None), dict):
        found += _faithful_problems(result.verdict, "result.verdict")
    elif isinstance(result, documents.CompareDocument):
        found += _compare_problems(result)
    held = result.to_json()
    return (found + _figure_problems(held) + _routine_problems(held)
            + _rates_problems(result) + _host_problems(document))


def check(document, where: str) -> dict:
    found = problems(document)
    if found:
        more = f" (and {len(found) - 1} more problems)" if len(found) > 1 else ""
        raise UserError(f"{where}: {found[0]}{more}", USAGE)
    return document


def usable(entries: list, where: str, say) -> list:
    """(id, document) of the history's (id, stored text) ENTRIES that are
    results; SAY tells of each one left out, as stored in WHERE. A stored
    text of None is one too large to read."""
    kept = []
    for result_id, stored in entries:
        try:
            document = _stored(stored)
            found = problems(document)
        except Unusable as error:
            found = [str(error)]
        if found:
            say(f"result {result_id} in {where} {found[0]}; left out")
        else:
            kept.append((result_id, document))
    return kept


def _counts(document: dict) -> list:
    """(sha256, instructions per run) of every program DOCUMENT counted."""
    return [(headline.sha256, headline.instructions_per_run) for headline in headlines.of(document)
            if headline.sha256 and _is_number(headline.instructions_per_run)]


def refuse_disagreeing(new: list, stored: list, history: str) -> None:
    """A usage error when a result of NEW ((file, document), checked) counts
    a program's instructions per run otherwise than another of NEW or a
    result of STORED ((id, document), checked) in the history HISTORY does:
    one ELF runs the same instructions whatever measured it."""
    counted = {}  # sha256 -> (instructions per run, where that was found)
    for result_id, document in stored:
        for sha, instructions in _counts(document):
            counted.setdefault(sha, (instructions, f"result {result_id} of {history}"))
    for path, document in new:
        for sha, instructions in _counts(document):
            found = counted.setdefault(sha, (instructions, path))
            if found[0] != instructions:
                raise UserError(f"{path}: counts {_figure(instructions)} instructions per run "
                                f"for the ELF {sha[:16]}... but {found[1]} counts "
                                f"{_figure(found[0])} for it, so one of them is false; nothing "
                                "was imported", USAGE)


def _stored(stored):
    if stored is None:
        raise Unusable(f"is larger than {MOST_BYTES >> 20} MiB, so not a result")
    return decode(stored)


def from_history(stored, where: str) -> dict:
    """The checked result in the history's stored text STORED."""
    try:
        document = _stored(stored)
    except Unusable as error:
        raise UserError(f"{where}: {error}") from None
    return check(document, where)


def load(path: str) -> dict:
    """The checked result in the file PATH: a regular file (a device or a
    pipe is none), of at most MOST_BYTES."""
    try:
        data = bounded_files.read(path, MOST_BYTES)
    except bounded_files.Unreadable as error:
        if error.missing:
            raise UserError(f"{path}: no such file; give a result file or a history id") \
                from None
        hint = ", so not a result" if error.too_large else \
            "; give a result file (the --json of a command)"
        raise UserError(f"{path}: cannot be read: {error}{hint}") from None
    try:
        document = decode(data)
    except Unusable as error:
        raise UserError(f"{path}: {error}") from None
    return check(document, path)
