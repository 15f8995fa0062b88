"""Reading result files back: JSON in the kestralon-result/2 envelope,
checked against the schema in schemas/. Each problem is one line naming the
file, with exit status 2."""
import functools
import json

from kestralon.errors import USAGE, UserError
from kestralon.report import record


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


def problems(document) -> list:
    """What keeps DOCUMENT from being a kestralon-result/2 result, most
    telling first; empty when it is one."""
    if not isinstance(document, dict):
        return ["holds no JSON object"]
    schema = document.get("schema")
    if schema is None:
        return ['has no "schema" field, so it is not a Kestralon result']
    if schema != record.SCHEMA:
        return [f"is a {schema} result, not {record.SCHEMA}; make it again with this "
                "version of Kestralon"]
    errors = list(_validator().iter_errors(document))
    if not errors:
        return []
    import jsonschema
    # The most telling error, down inside "one of" alternatives.
    best = jsonschema.exceptions.best_match(errors)
    return [_describe(best)] + [_describe(error) for error in errors if error is not best]


def _describe(error) -> str:
    if error.validator == "required":
        missing = [name for name in error.validator_value if name not in error.instance]
        return f"lacks the required field {_where(list(error.absolute_path) + missing[:1])}"
    message = error.message if len(error.message) <= 160 else error.message[:157] + "..."
    return f"{_where(error.absolute_path)}: {message}"


def usable(entries: list, where: str, say) -> list:
    """The history's (id, document) ENTRIES that pass the schema; SAY tells
    of each one left out, as stored in WHERE."""
    kept = []
    for result_id, document in entries:
        found = problems(document)
        if found:
            say(f"result {result_id} in {where} {found[0]}; left out")
        else:
            kept.append((result_id, document))
    return kept


def check(document, where: str) -> dict:
    found = problems(document)
    if found:
        more = f" (and {len(found) - 1} more problems)" if len(found) > 1 else ""
        raise UserError(f"{where}: {found[0]}{more}", USAGE)
    return document


def load(path: str) -> dict:
    """The checked result in the file PATH."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        raise UserError(f"{path}: no such file; give a result file or a history id") from None
    except (OSError, UnicodeDecodeError) as error:
        raise UserError(f"{path}: cannot be read ({error})") from None
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise UserError(f"{path}: not JSON ({error.msg} at line {error.lineno}, "
                        f"column {error.colno})") from None
    return check(document, path)
