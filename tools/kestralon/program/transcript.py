"""Reads the benchmark program's console output: the run count it echoed,
every reported variable with its "should be" line, and the rates or the
lines saying the measured time was too small."""
import math
import re
from dataclasses import dataclass, field
from typing import Optional

# Every value and every "should be" text starts in column 22.
VALUE_COLUMN = 21
SHOULD_BE = "        should be:   "
BANNER = re.compile(r"^Kestralon Benchmark, Version (\S+)")
STARTS = re.compile(r"^Execution starts, (-?[0-9]+) runs through Kestralon$")
ENDS = "Execution ends"
REPORT_HEADER = "Final values of the variables used in the benchmark:"
RECORD_HEADERS = ("Ptr_Glob->", "Next_Ptr_Glob->")
MICROSECONDS_LABEL = "Microseconds for one run through Kestralon: "
PER_SECOND_LABEL = "Kestralons per Second:                      "
TOO_SMALL = "Measured time too small to obtain meaningful results"

RECORD_FIELDS = ("Ptr_Comp", "Discr", "Enum_Comp", "Int_Comp", "Str_Comp")
# The reported variables in the order the program prints them.
VARIABLES = (("Int_Glob", "Bool_Glob", "Ch_1_Glob", "Ch_2_Glob", "Arr_1_Glob[8]",
              "Arr_2_Glob[8][7]")
             + tuple(f"Ptr_Glob->{f}" for f in RECORD_FIELDS)
             + tuple(f"Next_Ptr_Glob->{f}" for f in RECORD_FIELDS)
             + ("Int_1_Loc", "Int_2_Loc", "Int_3_Loc", "Enum_Loc", "Str_1_Loc", "Str_2_Loc"))


@dataclass(frozen=True)
class Reported:
    value: str  # as printed, a zero byte included
    should_be: Optional[str]  # the text of the following "should be" line


@dataclass
class Transcript:
    text: str
    version: Optional[str] = None
    count: Optional[int] = None  # from "Execution starts, N runs"
    ended: bool = False
    values: dict = field(default_factory=dict)  # variable -> Reported, in printed order
    microseconds_text: Optional[str] = None  # the rates exactly as printed
    per_second_text: Optional[str] = None
    too_small: bool = False

    @property
    def rates_printed(self) -> bool:
        return self.microseconds_text is not None and self.per_second_text is not None

    @property
    def microseconds(self) -> Optional[float]:
        return _number(self.microseconds_text)

    @property
    def per_second(self) -> Optional[float]:
        return _number(self.per_second_text)

    def missing(self) -> Optional[str]:
        """What a cut-short transcript lacks first, or None when it is whole."""
        if self.count is None:
            return 'the line "Execution starts, N runs through Kestralon"'
        if not self.ended:
            return f'the line "{ENDS}"'
        for name in VARIABLES:
            reported = self.values.get(name)
            if reported is None:
                return f"the value of {name}"
            if reported.should_be is None:
                return f'the "should be" line of {name}'
        if not (self.rates_printed or self.too_small):
            return "the rates (or the lines saying the measured time was too small)"
        return None

    @property
    def complete(self) -> bool:
        return self.missing() is None


def _number(text: Optional[str]) -> Optional[float]:
    """A printed rate as a number; None for one that is no rate (inf or nan,
    as a program may print for no runs, or below zero), which a result's
    strict JSON could not hold."""
    if text is None:
        return None
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) and value >= 0 else None


def _label(line: str) -> str:
    return line[:VALUE_COLUMN].strip().removesuffix(":")


def parse(text) -> Transcript:
    """The transcript TEXT (str, or bytes as the console gave them)."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")  # keeps every byte, the zero byte included
    result = Transcript(text)
    record = ""
    last = None
    for line in text.split("\n"):
        if line.startswith(SHOULD_BE):
            if last is not None and result.values[last].should_be is None:
                result.values[last] = Reported(result.values[last].value,
                                               line[len(SHOULD_BE):])
            last = None
            continue
        last = None
        if (match := BANNER.match(line)) and result.version is None:
            result.version = match.group(1)
        elif match := STARTS.match(line):
            result.count = int(match.group(1))
        elif line == ENDS:
            result.ended = True
        elif line in RECORD_HEADERS:
            record = line
        elif line.startswith(MICROSECONDS_LABEL):
            result.microseconds_text = line[len(MICROSECONDS_LABEL):].rstrip(" ")
        elif line.startswith(PER_SECOND_LABEL):
            result.per_second_text = line[len(PER_SECOND_LABEL):].rstrip(" ")
        elif line == TOO_SMALL:
            result.too_small = True
        elif result.ended and len(line) >= VALUE_COLUMN - 1 and line[:VALUE_COLUMN].rstrip().endswith(":"):
            name = _label(line)
            if line.startswith("  ") and name in RECORD_FIELDS:
                name = record + name
            if name in VARIABLES and name not in result.values:
                result.values[name] = Reported(line[VALUE_COLUMN:], None)
                last = name
    return result
