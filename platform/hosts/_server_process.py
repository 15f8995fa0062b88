"""A board's debug server that the gdb host starts itself (--server-command),
for a server that serves the program's console on its own output or on a
telnet port of its own: the server's process in a group of its own, its
ports, and the console as it comes, taken run by run. The host file is
gdb.py; it imports nothing of the tools but the plugins."""
import os
import select
import shlex
import socket
import subprocess
import threading
import time
from typing import Optional

from kestralon.plugins import hosts, processes

START_SECONDS = 30.0  # for the server to listen on its GDB port
# A run's console is whole once the server has said nothing more for this
# long after the run ended (it wrote it before halting the core), within
# QUIET_LIMIT_SECONDS at most.
QUIET_SECONDS = 0.2
QUIET_LIMIT_SECONDS = 5.0
STOP_SECONDS = 5.0
LISTENING = "0A"  # the TCP state in /proc/net/tcp
OUTPUT, TELNET = "output", "telnet"


def free_port() -> int:
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port: int) -> bool:
    """Whether something listens on TCP PORT here, from /proc (no connection
    made: a server of one session would take it for GDB's)."""
    wanted = f"{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == LISTENING and fields[1].rsplit(":", 1)[1] == wanted:
                return True
    return False


class ServerProcess:
    """The server started from COMMAND ({elf}, {port} and {telnet_port}
    replaced), its console at CONSOLE (OUTPUT or TELNET)."""

    def __init__(self, command: str, console: str):
        self.template = command
        self.console_at = console
        self.port = free_port()
        self.telnet_port = free_port()
        self.groups = processes.ProcessGroups()
        self.process = None
        self.telnet = None
        self.output = bytearray()  # the program's output stream, as it comes
        self.errors = bytearray()  # the server's own error stream: its log, the program's errors
        self.lines = []  # the server's first lines of output, for its version
        self.changed = threading.Condition()
        self.last_change = time.monotonic()
        self.reading = set()  # what the reader threads still read: pipes, the telnet socket

    @property
    def remote(self) -> str:
        return f"127.0.0.1:{self.port}"

    def command(self, elf: str) -> list:
        try:
            text = self.template.format(elf=shlex.quote(os.path.abspath(elf)), port=self.port,
                                        telnet_port=self.telnet_port)
            return shlex.split(text)
        except (KeyError, IndexError, ValueError) as error:
            raise hosts.UserError(f"--server-command {self.template!r} cannot be read "
                                  f"({error}); its placeholders are {{elf}}, {{port}} and "
                                  "{telnet_port}")

    def start(self, elf: str, deadline: float) -> None:
        """Start the server for ELF and wait until it listens (and, for a
        telnet console, connect to that)."""
        cmd = self.command(elf)
        self.groups = processes.ProcessGroups()
        try:
            self.process = self.groups.start(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
        except OSError as error:
            raise hosts.UserError(f"the debug server could not start ({cmd[0]}: "
                                  f"{error.strerror}); check --server-command")
        for source, kept in ((self.process.stdout, self.output),
                             (self.process.stderr, self.errors)):
            self.reading.add(source)
            threading.Thread(target=self._keep, args=(source, kept), daemon=True).start()
        limit = min(deadline, time.monotonic() + START_SECONDS)
        wanted = [self.port] + ([self.telnet_port] if self.console_at == TELNET else [])
        while not all(listening(port) for port in wanted):
            if self.process.poll() is not None or time.monotonic() > limit:
                if self.process.poll() is not None:
                    self._drained(min(limit, time.monotonic() + QUIET_LIMIT_SECONDS))
                said = self.last_words()
                self.stop()
                raise hosts.UserError(
                    f"the debug server from --server-command did not listen on port "
                    f"{self.port}{' and telnet port ' + str(self.telnet_port) if len(wanted) > 1 else ''}"
                    f" ({said or 'it said nothing'}); check that the command puts its GDB port "
                    "at {port}" + (" and its telnet port at {telnet_port}"
                                   if len(wanted) > 1 else ""))
            time.sleep(0.05)
        if self.console_at == TELNET:
            self.telnet = socket.create_connection(("127.0.0.1", self.telnet_port), timeout=10)
            self.telnet.settimeout(None)
            self.reading.add(self.telnet)
            threading.Thread(target=self._keep_telnet, daemon=True).start()
        self.take()  # its banner is not the program's

    def _keep(self, source, kept: bytearray) -> None:
        fd = source.fileno()
        # With the console on the telnet port, the server's output is its own.
        keeping = not (kept is self.output and self.console_at == TELNET)
        while self._wait_for(source):
            # Read under the lock, so that what take() finds neither in a
            # pipe nor kept cannot be in this thread's hands.
            with self.changed:
                chunk = os.read(fd, 65536)
                if not chunk:
                    self.reading.discard(source)
                    self.changed.notify_all()
                    return
                if len(self.lines) < 20:
                    self.lines.extend(chunk.decode("utf-8", "replace").splitlines())
                if keeping and len(kept) + len(chunk) <= processes.OUTPUT_LIMIT:
                    kept += chunk
                self.last_change = time.monotonic()
                self.changed.notify_all()

    def _drained(self, limit: float) -> None:
        """Wait until the readers have read the ended server's pipes to
        their end (its last words may still be in them), or until the
        monotonic LIMIT: a child of the server may hold them open."""
        pipes = (self.process.stdout, self.process.stderr)
        with self.changed:
            while any(pipe in self.reading for pipe in pipes) and time.monotonic() < limit:
                self.changed.wait(QUIET_SECONDS)

    def _keep_telnet(self) -> None:
        while self._wait_for(self.telnet):
            with self.changed:
                try:
                    chunk = self.telnet.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.reading.discard(self.telnet)
                    return
                if len(self.output) + len(chunk) <= processes.OUTPUT_LIMIT:
                    self.output += chunk
                self.last_change = time.monotonic()
                self.changed.notify_all()

    def _wait_for(self, source) -> bool:
        """Wait until SOURCE has something to read (or its end); False once
        it is closed here."""
        try:
            select.select([source], [], [])
            return True
        except (OSError, ValueError):
            with self.changed:
                self.reading.discard(source)
                self.changed.notify_all()
            return False

    def feed(self, data: bytes) -> None:
        """The program's standard input: to the server's, or its telnet port."""
        try:
            if self.telnet is not None:
                self.telnet.sendall(data)
            else:
                self.process.stdin.write(data)
                self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            pass  # the server ended; the run reports it

    def take(self) -> tuple:
        """(output, errors) of the run that ended: what came since the last
        take, once the server has been quiet a moment."""
        limit = time.monotonic() + QUIET_LIMIT_SECONDS
        with self.changed:
            # Quiet is not enough on a busy machine: a reader thread that has
            # not run yet leaves the run's last output waiting in its pipe.
            while time.monotonic() < limit and (
                    time.monotonic() - self.last_change < QUIET_SECONDS or self._pending()):
                self.changed.wait(QUIET_SECONDS)
            output, errors = bytes(self.output), bytes(self.errors)
            del self.output[:]
            del self.errors[:]
        return output, errors

    def _pending(self) -> bool:
        """Whether a source holds what its reader has not taken yet."""
        try:
            readable, _, _ = select.select(list(self.reading), [], [], 0)
        except (OSError, ValueError):
            return False  # a source closed as we looked: its reader is done
        return bool(readable)

    def version(self, found_in) -> Optional[str]:
        """The first line of its output that FOUND_IN takes for a server's."""
        with self.changed:
            return next((line.strip() for line in self.lines if found_in(line)), None)

    def last_words(self) -> str:
        with self.changed:
            text = bytes(self.errors or self.output).decode("utf-8", "replace")
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        return lines[-1] if lines else ""

    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def stop(self) -> None:
        """End the server and everything it started."""
        if self.telnet is not None:
            try:
                self.telnet.close()
            except OSError:
                pass
        if self.process is not None and self.process.poll() is None:
            try:
                self.process.terminate()
                self.process.wait(timeout=STOP_SECONDS)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.groups.stop()
