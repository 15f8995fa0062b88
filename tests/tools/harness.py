"""Running ./kestralon as a user does, for the tests of its commands: the
tools' own interpreter, the real host clock unless a test scripts one, and
a time limit on every command; and what is still running afterwards."""
import hashlib
import os
import subprocess
import sys
import time

FAKE_CLOCK_LIB = os.environ.get("KEST_FAKE_CLOCK_LIB")


def environment(env=None, clock=None, pythonpath=None) -> dict:
    """The tests' environment as a user has it: the real clock, unless CLOCK
    scripts one ("100,104": the readings the program's clock gives); ENV
    adds to it, PYTHONPATH replaces the tools' path."""
    environment = dict(os.environ, **(env or {}))
    environment.pop("KEST_FAKE_CLOCK", None)
    environment.pop("KEST_FAKE_CLOCK_LIB", None)
    if clock:
        environment.update(KEST_FAKE_CLOCK=clock, KEST_FAKE_CLOCK_LIB=FAKE_CLOCK_LIB)
    if pythonpath:
        environment["PYTHONPATH"] = pythonpath
    return environment


def command(*args) -> list:
    return [sys.executable, "-m", "kestralon", *args]


def shell(line: str, timeout: float = 300) -> subprocess.CompletedProcess:
    """LINE run by bash as a user types it, in the tests' environment, to
    its end; its output captured as text."""
    return subprocess.run(["bash", "-c", line], capture_output=True, text=True,
                          env=environment(), timeout=timeout, check=False)


def kestralon(*args, env=None, clock=None, pythonpath=None, text=True, timeout=300,
              **run) -> subprocess.CompletedProcess:
    """./kestralon ARGS to its end; its output captured unless RUN names
    where stdout or stderr go."""
    if "stdout" not in run and "stderr" not in run:
        run["capture_output"] = True
    return subprocess.run(command(*args), env=environment(env, clock, pythonpath), text=text,
                          timeout=timeout, check=False, **run)


def last_line(proc) -> str:
    """The last line a finished command wrote to its standard error."""
    lines = proc.stderr.strip().splitlines()
    return lines[-1] if lines else ""


def read_terminal(terminal: int) -> bytes:
    """Everything written to the pseudo-terminal whose reading end is
    TERMINAL, until its other end is closed (EIO, or an empty read)."""
    out = b""
    while True:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out


def sha256_of(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def prepare_tools(host: str = "qemu", measured: bool = False, traced: bool = True) -> None:
    """The host tools of MEASURED or TRACED runs under the host named HOST
    built or checked, as ./kestralon does before a command that makes them,
    for a test that measures in its own process."""
    from kestralon.building import host_tools
    host_tools.prepare(host_tools.for_runs(host, measured=measured, traced=traced))


def figures_of(elf: str, host=None, timeout: float = 120):
    """The count and estimate (measurement.Figures) of the program ELF,
    traced under HOST (QEMU by default)."""
    from kestralon.measuring import measurement
    from kestralon.plugins import hosts
    from kestralon.program import program
    host = host or hosts.load("qemu")
    prepare_tools(host.NAME)
    return measurement.measure(program.read(elf, host.target), host, timeout)


def count_of(elf: str, host=None, timeout: float = 120):
    """The exact count (instructions.InstructionCount) of the program ELF; a
    count that failed is an AssertionError that says why."""
    figures = figures_of(elf, host, timeout)
    if figures.count is None:
        raise AssertionError(f"{elf} was not counted: {figures.count_error}")
    return figures.count


def processes_naming(text: str) -> list:
    """The command lines of running processes that contain TEXT."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if text in cmdline:
            found.append(f"{pid}: {cmdline}")
    return found


def running(pid: int) -> bool:
    """Whether PID is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def wait_for(text: str, seconds: float = 30) -> None:
    """Until a process whose command line holds TEXT runs."""
    deadline = time.monotonic() + seconds
    while not processes_naming(text):
        if time.monotonic() > deadline:
            raise AssertionError(f"nothing named {text} started")
        time.sleep(0.1)
