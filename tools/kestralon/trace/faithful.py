"""Whether a build does the benchmark's work: the calls from module one into
module two, and the string comparison, that every run must make."""
from dataclasses import dataclass, field
from fractions import Fraction

from kestralon.program import modules


# Calls per run whose caller is a module-one routine. Func_2's own call of
# Func_1 stays inside module two, where the compiler may inline it.
REQUIRED_FROM_MODULE_ONE = {
    "Func_2": 1,
    "Func_1": 2,  # the letter loop of main, for A and B
    "Proc_7": 3,  # from main, Proc_1 and Proc_3
    "Proc_8": 1,
    "Proc_6": 1,  # from Proc_1
}
# Calls per run from any caller.
REQUIRED_ANYWHERE = {"strcmp": 1}

REQUIRED_TOTAL = sum(REQUIRED_FROM_MODULE_ONE.values()) + sum(REQUIRED_ANYWHERE.values())


def module_of(routine: str) -> str:
    if routine in modules.FUNCTIONS[modules.MODULE_ONE]:
        return modules.MODULE_ONE
    if routine in modules.FUNCTIONS[modules.MODULE_TWO]:
        return modules.MODULE_TWO
    return "library"


def calls_text(count) -> str:
    """'1 call', '3 calls', '0.5 calls'."""
    return f"{number_text(count)} call{'' if count == 1 else 's'}"


def number_text(value) -> str:
    """An exact per-run figure: an integer, a terminating decimal, or a/b."""
    value = Fraction(value)
    if value.denominator == 1:
        return str(value.numerator)
    denominator = value.denominator
    for prime in (2, 5):
        while denominator % prime == 0:
            denominator //= prime
    if denominator != 1:
        return f"{value.numerator}/{value.denominator}"
    places = 0
    while (value * 10**places).denominator != 1:
        places += 1
    return f"{float(value):.{places}f}"


@dataclass
class FaithfulnessVerdict:
    """Whether each run makes the required calls from module one."""
    ok: bool
    problems: list = field(default_factory=list)
    # The calls could not be told apart (code without symbols): neither
    # faithful nor shown to be unfaithful.
    undecided: bool = False

    def line(self) -> str:
        if self.ok:
            return f"faithful: all {REQUIRED_TOTAL} required calls present"
        if self.undecided:
            return "FAITHFULNESS NOT JUDGED: " + "; ".join(self.problems)
        return "NOT FAITHFUL: " + "; ".join(self.problems)

    def to_dict(self) -> dict:
        return {"ok": self.ok, "problems": list(self.problems), "line": self.line(),
                "undecided": self.undecided}


def judge(calls_from_module_one: dict, calls_into: dict, unnamed=0) -> FaithfulnessVerdict:
    """CALLS_FROM_MODULE_ONE: callee -> calls per run from module one;
    CALLS_INTO: routine -> calls per run from any caller; UNNAMED: the
    instructions per run executed outside every function symbol."""
    problems = []
    for callee, required in REQUIRED_FROM_MODULE_ONE.items():
        found = calls_from_module_one.get(callee, 0)
        if found != required:
            problems.append(f"{callee}: {calls_text(found)} per run from module one, "
                            f"{required} required")
    for callee, required in REQUIRED_ANYWHERE.items():
        found = calls_into.get(callee, 0)
        if found != required:
            problems.append(f"{callee}: {calls_text(found)} per run, {required} required")
    if problems and unnamed:
        # The calls are into code the symbols do not name: stripped, not inlined.
        return FaithfulnessVerdict(
            False, [f"each run executes {number_text(unnamed)} instructions outside "
                    "every function symbol, so its calls cannot be told apart: the "
                    "program looks stripped of symbols; count a build that keeps "
                    "them"], undecided=True)
    return FaithfulnessVerdict(not problems, problems)
