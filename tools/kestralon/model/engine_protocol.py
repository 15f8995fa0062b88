"""The protocol of the trace engine's table, read from the one file that
defines it for both sides (tools/engine/src/protocol.def, which the engine
compiles in): the instruction kinds and the other numbered lists of an
instruction line, in their order, and the constants they share.
`kestralon-engine --describe` prints what the engine was built with, and
tests/tools/engine_test.py holds the two together."""
import os
import re

from kestralon import paths

SOURCE = os.path.join(paths.ROOT, "tools", "engine", "src", "protocol.def")
_ENTRY = re.compile(r'(?P<list>[A-Z]+)\(\w+, "(?P<word>[^"]*)"(?:, (?P<value>-?\d+))?\)')


def read(path: str = SOURCE) -> dict:
    """{list: [word, ...] in order, "constants": {word: value}}: what the
    engine's --describe prints of its lists and constants."""
    lists = {"constants": {}}
    with open(path, encoding="ascii") as source:
        for line in source:
            entry = _ENTRY.fullmatch(line.split("//")[0].strip())
            if entry is None:
                continue
            if entry["list"] == "CONSTANT":
                lists["constants"][entry["word"]] = int(entry["value"])
            else:
                lists.setdefault(entry["list"].lower() + "s", []).append(entry["word"])
    return lists


_PROTOCOL = read()
CONSTANTS = _PROTOCOL["constants"]
KINDS = tuple(_PROTOCOL["kinds"])
PAIRS = tuple(_PROTOCOL["pairs"])
MODES = tuple(_PROTOCOL["modes"])
FLAG_BITS = tuple(_PROTOCOL["flags"])
FIELDS = tuple(_PROTOCOL["fields"])
LISTS = tuple(_PROTOCOL["lists"])
CAUSES = tuple(_PROTOCOL["causes"])
REASONS = tuple(reason or None for reason in _PROTOCOL["reasons"])  # None: no reason

TABLE_VERSION = CONSTANTS["table_version"]
FLAGS = CONSTANTS["flags"]  # the N, Z, C, V flags, as a register
FPSCR_FLAGS = CONSTANTS["fpscr_flags"]
S0 = CONSTANTS["s0"]  # the first VFP register, S0
REGISTERS = CONSTANTS["registers"]  # register numbers are below this
INTEGER_DIVIDER, VFP_DIVIDER = CONSTANTS["integer_divider"], CONSTANTS["vfp_divider"]
TOO_LONG = CONSTANTS["too_long"]  # the engine's exit status past the trace's limit
