"""A history as the results page meets it after some weeks: builds for two
targets (the soft-float cortex-r5 and the hard-float zynqmp-rpu board),
comparisons, counts, a cycle estimate with other model settings, runs under
QEMU, a board run through its debug server with --mhz and the core's
measured cycles, a comparison made after the runs, and an outlier (-Os)
among the -O3 and -O2 builds. Each result is of the form the commands
write, and passes the strict reading of result files."""
import hashlib
import os

from kestralon.program import transcript
from kestralon.results import record

from history_test import DEFAULT_FLAGS, Fields, count_result

HERE = os.path.dirname(os.path.abspath(__file__))
HARD_FLAGS = ("-mcpu=cortex-r5", "-marm", "-mfpu=vfpv3-d16", "-mfloat-abi=hard", "-O3",
              "-fomit-frame-pointer", "-frecord-gcc-switches")
BOARD = "AMD Zynq UltraScale+ MPSoC or Versal, RPU core 0 (split or lock-step mode)"
QEMU = record.HostInfo("qemu", "QEMU emulator version 7.2.22")
GDB = record.HostInfo("gdb", "GNU gdb (Debian 13.1-3) 13.1")


def sha(name: str) -> str:
    return hashlib.sha256(name.encode()).hexdigest()


def platform(target: str, mhz=None) -> dict:
    board = target == "zynqmp-rpu"
    return {"target": target, "description": target, "core": "Cortex-R5F" if board else "Cortex-R5",
            "board": BOARD if board else None, "mhz": mhz, "placement": None,
            "caches": "as reset leaves them", "mpu": "as reset leaves them",
            "debug_server": "Open On-Chip Debugger 0.12.0" if board else None}


def program(name: str, flags=DEFAULT_FLAGS, kest_1_text: int = 2216) -> dict:
    section = count_result("2026-01-01T00:00:00Z", flags=flags, sha256=sha(name),
                           configuration=name)["program"]
    section["module_sizes"]["kest_1"]["text"] = kest_1_text
    section["path"] = f"build/compare/{name}/kestralon.elf"
    return section


def estimate(cycles: float, low: float, high: float) -> dict:
    return {"cycles_per_run": cycles, "range": {"low": low, "high": high},
            "assumes": "zero-wait tightly coupled memory, warm branch predictor"}


def compare(created: str, target: str, configs: dict) -> dict:
    """A comparison of CONFIGS: name -> (instructions, cycles, low, high, kest_1 text,
    flags); the first is the baseline."""
    entries = []
    for name, (per_run, cycles, low, high, text, flags) in configs.items():
        entries.append({"name": name, "description": name, "ok": True, "problems": [],
                        "program": program(name, flags, text), "final_values_valid": True,
                        "instructions_per_run": per_run, "cycles_per_run": cycles,
                        "cycles_range": {"low": low, "high": high},
                        "cycle_estimate": estimate(cycles, low, high), "faithful": True,
                        "count": None, "runs_measured": None, "measured_seconds": None,
                        "runs_per_second": None, "microseconds_per_run": None, "ratios": {}})
    result = {"baseline": next(iter(configs)), "configs": entries,
              "measurement": {"seconds": 10, "runs": None, "timeout": 600, "rates": False}}
    document = record.envelope("compare", None, QEMU, Fields(result), platform(target))
    document["created"] = created
    return document


def count(created: str, name: str, per_run: int, cycles: float, low: float, high: float,
          target: str = "cortex-r5", flags=DEFAULT_FLAGS, configuration="") -> dict:
    """A count of the build NAME, of that configuration unless CONFIGURATION
    (None: a build named by its flags)."""
    document = count_result(created, per_run, cycles, sha256=sha(name), flags=flags,
                            configuration=name if configuration == "" else configuration)
    document["result"]["cycle_estimate"] = estimate(cycles, low, high)
    document["platform"] = platform(target)
    return document


def _transcript() -> str:
    with open(os.path.join(HERE, "transcripts", "million_runs_in_4s.txt"), encoding="utf-8") as f:
        return f.read()


def run(created: str, name: str, per_run: int, cycles: float, low: float, high: float,
        target: str = "cortex-r5", flags=DEFAULT_FLAGS, measured=None, mhz=None,
        contradicted: bool = False) -> dict:
    """A valid run of 1,000,000 runs in 4 s by the program's clock; MEASURED
    cycles per run where the core's counter counted cycles (a board);
    CONTRADICTED: a board's run whose counter the clock contradicted, so
    that it quotes no measured cycles."""
    text = _transcript()
    values = transcript.parse(text).values
    section = program(name, flags)
    section["path"] = f"build/{target}/kestralon.elf"
    runs = 1_000_000
    board_run = measured is not None or contradicted
    if contradicted:
        counter = {"cycles": 916 * runs, "runs": runs, "per_run": 916.0, "counts": "cycles",
                   "difference_from_estimate_percent": None, "mhz": mhz,
                   "microseconds_per_run": None, "runs_per_second": None}
    elif measured is not None:
        counter = {"cycles": round(measured * runs), "runs": runs, "per_run": measured,
                   "counts": "cycles",
                   "difference_from_estimate_percent": round((measured - cycles) / cycles * 100, 3),
                   "mhz": mhz, "microseconds_per_run": round(measured / mhz, 6) if mhz else None,
                   "runs_per_second": round(mhz * 1e6 / measured, 3) if mhz else None}
    else:
        counter = {"cycles": per_run * runs + 27, "runs": runs, "per_run": per_run + 27 / runs,
                   "counts": "instructions", "difference_from_estimate_percent": None,
                   "mhz": None, "microseconds_per_run": None, "runs_per_second": None}
    figures = f"{cycles:.1f} estimated cycles/run ({1e6 / cycles:.1f} runs/s per MHz)"
    if measured is not None:
        figures += f", {measured:,.1f} measured cycles/run ({1e6 / measured:.1f} runs/s per MHz)"
    shared = ("-mcpu=", "-mfpu=", "-mfloat-abi=", "-frecord")
    build = " ".join(["GNU 12.2.1"] + [flag for flag in flags if not flag.startswith(shared)])
    host = (f"gdb 13.1, {BOARD} at {mhz:g} MHz" if board_run else "qemu 7.2.22")
    result = {
        "runs": runs, "run_count_source": "calibrated", "calibration": None,
        "measured_seconds": 4, "microseconds_per_run": 4.0, "runs_per_second": 250000.0,
        "rate_uncertainty": None, "repeats": None, "valid": True,
        "verdict": f"valid: all {len(values)} final values as expected after {runs} runs",
        "code": "valid", "problems": [], "problem_codes": [], "failure": None, "exit_status": 0,
        "final_values": [{"name": key, "value": reported.value, "should_be": reported.should_be}
                         for key, reported in values.items()],
        "transcript": text,
        "instruction_count": {"instructions_per_run": per_run, "run_counts": [10, 20, 30],
                              "routines": [{"name": "main", "module": "kest_1",
                                            "instructions_per_run": per_run,
                                            "calls_per_run": 0, "share": 1.0}],
                              "calls": [], "calls_from_module_one": {},
                              "verdict": {"ok": True, "problems": [],
                                          "line": "faithful: all 9 required calls present"}},
        "cycle_estimate": estimate(cycles, low, high),
        "measured_cycles_per_run": (measured if measured is not None else None if contradicted
                                    else per_run + 27 / runs),
        "cycle_counter": counter,
        "reportable": {"line": f"Kestralon 2.1: {figures} / {build} ({name}) / code "
                               "0x00000000-0x0001833b, data 0x00018340-0x0001d9eb; the estimate "
                               "assumes zero-wait tightly coupled memory, warm branch predictor / "
                               f"{host}"},
    }
    document = record.envelope("run", section, GDB if board_run else QEMU,
                               Fields(result), platform(target, mhz))
    document["created"] = created
    return document


SOFT = {"gcc-o3-arm": (279, 275.0, 237.0, 337.0, 2216, DEFAULT_FLAGS),
        "gcc-o2-arm": (278, 285.0, 235.0, 353.0, 2204, DEFAULT_FLAGS[:3] + ("-O2",)),
        "clang-o3-arm": (266, 279.0, 229.0, 343.0, 2324, DEFAULT_FLAGS),
        # The outlier: a hundred instructions and cycles above the rest.
        "gcc-os-arm": (378, 382.0, 331.0, 481.0, 1968, DEFAULT_FLAGS[:3] + ("-Os",))}
HARD = {"gcc-o3-arm-hard": (280, 281.0, 243.0, 344.0, 2228, HARD_FLAGS),
        "clang-o3-arm-hard": (268, 283.0, 232.0, 347.0, 2332, HARD_FLAGS),
        "gcc-o3-thumb-hard": (286, 288.0, 246.0, 350.0, 1742, HARD_FLAGS[:1] + ("-mthumb",)
                              + HARD_FLAGS[2:])}


def results() -> list:
    """The history, oldest first."""
    return [
        compare("2026-02-01T09:00:00Z", "cortex-r5", SOFT),
        compare("2026-02-01T09:30:00Z", "zynqmp-rpu", HARD),
        count("2026-02-02T10:00:00Z", "gcc-o3-arm", 279, 275.0, 237.0, 337.0),
        run("2026-02-02T11:00:00Z", "gcc-o3-arm", 279, 275.0, 237.0, 337.0),
        run("2026-02-03T08:00:00Z", "gcc-o3-arm-hard", 280, 281.0, 243.0, 344.0,
            target="zynqmp-rpu", flags=HARD_FLAGS, measured=290.125, mhz=500),
        count("2026-02-03T12:00:00Z", "gcc-o2-arm", 278, 285.0, 235.0, 353.0,
              flags=DEFAULT_FLAGS[:3] + ("-O2",)),
        # After the runs: the latest result of these builds is no run.
        compare("2026-02-04T09:00:00Z", "cortex-r5", SOFT),
        count("2026-02-04T10:00:00Z", "gcc-o3-arm-hard", 280, 281.0, 243.0, 344.0,
              target="zynqmp-rpu", flags=HARD_FLAGS),
        # A build named by its flags, and one whose name and flags must be escaped.
        count("2026-02-05T10:00:00Z", "unrolled", 290, 270.0, 232.0, 331.0,
              flags=DEFAULT_FLAGS[:3] + ("-O2", "-funroll-loops"), configuration=None),
        count("2026-02-05T11:00:00Z", "escaped", 281, 280.0, 240.0, 340.0,
              flags=("-O2", "-DNAME=<b>&"), configuration="gcc<img src=x onerror=alert(1)>"),
        # A later board run whose counter its clock contradicted: it measured
        # nothing, and hides no earlier measured run.
        run("2026-02-06T08:00:00Z", "gcc-o3-arm-hard", 280, 281.0, 243.0, 344.0,
            target="zynqmp-rpu", flags=HARD_FLAGS, mhz=500, contradicted=True),
        # A part of a run: no build's latest.
        cycles_of_a_routine("2026-02-06T09:00:00Z", "gcc-o3-arm"),
    ]


def cycles_of_a_routine(created: str, name: str) -> dict:
    """cycles --function Proc_1 of the build NAME."""
    document = count_result(created, command="cycles", sha256=sha(name), configuration=name)
    document["result"] = {"cycles_per_run": None, "parameters_file": "defaults",
                          "function": {"name": "Proc_1", "per": "call", "calls": 10,
                                       "cycles_per_call": 53.0, "instructions_per_call": 44.0}}
    document["platform"] = platform("cortex-r5")
    return document
