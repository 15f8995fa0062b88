"""GDB as the semihosting host: gdb-multiarch connects to a GDB remote
target, loads the program, runs it, and serves its semihosting console and
exit through GDB's File-I/O protocol.

The remote target is QEMU's gdbstub (started here, stopped at the first
instruction, with semihosting handed to the debugger), or, with --remote
HOST:PORT, a board's debug server, such as OpenOCD with
`arm semihosting enable` and `arm semihosting_fileio enable`.

What GDB 13 and QEMU 7.2 do, and how this host deals with it:
- GDB writes the program's output and error streams both to its own error
  stream. The host returns that stream as the program's output, and the
  program's own messages in it (from "kestralon: " to the line end) as its
  error stream, where the tools look for a target fault.
- QEMU answers the clock calls itself (SYS_TIME is not passed to GDB), so
  the fake host clock of the tests is preloaded into QEMU, as under --host
  qemu.
- QEMU exits straight after telling GDB that the program exited; GDB's
  acknowledgement then meets a closed socket and GDB reports an error
  instead of the exit code. The exit status is therefore QEMU's own, which
  is the program's; on a board, which stays connected, it is GDB's.

This file is also the script GDB runs (gdb -x gdb.py): see serve().
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Optional

# GDB runs this file as its script too, with the tools' path in the environment.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from kestralon.plugins import hosts, processes  # noqa: E402

NAME = "gdb"
DESCRIPTION = ("GDB serves the program through a GDB remote target: QEMU's gdbstub, or a "
               "board's debug server with --remote")
EXECUTABLE = "gdb-multiarch"
PACKAGE = "gdb-multiarch"
PROGRAM_MESSAGE = b"kestralon: "
# How GDB's session is handed its parameters.
REMOTE_VARIABLE = "KEST_GDB_REMOTE"
STATUS_VARIABLE = "KEST_GDB_STATUS"
SOCKET_WAIT_SECONDS = 10.0
SOCKET_PATH_MAX = 100  # a unix socket's path must fit in 108 bytes
EXIT_WAIT_SECONDS = 5.0


def serve() -> None:
    """Inside GDB: connect, load, run to the end, and write how it ended to
    the status file as JSON ({"exit": n}, {"stopped": text}, {"error": text},
    or {"setup": text} when it never ran). GDB's own messages stay off the
    program's console."""
    import gdb  # GDB's own module, there only when GDB runs this file

    def report(**fields) -> None:
        with open(os.environ[STATUS_VARIABLE], "w", encoding="utf-8") as status:
            json.dump(fields, status)

    def exit_code():
        code = gdb.convenience_variable("_exitcode")
        return None if code is None else int(code)

    try:
        # A loaded machine may answer slowly: wait rather than print retries.
        for setting in ("pagination off", "confirm off", "height 0", "width 0",
                        "remotetimeout 30"):
            gdb.execute(f"set {setting}", to_string=True)
        gdb.execute(f"target remote {os.environ[REMOTE_VARIABLE]}", to_string=True)
        gdb.execute("load", to_string=True)
    except gdb.error as error:
        report(setup=str(error))
        return
    try:
        # Not to a string: that would take the program's console with it.
        gdb.execute("continue")
    except gdb.error as error:
        code = exit_code()
        report(**({"exit": code} if code is not None else {"error": str(error)}))
        return
    code = exit_code()
    if code is not None:
        report(exit=code)
        return
    where = gdb.execute("info program", to_string=True).strip().replace("\n", " ")
    report(stopped=f"{where} (pc {int(gdb.parse_and_eval('$pc')):#010x})")


def packages(remote: Optional[str] = None) -> tuple:
    """GDB's package, and QEMU's: for its gdbstub, or, with a board's debug
    server at REMOTE, for the count and estimate that a board cannot trace."""
    return (PACKAGE,) + hosts.load_module("qemu").packages()


def program_messages(console: bytes) -> bytes:
    """The program's own messages in CONSOLE, one per line."""
    lines = []
    for line in console.splitlines():
        at = line.find(PROGRAM_MESSAGE)
        if at >= 0:
            lines.append(line[at:] + b"\n")
    return b"".join(lines)


HostMissing = hosts.HostMissing
Result = hosts.Result


class Host:
    NAME = NAME
    HostMissing = HostMissing
    Result = Result

    def __init__(self, target, remote: Optional[str] = None):
        self.target = target
        self.remote = remote
        self._version = None
        # QEMU, when there is no board: the gdbstub GDB connects to.
        self.qemu = None if remote else hosts.load("qemu", target)

    @property
    def CAN_TRACE(self) -> bool:
        """A board's instructions are not traced; QEMU's under GDB are."""
        return self.remote is None

    def executable(self) -> str:
        return hosts.require_program(EXECUTABLE, PACKAGE)

    def version(self) -> str:
        if self._version is None:
            through = (f"remote target {self.remote}" if self.remote
                       else self.qemu.version())
            self._version = f"{hosts.version_line(self.executable())}, through {through}"
        return self._version

    def run(self, elf: str, stdin: Optional[bytes], timeout: float,
            trace: Optional[str] = None, capture: bool = True,
            echo: bool = False, trace_registers: bool = False) -> Result:
        hosts.require_elf(elf)
        if trace and self.remote:
            raise hosts.UserError("a remote target's instructions cannot be traced; "
                                  "count under --host qemu or --host gdb without --remote")
        gdb = self.executable()
        deadline = time.monotonic() + timeout
        scratch = tempfile.mkdtemp(prefix="kestralon-gdb-")
        if len(os.path.join(scratch, "gdb.sock")) > SOCKET_PATH_MAX:
            os.rmdir(scratch)
            scratch = tempfile.mkdtemp(prefix="kestralon-gdb-", dir="/tmp")
        try:
            with processes.ProcessGroups() as groups:
                return self._run(groups, gdb, scratch, elf, stdin, deadline,
                                 (trace, trace_registers), capture, echo)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def _start_qemu(self, groups, scratch: str, trace: tuple, deadline: float):
        """QEMU stopped at its first instruction with its gdbstub on a unix
        socket (no port to pick, nothing reachable from elsewhere)."""
        sock = os.path.join(scratch, "gdb.sock")
        log, registers = trace
        cmd = self.qemu.command(None, log, semihosting="gdb", extra=(
            "-gdb", f"unix:{hosts.option_value(sock)},server=on,wait=off", "-S"),
            trace_registers=registers)
        env = hosts.load_module("qemu").environment(log)
        # QEMU's own messages go to a file: a pipe nobody reads could fill.
        with open(os.path.join(scratch, "qemu.err"), "wb") as errors:
            qemu = groups.start(cmd, processes.file_limit() if log else None, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=errors)
        limit = min(deadline, time.monotonic() + SOCKET_WAIT_SECONDS)
        while not os.path.exists(sock) and qemu.poll() is None \
                and time.monotonic() < limit:
            time.sleep(0.01)
        return qemu, sock

    def _run(self, groups, gdb: str, scratch: str, elf: str, stdin: Optional[bytes],
             deadline: float, trace: tuple, capture: bool, echo: bool) -> Result:
        qemu, remote = None, self.remote
        if self.remote is None:
            qemu, remote = self._start_qemu(groups, scratch, trace, deadline)
            if not os.path.exists(remote):
                said = "no socket in time"
                if qemu.poll() is not None:
                    with open(os.path.join(scratch, "qemu.err"), "rb") as errors:
                        said = errors.read().decode("utf-8", "replace").strip()
                raise hosts.UserError(f"QEMU did not start its gdbstub for GDB ({said}); "
                                      "run it with --host qemu to see whether QEMU works")
        status_file = os.path.join(scratch, "status.json")
        env = dict(os.environ, **{REMOTE_VARIABLE: remote, STATUS_VARIABLE: status_file})
        env.pop("LD_PRELOAD", None)
        cmd = [gdb, "-nx", "-q", "-batch", "-iex", "set debuginfod enabled off",
               "-x", os.path.abspath(__file__), os.path.abspath(elf)]
        # GDB's error stream is the program's console; its output stream
        # holds only GDB's own messages.
        if capture:
            streams = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        else:
            streams = dict(stdout=subprocess.DEVNULL, stderr=sys.stdout.fileno())
        session = groups.start(cmd, env=env, stdin=subprocess.PIPE
                               if stdin is not None else None, **streams)
        got = processes.collect(session, stdin, deadline, None,
                            sys.stdout.buffer if capture and echo else None)
        if got.timed_out or got.output_overflow:
            return Result(None, got.stderr if capture else None, b"", got.timed_out,
                          got.output_overflow)
        ended = self._ending(status_file)
        if "setup" in ended:
            where = self.remote or "QEMU's gdbstub"
            raise hosts.UserError(f"GDB could not connect to {where} and load the "
                                  f"program ({ended['setup']}); check that the GDB server "
                                  "runs there")
        status, problem = self._status(ended, qemu, deadline)
        if not capture:
            if problem:
                sys.stderr.write(f"gdb: {problem}\n")
            return Result(status, None, None, False)
        diagnostics = program_messages(got.stderr)
        if problem:
            diagnostics += f"gdb: {problem}\n".encode()
        return Result(status, got.stderr, diagnostics, False)

    @staticmethod
    def _status(ended: dict, qemu, deadline: float) -> tuple:
        """(exit status or None, what went wrong or None) from how GDB
        says the program ended and, locally, from QEMU's own end."""
        if "exit" in ended:
            return ended["exit"], None
        if qemu is not None and "stopped" not in ended:
            # GDB may have lost the exit to the race described above;
            # QEMU ends with the program's own exit status.
            try:
                qemu.wait(timeout=max(0.0, min(EXIT_WAIT_SECONDS,
                                               deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                pass
            if qemu.returncode is not None and qemu.returncode >= 0:
                return qemu.returncode, None
            if qemu.returncode is not None:
                return None, f"QEMU was ended by signal {-qemu.returncode}"
        return None, ended.get("stopped") or ended.get("error")

    @staticmethod
    def _ending(status_file: str) -> dict:
        try:
            with open(status_file, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"error": "GDB ended without saying how the program ended"}


def _inside_gdb() -> bool:
    gdb = sys.modules.get("gdb")
    return gdb is not None and hasattr(gdb, "execute")


if __name__ == "__main__" and _inside_gdb():
    serve()
