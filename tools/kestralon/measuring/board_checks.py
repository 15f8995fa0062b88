"""The checks of a board's set-up before a long run: two short programs in
one session through the host, and what they show. Each check passes, fails
with its fix, or is not reached; the last gives an estimate of a calibrated
run's time over this link."""
import math
from dataclasses import dataclass, field
from typing import Callable, Optional

from kestralon.errors import UserError
from kestralon.measuring import calibrate, command_results, harness
from kestralon.plugins import debug_servers
from kestralon.program import core_clock
from kestralon.program import placement as placing
from kestralon.program import target_check

FIRST_RUNS = 1000
# The second program runs long enough for the program's whole-second clock
# to give the counter's rate: this long at --mhz (half as long at twice the
# clock), or at FASTEST_MHZ when no clock is given.
RATE_SECONDS = 6.0
FASTEST_MHZ = 1000.0
MOST_RATE_RUNS = 50_000_000
# A calibrated run is a few trials and a measured run, each a program of the
# session: this many, and this much of the program's own clock in the trials.
CALIBRATED_PROGRAMS = 4
TRIALS_SECONDS = 4.0

PASS, FAIL, NOT_CHECKED = "ok", "FAIL", "--"


@dataclass
class BoardCheck:
    """One preflight check of the board, as ./kestralon preflight lists it."""
    name: str
    status: str  # PASS, FAIL or NOT_CHECKED
    said: str  # what was found
    fix: str = ""  # what to do, when it failed


@dataclass
class Preflight:
    checks: list = field(default_factory=list)
    estimate_seconds: Optional[float] = None
    link_seconds: Optional[float] = None  # what a later program of the session costs the link
    # The link's delay at the program's clock readings, from the first program.
    clock_delay_seconds: Optional[float] = None
    ended: Optional[Callable] = None  # called with each BoardCheck as it ends

    @property
    def ready(self) -> bool:
        return all(check.status != FAIL for check in self.checks)

    def add(self, name: str, status: str, said: str, fix: str = "") -> None:
        self.checks.append(BoardCheck(name, status, said, fix))
        if self.ended is not None:
            self.ended(self.checks[-1])


NAMES = ("server", "semihosting", "load", "fpu", "counter", "two programs")


def _not_reached(result: Preflight, why: str) -> Preflight:
    for name in NAMES[len(result.checks):]:
        result.add(name, NOT_CHECKED, why)
    return result


def _run(program, runs: int, timeout: float, host):
    """The outcome of RUNS runs, or the host's one line on why it could not run."""
    try:
        return harness.run_validated(program.path, runs, timeout, host), None
    except UserError as error:
        return None, str(error)


def entry_state(elf) -> tuple:
    """(entry address, "Thumb" or "ARM") of ELF: bit 0 of its entry, else the
    mapping symbol there."""
    entry = elf.entry
    if entry & 1:
        return entry & ~1, "Thumb"
    marks = {symbol.name[:2] for symbol in elf.symbols
             if symbol.address == entry and symbol.name[:2] in ("$a", "$t")}
    return entry, "Thumb" if "$t" in marks else "ARM"


def _server(result: Preflight, host, server: Optional[str]) -> bool:
    """The server check: whether it passed."""
    if not host.remote:
        result.add("server", PASS, f"answers: {host.version()}")
        return True
    kind = host.server
    found = debug_servers.found_in(server)
    answers = f"answers: {server or 'version unknown'}"
    if found is not None and found is not kind:
        result.add("server", FAIL, f"{answers}: {found.product}, not --server {kind.name}",
                   f"give --server {found.name}")
        return False
    taken = "found" if found is kind else f"taken as --server {kind.name}, as its version "\
                                          "does not say"
    result.add("server", PASS, f"{answers} ({kind.product}, {taken})")
    return True


def rate_runs(per_run: Optional[float], mhz: Optional[float]) -> int:
    """The second program's runs: RATE_SECONDS at MHZ, from the counter's
    figure per run (PER_RUN), when it has one."""
    if not per_run:
        return FIRST_RUNS
    clock = mhz if mhz else FASTEST_MHZ
    return max(FIRST_RUNS, min(MOST_RATE_RUNS,
                               math.ceil(RATE_SECONDS * clock * 1e6 / per_run)))


def clock_range(outcome, link_seconds: Optional[float] = None) -> Optional[tuple]:
    """(low, high) MHz of the counter by the program's whole-second clock,
    which is a second off either way, allowing LINK_SECONDS of the link's
    delay at the clock readings (core_clock.link_delay); high is None when
    that delay leaves no upper bound."""
    if outcome.counter is None:
        return None
    checked = core_clock.check(outcome.counter.cycles, outcome.measured_seconds,
                               link_seconds=link_seconds)
    if checked.implied_mhz is None:
        return None
    return checked.low_mhz, checked.high_mhz


def check(program, host, mhz: Optional[float], timeout: float,
          min_seconds: float = 10.0, ended: Optional[Callable] = None) -> Preflight:
    """Run the checks of PROGRAM through HOST; ENDED(BoardCheck) is called as
    each ends."""
    result = Preflight(ended=ended)
    first, why = _run(program, FIRST_RUNS, timeout, host)
    server = host.debug_server()
    semihosting_off = first is None and debug_servers.SEMIHOSTING_OFF in why
    reset_refused = first is None and debug_servers.REFUSED_RESET in why
    no_console = first is None and debug_servers.CONSOLE_NOT_THROUGH_GDB in why
    if first is None and server is None and not (semihosting_off or reset_refused or no_console):
        result.add("server", FAIL, f"no session through {host.version()}", why)
        return _not_reached(result, "no session with the server")
    if reset_refused:
        result.add("server", FAIL, why)
        return _not_reached(result, "the server did not reset the core")
    if not _server(result, host, server):
        return _not_reached(result, "the server is not the kind --server names")
    if semihosting_off:
        kind = host.server
        result.add("semihosting", FAIL, f"{debug_servers.SEMIHOSTING_OFF}: the program's first "
                                        "semihosting call took the core's SVC exception",
                   f"switch it on ({kind.product}: {kind.switch_on})")
        return _not_reached(result, "no console")
    if no_console:
        result.add("semihosting", FAIL, why)
        return _not_reached(result, "no console")
    if first is None:
        result.add("semihosting", NOT_CHECKED, "the program did not run")
        result.add("load", FAIL, "the image did not load where the target places it", why)
        return _not_reached(result, "the program did not load")
    fault = harness.what_it_said(first.stderr)[0]
    if first.status is None or first.timed_out or not first.stdout:
        kind = getattr(host, "server", debug_servers.named(None))
        result.add("semihosting", FAIL, first.line(),
                   f"turn semihosting on in the server ({kind.product}: "
                   f"{kind.console_text(debug_servers.GDB)})"
                   if debug_servers.GDB in kind.consoles else
                   f"{kind.product} serves the console on its own output or telnet port, "
                   "not through GDB: " + kind.switch_on)
        return _not_reached(result, "no console")
    if not first.ok and fault is None:
        result.add("semihosting", FAIL, first.line(),
                   "check that the console reaches the program whole: run it by hand in "
                   "GDB (docs/hardware.md, By hand) and compare its report")
        return _not_reached(result, "the program's report was not whole")
    result.add("semihosting", PASS, f"a console round trip: the program read its count "
                                    f"({FIRST_RUNS}) and printed {len(first.stdout):,} bytes")
    where_placed = placing.text(placing.of(program.elf))
    result.add("load", PASS, f"loaded at {where_placed} and read back (compare-sections)")
    if not harness.hard_float(host.target):
        result.add("fpu", NOT_CHECKED, f"{host.target.core.name}: no FPU to turn on")
    elif not target_check.fpu_needed(program.elf):
        flags = " ".join(flag for flag in host.target.cpu_flags if flag.startswith(("-mfpu=",
                                                                                   "-mfloat-abi=")))
        result.add("fpu", FAIL, "the program is built without the FPU (soft-float: its build "
                                "attributes name no VFP unit), so its run cannot show that the "
                                "FPU is on",
                   f"check with the target's own build (leave out --elf), or build it with {flags}")
    elif fault is not None:
        # The run's own line already gives the fix (harness.NO_FPU): the
        # check adds only what it saw.
        result.add("fpu", FAIL, fault[len("kestralon: "):],
                   harness.NO_FPU)
    else:
        result.add("fpu", PASS, "the hard-float program ran to its end after its start-up "
                                "turned the FPU on (CPACR, FPEXC.EN)")
    if not first.ok:
        if result.ready:  # a fault no check above has named
            result.add("counter", FAIL, first.line(), "run the program under --host qemu "
                                                      "to see whether the build is at fault")
        else:
            result.add("counter", NOT_CHECKED, "the first program failed")
        result.add("two programs", NOT_CHECKED, "the first program failed")
        return result
    reading = first.counter
    per_run = reading.per_run if reading is not None else None
    second, why = _run(program, rate_runs(per_run if reading and reading.counts == "cycles"
                                          else None, mhz), timeout, host)
    result.clock_delay_seconds = command_results.link_delay(first, mhz)
    _counter(result, first, second, mhz)
    if second is None or not second.ok:
        address, state = entry_state(program.elf)
        fault = harness.what_it_said(second.stderr)[0] if second is not None else None
        if fault is not None and f"{address:#010x}" in fault:
            fix = (f"the second program faulted at its {state} entry ({address:#x}): the server "
                   "did not start it in that state; check that it takes GDB's writes of CPSR")
        else:
            fix = "" if why else ("run two programs by hand in one GDB session to see the "
                                  "second's console (docs/hardware.md, By hand)")
        result.add("two programs", FAIL, why or second.line(), fix)
        return result
    result.link_seconds = max(0.0, second.wall_seconds - second.timed_seconds)
    first_extra = max(0.0, first.wall_seconds - first.timed_seconds - result.link_seconds)
    result.estimate_seconds = (first_extra + CALIBRATED_PROGRAMS * result.link_seconds
                               + TRIALS_SECONDS + calibrate.MARGIN * min_seconds)
    address, state = entry_state(program.elf)
    result.add("two programs", PASS, f"one session ran two programs in a row, each from its "
                                     f"{state} entry at {address:#x}; a later one costs "
                                     f"{result.link_seconds:.1f} s of link and set-up")
    return result


def _counter(result: Preflight, first, second, mhz: Optional[float]) -> None:
    reading = first.counter
    if reading is None:
        result.add("counter", FAIL, first.counter_error,
                   "build with the cycle counter (KEST_CYCLE_COUNTER, on by default)")
        return
    if reading.cycles <= 0:
        result.add("counter", FAIL, "the counter did not count",
                   "the start-up turns the performance monitors on (PMCR.E): check that the "
                   "debugger does not hold them off")
        return
    counted = f"counts: {reading.per_run:,.1f} {reading.counts} a run over {reading.runs:,}"
    if reading.counts != "cycles":
        result.add("counter", PASS, f"{counted}; an emulator's count, with no clock to compare")
        return
    delay = result.clock_delay_seconds
    span = clock_range(second, delay) if second is not None else None
    if span is None and mhz is not None and second is not None and second.ok:
        result.add("counter", FAIL, f"{counted}; sized for {RATE_SECONDS:g} s at --mhz {mhz:g}, "
                                    "the second program measured under 2 s by its clock: the "
                                    f"core runs at over {3 * mhz:g} MHz, not --mhz {mhz:g}",
                   "give the core's real clock with --mhz, or check the board's clock set-up")
        return
    if span is None:
        result.add("counter", PASS, f"{counted}; its rate not measured (the second program's "
                                    "clock measured under 2 s)")
        return
    low, high = span
    rate = (f"{low:,.0f} to {f'{high:,.0f} MHz' if high is not None else 'any higher clock'} "
            "by the program's clock")
    if delay and delay >= 0.005:
        rate += f", allowing {delay:.2f} s of the link's delay at its clock readings"
    if mhz is None:
        result.add("counter", PASS, f"{counted}; {rate}; give --mhz to compare")
    elif low <= mhz and (high is None or mhz <= high):
        result.add("counter", PASS, f"{counted}; {rate}, as --mhz {mhz:g} says")
    else:
        result.add("counter", FAIL, f"{counted}; {rate}, not --mhz {mhz:g}",
                   "give the core's real clock with --mhz, or check the board's clock set-up")
