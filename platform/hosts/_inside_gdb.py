"""The script that GDB runs for the gdb host (gdb -x _inside_gdb.py ELF):
it connects to the remote target, then loads and runs one program after
another as the host orders, and reports how each ended. The host file is
gdb.py; this file is not a host (the host loader skips names that begin
with "_"), and it imports nothing of the tools.

The host and this script talk through two pipes: orders to the script, one
JSON line per run ({"run": {...}} or {"quit": true}), and reports back, one
JSON line each: the connection first, then one per run.

Each run, in the session GDB keeps with the remote target:
- once a session, before the first program, the server's own set-up
  commands (J-Link's semihosting is switched on from GDB);
- the target's reset-and-halt commands, then the core in its reset state
  (a command the server answers as unknown ends the run, reported);
- the first time a program runs in the session, `load` and
  `compare-sections` (by qCRC where the server answers it, else by reading
  the image back); later runs of the same program write back only its
  writable sections (the rest is as loaded), check the image again where
  the server answers qCRC, and start at the entry point; either way in
  the state the ELF gives its entry (Thumb when bit 0 of e_entry is set
  or a `$t` mapping symbol marks it), never the state GDB's `info files`
  implies (it prints the entry without its Thumb bit) or the one the
  previous program left;
- breakpoints on the program's exit paths (QEMU's gdbstub is then let go
  on, so that the program's exit call ends QEMU, which writes its count of
  the run as it exits), and on the C library's close:
  newlib closes descriptors 0, 1 and 2 in exit, and where the console goes
  through GDB's File-I/O, GDB marks them closed for the rest of the
  connection, so that every later program of the session would write to
  nothing. Such a close is skipped (it returns 0 at once); other closes run;
- `continue`, to an exit breakpoint or to an exit event. In a long session
  (a board's server) the run is timed on the host's clock over what the
  program's own clock spans: a breakpoint on the C library's clock call
  (time(), which the platform layer calls outside the span its cycle
  counters count) takes the host's time at each of the program's two
  clock readings, so that neither the load nor the console's round trips
  over a slow link count ("seconds"; from the program's start when it
  has no such call; "clock_seconds" only when it made both readings, for
  the check of the program's clock against the host's). Where the server's
  counter counts cycles, the core's performance monitor registers are read
  through the server at the second reading ("core_counter"). The closes are
  skipped in such a session only: a session of one program (QEMU's gdbstub
  here) has nothing to keep;
- a breakpoint on the platform layer's SVC handler, which a semihosting
  call reaches only when the server did not catch it: the run stops at
  the program's first call, not in the handler's own uncaught report."""
import json
import os
import re
import struct
import time

REMOTE_VARIABLE = "KEST_GDB_REMOTE"
ORDERS_VARIABLE = "KEST_GDB_ORDERS_FD"
REPORTS_VARIABLE = "KEST_GDB_REPORTS_FD"
MARK_VARIABLE = "KEST_GDB_MARK"
LOCAL_VARIABLE = "KEST_GDB_LOCAL"
VERSION_VARIABLE = "KEST_GDB_VERSION_COMMAND"  # how the server says its version; empty: it does not
# Written to the console stream after each run of a long session, so that
# the host knows where one run's output ends.
END_MARK = b"\x1b[kestralon-gdb: run ended]\n"
# The core's state at reset: SVC mode, IRQ, FIQ and asynchronous aborts masked, ARM state.
RESET_CPSR = 0x1D3
THUMB_BIT = 0x20
EXIT_BREAKPOINTS = ("_exit", "kest_exit")  # newlib's exit path, the platform layer's
CLOSE_BREAKPOINT = "_close"  # newlib's system call under fclose
# The C library's clock call, which the platform layer's wrapper (counter.c)
# calls before it starts the core's counters and after it has read them, so
# that a stop there falls outside what the counters count.
CLOCK_BREAKPOINT = "time"
# The platform layer's SVC handler: a semihosting call reaches it only when
# no server caught the call (semihosting switched off), and the handler's
# own report of the fault would then be one more uncaught call.
SVC_BREAKPOINT = "kest_svc"
CONSOLE_DESCRIPTORS = 2  # 0, 1 and 2
# A report's text quotes GDB, which quotes the server: a server's reply of
# megabytes is kept to this, with how much was cut.
MOST_REPORTED = 1000
# The core's performance monitor registers through the server, as OpenOCD's
# `arm mrc COPROCESSOR OP1 CRn CRm OP2` reads them (Cortex-R5 TRM, CP15 c9).
CORE_REGISTERS = {"PMCCNTR": "arm mrc 15 0 9 13 0", "PMCR": "arm mrc 15 0 9 12 0",
                  "PMCNTENSET": "arm mrc 15 0 9 12 1", "PMOVSR": "arm mrc 15 0 9 12 3"}
_NUMBER = re.compile(r"^\s*(0x[0-9a-fA-F]+|\d+)\s*$")
# What a server says to a monitor command it does not have, rather than an error.
NOT_A_VERSION = re.compile(r"unknown|invalid|not (supported|found|recogni[sz]ed)|error",
                           re.IGNORECASE)
# What a server says to a monitor command it does not take (QEMU: "unknown
# command: 'reset'"; OpenOCD: 'invalid command name "reset"').
REFUSED = re.compile(r"unknown command|invalid command|unrecogni[sz]ed command|"
                     r"not (supported|recogni[sz]ed)", re.IGNORECASE)
_SECTION = re.compile(r"\[\s*\d+\]\s+0x([0-9a-f]+)->0x([0-9a-f]+)\s+at\s+0x[0-9a-f]+:\s+"
                      r"(\S+)\s+(.*)$")


def version_line(answer: str):
    """The server's version in its answer to `monitor version`; None when
    the answer says it has no such command."""
    line = next((line.strip() for line in answer.splitlines() if line.strip()), None)
    if line is None or NOT_A_VERSION.search(line):
        return None
    return line


def entry_state(elf: str) -> tuple:
    """(entry address without its Thumb bit, whether it is Thumb code) from
    the ELF's header and, where bit 0 of e_entry is clear, the mapping
    symbol ($t, $a, $d) at the entry."""
    with open(elf, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError(f"{elf} is not a 32-bit little-endian ELF file")
    entry, = struct.unpack_from("<I", data, 24)
    if entry & 1:
        return entry & ~1, True
    return entry, _mapping_at(data, entry) == "t"


def _mapping_at(data: bytes, address: int):
    """The kind of the mapping symbol ("a", "t" or "d") at ADDRESS, or None."""
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + n * shentsize)
                for n in range(shnum)]
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 2 or not entsize:  # SHT_SYMTAB
            continue
        names = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name, value, _, info, _, _ = struct.unpack_from("<IIIBBH", data, at)
            if value != address or info & 0xF != 0:  # STT_NOTYPE
                continue
            end = data.index(b"\0", names + name)
            text = data[names + name:end].decode("ascii", "replace")
            if text[:1] == "$" and text[1:2] in ("a", "t", "d") and text[2:3] in ("", "."):
                return text[1]
    return None


def register_value(answer: str):
    """The number a server's `arm mrc` answered (decimal, or hexadecimal
    with 0x), or None when the answer is not one."""
    line = next((line for line in answer.splitlines() if line.strip()), "")
    found = _NUMBER.match(line)
    if found is None:
        return None
    value = int(found.group(1), 0)
    return value if value < 1 << 32 else None


def writable_sections(text: str) -> list:
    """(start, end) of each loaded section that the program can write, from
    GDB's `maint info sections`."""
    found = []
    for line in text.splitlines():
        match = _SECTION.search(line)
        if match is None:
            continue
        flags = match.group(4).split()
        if "LOAD" in flags and "HAS_CONTENTS" in flags and "READONLY" not in flags \
                and "CODE" not in flags:
            start, end = int(match.group(1), 16), int(match.group(2), 16)
            if end > start:
                found.append((start, end))
    return found


def capped(value):
    """VALUE, a text cut to MOST_REPORTED characters with how many more there
    were; anything else as it is."""
    if not isinstance(value, str) or len(value) <= MOST_REPORTED:
        return value
    return f"{value[:MOST_REPORTED]}... ({len(value) - MOST_REPORTED:,} characters more cut)"


def serve() -> None:
    """Inside GDB: connect, then for every order run the program to its end
    and report how it ended ({"exit": n}, {"stopped": text, "pc": n},
    {"error": text}, {"load": text}, {"mismatch": line}, {"reset_refused":
    command, "said": text}; a stop in the SVC handler adds "svc": the
    return address; each with the
    run's "seconds" where it started), or {"setup": text} when it could not
    connect. GDB's own messages stay off the program's console."""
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
        reports.write(json.dumps({key: capped(value) for key, value in fields.items()}) + "\n")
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
    asking = os.environ.get(VERSION_VARIABLE, "monitor version")
    if os.environ.get(LOCAL_VARIABLE) != "1" and asking:
        try:
            server = version_line(quiet(asking))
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
        self.program = None  # the ELF GDB has
        self.loaded = None  # the ELF in the target's memory, loaded and checked
        self.exits = {}  # name -> breakpoint
        self.close = None  # the breakpoint on the C library's close
        self.clock = None  # the breakpoint on the program's clock call
        self.svc = None  # the breakpoint on the SVC handler
        self.reads_counter = None  # whether the server reads the core's counter, once tried
        self.unread = None  # why it does not
        self.long = False  # a session of many programs
        self.crc = None  # whether the server answers qCRC, once asked
        self.entry = None  # (address, Thumb) of the program GDB has
        self.set_up = False  # the server's once-a-session commands sent

    def _use(self, elf: str) -> None:
        if elf == self.program:
            return
        if self.program is not None:
            self.quiet(f"file {elf}")
        for breakpoint in list(self.exits.values()) + [self.close, self.clock, self.svc]:
            if breakpoint is not None:
                breakpoint.delete()
        self.exits = {name: self._break(name) for name in EXIT_BREAKPOINTS}
        self.exits = {name: bp for name, bp in self.exits.items() if bp is not None}
        self.close = self._break(CLOSE_BREAKPOINT) if self.long else None
        self.clock = self._break(CLOCK_BREAKPOINT) if self.long else None
        self.svc = self._break(SVC_BREAKPOINT)
        self.entry = entry_state(elf)
        self.program = elf

    def _break(self, name: str):
        try:
            breakpoint = self.gdb.Breakpoint(f"*{name}", internal=True)
        except (self.gdb.error, RuntimeError):
            return None  # a program without it: for an exit, its exit event must do
        breakpoint.silent = True
        return breakpoint

    def _mismatch(self):
        try:
            text = self.quiet("compare-sections")
        except self.gdb.error as error:
            return f"the memory could not be read back: {error}"
        return next((line.strip() for line in text.splitlines() if "MIS-MATCHED" in line), None)

    def _checks_by_crc(self) -> bool:
        """Whether the server answers GDB's qCRC (so that a check costs a
        packet a section, not a read of the image), asked once a session."""
        if self.crc is None:
            try:
                said = self.quiet(f"maintenance packet qCRC:{self.entry[0]:x},4")
            except self.gdb.error:
                said = ""
            self.crc = 'received: "C' in said
        return self.crc

    def _start_at_entry(self) -> None:
        """The core at the program's entry, in the state the ELF gives it."""
        address, thumb = self.entry
        self.quiet(f"set $cpsr = {RESET_CPSR | (THUMB_BIT if thumb else 0):#x}")
        self.quiet(f"set $pc = {address:#x}")

    def _place(self, elf: str):
        """The program in memory: loaded and checked once per session, its
        writable sections written back on every later run. A report when
        that failed, else None."""
        gdb = self.gdb
        if self.loaded == elf:
            try:
                for start, end in writable_sections(self.quiet("maintenance info sections")):
                    self.quiet(f"restore {elf} 0 {start:#x} {end:#x}")
                self._start_at_entry()
            except gdb.error as error:
                self.loaded = None
                return {"load": str(error)}
            mismatch = self._mismatch() if self._checks_by_crc() else None
        else:
            self.loaded = None
            try:
                self.quiet("load")
                self._start_at_entry()  # load's own choice of state is GDB's, not the ELF's
            except gdb.error as error:
                return {"load": str(error)}
            mismatch = self._mismatch()
        if mismatch:
            return {"mismatch": mismatch}
        self.loaded = elf
        return None

    def run(self, order: dict) -> dict:
        gdb = self.gdb
        self.long = bool(order.get("session"))
        if not self.set_up:
            try:
                for command in order.get("setup", ()):
                    self.quiet(command)
            except gdb.error as error:
                return {"error": f"the server refused {command!r} ({error})"}
            self.set_up = True
        try:
            self._use(order["elf"])
            for command in order["reset"]:
                said = self.quiet(command)
                if REFUSED.search(said):
                    return {"reset_refused": command, "said": said.strip()}
            if order["reset"]:
                self.quiet("maintenance flush register-cache")
            self.quiet(f"set $cpsr = {RESET_CPSR:#x}")
        except gdb.error as error:
            return {"error": f"GDB could not reset the core ({error})"}
        placed = self._place(order["elf"])
        if placed is not None:
            return placed
        hits = {name: bp.hit_count for name, bp in self.exits.items()}
        readings = [time.monotonic()]
        counter = None
        if order.get("read_counter") and self.reads_counter is not False \
                and self.clock is not None:
            counter = _CoreCounter(self)
        ended = self._continue(hits, readings, counter)
        if len(readings) < 3:
            readings.append(time.monotonic())  # no clock readings seen: from the start
        else:
            ended["clock_seconds"] = round(readings[2] - readings[1], 6)
        ended["seconds"] = round(readings[-1] - readings[-2], 6)
        if counter is not None:
            ended["core_counter"] = counter.report()
        elif order.get("read_counter") and self.reads_counter is False:
            ended["core_counter"] = {"error": self.unread}
        return ended

    def read_register(self, name: str):
        """(the value of the core's register NAME as the server reads it,
        None) or (None, why it could not)."""
        command = CORE_REGISTERS[name]
        try:
            said = self.quiet(f"monitor {command}")
        except self.gdb.error as error:
            said = str(error)
        value = register_value(said)
        if value is None:
            self.reads_counter = False
            first = next((line.strip() for line in said.splitlines() if line.strip()), "")
            self.unread = (f"the debug server did not read {name} (monitor {command}: "
                           f"{first[:120] or 'no answer'})")
            return None, self.unread
        self.reads_counter = True
        return value, None

    def _continue(self, hits: dict, readings: list, counter=None) -> dict:
        """Run to the program's end, skipping its closes of the console,
        adding the host's time of its first two clock readings to READINGS,
        and with COUNTER (a _CoreCounter) reading the core's cycle counter
        at the second."""
        gdb = self.gdb
        while True:
            closes = self.close.hit_count if self.close is not None else 0
            clocks = self.clock.hit_count if self.clock is not None else 0
            svcs = self.svc.hit_count if self.svc is not None else 0
            try:
                # Not to a string: that would take the program's console with it.
                gdb.execute("continue")
            except (gdb.error, KeyboardInterrupt) as error:
                code = _exit_code(gdb)
                if code is not None:
                    return {"exit": code, "disconnected": True}
                return {"error": str(error) or "interrupted",
                        "disconnected": not _connected(gdb)}
            code = _exit_code(gdb)
            if code is not None:
                return {"exit": code, "disconnected": True}
            if any(bp.hit_count > hits[name] for name, bp in self.exits.items()):
                code = int(gdb.parse_and_eval("(unsigned int) $r0")) & 0xFF
                if os.environ.get(LOCAL_VARIABLE) == "1":
                    self._let_qemu_exit()
                    return {"exit": code, "disconnected": True}
                return {"exit": code}
            if self.close is not None and self.close.hit_count > closes:
                self._skip_console_close()
                continue
            if self.clock is not None and self.clock.hit_count > clocks:
                if len(readings) < 3:
                    if counter is not None and len(readings) == 2:
                        # Before the host's time: the program's clock call
                        # comes after these reads.
                        counter.at_second_reading()
                    readings.append(time.monotonic())
                continue
            pc = int(gdb.parse_and_eval("(unsigned int) $pc"))
            where = self.quiet("info program").strip().replace("\n", " ")
            ended = {"stopped": f"{where} (pc {pc:#010x})", "pc": pc}
            if self.svc is not None and self.svc.hit_count > svcs:
                ended["svc"] = int(gdb.parse_and_eval("(unsigned int) $lr"))
            return ended

    def _let_qemu_exit(self) -> None:
        """At an exit breakpoint under QEMU's gdbstub: on to the program's
        exit call, which QEMU serves by ending (past any other exit
        breakpoint on the way)."""
        for _ in EXIT_BREAKPOINTS:
            try:
                self.gdb.execute("continue")
            except self.gdb.error:
                return  # QEMU has gone
            if _exit_code(self.gdb) is not None or not _connected(self.gdb):
                return

    def _skip_console_close(self) -> None:
        """At the close's entry: for the console's descriptors, return 0 to
        the caller at once (the T bit from the return address); any other
        descriptor is closed as the program asked."""
        value = self.gdb.parse_and_eval
        if int(value("(unsigned int) $r0")) > CONSOLE_DESCRIPTORS:
            return
        back = int(value("(unsigned int) $lr"))
        cpsr = int(value("(unsigned int) $cpsr"))
        self.quiet(f"set $cpsr = {(cpsr & ~THUMB_BIT) | (THUMB_BIT if back & 1 else 0):#x}")
        self.quiet(f"set $pc = {back & ~1:#x}")
        self.quiet("set $r0 = 0")


class _CoreCounter:
    """Inside GDB: the core's cycle counter (PMCCNTR) read through the server
    at the program's second clock reading, after the platform layer has read
    it, with PMCR (enable, divider), PMCNTENSET and PMOVSR (overflow): the
    count since the platform layer started the counters afresh at the first
    reading, read by the debugger, not by the program. No stop comes between
    the two readings, where it would halt the runs."""

    def __init__(self, session):
        self.session = session
        self.values = None  # {register: value}
        self.error = None

    def at_second_reading(self) -> None:
        values = {}
        for name in CORE_REGISTERS:
            values[name], self.error = self.session.read_register(name)
            if self.error is not None:
                return
        self.values = values

    def report(self) -> dict:
        if self.error is not None:
            return {"error": self.error}
        if self.values is None:
            return {"error": "the program did not reach its second clock reading"}
        return dict(self.values)


def _connected(gdb) -> bool:
    """Whether GDB still has the remote target's program."""
    try:
        return gdb.selected_inferior().pid != 0
    except gdb.error:
        return False


def _exit_code(gdb):
    code = gdb.convenience_variable("_exitcode")
    return None if code is None else int(code)


def _inside_gdb() -> bool:
    import sys
    gdb = sys.modules.get("gdb")
    return gdb is not None and hasattr(gdb, "execute")


if __name__ == "__main__" and _inside_gdb():
    serve()
