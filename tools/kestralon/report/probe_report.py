"""./kestralon probe's report: for each open parameter, the value the
kernels' measurements imply, with the measured and estimated cycles per
iteration of the kernels that tell its values apart and how clear the
choice is; the checks of rules the manual states; and where the values
came from."""
from kestralon.measuring.command_results import on_silicon, percent_from
from kestralon.model import probe_choice, timing_parameters

NOT_THE_CORE = ("NOT A MEASUREMENT OF THE CORE: under QEMU the core's counter counts "
                "instructions, not cycles, so these values only show that the probe works; "
                "run it on a board (--host gdb --remote HOST:PORT) to measure them")


def value_text(value) -> str:
    if isinstance(value, bool):
        return "yes" if value else "no"
    return str(value)


def _measured_word(probe) -> str:
    return "measured" if on_silicon(probe) else "counted"


def header_lines(probe, target, host_version: str) -> list:
    lines = [f"probe: {len(probe.kernels)} kernels of {probe.iterations:,} iterations on "
             f"{target.name} under {host_version}; estimates traced under {probe.traced_by}"]
    if on_silicon(probe):
        lines.append("measured: the core's cycle counter between the kernels' clock readings, "
                     "per iteration")
    else:
        lines.append(NOT_THE_CORE)
    return lines


def _choice_text(choice: probe_choice.Choice, default) -> str:
    shown = value_text(choice.value)
    if not choice.determined:
        alike = ", ".join(value_text(value) for value in choice.same_as)
        kept = " (its default)" if choice.value == default else ""
        return (f"{choice.parameter}: {shown}{kept}, not determined: the kernels cannot tell "
                f"it from {alike}")
    verdict = "clear" if choice.clear else "marginal"
    text = (f"{choice.parameter}: {shown} ({verdict}, {choice.clarity:.2f}: the next nearest, "
            f"{value_text(choice.rival)}, is {choice.margin:.2f} cycles per iteration further "
            f"off, of the {choice.gap:.2f} between their estimates)")
    if not choice.fits:
        text += (f"; far from every value ({choice.error:.2f} from the nearest): the model "
                 "leaves out something these kernels meet")
    return text


def _by_value(kernel, name: str, chosen: dict) -> list:
    """(value, estimate) of KERNEL for each value of NAME, the unit's other
    parameters as chosen."""
    out = []
    for value in timing_parameters.BY_NAME[name].values:
        wanted = dict(chosen, **{name: value})
        index = kernel.combinations.index(wanted)
        out.append((value, kernel.estimates[index]))
    return out


def parameter_lines(probe) -> list:
    """Each parameter's choice, and the kernels that bear on it."""
    lines = []
    word = _measured_word(probe)
    for unit in probe.units:
        for choice in unit.choices:
            lines.append(_choice_text(choice, timing_parameters.BY_NAME[choice.parameter].default))
            for kernel in unit.kernels:
                by_value = _by_value(kernel, choice.parameter, unit.chosen)
                spread = max(e for _, e in by_value) - min(e for _, e in by_value)
                if kernel.kernel.parameter != choice.parameter and spread <= probe_choice.SAME:
                    continue  # another parameter's kernel, blind to this one
                estimates = "  ".join(f"{value_text(value)}: {estimate:.2f}"
                                      for value, estimate in by_value)
                lines.append(f"  {kernel.kernel.name:<22} {word} {kernel.measured:8.2f}   "
                             f"estimated {estimates}")
    return lines


def _percent(kernel) -> float:
    """How far the estimate at the values found is from what was measured."""
    return percent_from(kernel.measured, kernel.at_values)


def check_lines(probe) -> list:
    """The kernels of rules the manual states, and every kernel at the values
    found."""
    word = _measured_word(probe)
    lines = []
    for kernel in probe.kernels:
        if kernel.kernel.parameter is None:
            lines.append(f"check {kernel.kernel.name} ({kernel.kernel.rule}: "
                         f"{kernel.kernel.isolates}): {word} "
                         f"{kernel.measured:.2f}, estimated {kernel.at_values:.2f} at the values "
                         f"found ({_percent(kernel):+.1f}%)")
    worst = max(probe.kernels, key=lambda k: abs(_percent(k)))
    lines.append(f"at the values found: every kernel's estimate within "
                 f"{abs(_percent(worst)):.1f}% of what was {word} (furthest: {worst.kernel.name}, "
                 f"{word} {worst.measured:.2f}, estimated {worst.at_values:.2f})")
    return lines
