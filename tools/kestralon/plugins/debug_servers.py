"""The kinds of board debug server the gdb host talks to, as data: the
monitor commands each takes to reset and halt the core and to serve
semihosting, where each can put the program's console, how each says its
version, and whether it reads the core's registers for the debugger. `--server NAME` picks one (OpenOCD unless told).

Where the console can come out:
- "gdb": as GDB File-I/O requests, which GDB serves (the host reads GDB's
  error stream);
- "output": on the server's own output, which only a harness that started
  the server sees;
- "telnet": on a TCP port of the server's."""
from dataclasses import dataclass
from typing import Optional

GDB, OUTPUT, TELNET = "gdb", "output", "telnet"
# How the host says that a semihosting call reached the core's SVC handler.
SEMIHOSTING_OFF = "semihosting is not switched on in the server"
# How the host says that a program's console did not reach GDB.
CONSOLE_NOT_THROUGH_GDB = "the program's console does not come through GDB"
# How the host says that the server answered a reset command as unknown.
REFUSED_RESET = "refused the reset command"
# How the host says that the server takes only one session at a time.
BUSY = "is busy with another GDB session"


@dataclass(frozen=True)
class Server:
    name: str  # what --server takes
    product: str
    reset: tuple  # GDB commands that reset the core and leave it halted
    halt: tuple  # GDB commands that halt it
    session: tuple  # GDB commands the host sends once a session, before the first program
    consoles: dict  # where the console can come out -> what the user switches on for it
    switch_on: str  # what the user switches on for semihosting, whatever the console
    version_command: Optional[str]  # the GDB command that answers with its version line
    version_hint: str  # how it says its version
    # Whether `monitor arm mrc` reads the core's CP15 registers, where the
    # debugger reads the cycle counter itself (_inside_gdb.CORE_REGISTERS).
    reads_cp15: bool = False

    def console_text(self, where: str) -> str:
        """What the user switches on for the console at WHERE."""
        return f"{self.switch_on}; {self.consoles[where]}"


OPENOCD = Server(
    name="openocd", product="OpenOCD",
    reset=("monitor reset halt",), halt=("monitor halt",), session=(),
    consoles={GDB: "arm semihosting_fileio enable, so that the console goes through GDB",
              OUTPUT: "no arm semihosting_fileio: OpenOCD prints the console on its own "
                      "output",
              TELNET: "arm semihosting_redirect tcp PORT: the console on that port"},
    switch_on="arm semihosting enable in the server's configuration (after targets NAME "
              "on a part of many cores)",
    version_command="monitor version",
    version_hint="monitor version answers with its version line", reads_cp15=True)

JLINK = Server(
    name="jlink", product="SEGGER J-Link GDB Server",
    reset=("monitor reset", "monitor halt"), halt=("monitor halt",),
    session=("monitor semihosting enable",),
    consoles={GDB: "monitor semihosting IOClient 2 (the GDB client), which the host sends",
              TELNET: "monitor semihosting IOClient 1: the console on the server's telnet "
                      "port (2333 unless -TelnetPort says otherwise)"},
    switch_on="monitor semihosting enable, which the host sends at the start of a session",
    version_command=None,
    version_hint="its version is the first line it prints when it starts")

PYOCD = Server(
    name="pyocd", product="pyOCD gdbserver",
    reset=("monitor reset halt",), halt=("monitor halt",), session=(),
    consoles={OUTPUT: "-O semihost_console_type=console: the console on pyOCD's own output",
              TELNET: "-O semihost_console_type=telnet: the console on its telnet port "
                      "(-T PORT)"},
    switch_on="-O enable_semihosting=true on pyocd gdbserver's command line",
    version_command=None,
    version_hint="pyocd --version prints its version")

BY_NAME = {server.name: server for server in (OPENOCD, JLINK, PYOCD)}
DEFAULT = OPENOCD.name
NAMES = tuple(BY_NAME)


def named(name: Optional[str]) -> Server:
    """The server NAME (the default when None)."""
    return BY_NAME[name or DEFAULT]


def session_commands(server: Server, console: str) -> tuple:
    """The GDB commands the host sends once a session to SERVER for the
    console at CONSOLE."""
    if server is JLINK:
        return server.session + (f"monitor semihosting IOClient {1 if console == TELNET else 2}",)
    return server.session


# What each kind's version line holds.
_MARKS = ((OPENOCD, "Open On-Chip Debugger"), (JLINK, "J-Link"), (PYOCD, "pyOCD"))


def found_in(version_line: Optional[str]) -> Optional[Server]:
    """The kind of server a version line names, or None."""
    for server, mark in _MARKS:
        if version_line and mark.lower() in version_line.lower():
            return server
    return None
