"""The semihosting hosts a target program runs under, and what each one
must provide: the host contract, stated here once.

A host is one file, platform/hosts/NAME.py; `--host NAME` chooses it and
load() finds it. The file defines:

- NAME: its name, as --host takes it;
- DESCRIPTION: one line for --help;
- packages(remote=None): the Debian packages it needs (for a debug server
  at REMOTE, when it uses one), which the set-up installs before any
  command that runs under it; MEASURED_RUN_ROLES (optional), the roles of
  scripts/debian-packages.txt whose packages its measured runs need too
  (run, compare);
- run_tools(remote=None, traced=False) (optional): the host tools its
  measured runs use (for a debug server at REMOTE, when it uses one), or
  with TRACED its traced runs, of COUNT_PLUGIN and MODEL_PLUGIN below; None
  for traced runs it cannot make, which QEMU makes here. Without it, its
  measured runs use none and its programs are traced under QEMU here (as
  BaseHost's COUNTS_CALLS and CAN_TRACE say). building/host_tools.py builds
  them before the command measures anything;
- REMOTE_KIND (optional): what --remote names for it, "address" (a debug
  server's HOST:PORT, the default) or "identity" (a server's name in its
  client's configuration: lava); load() refuses a name without a port for
  an "address" host;
- Host(target, remote): the host for programs of TARGET (a
  targets.Target), with the members of the Host protocol below; deriving
  it from BaseHost gives the optional members their defaults.

A file whose name begins with "_" is not a host: a host's helper, such as
the script a host hands to another program (load_helper() reads it).

A host starts its processes through processes.ProcessGroups, so that
they are killed with their whole group when a run ends however it ends (and
by the kernel if the harness is killed), gives a traced run's process
processes.file_limit() so that a trace cannot fill the disk, makes its
temporary folders with processes.scratch_folder(), and collects the output
with processes.collect(), which bounds it. require_program() gives the one
error for a host program that is not installed, option_value() escapes a
value in QEMU's option syntax, version_line() reads a program's version."""
import functools
import importlib.util
import os
import shutil
import subprocess
from dataclasses import dataclass
from typing import Optional, Protocol

from kestralon import paths
from kestralon.errors import UserError
from kestralon.plugins import targets

HOSTS_DIR = os.path.join(paths.ROOT, "platform", "hosts")
DEFAULT = "qemu"
# The host tools a host's runs may use (run_tools()): QEMU's plug-in that
# counts a measured run (COUNTS_CALLS), and the cycle model run inside a
# QEMU of 9.0 or later as its plug-in (RUNS_MODEL), that QEMU found or
# unpacked by the qemu host's prepare_model_qemu().
COUNT_PLUGIN = "count-plugin"
MODEL_PLUGIN = "model-plugin"


class HostMissing(UserError):
    """The host program is not installed: one line for the user, status 2."""


@dataclass
class Result:
    status: Optional[int]  # exit status of the program; None when stopped
    stdout: Optional[bytes]  # None when the output went to the console
    stderr: Optional[bytes]
    timed_out: bool
    # Stopped after printing more than processes.OUTPUT_LIMIT bytes.
    output_overflow: bool = False
    # Host seconds over what the program's own clock spans (between its two
    # clock readings, else from its start), where the host can tell them
    # apart from its own work (a load or a console across a slow link);
    # None when it cannot: then the whole run's time is all there is.
    timed_seconds: Optional[float] = None
    # Host seconds between the program's two clock readings, where the host
    # saw both (a board's breakpoints on the clock); None where it did not.
    clock_seconds: Optional[float] = None
    # The core's cycle counter over the runs as the host itself read it
    # (a board's debugger, at the clock readings): {"cycles": N}, or
    # {"error": why it could not}; None where the host does not read it.
    core_counter: Optional[dict] = None


class Host(Protocol):
    """What the tools ask of a semihosting host."""
    NAME: str
    HostMissing: type  # the module's HostMissing (this module's)
    Result: type  # what run() returns (this module's Result)
    CAN_TRACE: bool  # whether run() takes a TRACE file
    # What the core's cycle counter counts under it: "cycles" on silicon,
    # "instructions" on an emulator that counts them (QEMU with -icount).
    COUNTER_COUNTS: str
    target: targets.Target  # whose programs it runs

    def run(self, elf: str, stdin: Optional[bytes], timeout: float,
            trace: Optional[str] = None, capture: bool = True, echo: bool = False,
            trace_registers: bool = False) -> Result:
        """Run ELF to its end or for at most TIMEOUT seconds. STDIN is fed to
        the program's console (None: the caller's own standard input).
        TRACE, if given, is a file to receive one line per executed
        instruction in QEMU's -d exec format; a host that cannot trace raises
        UserError. With CAPTURE false the program writes straight to the
        caller's console; with ECHO as well as CAPTURE its output is shown as
        it comes and also captured. With TRACE_REGISTERS each traced
        instruction also carries the register file before it (-d exec,cpu)."""

    def version(self) -> str:
        """One line naming the host and its version."""

    # COUNTS_CALLS: True for a host whose run() also takes CALL_LOG, a file
    # to receive, for each semihosting call the program makes, the
    # instructions executed by then and the call's address, as the host
    # itself counts them (program/host_count.py reads it).

    # RUNS_MODEL: True for a host whose run() also takes ENGINE_PLUGIN (after
    # CALL_LOG), (LIBRARY, TABLE, OUT): the cycle model's plug-in, run inside
    # the host in place of a trace, its figures written to OUT; model_qemu()
    # then says whether it can now (None: the model reads the text trace).

    def debug_server(self) -> Optional[str]:
        """The version line of a board's debug server once connected (the
        result's "platform"); None without one."""

    def farm(self) -> Optional[dict]:
        """Where a board farm ran the last run: the job, the device, its type
        and the worker (the result's platform section); None off a farm."""

    def core_mhz(self) -> Optional[float]:
        """The core's clock where the server reports it, which the counter's
        rate is checked against beside --mhz; None where it does not."""

    def close(self) -> None:
        """End a session the host keeps across runs, before the command ends."""


class BaseHost:
    """The optional members of a host, at their defaults: a host file's
    Host derives from it and sets what differs."""
    HostMissing = HostMissing
    Result = Result
    CAN_TRACE = False
    COUNTER_COUNTS = "cycles"
    COUNTS_CALLS = False
    RUNS_MODEL = False
    # What the host's own timing of the program's clock readings may add to
    # the span (hosts that time them: QEMU's count, a board's breakpoints),
    # beyond the clock's whole seconds.
    CLOCK_MARGIN_SECONDS = 0.5
    remote: Optional[str] = None  # a board's debug server, HOST:PORT

    def model_qemu(self):
        return None

    def debug_server(self) -> Optional[str]:
        return None

    def farm(self) -> Optional[dict]:
        """Where a board farm ran the last run (its job, device and worker),
        for the result's platform section; None off a farm."""
        return None

    def core_mhz(self) -> Optional[float]:
        return None

    def close(self) -> None:
        pass


def known() -> list:
    """The names of the hosts in platform/hosts/."""
    return sorted(name[:-3] for name in os.listdir(HOSTS_DIR)
                  if name.endswith(".py") and not name.startswith("_"))


def choices_text() -> str:
    """The hosts for --help: each name with its DESCRIPTION, the default marked."""
    described = []
    for name in known():
        description = getattr(load_module(name), "DESCRIPTION", "")
        default = ", the default" if name == DEFAULT else ""
        described.append(f"{name} ({description}{default})" if description
                         else f"{name}{default}")
    return "; ".join(described)


def load(name: str = DEFAULT, target=None, remote: Optional[str] = None,
         **server) -> Host:
    """The host NAME, running programs of TARGET (a targets.Target; the
    default target when None); REMOTE is a debug server's HOST:PORT for the
    hosts that use one; SERVER, for the hosts that know kinds of debug
    server, what --server, --server-command and --server-console gave
    (server, server_command, server_console; those not given left out)."""
    if name not in known():
        raise UserError(f"no semihosting host named {name!r}; choose from: "
                        f"{', '.join(known())}")
    module = load_module(name)
    if (remote is not None and getattr(module, "REMOTE_KIND", "address") == "address"
            and ":" not in remote):
        raise UserError(f"--remote {remote} is not HOST:PORT; give the debug server's host "
                        "name or address and its port, e.g. localhost:3333")
    return module.Host(target or targets.load(), remote, **server)


def load_module(name: str):
    """The host file NAME's module, run once per command: the help text, the
    packages and every host built from it share it."""
    return _module_at(os.path.join(HOSTS_DIR, f"{name}.py"))


def load_helper(name: str):
    """The module of platform/hosts/NAME.py, a host's helper (NAME begins
    with "_"), read once per command."""
    if not name.startswith("_"):
        raise ValueError(f"{name} is a host, not a helper")
    return _module_at(os.path.join(HOSTS_DIR, f"{name}.py"))


@functools.lru_cache(maxsize=None)
def _module_at(path: str):
    name = os.path.basename(path)[:-3]
    found = importlib.util.spec_from_file_location(f"kest_host_{name}", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def require_program(executable: str, package: str) -> str:
    """The path of EXECUTABLE; the one error for a host program that is not
    installed."""
    path = shutil.which(executable)
    if path is None:
        raise HostMissing(f"{executable} not found; install it with: sudo apt-get install "
                          f"{package} (or run ./kestralon, which installs what is missing)")
    return path


def version_line(executable: str) -> str:
    """The first line EXECUTABLE --version prints, e.g. 'QEMU emulator
    version 7.2.22 (...)'; 'unknown' when it prints none."""
    out = subprocess.run([executable, "--version"], capture_output=True, text=True,
                         check=False, timeout=30).stdout
    return out.splitlines()[0].strip() if out.strip() else "unknown"


def require_elf(elf: str) -> None:
    if not os.path.isfile(elf):
        raise FileNotFoundError(f"no program at {elf}")


def option_value(text: str) -> str:
    """TEXT as one value in QEMU's option syntax (key=value,key=value):
    a comma is doubled, so that no path can add options of its own."""
    return text.replace(",", ",,")
