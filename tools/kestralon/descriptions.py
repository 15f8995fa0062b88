"""Reading the source tree's JSON descriptions (a target's target.json, a
configuration): every fault, whatever the file holds, is one line that names
the file and the problem, and a usage error. Paths they name must stay in
the source tree, since CMake runs the files they point to."""
import json
import os
import re

from kestralon import bounded_files, paths
from kestralon.errors import UserError

# A description is a few hundred bytes; far more is not one.
MOST_BYTES = 1 << 20


class DescriptionError(UserError):
    """WHERE: PROBLEM; HINT."""

    def __init__(self, where: str, problem: str, hint: str):
        super().__init__(f"{where}: {problem}; {hint}")


def shown(path: str) -> str:
    """PATH relative to the source tree when inside it."""
    relative = os.path.relpath(path, paths.ROOT)
    return path if relative.startswith("..") else relative


def parse(text: str, where: str, hint: str) -> dict:
    """The one JSON object in TEXT."""
    try:
        entry = json.loads(text)
    except json.JSONDecodeError as error:
        raise DescriptionError(where, f"not valid JSON ({error.msg} at line {error.lineno})",
                               hint) from None
    except (RecursionError, ValueError) as error:
        # Nested past the parser's depth, or a number of thousands of digits.
        raise DescriptionError(where, f"not a usable JSON description ({error.__class__.__name__})",
                               hint) from None
    if not isinstance(entry, dict):
        raise DescriptionError(where, "must hold one JSON object", hint)
    return entry


def read(path: str, where: str, hint: str) -> dict:
    """The one JSON object in the file PATH."""
    try:
        data = bounded_files.read(path, MOST_BYTES)
    except bounded_files.Unreadable as error:
        if error.too_large:
            raise DescriptionError(where, f"is larger than {MOST_BYTES} bytes, so not a "
                                   "description", hint) from None
        raise DescriptionError(where, f"cannot be read ({error})", hint) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise DescriptionError(where, "is not UTF-8 text", hint) from None
    return parse(text, where, hint)


def check_fields(entry: dict, required: set, allowed: set, where: str, hint: str,
                 inside: str = "") -> None:
    """No field of REQUIRED missing, none beyond ALLOWED; INSIDE names the
    object they are in, when it is not the whole file."""
    missing = sorted(required - entry.keys())
    if missing:
        raise DescriptionError(where, f'{inside}missing field "{missing[0]}"', hint)
    unknown = sorted(entry.keys() - allowed)
    if unknown:
        raise DescriptionError(where, f'{inside}unknown field "{unknown[0]}" (known: '
                                      f'{", ".join(sorted(allowed))})', hint)


def string(entry: dict, field: str, where: str, hint: str, pattern: re.Pattern = None,
           meaning: str = "") -> str:
    """ENTRY[FIELD], a non-empty string matching PATTERN (MEANING says what
    it may hold)."""
    value = entry[field]
    if not isinstance(value, str) or not value.strip():
        raise DescriptionError(where, f'"{field}" must be a non-empty string', hint)
    if pattern is not None and not pattern.fullmatch(value):
        raise DescriptionError(where, f'"{field}" {value!r} may hold only {meaning}', hint)
    return value


def strings(entry: dict, field: str, where: str, hint: str) -> tuple:
    """ENTRY[FIELD], a list of non-empty strings, each a whole flag: CMake
    gets them as a ;-separated list."""
    value = entry[field]
    if not isinstance(value, list) or not all(isinstance(f, str) and f.strip() for f in value):
        raise DescriptionError(where, f'"{field}" must be a list of non-empty strings', hint)
    if any(";" in f or f != f.strip() for f in value):
        raise DescriptionError(where, f'"{field}" has a flag with a ";" or surrounding spaces',
                               hint)
    return tuple(value)


# A path a description names in its core's folder, not its own: core:FILE.
CORE_PREFIX = "core:"


def tree_file(entry: dict, field: str, folder: str, where: str, hint: str,
              root: str = paths.ROOT, beside: str = "", directory: bool = False,
              core: str = "", confined: bool = False) -> str:
    """The absolute path of the file (or folder) ENTRY[FIELD] names relative
    to FOLDER, or, as core:PATH, relative to CORE (the folder of the core it
    is for), which must exist inside the source tree ROOT; BESIDE says
    where it is looked for. When CONFINED, it must also stay inside the
    folder it is relative to: a target reaches no other target's files."""
    named = string(entry, field, where, hint)
    kind = "folder" if directory else "file"
    base, relative, whose = folder, named, "its own folder"
    if named.startswith(CORE_PREFIX):
        if not core:
            raise DescriptionError(where, f'{field} {kind} "{named}" names a core\'s file, '
                                          "but there is no core to take it from", hint)
        base, relative, whose = core, named[len(CORE_PREFIX):], "its core's folder"
    path = os.path.normpath(os.path.join(base, relative))
    exists = os.path.isdir(path) if directory else os.path.isfile(path)
    real_root = os.path.realpath(root)
    # Outside the tree is said first, whether or not the file is there: a
    # path that leaves the tree is wrong wherever it leads.
    if not inside(path, real_root):
        raise DescriptionError(where, f'{field} {kind} "{named}" is outside the source tree'
                                      f"{'' if exists else ' (and does not exist)'}", hint)
    if os.path.isabs(relative):
        raise DescriptionError(where, f'{field} {kind} "{named}" must be relative to the '
                                      "description's folder", hint)
    if confined and not inside(path, base):
        raise DescriptionError(where, f'{field} {kind} "{named}" is outside {whose}: name '
                                      f'a file of its own folder, or of its core\'s as '
                                      f'"{CORE_PREFIX}FILE"', hint)
    if not exists:
        raise DescriptionError(where, f'{field} {kind} "{named}" does not exist{beside}', hint)
    return path


def inside(path: str, root: str) -> bool:
    """Whether PATH, its links followed, is in the folder ROOT."""
    real_root = os.path.realpath(root)
    return os.path.commonpath([os.path.realpath(path), real_root]) == real_root
