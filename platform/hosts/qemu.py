"""QEMU as the semihosting host: the program runs on QEMU's model of the
target's core (the target names the core and the machine), and QEMU itself
serves the program's console, clock and exit.

Every QEMU of version 7.2 on: traces ask for one instruction per
translation block with -singlestep before 8.1 and with
-accel tcg,one-insn-per-tb=on from 8.1, as the version QEMU reports says.

Runs that are not traced count instructions (-icount shift=0): the core's
cycle counter then advances once per instruction, so the program's report
of it is exact and the same on every machine. It counts instructions, not
Cortex-R5 cycles. A run can also be counted by QEMU itself: the plug-in
platform/hosts/qemu_count (built for this machine into build/qemu-count)
writes, at each semihosting call, how many instructions had run and where
the call is, which nothing the program does can change.

A QEMU of 9.0 or later (on PATH, or the copy unpacked from Debian's packages
into build/qemu-backports) runs the cycle model inside itself as a plug-in
(model_qemu(), run(engine_plugin=...)): no text trace is written.
"""
import fcntl
import glob
import os
import re
import subprocess
import sys
import time
from typing import Optional

from kestralon import paths
from kestralon.plugins import hosts
from kestralon.plugins import processes

NAME = "qemu"
DESCRIPTION = "QEMU runs the program on its model of the target's core"
EXECUTABLE = "qemu-system-arm"
PACKAGE = "qemu-system-arm"
# The roles of scripts/debian-packages.txt its measured runs need: building
# the plug-in that counts them.
MEASURED_RUN_ROLES = ("qemu-count",)
HostMissing = hosts.HostMissing
Result = hosts.Result

# The target's clock can be driven by a fake time() in QEMU: the tests set
# KEST_FAKE_CLOCK_LIB (the library) and KEST_FAKE_CLOCK (its script), and
# only QEMU gets the library preloaded, not the tools that start it.
FAKE_CLOCK_LIB_VARIABLE = "KEST_FAKE_CLOCK_LIB"
# What the core's cycle counter counts under QEMU with -icount shift=0.
COUNTER_COUNTS = "instructions"
INSTRUCTION_COUNTING = ["-icount", "shift=0"]

# The first version whose -singlestep is deprecated, replaced by this.
ONE_INSN_PER_TB_SINCE = (8, 1)
# The first version whose plug-ins read registers (plug-in API version 2):
# the cycle model runs inside QEMU, and the count plug-in is built for it.
PLUGIN_REGISTERS_SINCE = (9, 0)
# Set to "text" to trace through QEMU's text trace even where a QEMU of 9.0
# or later is found (the cross-check of the two paths uses it).
TRACE_PATH_VARIABLE = "KESTRALON_TRACE_PATH"
# Unpacks Debian's QEMU 10 into paths.QEMU_BACKPORTS (Debian 12's backports).
FETCH_SCRIPT = os.path.join(paths.ROOT, "scripts", "fetch-qemu-backports")
NO_INSTALL_VARIABLE = "KESTRALON_NO_INSTALL"  # packages.py's; set by --no-install
_said_text_path = []
_VERSION = re.compile(r"version (\d+)\.(\d+)")


def packages(remote: Optional[str] = None) -> tuple:
    """The Debian packages this host needs."""
    return (PACKAGE,)


def run_tools(remote: Optional[str] = None, traced: bool = False) -> tuple:
    """The host tools its runs use: the plug-in that counts a measured run,
    and the cycle model inside QEMU for a traced one."""
    return (hosts.MODEL_PLUGIN,) if traced else (hosts.COUNT_PLUGIN,)


def version_number(text: str) -> Optional[tuple]:
    """(major, minor) from QEMU's version line, None when it has none."""
    found = _VERSION.search(text)
    return (int(found.group(1)), int(found.group(2))) if found else None


def single_step_options(number: Optional[tuple]) -> list:
    """The options that make QEMU translate one instruction at a time, so
    that its exec trace has a line per instruction."""
    if number is not None and number >= ONE_INSN_PER_TB_SINCE:
        return ["-accel", "tcg,one-insn-per-tb=on"]
    return ["-singlestep"]


def environment(trace=None) -> dict:
    env = dict(os.environ)
    lib = env.get(FAKE_CLOCK_LIB_VARIABLE)
    # A scripted clock is for the measured runs; a traced run counts
    # instructions and keeps the real clock, on which it measures too little
    # for rates, as every traced run must.
    if lib and not trace:
        env["LD_PRELOAD"] = os.path.abspath(lib)
    return env


def failed_to_start(stdout: bytes, stderr: bytes) -> str:
    """QEMU's own complaints, when it stopped before the program printed
    anything: every line it gave, joined; empty when the program ran."""
    if stdout:
        return ""
    said = [line.strip() for line in stderr.decode("utf-8", "replace").splitlines()
            if line.strip()]
    if not said or not said[0].startswith(f"{EXECUTABLE}:"):
        return ""
    return "; ".join(line.removeprefix(f"{EXECUTABLE}: ") for line in said)


def call_counter_option(version: str, call_log: str) -> str:
    """The value of -plugin that loads the count plug-in built for the QEMU
    whose version line is VERSION, writing its record to CALL_LOG."""
    number = version_number(version)
    counter = (paths.CALL_COUNTER_V2 if number is not None and number >= PLUGIN_REGISTERS_SINCE
               else paths.CALL_COUNTER)
    if not os.path.isfile(counter):
        raise hosts.UserError(f"QEMU's instruction-counting plug-in {counter} "
                              "is not built; a command that runs under QEMU builds it "
                              "before its first run")
    return (f"{hosts.option_value(counter)},"
            f"log={hosts.option_value(os.path.abspath(call_log))}")


class ModelQemu:
    """A QEMU that runs the cycle model inside itself: its executable, its
    version line and what its environment needs (a copy unpacked beside the
    system's QEMU loads its own modules, not the system's)."""

    def __init__(self, executable: str, version: str, env: dict):
        self.executable, self.version, self.env = executable, version, env


def find_model_qemu(system: Optional[str]) -> Optional[ModelQemu]:
    """The QEMU of 9.0 or later to run the model in: SYSTEM (the one on
    PATH) if it is one, else the copy in build/qemu-backports; None when
    neither is there."""
    if system is not None:
        line = hosts.version_line(system)
        number = version_number(line)
        if number is not None and number >= PLUGIN_REGISTERS_SINCE:
            return ModelQemu(system, line, {})
    private = paths.QEMU_BACKPORTS_EXECUTABLE
    if not os.access(private, os.X_OK):
        return None
    line = hosts.version_line(private)
    number = version_number(line)
    if number is None or number < PLUGIN_REGISTERS_SINCE:
        return None
    modules = glob.glob(os.path.join(paths.QEMU_BACKPORTS, "root", "usr", "lib", "*", "qemu"))
    return ModelQemu(private, line, {"QEMU_MODULE_DIR": modules[0]} if modules else {})


def _system_qemu() -> Optional[str]:
    try:
        return hosts.require_program(EXECUTABLE, PACKAGE)
    except hosts.HostMissing:
        return None


def prepare_model_qemu() -> Optional[ModelQemu]:
    """The QEMU of 9.0 or later that runs the cycle model, unpacked first
    where the system's is older (fetch_model_qemu()); None where the model
    reads QEMU's text trace. Called before a command traces anything, so
    that Host.model_qemu() only looks."""
    if os.environ.get(TRACE_PATH_VARIABLE) == "text":
        return None
    system = _system_qemu()
    found = find_model_qemu(system)
    if found is None and system is not None:
        fetch_model_qemu()
        found = find_model_qemu(system)
    return found


def fetch_model_qemu() -> None:
    """Unpack Debian's QEMU 10 into build/qemu-backports (once: a failed
    attempt leaves a mark there and is not repeated); with automatic
    installs off, say instead what would do it. The system's QEMU is left
    as it is either way."""
    failed = os.path.join(paths.QEMU_BACKPORTS, "failed")
    if os.path.exists(paths.QEMU_BACKPORTS_EXECUTABLE) or os.path.exists(failed):
        return
    if os.environ.get(NO_INSTALL_VARIABLE, "") not in ("", "0"):
        if not _said_text_path:
            _said_text_path.append(True)
            sys.stderr.write(
                "kestralon: the cycle model reads QEMU's text trace (QEMU 9.0 or later runs it "
                "inside QEMU, far faster); scripts/fetch-qemu-backports unpacks Debian's QEMU 10 "
                "from the apt source 'deb http://deb.debian.org/debian bookworm-backports main' "
                "into build/qemu-backports (--print shows how; automatic installs are off)\n")
        return
    os.makedirs(paths.QEMU_BACKPORTS, exist_ok=True)
    with open(os.path.join(paths.QEMU_BACKPORTS, "fetch.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another command may be fetching it now
        if os.path.exists(paths.QEMU_BACKPORTS_EXECUTABLE) or os.path.exists(failed):
            return
        try:
            status = subprocess.run([FETCH_SCRIPT], stdin=subprocess.DEVNULL, check=False,
                                    timeout=900).returncode
        except (OSError, subprocess.TimeoutExpired):
            status = None
        if status != 0:
            with open(failed, "w") as mark:
                mark.write("remove this folder to try fetching QEMU again\n")


class Host(hosts.BaseHost):
    NAME = NAME
    HostMissing = HostMissing
    Result = Result
    CAN_TRACE = True
    COUNTER_COUNTS = COUNTER_COUNTS
    COUNTS_CALLS = True
    RUNS_MODEL = True

    def __init__(self, target, remote: Optional[str] = None):
        if remote is not None:
            raise hosts.UserError("--remote is for --host gdb; QEMU runs the program itself")
        self.target = target
        self._version = None
        self._model_qemu = False  # not looked for yet

    def executable(self) -> str:
        return hosts.require_program(EXECUTABLE, PACKAGE)

    def version(self) -> str:
        """First line of QEMU's own version text, e.g. 'QEMU emulator version 7.2.x'."""
        if self._version is None:
            self._version = hosts.version_line(self.executable())
        return self._version

    def model_qemu(self) -> Optional[ModelQemu]:
        """The QEMU of 9.0 or later that runs the cycle model as a plug-in,
        or None (then the model reads QEMU's text trace). It only looks:
        prepare_model_qemu() has unpacked one before the command traced."""
        if os.environ.get(TRACE_PATH_VARIABLE) == "text":
            return None
        if self._model_qemu is False:
            self._model_qemu = find_model_qemu(_system_qemu())
        return self._model_qemu

    def command(self, elf: Optional[str], trace: Optional[str] = None,
                semihosting: str = "native", extra: tuple = (),
                trace_registers: bool = False, call_log: Optional[str] = None,
                engine_plugin: Optional[tuple] = None) -> list:
        """The command line that runs ELF (None: load nothing; a debugger
        loads it); TRACE, if given, receives one line per executed
        instruction. SEMIHOSTING is QEMU's semihosting target: native, or
        gdb to hand the calls to a connected debugger. TRACE_REGISTERS adds
        the register file before each traced instruction. CALL_LOG, if
        given, receives the plug-in's line for each semihosting call.
        ENGINE_PLUGIN, (LIBRARY, TABLE, OUT), runs the cycle model inside
        model_qemu() in place of a trace: its figures go to OUT."""
        t = self.target
        executable = self.executable() if engine_plugin is None else self.model_qemu().executable
        cmd = [executable, "-M", t.qemu_machine, "-cpu", t.cpu, "-m", t.qemu_memory,
               "-display", "none", "-monitor", "none", "-serial", "none",
               "-semihosting-config", f"enable=on,target={semihosting}"]
        if elf is not None:
            cmd += ["-device", f"loader,file={hosts.option_value(os.path.abspath(elf))},"
                               "cpu-num=0"]
        if engine_plugin is not None:
            library, table, out = (hosts.option_value(os.path.abspath(p)) for p in engine_plugin)
            cmd += ["-plugin", f"{library},table={table},out={out}"]
        elif trace:
            cmd += single_step_options(version_number(self.version()))
            items = "exec,cpu,nochain" if trace_registers else "exec,nochain"
            cmd += ["-d", items, "-D", trace]
        else:
            cmd += INSTRUCTION_COUNTING
        if call_log:
            cmd += ["-plugin", call_counter_option(self.version(), call_log)]
        return cmd + list(extra)

    def run(self, elf: str, stdin: Optional[bytes], timeout: float,
            trace: Optional[str] = None, capture: bool = True, echo: bool = False,
            trace_registers: bool = False, call_log: Optional[str] = None,
            engine_plugin: Optional[tuple] = None) -> Result:
        hosts.require_elf(elf)
        cmd = self.command(elf, trace, trace_registers=trace_registers, call_log=call_log,
                           engine_plugin=engine_plugin)
        traced = trace or engine_plugin is not None
        env = environment(traced)
        if engine_plugin is not None:
            env.update(self.model_qemu().env)
        pipe = subprocess.PIPE if capture else None
        deadline = time.monotonic() + timeout
        with processes.ProcessGroups() as groups:
            # A trace stops at the limit of one file, not at the end of the disk.
            qemu = groups.start(cmd, processes.file_limit() if trace else None, env=env,
                                stdin=subprocess.PIPE if stdin is not None else None,
                                stdout=pipe, stderr=pipe)
            shown = capture and echo
            got = processes.collect(qemu, stdin, deadline,
                                sys.stdout.buffer if shown else None,
                                processes.WithoutReport(sys.stderr.buffer) if shown else None)
        ended = got.timed_out or got.output_overflow
        if not ended and qemu.returncode != 0 and capture:
            refused = failed_to_start(got.stdout, got.stderr)
            if refused:
                raise hosts.UserError(f"QEMU did not start the program ({refused}); check the "
                                      "target's target.json and the program")
        return Result(None if ended else qemu.returncode,
                      got.stdout if capture else None, got.stderr if capture else None,
                      got.timed_out, got.output_overflow)
