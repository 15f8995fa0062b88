"""One build at a time in each build tree: two commands that configure and
build the same tree at once break each other's configure, or one reads a
program the other is still linking. The lock is a file beside the tree,
held with flock(2), so the system drops it when its holder ends however it
ends."""
import fcntl
import os
from contextlib import contextmanager

from kestralon.console import say
from kestralon.errors import UserError


def lock_path(tree: str) -> str:
    return os.path.normpath(tree) + ".lock"


def _shown(path: str) -> str:
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


@contextmanager
def locked(tree: str):
    """Hold the lock of the build tree TREE; when another command holds it,
    say so on standard error and wait for it."""
    path = lock_path(tree)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        handle = open(path, "a", encoding="utf-8")
    except OSError as error:
        raise UserError(f"cannot create the lock {path} of the build tree: "
                        f"{error.strerror}; choose another build directory") from None
    with handle:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(f"waiting for another kestralon command to finish building {_shown(tree)}")
            fcntl.flock(handle, fcntl.LOCK_EX)
        yield
