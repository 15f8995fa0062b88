"""The results history: every published result, whole, in one SQLite file.

A result is keyed by the hash of its content, so the same result recorded or
imported twice is kept once. Each write is one transaction that waits for
other writers (a busy timeout), so writers running at the same time lose
nothing. A database that is locked for too long, read-only or damaged is
reported in one line and left as it was."""
import hashlib
import json
import os
import sqlite3
from contextlib import contextmanager
from typing import Optional

from kestralon import options, paths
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


def add_results_argument(parser) -> None:
    parser.add_argument("--results", metavar="PATH", type=options.name,
                        help=f"the results history (default: ${ENVIRONMENT}, else "
                             f"{os.path.relpath(DEFAULT_PATH, paths.ROOT)} in the checkout)")


def path_from(args) -> str:
    return getattr(args, "results", None) or os.environ.get(ENVIRONMENT) or DEFAULT_PATH


def digest(document: dict) -> str:
    canonical = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def _problem(path: str, error: sqlite3.Error, writing: bool) -> UserError:
    text = str(error).lower()
    if "locked" in text or "busy" in text:
        return UserError(f"the results history {path} is locked by another program; "
                         "run again when it has finished, or choose another with --results")
    if not writing and "unable to open" in text:
        return UserError(f"cannot read the results history {path} ({error}); "
                         "choose another with --results")
    if "readonly" in text or "read-only" in text or "unable to open" in text \
            or "disk i/o" in text or "permission" in text or "full" in text:
        return UserError(f"cannot write the results history {path} ({error}); choose a "
                         f"writable one with --results or ${ENVIRONMENT}, or use --no-record")
    return UserError(f"the results history {path} is damaged or not a SQLite database "
                     f"({error}); it was left as it was: move it aside or choose another "
                     "with --results")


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
             json.dumps(document, ensure_ascii=False)))
        if cursor.rowcount:
            return cursor.lastrowid, True
        row = self._db.execute("SELECT id FROM results WHERE digest = ?", (key,)).fetchone()
        return row[0], False

    def entries(self, command: Optional[str] = None) -> list:
        """(id, document) of every result, oldest first."""
        query = "SELECT id, document FROM results"
        values = ()
        if command:
            query += " WHERE command = ?"
            values = (command,)
        rows = self._db.execute(query + " ORDER BY created, id", values).fetchall()
        return [(row[0], json.loads(row[1])) for row in rows]

    def get(self, result_id: int) -> Optional[dict]:
        row = self._db.execute("SELECT document FROM results WHERE id = ?",
                               (result_id,)).fetchone()
        return json.loads(row[0]) if row else None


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
    """The history at PATH, read-only; an empty history when there is none."""
    if not os.path.exists(path):
        yield None
        return
    db = None
    try:
        db = _connect(path, timeout, read_only=True)
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master")}
        if tables and "results" not in tables:
            raise UserError(f"{path} is a SQLite database but not a results history; "
                            "choose another with --results")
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
