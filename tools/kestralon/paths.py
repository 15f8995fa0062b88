"""Where things are in the source tree and the build trees."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
HOST_PRESET = "host"


def text(path: str) -> str:
    """PATH as text that any output can hold: a file name need not be UTF-8,
    and a byte that is not is shown as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")
