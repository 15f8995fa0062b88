"""Result files the commands write (--json, --svg, --markdown, the page,
probe's parameters file, a trace).

Every destination is checked by one guard before any work starts, so a bad
path costs no measurement: it never replaces a program (an ELF, by its
magic number), a SQLite database (a results history, by its header), a file
the command reads, or a file of the checkout (its sources and build trees)
that is not of the kind the option writes; results/ and anywhere outside
the checkout take any other file. A file is written beside its destination and renamed into
place, so a full disk or a crash never leaves a truncated file where a good
one was. A symbolic link is written through and never replaced: the file it
leads to is renamed into place where the link leads, a terminal, a pipe or
a character device written as it is; a link to anything else is refused. A folder of the path that is not there is made, as it is for the
results history. "-" means standard output, which a command's report also
goes to: a failure there (a reader that went away, a full disk, a closed
stream) is kept and told once the command's results are safe."""
import errno
import json
import os
import re
import stat
import sys
import tempfile

from kestralon import paths
from kestralon.errors import UserError

STDOUT = "-"
# Set when standard output was closed as the command started (>&-), and is
# /dev/null in its place.
_stdout_closed = False


def stdout_was_closed() -> None:
    global _stdout_closed
    _stdout_closed = True


def _same_file(path: str, other: str) -> bool:
    try:
        return os.path.samefile(path, other)
    except OSError:
        return os.path.realpath(path) == os.path.realpath(other)


# What each kind of file the tools write begins with, so that one can be
# written again where another file of the checkout must not be replaced.
OWN_KINDS = {
    "json": re.compile(rb'\A\{\s*"schema(?:"\s*:\s*"kestralon-(?:result|history|diff|probe)/'
                       rb'|_version"\s*:)'),
    "svg": re.compile(rb"\A<svg xmlns="),
    "html": re.compile(rb"\A<!DOCTYPE html>"),
    "markdown": re.compile(rb"\A## Kestralon"),
    # QEMU's log of executed instructions (and of registers, with cpu)
    "trace": re.compile(rb"\A(?:Trace \d|R00=|IN:|-{8})"),
}
_KIND_NAMES = {"json": "a JSON file of kestralon's", "svg": "a chart of kestralon's",
               "html": "a results page of kestralon's", "markdown": "a diff of kestralon's",
               "trace": "an instruction trace"}
_ELF_MAGIC = b"\x7fELF"
SQLITE_HEADER = b"SQLite format 3\0"
_OPENING = 256  # bytes read to tell what a file is


def _inside(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder + os.sep)


def _refuse_what_it_is(path: str, option: str, kind: str) -> None:
    """A usage error when the file at PATH is one no result may replace."""
    try:
        with open(path, "rb") as f:
            opening = f.read(_OPENING)
    except OSError as error:
        raise UserError(f"{option} {path} cannot be read ({error.strerror}) to tell what it "
                        "is, so it is not replaced; choose another file") from None
    if opening.startswith(_ELF_MAGIC):
        raise UserError(f"{option} {path} is a program (an ELF file), which writing there would "
                        "destroy; choose another file")
    if opening.startswith(SQLITE_HEADER):
        raise UserError(f"{option} {path} is a SQLite database (a results history?), which "
                        "writing there would destroy; choose another file")
    real, root = os.path.realpath(path), os.path.realpath(paths.ROOT)
    if _inside(real, root) and not _inside(real, os.path.join(root, "results")) \
            and opening and not OWN_KINDS[kind].match(opening):
        raise UserError(f"{option} {path} is a file of the checkout that is not "
                        f"{_KIND_NAMES[kind]}, which writing there would destroy; choose a file "
                        "under results/ or outside the checkout")


def _linked(path: str, option: str):
    """The stat of what the symbolic link PATH leads to, None when nothing
    is there yet (the file is made there); a usage error when it is what no
    result is written to: a folder, a socket, a block device."""
    try:
        found = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise UserError(f"{option} {path} is a link that cannot be followed ({error.strerror}); "
                        "give a file name") from None
    if stat.S_ISREG(found.st_mode) or stat.S_ISFIFO(found.st_mode) \
            or stat.S_ISCHR(found.st_mode):
        return found
    raise UserError(f"{option} {path} is a link to something that is not a file, a terminal, a "
                    "pipe or a character device; give a file name (or - for standard output)")


def _through_link(path: str):
    """(where to write, whether to rename into place) for PATH: a link is
    written through, never replaced; a pipe, a terminal or a device it leads
    to is written as it is, a file renamed into place where the link leads."""
    if not os.path.islink(path):
        return path, True
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return path, False
    except FileNotFoundError:
        pass
    return os.path.realpath(path), True


def destination(path, option: str, keep: tuple = (), kind: str = "json"):
    """PATH checked as a place to write a file of KIND (of OWN_KINDS): None
    when not given, STDOUT for "-". KEEP holds (path, what it is) of files
    the command reads, which a result must never replace (the program, the
    history, the files it compares). Raises a usage error naming OPTION."""
    if path is None or path == STDOUT:
        return path
    if path == "":
        raise UserError(f"{option} needs a file name (or - for standard output)")
    if os.path.isdir(path):
        raise UserError(f"{option} {path} is a directory; give a file name")
    if path.endswith(os.sep):
        raise UserError(f"{option} {path} names a folder (it ends in {os.sep}); give a file name")
    refuse_kept(path, option, keep)
    if os.path.islink(path):
        found = _linked(path, option)
        if found is not None and not stat.S_ISREG(found.st_mode):
            return path  # a terminal, a pipe or a device, written as it is
    elif os.path.exists(path) and not os.path.isfile(path):
        # Renamed into place, the result would replace the device or pipe.
        raise UserError(f"{option} {path} is not a regular file; give a file name (or - for "
                        "standard output)")
    if os.path.isfile(path):
        _refuse_what_it_is(path, option, kind)
    # A missing folder is made when the file is written; until then, the
    # nearest folder that is there must take it.
    parent = os.path.dirname(os.path.abspath(_through_link(path)[0]))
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


def destinations(wanted: list, keep: tuple = ()) -> list:
    """Every output of one command checked before it starts: WANTED holds
    (option, path or None, kind). Two outputs may not name one file (or
    both standard output), nor any of KEEP's files. The checked paths, in
    order."""
    checked = [destination(path, option, keep, kind) for option, path, kind in wanted]
    given = [(option, path) for (option, _, _), path in zip(wanted, checked) if path]
    for index, (option, path) in enumerate(given):
        for other, other_path in given[:index]:
            if path == other_path == STDOUT:
                raise UserError(f"{other} and {option} cannot both go to standard output; give "
                                "a file for one")
            if path != STDOUT and other_path != STDOUT and _same_file(path, other_path):
                raise UserError(f"{other} and {option} name the same file, {path}; give each "
                                "its own")
    return checked


def refuse_kept(path, option: str, keep: tuple) -> None:
    """A usage error naming OPTION when PATH is one of KEEP's files."""
    for kept, what in keep:
        if path and path != STDOUT and kept and _same_file(path, kept):
            raise UserError(f"{option} {path} is {what}, which writing there would destroy; "
                            "choose another file")


def write_text(path: str, text: str) -> None:
    """TEXT to PATH whole, or to standard output for "-"."""
    if path == STDOUT:
        if _stdout_closed:
            raise UserError("cannot write the result to standard output: it is closed")
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
        except (OSError, ValueError) as error:
            _quiet(sys.stdout)
            raise UserError(f"cannot write the result to standard output: it "
                            f"{_failure(error)}") from None
        return
    target, rename = _through_link(path)
    if not rename:
        try:
            with open(target, "w", encoding="utf-8") as out:
                out.write(text)
        except OSError as error:
            raise UserError(f"cannot write {path}: {error.strerror}; choose another file") \
                from None
        return
    parent = os.path.dirname(os.path.abspath(target))
    temporary = None
    try:
        os.makedirs(parent, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=parent,
                                         prefix=f".{os.path.basename(target)}.",
                                         delete=False) as out:
            temporary = out.name
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
            os.fchmod(out.fileno(), _mode(target))
        os.replace(temporary, target)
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
    """Strict JSON: a NaN or an Infinity here is a fault of the tools."""
    write_text(path, json.dumps(obj, indent=2, allow_nan=False) + "\n")


def _failure(error: Exception) -> str:
    if isinstance(error, BrokenPipeError):
        return "was closed by its reader (broken pipe)"
    number = getattr(error, "errno", None)
    if isinstance(error, ValueError) or number == errno.EBADF:
        return "is closed"
    if number in (errno.ENOSPC, errno.EFBIG, errno.EDQUOT):
        return f"is full ({error.strerror})"
    return f"failed ({error.strerror or error})"


def _quiet(stream) -> None:
    """Points STREAM's descriptor at /dev/null, so that nothing more
    written to it (the interpreter's last flush included) fails."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, stream.fileno())
        os.close(null)
    except (OSError, ValueError):
        pass


class Report:
    """The stream a command prints its report to. A write that fails is kept
    rather than raised, so that the command still writes and records its
    result; check() then tells it."""

    def __init__(self, stream, name: str):
        self._stream = stream
        self.name = name
        self.lost = None  # what happened to the stream, once a write failed

    def _guarded(self, write) -> None:
        if self.lost is not None:
            return
        try:
            write()
        except (OSError, ValueError) as error:
            self.lost = _failure(error)
            _quiet(self._stream)

    def write(self, text: str) -> None:
        self._guarded(lambda: self._stream.write(text))

    def write_bytes(self, data: bytes) -> None:
        """DATA as it is (a transcript of Latin-1 bytes), after the text so far."""
        def write():
            self._stream.flush()
            self._stream.buffer.write(data)
            self._stream.buffer.flush()
        self._guarded(write)

    def flush(self) -> None:
        self._guarded(self._stream.flush)

    def check(self, kept: str = "") -> None:
        """Raises the one line for a report that was lost; KEPT says where the
        command's result is all the same."""
        self.flush()
        if self.lost is not None:
            raise UserError(f"{self.name} {self.lost}, so the report was cut short"
                            f"{'; ' + kept if kept else ''}")


def report_stream(*paths) -> Report:
    """Where a command prints its report: standard output, unless a result
    file goes there, when the report moves to the error stream."""
    if STDOUT in paths:
        return Report(sys.stderr, "the error stream")
    report = Report(sys.stdout, "standard output")
    if _stdout_closed:
        report.lost = "is closed"
    return report
