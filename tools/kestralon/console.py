"""The harness's own lines to the user, each with one prefix, on standard
error: standard output keeps the program's transcript and the reports, so
either can be kept or piped apart."""
import sys

PREFIX = "kestralon: "


def say(text: str) -> None:
    print(PREFIX + text, file=sys.stderr, flush=True)
