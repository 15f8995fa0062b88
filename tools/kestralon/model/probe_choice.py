"""Which values of the open parameters a board's measurements imply: for a
unit of parameters settled together (probe_kernels.UNITS), every
combination of their values is estimated on each of the unit's kernels,
and the one whose estimates are nearest the measured cycles per iteration
(the least sum of distances over the kernels) is chosen.

A parameter is determined when every combination that the kernels cannot
tell from the chosen one (the same estimate on every kernel) gives it the
same value; otherwise it keeps the value it had. How clear a choice is:
the nearest combination with another value of the parameter (the rival)
is MARGIN further from the measurements than the chosen one, and their
estimates are GAP apart, so MARGIN / GAP runs from 0 (the measurements
midway) to 1 (on the chosen estimates). A choice fits when the
measurements are within half the gap of its estimates."""
from __future__ import annotations

import itertools
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Optional

from kestralon.model import timing_parameters

if TYPE_CHECKING:
    from kestralon.model.probe_kernels import Kernel

# Estimates closer than this (cycles per iteration) are the same estimate.
SAME = 0.01
CLEAR = 0.5  # the least clarity called clear


@dataclass(frozen=True)
class Measured:
    """One kernel's measured cycles per iteration and its estimates, one per
    combination of the unit's values, in combinations()' order."""
    kernel: Kernel
    measured: float
    estimates: tuple


@dataclass(frozen=True)
class Choice:
    parameter: str
    value: object
    determined: bool
    rival: object = None  # the value of the nearest other combination
    margin: Optional[float] = None  # how much further the rival is, cycles per iteration
    gap: Optional[float] = None  # how far apart their estimates are
    error: float = 0.0  # how far the chosen estimates are from the measurements
    same_as: tuple = ()  # the other values the kernels cannot tell from it

    @property
    def clarity(self) -> Optional[float]:
        return self.margin / self.gap if self.gap else None

    @property
    def clear(self) -> bool:
        return self.clarity is not None and self.clarity >= CLEAR

    @property
    def fits(self) -> bool:
        return self.gap is not None and self.error <= self.gap / 2

    def to_dict(self) -> dict:
        return {"value": self.value, "determined": self.determined,
                "clarity": _rounded(self.clarity), "clear": self.clear,
                "fits": self.fits if self.determined else None,
                "rival": self.rival, "margin": _rounded(self.margin), "gap": _rounded(self.gap),
                "error": _rounded(self.error), "cannot_tell_from": list(self.same_as)}


def _rounded(value):
    return round(value, 4) if value is not None else None


def combinations(unit: tuple) -> list:
    """Every combination of the values of UNIT's parameters, as dicts."""
    values = [timing_parameters.BY_NAME[name].values for name in unit]
    return [dict(zip(unit, chosen)) for chosen in itertools.product(*values)]


def settings_of(current: timing_parameters.Settings, combos: list) -> list:
    """CURRENT with each combination's values."""
    return [replace(current, **combo) for combo in combos]


def choose(unit: tuple, current: timing_parameters.Settings, measured: list) -> tuple:
    """(the chosen combination, a Choice per parameter of UNIT) from MEASURED
    (Measured, estimates in combinations(UNIT)'s order); CURRENT holds the
    values the parameters have until they are determined."""
    combos = combinations(unit)
    errors = [sum(abs(m.measured - m.estimates[index]) for m in measured)
              for index in range(len(combos))]

    def moved(index: int) -> int:  # how many values differ from the current ones
        return sum(combos[index][name] != getattr(current, name) for name in unit)

    best = min(range(len(combos)), key=lambda index: (errors[index], moved(index)))
    alike = [index for index in range(len(combos))
             if all(abs(m.estimates[index] - m.estimates[best]) <= SAME for m in measured)]
    # Among the combinations the kernels cannot tell apart, the one that
    # moves fewest values.
    best = min(alike, key=lambda index: (moved(index), index))
    choices = []
    for name in unit:
        value = combos[best][name]
        same = sorted({combos[index][name] for index in alike} - {value}, key=str)
        if same:
            choices.append(Choice(name, value, False, error=errors[best], same_as=tuple(same)))
            continue
        rivals = [index for index in range(len(combos)) if combos[index][name] != value]
        rival = min(rivals, key=lambda index: (errors[index], moved(index)))
        gap = sum(abs(m.estimates[rival] - m.estimates[best]) for m in measured)
        choices.append(Choice(name, value, True, combos[rival][name],
                              errors[rival] - errors[best], gap, errors[best]))
    return combos[best], choices
