"""GDB as the semihosting host: gdb-multiarch connects to a GDB remote
target, loads the program, runs it, and serves its semihosting console and
exit through GDB's File-I/O protocol.

The remote target is QEMU's gdbstub (started here, stopped at the first
instruction, with semihosting handed to the debugger), or, with --remote
HOST:PORT, a board's debug server, such as OpenOCD with
`arm semihosting enable` and `arm semihosting_fileio enable`.

Each run, in the session GDB keeps with the remote target:
- the target's reset-and-halt commands, where its debug server has them
  (target.json's "debug_server"), then the core in its reset state (SVC
  mode, interrupts masked, ARM state) whatever the last run left;
- `load`, then `compare-sections`: a program that did not land in memory
  (linked where the board has none) is one clear line, not a run that
  never ends;
- breakpoints on the program's exit paths, newlib's _exit and the platform
  layer's kest_exit, where the status is read from r0: a board's server
  halts the core on the program's exit and sends GDB no exit event
  (OpenOCD prints "application exited" on its own console);
- `continue`, to one of them, or to an exit event where one arrives.

With QEMU, every run has a QEMU and a GDB of its own. With --remote, one GDB
session serves every run of a command, as a server may serve a single
session; it ends with the command. This relies on the server keeping the
console's streams when the program closes them at its exit, as OpenOCD
does: GDB refuses a closed stream to every later run of its session. A
refused connection is reported at once (GDB retries by default).

What GDB 13 and QEMU 7.2 do, and how this host deals with it:
- GDB writes the program's output and error streams both to its own error
  stream. The host returns that stream as the program's output, without
  the cycle counter's report, and the program's own messages in it (from
  "kestralon: " to the line end) as its error stream, where the tools look
  for a target fault and the counter.
- QEMU answers the clock calls itself (SYS_TIME is not passed to GDB), so
  the fake host clock of the tests is preloaded into QEMU, as under --host
  qemu.

This file is also the script GDB runs (gdb -x gdb.py): see serve(). The
host and the script talk through two pipes: orders to the script, one JSON
line per run, and reports back, one JSON line per run.
"""
import atexit
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Optional

# GDB runs this file as its script too, and the tools must be on its path.
_TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools")
if _TOOLS not in sys.path:
    sys.path.insert(0, _TOOLS)
from kestralon.plugins import hosts, processes  # noqa: E402

NAME = "gdb"
DESCRIPTION = ("GDB serves the program through a GDB remote target: QEMU's gdbstub, or a "
               "board's debug server with --remote")
EXECUTABLE = "gdb-multiarch"
PACKAGE = "gdb-multiarch"
PROGRAM_MESSAGE = b"kestralon: "
# How GDB's session is handed its parameters.
REMOTE_VARIABLE = "KEST_GDB_REMOTE"
ORDERS_VARIABLE = "KEST_GDB_ORDERS_FD"
REPORTS_VARIABLE = "KEST_GDB_REPORTS_FD"
MARK_VARIABLE = "KEST_GDB_MARK"
LOCAL_VARIABLE = "KEST_GDB_LOCAL"
# Written to the console stream after each run of a long session, so that
# the host knows where one run's output ends.
END_MARK = b"\x1b[kestralon-gdb: run ended]\n"
SOCKET_WAIT_SECONDS = 10.0
SOCKET_PATH_MAX = 100  # a unix socket's path must fit in 108 bytes
CONNECT_SECONDS = 30.0
INTERRUPT_WAIT_SECONDS = 5.0
QUIT_WAIT_SECONDS = 5.0
# The core's state at reset: SVC mode, IRQ, FIQ and asynchronous aborts masked, ARM state.
RESET_CPSR = 0x1D3
EXIT_BREAKPOINTS = ("_exit", "kest_exit")  # newlib's exit path, the platform layer's
SVC_VECTOR = 0x8


def serve() -> None:
    """Inside GDB: connect, then for every order load and run the program to
    its end and report how it ended ({"exit": n}, {"stopped": text, "pc":
    n}, {"error": text}, {"load": text}, {"mismatch": line}), or {"setup":
    text} when it could not connect. GDB's own messages stay off the
    program's console."""
    import gdb  # GDB's own module, there only when GDB runs this file

    orders = os.fdopen(int(os.environ[ORDERS_VARIABLE]), "r", encoding="utf-8")
    reports = os.fdopen(int(os.environ[REPORTS_VARIABLE]), "w", encoding="utf-8")
    marking = os.environ.get(MARK_VARIABLE) == "1"

    def quiet(command: str) -> str:
        return gdb.execute(command, to_string=True)

    def report(ran: bool = False, **fields) -> None:
        if marking and ran:
            gdb.flush(gdb.STDERR)
            os.write(2, END_MARK)
        reports.write(json.dumps(fields) + "\n")
        reports.flush()

    try:
        # A loaded machine may answer slowly: wait rather than print retries;
        # but a refused connection is final.
        for setting in ("pagination off", "confirm off", "height 0", "width 0",
                        "remotetimeout 30", "tcp auto-retry off", "tcp connect-timeout 15"):
            quiet(f"set {setting}")
        quiet(f"target remote {os.environ[REMOTE_VARIABLE]}")
    except gdb.error as error:
        report(setup=str(error))
        return
    server = None
    if os.environ.get(LOCAL_VARIABLE) != "1":
        try:
            server = next((line.strip() for line in quiet("monitor version").splitlines()
                           if line.strip()), None)
        except gdb.error:
            pass  # a server without the command
    report(connected=True, server=server)
    session = _Session(gdb, quiet)
    for line in orders:
        order = json.loads(line)
        if order.get("quit"):
            break
        ended = session.run(order["run"])
        report(ran=True, **ended)
        if ended.get("disconnected"):
            return
    try:
        quiet("disconnect")  # the core stays halted; neither killed nor resumed
    except gdb.error:
        pass


class _Session:
    """Inside GDB: one program after another on the connected target."""

    def __init__(self, gdb, quiet):
        self.gdb, self.quiet = gdb, quiet
        self.program = None
        self.exits = {}  # name -> breakpoint

    def _use(self, elf: str) -> None:
        if elf == self.program:
            return
        if self.program is not None:
            self.quiet(f"file {elf}")
        for breakpoint in self.exits.values():
            breakpoint.delete()
        self.exits = {}
        for name in EXIT_BREAKPOINTS:
            try:
                breakpoint = self.gdb.Breakpoint(f"*{name}", internal=True)
            except (self.gdb.error, RuntimeError):
                continue  # a program without it: its exit event must do
            breakpoint.silent = True
            self.exits[name] = breakpoint
        self.program = elf

    def _mismatch(self) -> Optional[str]:
        try:
            text = self.quiet("compare-sections")
        except self.gdb.error as error:
            return f"the memory could not be read back: {error}"
        return next((line.strip() for line in text.splitlines() if "MIS-MATCHED" in line), None)

    def run(self, order: dict) -> dict:
        gdb = self.gdb
        try:
            self._use(order["elf"])
            for command in order["reset"]:
                self.quiet(command)
            if order["reset"]:
                self.quiet("maintenance flush register-cache")
            # Before the load, which sets the PC and, for a Thumb entry, the T bit.
            self.quiet(f"set $cpsr = {RESET_CPSR:#x}")
        except gdb.error as error:
            return {"error": f"GDB could not reset the core ({error})"}
        try:
            self.quiet("load")
        except gdb.error as error:
            return {"load": str(error)}
        mismatch = self._mismatch()
        if mismatch:
            return {"mismatch": mismatch}
        hits = {name: bp.hit_count for name, bp in self.exits.items()}
        try:
            # Not to a string: that would take the program's console with it.
            gdb.execute("continue")
        except (gdb.error, KeyboardInterrupt) as error:
            code = _exit_code(gdb)
            if code is not None:
                return {"exit": code, "disconnected": True}
            return {"error": str(error) or "interrupted", "disconnected": not _connected(gdb)}
        code = _exit_code(gdb)
        if code is not None:
            return {"exit": code, "disconnected": True}
        if any(bp.hit_count > hits[name] for name, bp in self.exits.items()):
            return {"exit": int(gdb.parse_and_eval("(unsigned int) $r0")) & 0xFF}
        pc = int(gdb.parse_and_eval("(unsigned int) $pc"))
        where = self.quiet("info program").strip().replace("\n", " ")
        return {"stopped": f"{where} (pc {pc:#010x})", "pc": pc}


def _connected(gdb) -> bool:
    """Whether GDB still has the remote target's program."""
    try:
        return gdb.selected_inferior().pid != 0
    except gdb.error:
        return False


def _exit_code(gdb):
    code = gdb.convenience_variable("_exitcode")
    return None if code is None else int(code)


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


def program_output(console: bytes) -> bytes:
    """CONSOLE without the cycle counter's report, which is not part of the
    transcript."""
    return b"".join(line for line in console.splitlines(keepends=True)
                    if not line.startswith(processes.COUNTER_REPORT))


HostMissing = hosts.HostMissing
Result = hosts.Result


class _Gdb:
    """A GDB process running serve(), with the pipes to it, its console
    kept as it comes, and its children in process groups of their own."""

    def __init__(self, gdb: str, elf: str, remote: str, stdin_piped: bool, capture: bool,
                 marking: bool, local: bool, groups=None):
        self.groups = groups or processes.ProcessGroups()
        self.console = bytearray()
        self.ended = False  # GDB's error stream has closed
        self.overflowed = False
        self.changed = threading.Condition()
        orders_read, self.orders = os.pipe()
        self.reports, reports_write = os.pipe()
        env = dict(os.environ, **{REMOTE_VARIABLE: remote, ORDERS_VARIABLE: str(orders_read),
                                  REPORTS_VARIABLE: str(reports_write),
                                  MARK_VARIABLE: "1" if marking else "0",
                                  LOCAL_VARIABLE: "1" if local else "0"})
        env.pop("LD_PRELOAD", None)
        cmd = [gdb, "-nx", "-q", "-batch", "-iex", "set debuginfod enabled off",
               "-x", os.path.abspath(__file__), os.path.abspath(elf)]
        # GDB's error stream is the program's console; its output stream
        # holds only GDB's own messages.
        stderr = subprocess.PIPE if capture else sys.stdout.fileno()
        try:
            self.process = self.groups.start(
                cmd, env=env, stdin=subprocess.PIPE if stdin_piped else None,
                stdout=subprocess.DEVNULL, stderr=stderr, pass_fds=(orders_read, reports_write))
        finally:
            os.close(orders_read)
            os.close(reports_write)
        self.pending = b""
        if capture:
            threading.Thread(target=self._keep, daemon=True).start()

    def _keep(self) -> None:
        source = self.process.stderr.fileno()
        while True:
            chunk = os.read(source, 65536)
            with self.changed:
                if not chunk:
                    self.ended = True
                    self.changed.notify_all()
                    return
                if len(self.console) + len(chunk) > processes.OUTPUT_LIMIT:
                    self.overflowed = True
                else:
                    self.console += chunk
                self.changed.notify_all()

    def order(self, **fields) -> None:
        os.write(self.orders, (json.dumps(fields) + "\n").encode())

    def report(self, deadline: float) -> Optional[dict]:
        """The next report, or None when none came by DEADLINE (or GDB
        ended without one: then {"error": ...})."""
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or self.overflowed:
                return None
            if not select.select([self.reports], [], [], min(left, 0.2))[0]:
                continue
            chunk = os.read(self.reports, 65536)
            if not chunk:
                return {"error": "GDB ended without saying how the program ended",
                        "disconnected": True}
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def take_console(self, marked: bool) -> bytes:
        """The console of the run that just ended: up to its end mark in a
        long session, else all of it once GDB has ended."""
        with self.changed:
            limit = time.monotonic() + INTERRUPT_WAIT_SECONDS
            if marked:
                while END_MARK not in self.console and time.monotonic() < limit:
                    self.changed.wait(0.1)
                at = self.console.find(END_MARK)
                if at >= 0:
                    taken = bytes(self.console[:at])
                    del self.console[:at + len(END_MARK)]
                    return taken
            else:
                while not self.ended and time.monotonic() < limit:
                    self.changed.wait(0.1)
            return bytes(self.console)

    def feed(self, data: bytes, close: bool) -> None:
        def write():
            try:
                self.process.stdin.write(data)
                self.process.stdin.flush()
                if close:
                    self.process.stdin.close()
            except (BrokenPipeError, OSError, ValueError):
                pass  # the program ended without reading it all
        threading.Thread(target=write, daemon=True).start()

    def interrupt(self) -> None:
        try:
            os.kill(self.process.pid, signal.SIGINT)
        except ProcessLookupError:
            pass

    def alive(self) -> bool:
        return self.process.poll() is None

    def finish(self) -> None:
        """Tell GDB to disconnect and quit; end it if it does not."""
        try:
            self.order(quit=True)
            self.process.wait(timeout=QUIT_WAIT_SECONDS)
        except (OSError, subprocess.TimeoutExpired):
            processes._kill_group(self.process)

    def close(self) -> None:
        self.finish()
        self.groups.stop()
        if self.process.stdin is not None:
            try:
                self.process.stdin.close()
            except OSError:
                pass  # a feed that the ended program never read
        for fd in (self.orders, self.reports):
            try:
                os.close(fd)
            except OSError:
                pass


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
        self.server_version = None  # the debug server's own version line, once connected
        self._session = None  # with --remote: the GDB session every run shares
        self._runs_served = 0

    @property
    def COUNTER_COUNTS(self) -> str:
        """What the core's cycle counter counts: instructions under QEMU
        (its gdbstub here, or behind a remote server that says so)."""
        if self.remote is None or "QEMU" in (self.server_version or ""):
            return "instructions"
        return "cycles"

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

    def debug_server(self) -> Optional[str]:
        """The version line a board's server answered to `monitor version`
        (None without --remote, before the first run, or from a server
        without the command)."""
        return self.server_version

    def run(self, elf: str, stdin: Optional[bytes], timeout: float,
            trace: Optional[str] = None, capture: bool = True,
            echo: bool = False, trace_registers: bool = False) -> Result:
        hosts.require_elf(elf)
        if trace and self.remote:
            raise hosts.UserError("a remote target's instructions cannot be traced; "
                                  "count under --host qemu or --host gdb without --remote")
        gdb = self.executable()
        deadline = time.monotonic() + timeout
        if self.remote and capture and stdin is not None and not echo:
            return self._run_in_session(gdb, elf, stdin, deadline)
        # A unix socket's path is short: where TMPDIR is deep, /tmp holds it.
        where = None
        if len(os.path.join(tempfile.gettempdir(), "kestralon-gdb-0000000-xxxxxxxx",
                            "gdb.sock")) > SOCKET_PATH_MAX:
            where = "/tmp"
        with processes.scratch_folder("kestralon-gdb-", where) as scratch, \
                processes.ProcessGroups() as groups:
            return self._run_once(groups, gdb, scratch, elf, stdin, deadline,
                                  (trace, trace_registers), capture, echo)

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

    def _connect(self, session: _Gdb, deadline: float) -> None:
        """Wait for the session's first report: connected, or why not."""
        ended = session.report(min(deadline, time.monotonic() + CONNECT_SECONDS))
        where = self.remote or "QEMU's gdbstub"
        if ended is None:
            raise hosts.UserError(f"GDB did not connect to {where} within "
                                  f"{CONNECT_SECONDS:g} s; check that the GDB server runs there")
        if "setup" in ended:
            said = ended["setup"]
            before = (f" after serving {self._runs_served} run"
                      f"{'s' if self._runs_served != 1 else ''} of this command"
                      if self._runs_served else "")
            if "refused" in said.lower():
                raise hosts.UserError(f"the GDB server at {where} refused the connection"
                                      f"{before} ({said}); start it, or check --remote")
            raise hosts.UserError(f"GDB could not connect to {where}{before} ({said}); "
                                  "check that the GDB server runs there")
        if "error" in ended:
            raise hosts.UserError(f"GDB could not connect to {where}: {ended['error']}")
        self.server_version = ended.get("server")

    def _run_once(self, groups, gdb: str, scratch: str, elf: str, stdin: Optional[bytes],
                  deadline: float, trace: tuple, capture: bool, echo: bool) -> Result:
        remote = self.remote
        if remote is None:
            qemu, remote = self._start_qemu(groups, scratch, trace, deadline)
            if not os.path.exists(remote):
                said = "no socket in time"
                if qemu.poll() is not None:
                    with open(os.path.join(scratch, "qemu.err"), "rb") as errors:
                        said = errors.read().decode("utf-8", "replace").strip()
                raise hosts.UserError(f"QEMU did not start its gdbstub for GDB ({said}); "
                                      "run it with --host qemu to see whether QEMU works")
        session = _Gdb(gdb, elf, remote, stdin is not None, capture, False,
                       self.remote is None, groups)
        if stdin is not None:
            session.feed(stdin, close=True)
        echoing = _Echo(session) if capture and echo else None
        try:
            self._connect(session, deadline)
            session.order(run=self._order(elf))
            result = self._result(session, deadline, marked=False, capture=capture,
                                  finish=session.finish)
        finally:
            if echoing is not None:
                echoing.stop()
            session.close()
        return result

    def _run_in_session(self, gdb: str, elf: str, stdin: bytes, deadline: float) -> Result:
        if self._session is not None and not self._session.alive():
            self.close()
        if self._session is None:
            session = _Gdb(gdb, elf, self.remote, True, True, True, False)
            try:
                self._connect(session, deadline)
            except BaseException:
                session.close()
                raise
            self._session = session
            atexit.register(self.close)
        session = self._session
        session.order(run=self._order(elf))
        session.feed(stdin, close=False)
        result = self._result(session, deadline, marked=True, capture=True)
        if not result.timed_out:
            self._runs_served += 1
        return result

    def _order(self, elf: str) -> dict:
        return {"elf": os.path.abspath(elf),
                "reset": list(self.target.reset_commands()) if self.remote else []}

    def _result(self, session: _Gdb, deadline: float, marked: bool, capture: bool,
                finish=None) -> Result:
        """The run's Result from its report; FINISH ends a one-run session
        before its console is taken."""
        ended = session.report(deadline)
        timed_out = overflowed = False
        if ended is None:
            overflowed = session.overflowed
            timed_out = not overflowed
            session.interrupt()
            ended = session.report(time.monotonic() + INTERRUPT_WAIT_SECONDS)
            if ended is None:
                marked = False  # no mark will come; the session ends here
                self._end_session(session)
        if ended is not None and ended.get("disconnected"):
            self._end_session(session)
        if finish is not None:
            finish()
        console = session.take_console(marked) if capture else None
        if ended is not None:
            self._refuse_setup(ended)
        if timed_out or overflowed:
            return Result(None, console, b"", timed_out, overflowed)
        status, problem = self._status(ended)
        if not capture:
            if problem:
                sys.stderr.write(f"gdb: {problem}\n")
            return Result(status, None, None, False)
        diagnostics = program_messages(console)
        if problem:
            diagnostics += f"gdb: {problem}\n".encode()
        return Result(status, program_output(console), diagnostics, False)

    def _end_session(self, session: _Gdb) -> None:
        if session is self._session:
            self.close()

    def _refuse_setup(self, ended: dict) -> None:
        """A program the target's memory does not hold is a set-up error."""
        where = self.remote or "QEMU's gdbstub"
        if "load" in ended:
            raise hosts.UserError(f"GDB could not load the program through {where} "
                                  f"({ended['load']}); build it for the board's memory "
                                  "(--target BOARD)")
        if "mismatch" in ended:
            raise hosts.UserError(f"the program is not in the target's memory after loading "
                                  f"({ended['mismatch']}): there is no memory, or no writable "
                                  "memory, where it is linked; build it for the board's memory "
                                  "(--target BOARD)")

    @staticmethod
    def _status(ended: dict) -> tuple:
        """(exit status or None, what went wrong or None)."""
        if "exit" in ended:
            return ended["exit"], None
        if ended.get("pc") == SVC_VECTOR:
            return None, (f"{ended['stopped']}: the program stopped at the SVC vector, so the "
                          "debug server caught a semihosting call but did not serve it; turn "
                          "semihosting on in the server (arm semihosting enable)")
        return None, ended.get("stopped") or ended.get("error")

    def close(self) -> None:
        """End the session shared by the runs of --remote, if there is one."""
        session, self._session = self._session, None
        if session is not None:
            session.close()


class _Echo:
    """Shows a one-run session's console as it comes."""

    def __init__(self, session: _Gdb):
        self.session = session
        self.running = True
        self.thread = threading.Thread(target=self._show, daemon=True)
        self.thread.start()

    def _show(self) -> None:
        shown = 0
        session = self.session
        console = processes.WithoutReport(sys.stdout.buffer)
        while True:
            with session.changed:
                session.changed.wait(0.1)
                fresh = bytes(session.console[shown:])
                done = not self.running
            if fresh:
                console.write(fresh)
                console.flush()
                shown += len(fresh)
            if done:
                return

    def stop(self) -> None:
        self.running = False
        self.thread.join(timeout=5.0)


def _inside_gdb() -> bool:
    gdb = sys.modules.get("gdb")
    return gdb is not None and hasattr(gdb, "execute")


if __name__ == "__main__" and _inside_gdb():
    serve()
