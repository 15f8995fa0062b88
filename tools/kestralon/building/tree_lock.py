"""One build at a time in each build tree: two commands that configure and
build the same tree at once break each other's configure, or one reads a
program the other is still linking. A build holds the tree's lock alone; a
command that measures the program it built holds it shared from build to
result, so no other command rebuilds the program under it (its result would
mix two programs). The lock is a file beside the tree, held with flock(2),
so the system drops it when its holder ends however it ends.

A flock is held by every process that has the open file, so a process
forked from the holder would keep it after the holder is gone: a forked
child lets go of every lock held here at once. A lock that every process
which took it has left (one a killed command's leftover keeps, say) is
stale: the file is replaced by a new one, which is locked, with a message."""
import fcntl
import os
import time
from contextlib import contextmanager

from kestralon.console import say
from kestralon.errors import UserError

# How often a command that waits for the lock looks again.
POLL_SECONDS = 0.2
PROC_LOCKS = "/proc/locks"
_held = set()  # the descriptors of the locks this process holds


def lock_path(tree: str) -> str:
    return os.path.normpath(tree) + ".lock"


def _shown(path: str) -> str:
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def _let_go_in_child() -> None:
    """In a forked child: its copies of the held locks' files point at
    /dev/null instead, so the lock is its parent's alone (closing them with
    LOCK_UN would unlock the parent's too)."""
    if not _held:
        return
    null = os.open(os.devnull, os.O_RDONLY)
    for descriptor in list(_held):
        os.dup2(null, descriptor)
    os.close(null)
    _held.clear()


os.register_at_fork(after_in_child=_let_go_in_child)


def lockers(path: str, locks_table: str = PROC_LOCKS) -> list:
    """The process ids the kernel names as having taken a flock of the file
    at PATH (/proc/locks names the process that took it, even once it is
    gone); None when the table cannot be read."""
    try:
        info = os.stat(path)
        with open(locks_table, encoding="ascii", errors="replace") as table:
            lines = table.read().splitlines()
    except OSError:
        return None
    device = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    found = []
    for line in lines:
        words = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 fe:00:56789 0 EOF"; "->" marks a waiter.
        if len(words) >= 6 and words[1] == "FLOCK" and words[5] == device \
                and words[4].lstrip("-").isdigit():
            found.append(int(words[4]))
    return found


def _alive(pid: int) -> bool:
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def is_stale(path: str) -> bool:
    """True when the lock of PATH is held, but every process that took it is
    gone: only a process that inherited its file keeps it."""
    found = lockers(path)
    return bool(found) and not any(_alive(pid) for pid in found)


def _take_over(handle, path: str) -> bool:
    """Put a new, unlocked file at PATH in place of HANDLE's stale one; False
    when it is not stale after all. Two commands that find it stale at once
    take turns, so that only one replaces it: the other finds it replaced."""
    with open(path + ".takeover", "a", encoding="utf-8") as turn:
        fcntl.flock(turn, fcntl.LOCK_EX)
        if not _still_named(handle, path) or not is_stale(path):
            return False
        fresh = f"{path}.{os.getpid()}.new"
        with open(fresh, "a", encoding="utf-8"):
            pass
        os.replace(fresh, path)
        return True


def _open(path: str):
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return open(path, "a", encoding="utf-8")
    except OSError as error:
        raise UserError(f"cannot create the lock {path} of the build tree: {error.strerror}; "
                        "a build needs a folder it can write: make the checkout writable, "
                        "give a built program, or (compare) another build folder"
                        ) from None


def _still_named(handle, path: str) -> bool:
    """Whether PATH is still the file HANDLE has open (a stale lock's file is
    replaced under those waiting for it)."""
    try:
        named = os.stat(path)
    except OSError:
        return False
    held = os.fstat(handle.fileno())
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


def _acquire(tree: str, path: str, mode: int):
    """The open lock file of TREE, locked in MODE."""
    said = False
    while True:
        handle = _open(path)
        try:
            while True:
                try:
                    fcntl.flock(handle, mode | fcntl.LOCK_NB)
                except BlockingIOError:
                    pass
                else:
                    if _still_named(handle, path):
                        return handle
                    break  # replaced while it was taken: take the new one
                if not _still_named(handle, path):
                    break
                if is_stale(path) and _take_over(handle, path):
                    say(f"the lock {_shown(path)} was left by a command that is gone (a process "
                        "it started still holds it); taking it over")
                    break
                if not said:
                    say(f"waiting for another kestralon command to finish building or "
                        f"measuring {_shown(tree)}")
                    said = True
                time.sleep(POLL_SECONDS)
        except BaseException:
            handle.close()
            raise
        handle.close()


@contextmanager
def locked(tree: str, shared: bool = False):
    """Hold the lock of the build tree TREE, alone or SHARED with other
    commands that only read the tree; when another command holds it, say so
    on standard error and wait for it."""
    path = lock_path(tree)
    handle = _acquire(tree, path, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
    _held.add(handle.fileno())
    try:
        yield
    finally:
        _held.discard(handle.fileno())
        handle.close()
