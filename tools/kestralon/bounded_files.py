"""Reading a file a user names, whole, when it may be anything: a device
could give bytes without end, a pipe could wait for a writer for ever and a
huge file could take all memory, so only a regular file of at most a given
size is read."""
import os
import stat


class Unreadable(Exception):
    """Why the file cannot be read, as the end of a sentence: 'it is a
    folder', 'No such file or directory'."""

    def __init__(self, reason: str, missing: bool = False, too_large: bool = False):
        super().__init__(reason)
        self.missing = missing
        self.too_large = too_large


def read(path: str, most_bytes: int) -> bytes:
    """The bytes of the regular file PATH, at most MOST_BYTES of them."""
    try:
        # O_NONBLOCK: opening a pipe with no writer would wait for one.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as error:
        raise Unreadable(error.strerror, missing=isinstance(error, FileNotFoundError)) from None
    mode = os.fstat(descriptor).st_mode
    if not stat.S_ISREG(mode):
        os.close(descriptor)
        raise Unreadable("it is a folder" if stat.S_ISDIR(mode) else "it is not a regular file")
    with os.fdopen(descriptor, "rb") as f:
        try:
            data = f.read(most_bytes + 1)
        except OSError as error:
            raise Unreadable(error.strerror) from None
    if len(data) > most_bytes:
        raise Unreadable(f"it is larger than {most_bytes >> 20} MiB", too_large=True)
    return data
