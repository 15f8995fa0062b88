"""Checks a parsed transcript against the values the program's report
documents: the constants of its "should be" lines, 10 plus the run count
for Arr_2_Glob[8][7], and the two Ptr_Comp lines equal to each other.

After zero (or a negative number of) runs only some variables are defined;
those are checked, and the verdict says that nothing was measured."""
import struct
from dataclasses import dataclass, field
from typing import Optional

from kestralon.program import rates
from kestralon.program.transcript import Transcript

SOME_STRING = "KESTRALON PROGRAM, SOME STRING"
FIRST_STRING = "KESTRALON PROGRAM, 1'ST STRING"
SECOND_STRING = "KESTRALON PROGRAM, 2'ND STRING"
ARR_2_SHOULD_BE = "Number_Of_Runs + 10"
PTR_COMP_SHOULD_BE = "(implementation-dependent)"
NEXT_PTR_COMP_SHOULD_BE = "(implementation-dependent), same as above"

# Variable -> its value after one or more runs; None where the report
# prints no constant (checked by its own rule below).
AFTER_RUNS = {
    "Int_Glob": "5", "Bool_Glob": "1", "Ch_1_Glob": "A", "Ch_2_Glob": "B",
    "Arr_1_Glob[8]": "7", "Arr_2_Glob[8][7]": None,
    "Ptr_Glob->Ptr_Comp": None, "Ptr_Glob->Discr": "0", "Ptr_Glob->Enum_Comp": "2",
    "Ptr_Glob->Int_Comp": "17", "Ptr_Glob->Str_Comp": SOME_STRING,
    "Next_Ptr_Glob->Ptr_Comp": None, "Next_Ptr_Glob->Discr": "0",
    "Next_Ptr_Glob->Enum_Comp": "1", "Next_Ptr_Glob->Int_Comp": "18",
    "Next_Ptr_Glob->Str_Comp": SOME_STRING,
    "Int_1_Loc": "5", "Int_2_Loc": "13", "Int_3_Loc": "7", "Enum_Loc": "1",
    "Str_1_Loc": FIRST_STRING, "Str_2_Loc": SECOND_STRING,
}
# The text of every "should be" line, the same whatever the run count.
SHOULD_BE = dict(AFTER_RUNS, **{"Arr_2_Glob[8][7]": ARR_2_SHOULD_BE,
                                "Ptr_Glob->Ptr_Comp": PTR_COMP_SHOULD_BE,
                                "Next_Ptr_Glob->Ptr_Comp": NEXT_PTR_COMP_SHOULD_BE})
# The values that are defined when no run was executed.
WITHOUT_RUNS = {
    "Int_Glob": "0", "Bool_Glob": "0", "Ch_1_Glob": "\0", "Ch_2_Glob": "\0",
    "Arr_1_Glob[8]": "0", "Arr_2_Glob[8][7]": "10",
    "Ptr_Glob->Discr": "0", "Ptr_Glob->Enum_Comp": "2", "Ptr_Glob->Int_Comp": "40",
    "Ptr_Glob->Str_Comp": SOME_STRING, "Str_1_Loc": FIRST_STRING,
}


@dataclass
class ValuesVerdict:
    """Whether a transcript's final values are the expected ones."""
    ok: bool
    problems: list = field(default_factory=list)  # one line each
    runs: Optional[int] = None
    checked: int = 0  # variables compared

    @property
    def measured(self) -> bool:
        """Whether any run was executed, so the result measures something."""
        return self.runs is not None and self.runs > 0

    def line(self) -> str:
        if not self.ok:
            return "INVALID: " + "; ".join(self.problems)
        if not self.measured:
            return (f"valid, but no benchmark result: {self.runs} runs measure nothing "
                    f"({self.checked} defined values as expected)")
        return f"valid: all {self.checked} final values as expected after {self.runs} runs"

    def to_dict(self) -> dict:
        return {"ok": self.ok, "measured": self.measured, "checked": self.checked,
                "problems": list(self.problems), "line": self.line()}


def shown(value: str) -> str:
    """A printed value as a user can read it in one line."""
    if value.lstrip("-").isdigit() or (len(value) == 1 and value.isalpha()):
        return value
    return '"' + value.replace("\\", "\\\\").replace("\0", "\\0") + '"'


def wrapped(value: int) -> int:
    """VALUE as the target's 32-bit signed int holds it."""
    return struct.unpack("<i", struct.pack("<I", value & 0xFFFFFFFF))[0]


def _is_int(text: str) -> bool:
    return text.lstrip("-").isdigit()


def validate(transcript: Transcript, runs: Optional[int]) -> ValuesVerdict:
    """The verdict on TRANSCRIPT, the output of a run fed RUNS (None when the
    count was typed by the user: the echoed count is then taken)."""
    problems = []
    if transcript.count is None:
        missing = transcript.missing()
        return ValuesVerdict(False, [f"the transcript is cut short: it lacks {missing}"], runs)
    if runs is None:
        runs = transcript.count
    elif transcript.count != runs:
        problems.append(f"the program echoed {transcript.count} runs, {runs} were given")
    expected = dict(AFTER_RUNS) if runs > 0 else dict(WITHOUT_RUNS)
    expected["Arr_2_Glob[8][7]"] = str(wrapped(10 + max(runs, 0)))
    checked = 0
    for name, value in expected.items():
        reported = transcript.values.get(name)
        if reported is None:
            continue  # a cut-short transcript is told below
        checked += 1
        if value is not None and reported.value != value:
            problems.append(f"{name} is {shown(reported.value)}, should be {shown(value)}")
    for name, text in SHOULD_BE.items():
        reported = transcript.values.get(name)
        if reported is not None and reported.should_be is not None \
                and reported.should_be != text:
            problems.append(f'{name}\'s "should be" line reads {shown(reported.should_be)}, '
                            f"the report documents {shown(text)}")
    problems += _pointer_problems(transcript, runs)
    if runs > 0 and transcript.rates_printed and rates.measured_seconds(
            runs, transcript.microseconds_text, transcript.per_second_text) is None:
        problems.append(f"the rates {transcript.microseconds_text.strip()} and "
                        f"{transcript.per_second_text.strip()} do not follow from {runs} runs "
                        "in any whole number of seconds")
    missing = transcript.missing()
    if missing:
        problems.append(f"the transcript is cut short: it lacks {missing}")
    return ValuesVerdict(not problems, problems, runs, checked)


def _pointer_problems(transcript: Transcript, runs: int) -> list:
    first = transcript.values.get("Ptr_Glob->Ptr_Comp")
    second = transcript.values.get("Next_Ptr_Glob->Ptr_Comp")
    problems = []
    if first is not None and not _is_int(first.value):
        problems.append(f"Ptr_Glob->Ptr_Comp is {shown(first.value)}, should be an address")
    # Both records refer to the second one only once a run has copied the link.
    if runs > 0 and first is not None and second is not None and second.value != first.value:
        problems.append(f"Next_Ptr_Glob->Ptr_Comp is {shown(second.value)}, "
                        f"should be {shown(first.value)} (same as Ptr_Glob->Ptr_Comp)")
    return problems
