"""The gdb host's GDB process (platform/hosts/gdb.py): GDB running
_inside_gdb.py, the two pipes to it, its console kept as it comes, and its
children in process groups of their own; and the check that tells a server
that accepted GDB's connection from one that has not yet."""
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
from typing import Optional

from kestralon.plugins import hosts, processes

_inside = hosts.load_helper("_inside_gdb")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_inside_gdb.py")
END_MARK = _inside.END_MARK
INTERRUPT_WAIT_SECONDS = 5.0
QUIT_WAIT_SECONDS = 5.0
ESTABLISHED = "01"  # the TCP state in /proc/net/tcp


# What GDB says of a server that ends the connection before its start is
# done, and of one whose answers are not the remote protocol's.
_CLOSED = ("remote connection closed", "connection reset by peer", "broken pipe")
_NOT_THE_PROTOCOL = ("invalid hex digit", "replied unexpectedly", "protocol error", "malformed",
                     "bogus", "packet", "unexpected", "invalid remote reply", "truncated")


def setup_failure(where: str, said: str) -> Optional[str]:
    """The line for GDB's SAID when a server at WHERE that was reached broke
    off or answered garbage; None when SAID is no such thing."""
    text = said.lower()
    if any(phrase in text for phrase in _CLOSED):
        return (f"the server at {where} closed the connection in the middle of GDB's start "
                f"({said}): it is no GDB server, or it failed; check that --remote names the "
                "debug server's GDB port")
    if any(phrase in text for phrase in _NOT_THE_PROTOCOL):
        return (f"the server at {where} answered GDB with what is not the GDB remote protocol "
                f"({said}); check that --remote names the debug server's GDB port")
    return None


class GdbProcess:
    """A GDB process running _inside_gdb.py, with the pipes to it, its console
    kept as it comes, and its children in process groups of their own."""

    def __init__(self, gdb: str, elf: str, remote: str, stdin_piped: bool, capture: bool,
                 marking: bool, local: bool, groups=None,
                 version_command: Optional[str] = "monitor version"):
        self.groups = groups or processes.ProcessGroups()
        self.console = bytearray()
        self.ended = False  # GDB's error stream has closed
        self.overflowed = False
        self.changed = threading.Condition()
        orders_read, self.orders = os.pipe()
        self.reports, reports_write = os.pipe()
        env = dict(os.environ, **{_inside.REMOTE_VARIABLE: remote, _inside.ORDERS_VARIABLE: str(orders_read),
                                  _inside.REPORTS_VARIABLE: str(reports_write),
                                  _inside.MARK_VARIABLE: "1" if marking else "0",
                                  _inside.LOCAL_VARIABLE: "1" if local else "0",
                                  _inside.VERSION_VARIABLE: version_command or ""})
        env.pop("LD_PRELOAD", None)
        cmd = [gdb, "-nx", "-q", "-batch", "-iex", "set debuginfod enabled off",
               "-x", SCRIPT, os.path.abspath(elf)]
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


class Echo:
    """Shows a one-run session's console as it comes."""

    def __init__(self, session: GdbProcess):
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


def connected_over_tcp(pid: int, remote: str) -> bool:
    """Whether process PID holds an established TCP connection to REMOTE
    (HOST:PORT with HOST an IPv4 address or a name), from /proc."""
    host, _, port = remote.rpartition(":")
    try:
        port_hex = f"{int(port):04X}"
        sockets = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                sockets.add(target[8:-1])
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            if not os.path.exists(table):
                continue
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == ESTABLISHED and fields[9] in sockets \
                            and fields[2].rsplit(":", 1)[1] == port_hex:
                        return True
    except (OSError, ValueError, IndexError):
        return False
    return False
