"""Result files the commands write (--json, --svg, --markdown, the page).

A destination is checked before any run starts, so a bad path costs no
measurement. A file is written beside its destination and renamed into
place, so a full disk or a crash never leaves a truncated file where a good
one was. A folder of the path that is not there is made, as it is for the
results history. "-" means standard output."""
import json
import os
import sys
import tempfile

from kestralon.errors import UserError

STDOUT = "-"


def destination(path, option: str):
    """PATH checked as a place to write a result: None when not given,
    STDOUT for "-". Raises a usage error naming OPTION."""
    if path is None or path == STDOUT:
        return path
    if path == "":
        raise UserError(f"{option} needs a file name (or - for standard output)")
    if os.path.isdir(path):
        raise UserError(f"{option} {path} is a directory; give a file name")
    # A missing folder is made when the file is written; until then, the
    # nearest folder that is there must take it.
    parent = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(parent):
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent):
        raise UserError(f"{option} {path}: {parent} is a file, not a folder; choose another file")
    # Only creating a file there shows that one can be (permissions, a
    # read-only file system, a folder such as /proc).
    try:
        probe = tempfile.NamedTemporaryFile(dir=parent, prefix=".kestralon-", delete=True)
        probe.close()
    except OSError as error:
        raise UserError(f"{option} {path}: cannot write in {parent} ({error.strerror}); "
                        "choose another file") from None
    return path


def write_text(path: str, text: str) -> None:
    """TEXT to PATH whole, or to standard output for "-"."""
    if path == STDOUT:
        sys.stdout.write(text)
        sys.stdout.flush()
        return
    parent = os.path.dirname(os.path.abspath(path))
    temporary = None
    try:
        os.makedirs(parent, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=parent,
                                         prefix=f".{os.path.basename(path)}.",
                                         delete=False) as out:
            temporary = out.name
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
            os.fchmod(out.fileno(), _mode(path))
        os.replace(temporary, path)
        temporary = None
    except OSError as error:
        raise UserError(f"cannot write {path}: {error.strerror}; the file was left as it was; "
                        "free some space or choose another file") from None
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def _mode(path: str) -> int:
    """The permissions the file would have if written in place: those it
    has, or the usual ones for a new file (a temporary file is private)."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def write_json(path: str, obj: dict) -> None:
    write_text(path, json.dumps(obj, indent=2) + "\n")


def report_stream(*paths):
    """Where a command prints its report: standard output, unless a result
    file goes there, when the report moves to the error stream."""
    return sys.stderr if STDOUT in paths else sys.stdout
