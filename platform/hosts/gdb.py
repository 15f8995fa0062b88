"""GDB as the semihosting host: gdb-multiarch connects to a GDB remote
target, loads the program, runs it, and serves its semihosting console and
exit through GDB's File-I/O protocol.

The remote target is QEMU's gdbstub (started here, stopped at the first
instruction, with semihosting handed to the debugger), or, with --remote
HOST:PORT, a board's debug server, such as OpenOCD with
`arm semihosting enable` and `arm semihosting_fileio enable`.

GDB runs _inside_gdb.py, which says what each run does in the session:
the reset, the load and its check once per program, breakpoints on the
program's exit paths (a board's server halts the core on the program's exit
and sends GDB no exit event), and the console's closes skipped, so that
every program of a session keeps its console however the server serves it.
_gdb_process.py holds the GDB process, its pipes and its console.

With QEMU, every run has a QEMU and a GDB of its own. With --remote, one GDB
session serves every run of a command, as a server may serve a single
session; it ends with the command. With --server-command the host starts
the server itself (_server_process.py), on a port of 127.0.0.1 it picks,
feeds the program's input to it and reads the console where the server
puts it (its own output, or its telnet port), and stops it with the
command; --server names the kind (plugins/debug_servers.py). A refused connection is reported at once
(GDB retries by default), and a server that accepts but never answers, in
seconds.

What GDB 13 and QEMU 7.2 do, and how this host deals with it:
- GDB writes the program's output and error streams both to its own error
  stream. The host returns that stream as the program's output, without
  the cycle counter's report, and the program's own messages in it (from
  "kestralon: " to the line end) as its error stream, where the tools look
  for a target fault and the counter.
- QEMU answers the clock calls itself (SYS_TIME is not passed to GDB), so
  the fake host clock of the tests is preloaded into QEMU, as under --host
  qemu.
"""
import atexit
import os
import socket
import subprocess
import sys
import tempfile
import time
from typing import Optional

from kestralon.plugins import debug_servers, hosts, processes, targets

NAME = "gdb"
DESCRIPTION = ("GDB serves the program through a GDB remote target: QEMU's gdbstub, or a "
               "board's debug server with --remote")
EXECUTABLE = "gdb-multiarch"
PACKAGE = "gdb-multiarch"
# The roles of scripts/debian-packages.txt its measured runs need: building
# the plug-in that counts them on the QEMU it starts (as --host qemu).
MEASURED_RUN_ROLES = ("qemu-count",)
PROGRAM_MESSAGE = b"kestralon: "
SOCKET_WAIT_SECONDS = 10.0
SOCKET_PATH_MAX = 100  # a unix socket's path must fit in 108 bytes
CONNECT_SECONDS = 30.0
# A server answers GDB's first packets at once, even across a slow link: a
# connection that stays silent this long is not a GDB server's.
SILENT_SECONDS = 8.0
INTERRUPT_WAIT_SECONDS = 5.0
QEMU_EXIT_SECONDS = 5.0
SVC_VECTOR = 0x8
# What GDB says of a connection that the server closed; one that the server
# closes again as it is made, having sent nothing, is busy (as OpenOCD
# closes one past its limit of GDB connections). The host's own connection
# tells that from a server that broke off in the middle of GDB's start.
CLOSED_AT_ONCE = ("connection closed", "reset by peer", "target disconnected", "broken pipe")
BUSY_PROBE_SECONDS = 1.0
# What a board's stop at each clock reading and its resume, across the
# debug link, may add to the host's timing of the span between them.
DEBUG_LINK_CLOCK_MARGIN_SECONDS = 1.0

_process = hosts.load_helper("_gdb_process")
_server_process = hosts.load_helper("_server_process")
# The Cortex-R5's performance monitor bits (TRM chapter 6): PMCR's enable
# and divide-by-64, the cycle counter's bit in PMCNTENSET and PMOVSR.
PMCR_ENABLE = 1 << 0
PMCR_DIVIDE_BY_64 = 1 << 3
CYCLE_COUNTER_BIT = 1 << 31


def core_cycles(read: Optional[dict]) -> Optional[dict]:
    """{"cycles": N} since the platform layer started the counters at the
    first clock reading, from the core's registers as the debugger read
    them at the second (_inside_gdb._CoreCounter), or {"error": why not};
    None when the debugger did not try."""
    if read is None:
        return None
    if "error" in read:
        return {"error": read["error"]}
    if not read["PMCR"] & PMCR_ENABLE or not read["PMCNTENSET"] & CYCLE_COUNTER_BIT:
        # Not running, it counted nothing: that too is the core's word,
        # against a report that says it counted.
        return {"cycles": 0}
    if read["PMOVSR"] & CYCLE_COUNTER_BIT:
        return {"error": "the core's cycle counter overflowed between the clock readings "
                         "(PMOVSR.C set)"}
    return {"cycles": read["PMCCNTR"] * (64 if read["PMCR"] & PMCR_DIVIDE_BY_64 else 1)}


def packages(remote: Optional[str] = None) -> tuple:
    """GDB's package, and QEMU's: for its gdbstub, or, with a board's debug
    server at REMOTE, for the count and estimate that a board cannot trace."""
    return (PACKAGE,) + hosts.load_module("qemu").packages()


def run_tools(remote: Optional[str] = None, traced: bool = False) -> Optional[tuple]:
    """The host tools its runs use: the plug-in that counts a measured run
    on the QEMU it starts; none for its traces, which GDB reads as text.
    A board's server (at REMOTE) counts nothing, and its programs are
    traced under QEMU here."""
    if remote is not None:
        return None if traced else ()
    return () if traced else (hosts.COUNT_PLUGIN,)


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


class Host(hosts.BaseHost):
    NAME = NAME

    def __init__(self, target, remote: Optional[str] = None, server: Optional[str] = None,
                 server_command: Optional[str] = None, server_console: Optional[str] = None):
        self.target = target
        # The kind of debug server at REMOTE: its monitor commands and console.
        self.server = debug_servers.named(server)
        # A server this host starts itself, whose console it reads.
        self.started = None
        self.console = debug_servers.GDB
        if server_command is not None:
            self.console = server_console or debug_servers.OUTPUT
            if self.console not in self.server.consoles:
                raise hosts.UserError(
                    f"{self.server.product} cannot serve the console on its "
                    f"{self.console}; choose --server-console from "
                    f"{', '.join(c for c in self.server.consoles if c != debug_servers.GDB)}")
            self.started = _server_process.ServerProcess(server_command, self.console)
            remote = self.started.remote
        self.remote = remote
        self._version = None
        # QEMU, when there is no board: the gdbstub GDB connects to.
        self.qemu = None if remote else hosts.load("qemu", target)
        self.server_version = None  # the debug server's own version line, once connected
        self._session = None  # with --remote: the GDB session every run shares
        self._runs_served = 0
        self._console_seen = False  # a run of the session has printed

    @property
    def COUNTER_COUNTS(self) -> str:
        """What the core's cycle counter counts: instructions under QEMU
        (its gdbstub here, or behind a remote server that says so)."""
        if self.remote is None or "QEMU" in (self.server_version or ""):
            return "instructions"
        return "cycles"

    @property
    def COUNTS_CALLS(self) -> bool:
        """The QEMU it starts counts the measured run, as under --host qemu;
        a board's server counts nothing."""
        return self.remote is None

    @property
    def CLOCK_MARGIN_SECONDS(self) -> float:
        """QEMU's count times the clock calls beside them; a board's are
        timed at breakpoints, a stop and a resume over the debug link each."""
        return hosts.BaseHost.CLOCK_MARGIN_SECONDS if self.remote is None \
            else DEBUG_LINK_CLOCK_MARGIN_SECONDS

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
        without the command, or that answers it with an unknown command:
        the summary then says "version unknown")."""
        return self.server_version

    def run(self, elf: str, stdin: Optional[bytes], timeout: float,
            trace: Optional[str] = None, capture: bool = True,
            echo: bool = False, trace_registers: bool = False,
            call_log: Optional[str] = None) -> Result:
        """CALL_LOG, without --remote: the file of QEMU's count of the run
        (qemu.Host.command)."""
        hosts.require_elf(elf)
        if call_log and self.remote:
            raise hosts.UserError("a remote target's semihosting calls cannot be counted")
        if trace and self.remote:
            raise hosts.UserError("a remote target's instructions cannot be traced; "
                                  "count under --host qemu or --host gdb without --remote")
        gdb = self.executable()
        deadline = time.monotonic() + timeout
        if self.remote and capture and stdin is not None and not echo:
            return self._run_in_session(gdb, elf, stdin, deadline)
        if self.started is not None:
            raise hosts.UserError("a server started with --server-command serves runs whose "
                                  "console the harness reads, not one on this terminal")
        # A unix socket's path is short: where TMPDIR is deep, /tmp holds it.
        where = None
        if len(os.path.join(tempfile.gettempdir(), "kestralon-gdb-0000000-xxxxxxxx",
                            "gdb.sock")) > SOCKET_PATH_MAX:
            where = "/tmp"
        with processes.scratch_folder("kestralon-gdb-", where) as scratch, \
                processes.ProcessGroups() as groups:
            return self._run_once(groups, gdb, scratch, elf, stdin, deadline,
                                  (trace, trace_registers, call_log), capture, echo)

    def _start_qemu(self, groups, scratch: str, trace: tuple, deadline: float):
        """QEMU stopped at its first instruction with its gdbstub on a unix
        socket (no port to pick, nothing reachable from elsewhere)."""
        sock = os.path.join(scratch, "gdb.sock")
        log, registers, call_log = trace
        cmd = self.qemu.command(None, log, semihosting="gdb", extra=(
            "-gdb", f"unix:{hosts.option_value(sock)},server=on,wait=off", "-S"),
            trace_registers=registers, call_log=call_log)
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

    def _connect(self, session: _process.GdbProcess, deadline: float) -> None:
        """Wait for the session's first report: connected, or why not."""
        started = time.monotonic()
        where = self.remote or "QEMU's gdbstub"
        ended = session.report(min(deadline, started + SILENT_SECONDS))
        if ended is None and self.remote:
            if _process.connected_over_tcp(session.process.pid, self.remote):
                raise hosts.UserError(
                    f"the server at {where} accepted GDB's connection but has not answered "
                    f"in {SILENT_SECONDS:g} s: it does not speak the GDB remote protocol, "
                    "or it is a server that queues a second session while another runs; "
                    "check that --remote names the debug server's GDB port, and that no "
                    "other session uses it")
        if ended is None:
            ended = session.report(min(deadline, started + CONNECT_SECONDS))
        if ended is None:
            raise hosts.UserError(f"GDB did not connect to {where} within "
                                  f"{CONNECT_SECONDS:g} s; check that the GDB server runs there")
        if "setup" in ended:
            said = ended["setup"]
            before = (f" after serving {self._runs_served} run"
                      f"{'s' if self._runs_served != 1 else ''} of this command"
                      if self._runs_served else "")
            if self.remote and any(words in said.lower() for words in CLOSED_AT_ONCE) \
                    and self._closes_at_once():
                raise hosts.UserError(
                    f"the server at {where} {debug_servers.BUSY}{before}: it closed GDB's "
                    f"connection at once ({said}), as a server that takes one session at a "
                    "time does; end the other session (another kestralon command, or a GDB), "
                    "then run again")
            if "refused" in said.lower():
                raise hosts.UserError(f"the GDB server at {where} refused the connection"
                                      f"{before} ({said}); start it, or check --remote")
            if self.remote and _process.setup_failure(where, said):
                raise hosts.UserError(_process.setup_failure(where + before, said))
            raise hosts.UserError(f"GDB could not connect to {where}{before} ({said}); "
                                  "check that the GDB server runs there")
        if "error" in ended:
            raise hosts.UserError(f"GDB could not connect to {where}: {ended['error']}")
        self.server_version = ended.get("server")

    def _closes_at_once(self) -> bool:
        """Whether the server at --remote closes a connection of the host's
        own as it is made, sending nothing: a server busy with a session."""
        host, _, port = self.remote.rpartition(":")
        try:
            with socket.create_connection((host, int(port)), timeout=BUSY_PROBE_SECONDS) as probe:
                return probe.recv(1) == b""
        except socket.timeout:
            return False  # it waits for GDB's packets, as a free server does
        except ConnectionResetError:
            return True
        except (OSError, ValueError):
            return False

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
        session = _process.GdbProcess(gdb, elf, remote, stdin is not None, capture, False,
                                      self.remote is None, groups,
                                      version_command=self.server.version_command)
        if stdin is not None:
            session.feed(stdin, close=True)
        echoing = _process.Echo(session) if capture and echo else None
        try:
            self._connect(session, deadline)
            session.order(run=self._order(elf))
            result = self._result(session, deadline, marked=False, capture=capture,
                                  finish=session.finish)
            if self.remote is None and trace[2]:
                # QEMU writes its count as it exits, after the program's exit.
                try:
                    qemu.wait(timeout=max(0.0, min(QEMU_EXIT_SECONDS,
                                                   deadline - time.monotonic())))
                except subprocess.TimeoutExpired:
                    pass  # stopped with the group: its count then ends early
        finally:
            if echoing is not None:
                echoing.stop()
            session.close()
        return result

    def _run_in_session(self, gdb: str, elf: str, stdin: bytes, deadline: float) -> Result:
        if self._session is not None and not self._session.alive():
            self.close()
        if self._session is None:
            if self.started is not None and not self.started.alive():
                atexit.register(self.close)
                self.started.start(elf, deadline)
            session = _process.GdbProcess(gdb, elf, self.remote, True, True, True, False,
                                          version_command=self.server.version_command)
            try:
                self._connect(session, deadline)
            except BaseException:
                session.close()
                raise
            if self.started is not None and self.server_version is None:
                self.server_version = self.started.version(debug_servers.found_in)
            self._session = session
            atexit.register(self.close)
        session = self._session
        session.order(run=self._order(elf))
        if self.started is not None:
            self.started.feed(stdin)
        else:
            session.feed(stdin, close=False)
        result = self._result(session, deadline, marked=True, capture=True)
        if result.timed_out:
            return result
        # A program that ends well having printed nothing is not the
        # benchmark's: its console went elsewhere.
        if not result.stdout and not result.stderr and result.status == 0 \
                and not self._console_seen and self.started is None:
            self.close()
            kind = self.server
            fix = (f"route it to GDB ({kind.product}: {kind.console_text(debug_servers.GDB)})"
                   if debug_servers.GDB in kind.consoles else
                   f"{kind.product} serves it on its own output or telnet port, not through GDB")
            raise hosts.UserError(
                f"{debug_servers.CONSOLE_NOT_THROUGH_GDB} from the server at {self.remote}: "
                "the program ran to its end (exit status 0) and GDB received "
                f"none of its console; {fix}; or give --server-command, so that the harness "
                "starts the server and reads the console where it comes out")
        if not result.stdout and not result.stderr and self._console_seen:
            self.close()
            raise hosts.UserError(
                f"the program's console was lost after {self._runs_served} run"
                f"{'s' if self._runs_served != 1 else ''} in one session with the debug server "
                f"at {self.remote} ({self.debug_server()}): the program wrote nothing, as when "
                "GDB's File-I/O refuses the console's streams that an earlier program closed; "
                "serve the console from the server itself (OpenOCD without "
                "arm semihosting_fileio), or run one program per command")
        self._console_seen = self._console_seen or bool(result.stdout or result.stderr)
        self._runs_served += 1
        return result

    def _order(self, elf: str) -> dict:
        return {"elf": os.path.abspath(elf), "session": bool(self.remote),
                "reset": list(self.reset_commands()),
                "setup": list(debug_servers.session_commands(self.server, self.console)
                              if self.remote else ()),
                "read_counter": self._reads_counter()}

    def reset_commands(self) -> tuple:
        """The commands that reset and halt the core before each program:
        none without a board; where the target asks for a reset, the
        server's own (the target's commands for OpenOCD, and whatever the
        environment names)."""
        if not self.remote:
            return ()
        given = self.target.reset_commands()
        if not given or self.server is debug_servers.OPENOCD \
                or os.environ.get(targets.RESET_VARIABLE) is not None:
            return given
        return self.server.reset

    def _counts_cycles(self) -> bool:
        """On a board (a server in front of QEMU counts instructions, which
        the counter's own report gives exactly)."""
        return self.remote is not None and self.COUNTER_COUNTS == "cycles"

    def _reads_counter(self) -> bool:
        """Whether the debugger reads the core's cycle counter itself: on a
        board, through a server that reads the core's registers."""
        return self._counts_cycles() and self.server.reads_cp15

    def _result(self, session: _process.GdbProcess, deadline: float, marked: bool, capture: bool,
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
        output = None
        if self.started is not None and capture:
            # GDB's own console holds nothing of the program's here.
            output, errors = self.started.take()
            if self.console == debug_servers.OUTPUT:
                console, output = output + errors, program_output(output)
            else:
                console, output = output, None
        if ended is not None:
            self._refuse_setup(ended)
        if timed_out or overflowed:
            return Result(None, console, b"", timed_out, overflowed)
        status, problem = self._status(ended)
        seconds = ended.get("seconds")
        if not capture:
            if problem:
                sys.stderr.write(f"gdb: {problem}\n")
            return Result(status, None, None, False, timed_seconds=seconds)
        diagnostics = program_messages(console)
        if problem:
            diagnostics += f"gdb: {problem}\n".encode()
        return Result(status, program_output(console) if output is None else output,
                      diagnostics, False, timed_seconds=seconds,
                      clock_seconds=ended.get("clock_seconds"),
                      core_counter=self._core_counter(ended))

    def _core_counter(self, ended: dict) -> Optional[dict]:
        """The core's counter as the debugger read it, on a board, at the
        breakpoint on the C library's clock call, which a program without it
        lacks."""
        if not self._counts_cycles():
            return None
        if not self.server.reads_cp15:
            return {"error": f"{self.server.product} has no monitor command that reads the "
                             "core's cycle counter"}
        read = ended.get("core_counter")
        if read is None:
            read = {"error": "the debugger had no stop at the program's clock readings (the "
                             "C library's time() is not in the program)"}
        return core_cycles(read)

    def _end_session(self, session: _process.GdbProcess) -> None:
        if session is self._session:
            self.close()

    def _refuse_setup(self, ended: dict) -> None:
        """A program the target's memory does not hold, a reset the server
        does not take, and semihosting switched off are set-up errors."""
        where = self.remote or "QEMU's gdbstub"
        if "reset_refused" in ended:
            expected = "; ".join(self.target.server_reset) or "none"
            kinds = ", ".join(f"{kind.name} {'; '.join(kind.reset)!r}"
                              for kind in debug_servers.BY_NAME.values())
            raise hosts.UserError(
                f"the server at {where} {debug_servers.REFUSED_RESET} {ended['reset_refused']!r} "
                f"({ended['said']}), so the core was not reset; name the server's kind with "
                f"--server (each kind's reset: {kinds}), or give the commands that reset and "
                f"halt the core in {targets.RESET_VARIABLE}; the target's debug_server.reset "
                f"is {expected!r}")
        if "svc" in ended:
            raise hosts.UserError(
                f"{debug_servers.SEMIHOSTING_OFF} at {where}: the program's first "
                f"semihosting call (returning to {ended['svc']:#x}) took the core's SVC "
                f"exception; switch it on ({self.server.product}: {self.server.switch_on})")
        if "load" in ended:
            raise hosts.UserError(f"GDB could not load the program through {where} "
                                  f"({ended['load']}); build it for the board's memory "
                                  "(--target BOARD)")
        if "mismatch" in ended:
            raise hosts.UserError(f"the program is not in the target's memory after loading "
                                  f"({ended['mismatch']}): there is no memory, or no writable "
                                  "memory, where it is linked; build it for the board's memory "
                                  "(--target BOARD)")

    def _status(self, ended: dict) -> tuple:
        """(exit status or None, what went wrong or None)."""
        if "exit" in ended:
            return ended["exit"], None
        if ended.get("pc") == SVC_VECTOR:
            return None, (f"{ended['stopped']}: the program stopped at the SVC vector, so the "
                          "debug server caught a semihosting call but did not serve it; turn "
                          f"semihosting on in the server ({self.server.switch_on})")
        return None, ended.get("stopped") or ended.get("error")

    def close(self) -> None:
        """End the session shared by the runs of --remote, if there is one."""
        session, self._session = self._session, None
        if session is not None:
            session.close()
        if self.started is not None:
            self.started.stop()
