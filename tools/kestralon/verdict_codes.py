"""The closed set of verdict codes: what became of a result, as a word a
program can test, beside the verdict's text a person reads. Each code has
its name in the JSON, its label and whether it fails the result; the exit
status follows from whether any code of a verdict fails."""
import enum


class Code(enum.Enum):
    VALID = ("valid", "valid", False)
    WRONG_VALUE = ("wrong_value", "wrong value", True)
    NO_RUNS = ("no_runs", "no runs measured", True)
    TIME_OUT = ("time_out", "timed out", True)
    CRASH = ("crash", "crashed", True)
    NOT_FAITHFUL = ("not_faithful", "not faithful", True)
    NOT_COUNTED = ("not_counted", "not counted", True)
    # The measured run is not the work the traces counted, or its counts
    # contradict each other.
    NOT_VERIFIED = ("not_verified", "not verified", True)
    CALIBRATION_FAILED = ("calibration_failed", "calibration failed", True)
    # The host, not the program, failed: it ended without the program's
    # exit status, or something ended it.
    TOOL_ERROR = ("tool_error", "tool error", True)

    def __init__(self, name: str, label: str, is_failure: bool):
        self.json_name = name
        self.label = label
        self.is_failure = is_failure

    @classmethod
    def named(cls, name: str) -> "Code":
        """The code whose JSON name is NAME; raises ValueError for another."""
        for code in cls:
            if code.json_name == name:
                return code
        raise ValueError(f"{name!r} is not a verdict code")


NAMES = tuple(code.json_name for code in Code)


def fails(codes) -> bool:
    """Whether any of CODES fails the result."""
    return any(code.is_failure for code in codes)
