"""A file of values for the cycle model's open parameters, read by
`./kestralon cycles --parameters FILE` and written by whatever measured
them (a board's probe kernels, or a person):

    {
      "schema_version": 1,
      "parameters": {"taken_branch_bubble": 1, "it_cycles": 0},
      "source": {"description": "probe kernels on a TMS570 board, PMU cycle counter",
                 "board": "...", "date": "2027-01-05"}
    }

"parameters" names any of the open parameters (timing_parameters.PARAMETERS)
with a value among its values; those left out keep their defaults.
"source" says where the values came from: "description" is required, any
other keys are kept as they are. A result records the file by path and
SHA-256, or "defaults" without one."""
import hashlib
import json
from dataclasses import dataclass, field, replace
from typing import Optional, Union

from kestralon import bounded_files
from kestralon.errors import USAGE, UserError
from kestralon.model import timing_parameters

SCHEMA_VERSION = 1
MOST_BYTES = 1 << 20  # a file of every parameter is well under a kilobyte
DEFAULTS = "defaults"  # what a result records when no file was used


@dataclass(frozen=True)
class ParametersFile:
    path: str
    sha256: str
    values: dict  # parameter name -> value
    source: dict = field(default_factory=dict)

    def settings(self, base: timing_parameters.Settings) -> timing_parameters.Settings:
        """BASE with this file's values."""
        return replace(base, **self.values)

    def open_values(self) -> dict:
        """Parameter name -> the values this file leaves it, for each it
        names or its source tells of: the value alone where it is settled,
        with the values the source says the measurements could not tell
        from it where they could not. The others keep all their values."""
        told = self.source.get("parameters") if isinstance(self.source, dict) else None
        told = told if isinstance(told, dict) else {}
        out = {}
        for parameter in timing_parameters.PARAMETERS:
            said = told.get(parameter.name)
            said = said if isinstance(said, dict) else {}
            if parameter.name in self.values:
                value = self.values[parameter.name]
            elif said.get("value") in parameter.values and "determined" in said:
                value = said["value"]
            else:
                continue
            rivals = said.get("cannot_tell_from") if said.get("determined") is False else None
            rivals = rivals if isinstance(rivals, list) else []
            out[parameter.name] = (value,) + tuple(
                v for v in parameter.values if v in rivals and v != value)
        return out

    def settled(self) -> list:
        """The names of the parameters this file settles, in the model's order."""
        left = self.open_values()
        return [p.name for p in timing_parameters.PARAMETERS if len(left.get(p.name, ())) == 1]

    def record(self) -> dict:
        """How a result names the file it used."""
        return {"path": self.path, "sha256": self.sha256}


def record_of(used: Optional[ParametersFile]) -> Union[dict, str]:
    """A result's 'parameters_file' field: the file's record, or 'defaults'."""
    return used.record() if used is not None else DEFAULTS


def document(values: dict, source: dict) -> dict:
    """The file's content for VALUES (name -> value) from SOURCE."""
    _check_values(values, "the values")
    _check_source(source, "the source")
    return {"schema_version": SCHEMA_VERSION,
            "parameters": {name: values[name] for name in _ordered(values)},
            "source": dict(source)}


def write(path: str, values: dict, source: dict) -> None:
    """Write VALUES from SOURCE as a parameters file at PATH."""
    text = json.dumps(document(values, source), indent=2) + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path: str) -> ParametersFile:
    """The parameters file at PATH; a UserError saying what is wrong."""
    try:
        raw = bounded_files.read(path, MOST_BYTES)
    except bounded_files.Unreadable as error:
        raise UserError(f"cannot read the parameters file {path} ({error}); give the "
                        "path of a file of open-parameter values", USAGE) from None
    try:
        data = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, RecursionError, ValueError) as error:
        # ValueError: not JSON, or a number of thousands of digits; RecursionError:
        # nested past the parser's depth.
        raise UserError(f"the parameters file {path} is not JSON ({error}); see "
                        "docs/cycle-model.md for its format", USAGE) from None
    try:
        return _parse(path, data, hashlib.sha256(raw).hexdigest())
    except ValueError as error:
        raise UserError(f"the parameters file {path}: {error}; see docs/cycle-model.md for "
                        "its format", USAGE) from None


def _parse(path: str, data, digest: str) -> ParametersFile:
    if not isinstance(data, dict):
        raise ValueError("it holds no object")
    if data.get("schema_version") != SCHEMA_VERSION:
        raise ValueError(f"schema_version is {data.get('schema_version')!r}, not "
                         f"{SCHEMA_VERSION}")
    values = data.get("parameters")
    if not isinstance(values, dict):
        raise ValueError("it has no 'parameters' object")
    _check_values(values, "'parameters'")
    source = data.get("source")
    _check_source(source, "its 'source'")
    return ParametersFile(path, digest, dict(values), dict(source))


def _check_source(source, what: str) -> None:
    if not isinstance(source, dict) or not isinstance(source.get("description"), str):
        raise ValueError(f"{what} needs a 'description' saying where the values came from")


def _check_values(values: dict, what: str) -> None:
    for name, value in values.items():
        parameter = timing_parameters.BY_NAME.get(name)
        if parameter is None:
            known = ", ".join(p.name for p in timing_parameters.PARAMETERS)
            raise ValueError(f"{what} name {name!r}, not an open parameter ({known})")
        # bool is an int in Python: compare types exactly, so that true is not 1.
        if not any(type(value) is type(choice) and value == choice
                   for choice in parameter.values):
            choices = ", ".join(json.dumps(choice) for choice in parameter.values)
            raise ValueError(f"{name} is {json.dumps(value)}, not one of its values ({choices})")


def _ordered(values: dict) -> list:
    order = [p.name for p in timing_parameters.PARAMETERS]
    return sorted(values, key=order.index)
