"""The traced runs that the count and the cycle estimate both come from:
the program run under the host at several run counts with the same number
of digits, every executed instruction logged with the register file it saw.
Its start-up, dialogue and report then execute the same instructions at
each count, so the difference between two traces is the runs alone; the
runs before the measured ones warm up the branch predictor.

The counts are small so that the traced loop takes milliseconds: the
program then always reports a time too small for rates, and its output,
like its instructions, is the same on every machine. The trace goes into a
FIFO that the trace engine (engine.py) reads as QEMU writes it: it is never
a file, so no disk holds it and its length costs no memory."""
from kestralon.errors import INVALID, UserError

RUN_COUNTS = (10, 20, 30)


def traced_run(elf: str, host, timeout: float, runs: int, log: str,
               trace_registers: bool = True) -> bytes:
    """The output of ELF run under HOST with RUNS typed as its run count and
    its instructions traced to LOG (with the registers if TRACE_REGISTERS);
    a failure is a UserError."""
    return run_traced(elf, host, timeout, f"{runs}\n".encode(), log, f" of {runs} runs",
                      trace_registers)


def run_traced(elf: str, host, timeout: float, typed: bytes, log: str, runs: str = "",
               trace_registers: bool = True, engine_plugin: tuple = None) -> bytes:
    """The output of ELF run under HOST once, TYPED on its console, its
    instructions traced to LOG (a FIFO the engine reads as it is written),
    or with ENGINE_PLUGIN (library, table, out) the model run inside QEMU;
    RUNS (' of 10 runs') names the run in a failure's line."""
    what = f"the traced run{runs}"
    how = ({"engine_plugin": engine_plugin} if engine_plugin is not None
           else {"trace": log, "trace_registers": trace_registers})
    try:
        result = host.run(elf, typed, timeout, **how)
    except FileNotFoundError as error:
        raise UserError(f"{error}; build it first or give the path of a built program") from None
    if result.output_overflow:
        raise UserError(f"{what} kept printing, far past the length of the benchmark's "
                        "report, and was stopped; check that it is the benchmark",
                        status=INVALID)
    if result.timed_out:
        raise UserError(f"{what} did not finish within {timeout:g} s and was stopped; give a "
                        "longer time limit with --timeout SECONDS, or a program that runs to "
                        "its end", status=INVALID)
    said = (result.stderr or b"").decode("utf-8", "replace").strip().splitlines()
    if result.status is None:
        detail = f" ({said[-1]})" if said else ""
        raise UserError(f"{what} ended without an exit status from the host{detail}; run it "
                        "with platform/hosts/run-on-target to see why", status=INVALID)
    if result.status != 0:
        detail = f": {said[-1]}" if said else ""
        raise UserError(f"the program failed when traced{runs.replace(' of ', ' at ')} (exit "
                        f"status {result.status}{detail}); run it with platform/hosts/"
                        "run-on-target to see why", status=INVALID)
    return result.stdout or b""


def check_outputs(outputs: list, run_counts: tuple) -> None:
    """The program's outputs at each run count must have one length, or its
    start-up and report would not cancel out."""
    if len({len(out) for out in outputs}) != 1:
        lengths = ", ".join(f"{len(out)} bytes at {runs} runs"
                            for out, runs in zip(outputs, run_counts))
        raise UserError(f"the program's output differs in length with the run count ({lengths}), "
                        "so its start-up and report do not cancel out; run the count again",
                        status=INVALID)
