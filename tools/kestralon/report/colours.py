"""Colour for a person at a terminal: only where the stream is one, and
never when NO_COLOR is set (https://no-color.org: any value but empty), or
TERM says the terminal cannot show it. A report to a file, a pipe or a CI
log stays plain text."""
import os

RED, GREEN, YELLOW, DIM = "31;1", "32", "33", "2"
_RESET = "\033[0m"

# A line's colour by the words its status starts with.
_BY_STATUS = (("worse", RED), ("lost", RED), ("no longer valid", RED), ("not valid", RED),
              ("missing", RED), ("slower", YELLOW), ("within the clock", DIM),
              ("within", YELLOW), ("better", GREEN), ("valid now", GREEN), ("faster", GREEN),
              ("new", GREEN), ("other model settings", DIM), ("same", DIM))


def wanted(stream, environ=None) -> bool:
    """Whether a report to STREAM is coloured."""
    environ = os.environ if environ is None else environ
    if environ.get("NO_COLOR", "") != "" or environ.get("TERM") == "dumb":
        return False
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty and isatty())
    except ValueError:  # a closed stream
        return False


def of_status(status: str):
    """The colour of a line whose status is STATUS, or None."""
    return next((code for start, code in _BY_STATUS if status.startswith(start)), None)


def paint(text: str, code) -> str:
    return f"\033[{code}m{text}{_RESET}" if code else text
