"""The harness's own lines to the user, each with one prefix, on standard
error: standard output keeps the program's transcript and the reports, so
either can be kept or piped apart."""
import sys

from kestralon.safe_text import printable

PREFIX = "kestralon: "


def say(text: str) -> None:
    """TEXT as one line: what it quotes of file names and documents cannot
    forge lines or move the terminal's cursor."""
    print(PREFIX + printable(text), file=sys.stderr, flush=True)
