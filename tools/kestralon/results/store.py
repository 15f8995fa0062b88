"""The results history: every published result, whole, in one SQLite file.

A result is keyed by the hash of its content, so the same result imported
twice is kept once; every result made carries a random key of its own
(record.envelope), so results alike in every figure, made at once, are all
kept. Each write is one transaction that waits for other writers (a busy
timeout), so writers running at the same time lose nothing. A database
that is locked for too long, read-only or damaged, a path that is no file,
and a journal left beside it by another database are reported in one line
and left as they were. The rows are read as they are stored; reading them
as results is result_files' part."""
import hashlib
import json
import os
import shutil
import sqlite3
import stat
import tempfile
from contextlib import contextmanager
from typing import Optional

from kestralon import paths
from kestralon.console import say
from kestralon.errors import UserError

ENVIRONMENT = "KESTRALON_RESULTS"
DEFAULT_PATH = os.path.join(paths.ROOT, "results", "history.sqlite")
BUSY_SECONDS = 30.0
FORMAT_VERSION = 1  # PRAGMA user_version of a history this code writes

_TABLE = """CREATE TABLE IF NOT EXISTS results (
    id INTEGER PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,  -- sha256 of the result's canonical JSON
    created TEXT NOT NULL,        -- when the result was made (UTC, ISO 8601)
    command TEXT NOT NULL,
    added TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    source TEXT NOT NULL,         -- 'recorded', or the file it was imported from
    document TEXT NOT NULL        -- the whole result, as JSON
)"""


def path_of(given) -> str:
    """The history a command uses: GIVEN (its --results) when given, else
    $KESTRALON_RESULTS, else the checkout's."""
    return given or os.environ.get(ENVIRONMENT) or DEFAULT_PATH


# A stored result larger than this is not read, nor a result file (result_files).
MOST_STORED_BYTES = 256 << 20
_SQLITE_HEADER = b"SQLite format 3\0"
_JOURNAL_HEADER = bytes.fromhex("d9d505f920a163d7")


def digest(document: dict) -> str:
    canonical = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                           allow_nan=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def _damaged(path: str, why: str) -> UserError:
    return UserError(f"the results history {path} is damaged or not a SQLite database "
                     f"({why}); it was left as it was: move it aside or choose another "
                     "with --results")


def _problem(path: str, error: sqlite3.Error, writing: bool) -> UserError:
    text = str(error).lower()
    if "locked" in text or "busy" in text:
        return UserError(f"the results history {path} is locked by another program; "
                         "run again when it has finished, or choose another with --results")
    if not writing:
        if "unable to open" in text or "readonly" in text or "disk i/o" in text \
                or "permission" in text:
            return UserError(f"cannot read the results history {path} ({error}); "
                             "choose another with --results")
    elif "readonly" in text or "read-only" in text or "unable to open" in text \
            or "disk i/o" in text or "permission" in text or "full" in text:
        return UserError(f"cannot write the results history {path} ({error}); choose a "
                         f"writable one with --results or ${ENVIRONMENT}, or use --no-record")
    return _damaged(path, str(error))


def _check_file(path: str) -> None:
    """A history is a regular file that is empty or a SQLite database: a
    folder, a device (/dev/null, /dev/full) or a file of the kernel's
    (/proc/version, which says it is empty) is none."""
    try:
        found = os.stat(path)
    except FileNotFoundError:
        return
    except OSError as error:
        raise UserError(f"cannot read the results history {path} ({error.strerror}); "
                        "choose another with --results") from None
    if stat.S_ISDIR(found.st_mode):
        raise UserError(f"the results history {path} is a folder; give a file with --results")
    if not stat.S_ISREG(found.st_mode):
        raise UserError(f"the results history {path} is not a regular file; give a file "
                        "with --results")
    if found.st_size == 0:
        # Only an empty file is opened here: closing a file of a database
        # would drop the locks this process holds on it.
        with open(path, "rb") as f:
            start = f.read(len(_SQLITE_HEADER))
            # Another command may have begun the database since the stat, so
            # that the file now holds what was read; a kernel's file still
            # says it is empty.
            grown = os.fstat(f.fileno()).st_size >= len(start)
        if start and not grown:
            raise UserError(f"the results history {path} is not a SQLite database: it says "
                            "it is empty but reads as more, as the kernel's files do; choose "
                            "another with --results")


def _hot(path: str) -> bool:
    """Whether SQLite takes the journal beside PATH for one a stopped writer
    left, which it rolls back into the database on the next open."""
    journal = path + "-journal"
    try:
        with open(journal, "rb") as f:
            if f.read(len(_JOURNAL_HEADER)) != _JOURNAL_HEADER:
                return False
    except OSError:
        return False
    probe = None
    try:
        probe = _connect(path, 0, read_only=True)
        probe.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
        return False  # not hot: its writer is alive (and holds the database)
    except sqlite3.Error as error:
        return getattr(error, "sqlite_errorname", "") == "SQLITE_READONLY_ROLLBACK"
    finally:
        if probe is not None:
            probe.close()


@contextmanager
def _rolled_back(path: str):
    """A copy of the history at PATH with its hot journal rolled back, in a
    folder of its own. Raises when the roll-back would damage it, as a
    journal of another database (copied or renamed there) does."""
    with tempfile.TemporaryDirectory(prefix="kestralon-history-") as scratch:
        copy = os.path.join(scratch, "history.sqlite")
        try:
            shutil.copyfile(path, copy)
            shutil.copyfile(path + "-journal", copy + "-journal")
        except OSError as error:
            raise UserError(f"cannot read the results history {path} ({error.strerror}); "
                            "choose another with --results") from None
        db = None
        try:
            db = _connect(copy, 0, read_only=False)
            checked = db.execute("PRAGMA integrity_check").fetchall()
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master")}
            sound = checked == [("ok",)] and (not tables or "results" in tables)
        except sqlite3.Error:
            sound = False
        finally:
            if db is not None:
                db.close()
        if not sound:
            raise UserError(f"the results history {path} has a journal beside it "
                            f"({path}-journal) of another database, whose roll-back would "
                            "damage it; both were left as they were: move the journal aside, "
                            "or choose another history with --results")
        yield copy


class History:
    """An open history; use through writing() or reading()."""

    def __init__(self, path: str, connection: sqlite3.Connection):
        self.path = path
        self._db = connection

    def add(self, document: dict, source: str) -> tuple:
        """(id, True) for a new result, (id of the same result, False) when
        the history holds it already."""
        key = digest(document)
        cursor = self._db.execute(
            "INSERT OR IGNORE INTO results (digest, created, command, source, document) "
            "VALUES (?, ?, ?, ?, ?)",
            (key, document["created"], document["command"], source,
             json.dumps(document, ensure_ascii=False, allow_nan=False)))
        if cursor.rowcount:
            return cursor.lastrowid, True
        row = self._db.execute("SELECT id FROM results WHERE digest = ?", (key,)).fetchone()
        return row[0], False

    # The stored document as bytes, whatever the row holds (text that is not
    # UTF-8 is no error here); NULL when it is too large to read.
    _STORED = (f"CASE WHEN length(CAST(document AS BLOB)) > {MOST_STORED_BYTES} THEN NULL "
               "ELSE CAST(document AS BLOB) END")

    def entries(self, command: Optional[str] = None, as_recorded: bool = False) -> list:
        """(id, stored document: bytes, or None when too large) of every
        result, oldest first by the date each says it was made, or AS_RECORDED:
        in the order they were recorded here, which no document can change;
        result_files.usable reads them."""
        query = f"SELECT id, {self._STORED} FROM results"
        values = ()
        if command:
            query += " WHERE command = ?"
            values = (command,)
        order = " ORDER BY id" if as_recorded else " ORDER BY created, id"
        rows = self._db.execute(query + order, values).fetchall()
        return [(row[0], row[1]) for row in rows]

    def get(self, result_id: int) -> tuple:
        """(True, stored document) of the result RESULT_ID, (False, None)
        when there is none."""
        row = self._db.execute(f"SELECT {self._STORED} FROM results WHERE id = ?",
                               (result_id,)).fetchone()
        return (True, row[0]) if row else (False, None)


def _connect(path: str, timeout: float, read_only: bool) -> sqlite3.Connection:
    if read_only:
        uri = "file:" + os.path.abspath(path).replace("?", "%3f").replace("#", "%23") + "?mode=ro"
        return sqlite3.connect(uri, uri=True, timeout=timeout, isolation_level=None)
    return sqlite3.connect(path, timeout=timeout, isolation_level=None)


@contextmanager
def writing(path: str, timeout: float = BUSY_SECONDS):
    """The history at PATH, created if need be, in one write transaction
    that commits when the block ends and rolls back if it raises."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as error:
        raise UserError(f"cannot create {directory} for the results history: {error.strerror}; "
                        f"choose another with --results or ${ENVIRONMENT}, or use --no-record")
    _check_file(path)
    if _hot(path):
        # SQLite rolls it back on opening: only once a copy shows that
        # it belongs to this database.
        with _rolled_back(path):
            pass
    db = None
    try:
        db = _connect(path, timeout, read_only=False)
        # Taking the write lock first makes concurrent writers queue here
        # instead of failing half-way.
        db.execute("BEGIN IMMEDIATE")
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version > FORMAT_VERSION:
            raise UserError(f"the results history {path} was written by a newer Kestralon "
                            f"(format {version}); use that version or another --results")
        db.execute(_TABLE)
        db.execute(f"PRAGMA user_version = {FORMAT_VERSION}")
        yield History(path, db)
        db.execute("COMMIT")
    except sqlite3.Error as error:
        raise _problem(path, error, writing=True) from None
    finally:
        if db is not None:
            if db.in_transaction:
                db.rollback()
            db.close()


@contextmanager
def reading(path: str, timeout: float = BUSY_SECONDS):
    """The history at PATH, read-only; an empty history when there is none.
    One with a hot journal is read as a copy rolled back, so reading
    changes nothing."""
    if not os.path.lexists(path):
        yield None
        return
    _check_file(path)
    if _hot(path):
        with _rolled_back(path) as copy:
            say(f"the results history {path} has an unfinished write ({path}-journal, "
                      "left by a writer that was stopped): read as it was before it; the next "
                      "result recorded there completes the roll-back")
            with _reading(path, copy, timeout) as history:
                yield history
        return
    with _reading(path, path, timeout) as history:
        yield history


@contextmanager
def _reading(path: str, opened: str, timeout: float):
    db = None
    try:
        db = _connect(opened, timeout, read_only=True)
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master")}
        if tables and "results" not in tables:
            raise UserError(f"{path} is a SQLite database but not a results history; "
                            "choose another with --results")
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version > FORMAT_VERSION:
            say(f"warning: the results history {path} was written by a newer Kestralon "
                      f"(format {version}, this one reads {FORMAT_VERSION}): what is listed "
                      "may be incomplete; use that version to be sure")
        yield History(path, db) if tables else None
    except sqlite3.Error as error:
        raise _problem(path, error, writing=False) from None
    finally:
        if db is not None:
            db.close()


def record(path: str, document: dict, kept: str = "") -> int:
    """Adds a freshly made result; KEPT tells the user where else it is
    when the history cannot take it."""
    try:
        with writing(path) as history:
            result_id, _ = history.add(document, "recorded")
    except UserError as error:
        raise UserError(f"the result was not recorded: {error}{kept}", error.status) from None
    return result_id
