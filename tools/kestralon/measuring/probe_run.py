"""One probe kernel run under the host, fed its iteration count: the core's
counter between the program's two clock readings, per iteration. A run that
times out, crashes, fails or reports no counter is a failure with its own
line."""
from kestralon.errors import INVALID, UserError
from kestralon.measuring.harness import what_it_said
from kestralon.program import counter


def measure(elf: str, name: str, iterations: int, timeout: float, host) -> counter.Reading:
    """The counter over ITERATIONS iterations of the kernel NAME built at ELF,
    run under HOST for at most TIMEOUT seconds."""
    try:
        result = host.run(elf, f"{iterations}\n".encode(), timeout)
    except FileNotFoundError as error:
        raise UserError(f"{error}; the probe kernels are built by ./kestralon probe") from None
    stdout = (result.stdout or b"").decode("latin-1")
    stderr = (result.stderr or b"").decode("utf-8", "replace")
    fault, last = what_it_said(stderr)
    what = f"the probe kernel {name}"
    if result.timed_out:
        problem = (f"did not finish within {timeout:g} s and was stopped; give it a longer "
                   "time limit, or fewer iterations")
    elif result.output_overflow:
        problem = "kept printing and was stopped; check that it was built from probe/"
    elif fault is not None:
        problem = f"crashed on the target ({fault.removeprefix('kestralon: ')})"
    elif result.status != 0:
        detail = f": {last}" if last else ""
        problem = f"ended with exit status {result.status}{detail}"
    elif f"\n{iterations} iterations\n" not in stdout:
        problem = "did not report its iterations; check that it was built from probe/"
    else:
        reading, why = counter.reading(stderr, iterations, host.COUNTER_COUNTS)
        if reading is not None:
            return reading
        problem = f"gave no cycle count: {why}"
    raise UserError(f"{what} {problem}", INVALID)
