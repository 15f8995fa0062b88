"""One build at a time in each build tree: two commands that configure and
build the same tree at once break each other's configure, or one reads a
program the other is still linking. A build holds the tree's lock alone; a
command that measures the program it built holds it shared from build to
result, so no other command rebuilds the program under it (its result would
mix two programs). The lock is a file beside the tree, held with flock(2),
so the system drops it when its holder ends however it ends."""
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
def locked(tree: str, shared: bool = False):
    """Hold the lock of the build tree TREE, alone or SHARED with other
    commands that only read the tree; when another command holds it, say so
    on standard error and wait for it."""
    path = lock_path(tree)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        handle = open(path, "a", encoding="utf-8")
    except OSError as error:
        raise UserError(f"cannot create the lock {path} of the build tree: {error.strerror}; "
                        "a build needs a folder it can write: make the checkout writable, "
                        "give a built program, or (compare) another build folder"
                        ) from None
    mode = fcntl.LOCK_SH if shared else fcntl.LOCK_EX
    with handle:
        try:
            fcntl.flock(handle, mode | fcntl.LOCK_NB)
        except BlockingIOError:
            say(f"waiting for another kestralon command to finish building or measuring "
                f"{_shown(tree)}")
            fcntl.flock(handle, mode)
        yield
