#!/usr/bin/env python3
"""A stand-in for a board's debug server that behaves as OpenOCD 0.12 does
towards GDB: QEMU's gdbstub, on a unix socket of its own, behind a proxy
that listens on 127.0.0.1 and changes what OpenOCD does differently:

- the program's exit reaches GDB as a halt (S05), not as an exit event
  (OpenOCD halts the core and prints "application exited" on its console);
- the heap-and-stack query (SYS_HEAPINFO) is answered with zeros. QEMU
  answers that call itself even with semihosting handed to GDB (only the
  console and file calls go to GDB), so the proxy stops the program just
  after newlib's start-up makes the call and overwrites QEMU's answer;
- a close of the console's streams is not passed on to GDB, which would
  otherwise refuse them to every later run of the session; with
  --fileio-console it is, as QEMU's target=gdb does and as GDB then marks
  them closed for the rest of the connection;
- qCRC is answered, as OpenOCD answers it (the CRC-32 of GDB's manual:
  IEEE 802.3's polynomial, most significant bit first, from 0xffffffff), so
  that compare-sections reads nothing back; with --no-qcrc it is not;
- with --delay-ms N every packet to GDB waits N ms first, as across a slow
  link or adapter;
- with --no-version "monitor version" goes to QEMU's monitor, which does
  not have it, as a server without the command answers;
- with --flavour jlink or pyocd it takes that server's monitor commands
  instead (J-Link: "reset", "halt", "semihosting enable", "semihosting
  IOClient N"; pyOCD: "reset halt", "halt"), has no version command, and
  answers any other as that server does, logging it as refused;
- "monitor reset halt" resets the core and leaves it halted (QEMU's
  system_reset); "monitor version" gives a version line; the semihosting
  monitor commands are accepted;
- with --raz-wi, memory where QEMU has none reads as zeros and ignores
  writes, as a board's bus may, so that only GDB's compare-sections shows
  a program loaded where there is no memory;
- "monitor arm mrc 15 OP1 CRn CRm OP2" reads the core's performance
  monitor registers (PMCR, PMCNTENSET, PMOVSR, PMCCNTR) through QEMU's
  gdbstub, which names them in its system-registers description, and
  answers the value in decimal, as OpenOCD does; with --no-mrc it goes to
  QEMU's monitor, which does not have it, as a server that cannot read
  them answers;
- with --sessions 1 it serves one GDB session, then stops listening;
- with --busy a connection made while a session runs is closed at once,
  as OpenOCD closes one past its limit of GDB connections (without it, it
  waits unanswered until the session ends);
- with --no-semihosting QEMU runs without semihosting, so that each call
  takes the core's SVC exception, as on a server whose semihosting is off;
- with --cpu CORE QEMU models another core than the target's (cortex-r5
  for an R5F board: the core has no FPU);
- with --refuse-reset its reset command is answered as an unknown one
  (QEMU's monitor answers OpenOCD's "unknown command: 'reset'");
- with --as-board its version line does not name QEMU, so the tools take
  its counter for a board's cycle counter (it still counts instructions):
  for the paths that only a board takes.
- with --counter-at-host-clock QEMU runs without -icount, so the core's
  counter follows the host's clock at 1 GHz (QEMU's PMU counts nanoseconds
  of its virtual clock), as a board's counts cycles at the core's clock;
  "arm mrc" reads PMCCNTR as it was when the core halted, as a halted
  board's counter stops.

Every session talks to the same QEMU, as every OpenOCD session talks to the
same core: nothing is reset between sessions unless GDB asks. QEMU is
started again only if the program exits through semihosting, which ends it.

With --console output the stand-in serves the console itself on its own
standard streams (the program reads its standard input), as OpenOCD
without semihosting_fileio and pyOCD do; with --console telnet, on a TCP
port of its own, as J-Link's IOClient 1 and pyOCD's telnet console do.
It prints its kind's banner line first, as each server does when it starts.

Test support: it listens on 127.0.0.1 only (--port, or any port, written
to --port-file), writes a line per event to --log (JSON), and ends with
QEMU when it is sent SIGTERM.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from kestralon.plugins import hosts, processes, targets  # noqa: E402

VERSION = "Open On-Chip Debugger 0.12.0 (kestralon's stand-in: QEMU's gdbstub behind a proxy)"
AS_BOARD_VERSION = "Open On-Chip Debugger 0.12.0 (kestralon's stand-in, posing as a board)"
HALTED = b"S05"
# Each kind of server's monitor commands: those that reset the core (it stays
# halted, as GDB has it), the rest it takes, and what it says to others.
RESETS = {"openocd": ("reset halt",), "jlink": ("reset",), "pyocd": ("reset halt",)}
ACCEPTED = {"openocd": ("arm semihosting",),
            "jlink": ("semihosting enable", "semihosting IOClient "),
            "pyocd": ()}
# The first line each prints on its own output when it starts.
BANNER = {"openocd": VERSION, "jlink": "SEGGER J-Link GDB Server V7.88 Command Line Version "
                                       "(kestralon's stand-in)",
          "pyocd": "pyOCD 0.34.3 (kestralon's stand-in)"}
UNKNOWN = {"jlink": "ERROR: Unknown command", "pyocd": "Error: unrecognized command"}
CRC_POLYNOMIAL = 0x04C11DB7
READ_CHUNK = 0x400
REGISTER_BYTES = 4
PC, R1, SP = 15, 1, 13
# CP15 registers by (coprocessor, op1, CRn, CRm, op2), as QEMU's gdbstub names them.
CP15_REGISTERS = {(15, 0, 9, 12, 0): "PMCR", (15, 0, 9, 12, 1): "PMCNTENSET",
                  (15, 0, 9, 12, 3): "PMOVSR", (15, 0, 9, 13, 0): "PMCCNTR"}
_MRC = re.compile(r"^arm mrc (\d+) (\d+) (\d+) (\d+) (\d+)$")
_REGISTER = re.compile(r'<reg name="([^"]+)"[^>]*regnum="(\d+)"')


def _crc_table() -> list:
    table = []
    for byte in range(256):
        crc = byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ CRC_POLYNOMIAL if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
        table.append(crc)
    return table


_CRC_TABLE = _crc_table()


def gdb_crc32(data: bytes, crc: int = 0xFFFFFFFF) -> int:
    """GDB's qCRC checksum of DATA."""
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _CRC_TABLE[((crc >> 24) ^ byte) & 0xFF]
    return crc


def frame(payload: bytes) -> bytes:
    return b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF)


class Link:
    """One side of GDB's remote protocol in acknowledged mode: packets,
    the interrupt byte, and the '+' for every packet received."""

    def __init__(self, sock: socket.socket, name: str = "", delay: float = 0.0):
        self.sock = sock
        self.name = name
        self.delay = delay  # seconds before each packet sent
        self.buffer = b""
        self.closed = False

    def fileno(self) -> int:
        return self.sock.fileno()

    def send(self, payload: bytes) -> None:
        if os.environ.get("KEST_STAND_IN_TRACE"):
            print(f"{self.name} <- {payload[:60]!r}", file=sys.stderr)
        if self.delay:
            time.sleep(self.delay)
        self.sock.sendall(frame(payload))

    def fill(self) -> None:
        data = self.sock.recv(1 << 16)
        if not data:
            self.closed = True
        self.buffer += data

    def take(self):
        """The next item received: ('packet', payload), ('interrupt', None),
        or None when more bytes are needed."""
        while self.buffer[:1] in (b"+", b"-"):
            self.buffer = self.buffer[1:]
        if self.buffer[:1] == b"\x03":
            self.buffer = self.buffer[1:]
            return "interrupt", None
        start = self.buffer.find(b"$")
        if start < 0:
            self.buffer = b""
            return None
        end = self.buffer.find(b"#", start)
        if end < 0 or len(self.buffer) < end + 3:
            return None
        payload = self.buffer[start + 1:end]
        self.buffer = self.buffer[end + 3:]
        self.sock.sendall(b"+")
        return "packet", payload

    def receive(self, timeout: float = 30.0):
        """The next item, waiting for it; None when the other side closed."""
        deadline = time.monotonic() + timeout
        while True:
            item = self.take()
            if item is not None:
                return item
            if self.closed:
                return None
            if not select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
                raise TimeoutError("no answer from QEMU's gdbstub")
            self.fill()


class Qemu:
    """QEMU stopped at reset with its gdbstub on a unix socket."""

    def __init__(self, target, scratch: str, groups, log):
        self.target, self.scratch, self.groups, self.log = target, scratch, groups, log
        self.link = None
        self.process = None
        self.supported = None  # GDB's qSupported, said again to a new QEMU
        self.counter_at_host_clock = False
        self.semihosting = True
        self.cpu = None  # another core than the target's

    def alive(self) -> bool:
        return self.link is not None and not self.link.closed and self.process.poll() is None

    def start(self) -> None:
        sock = os.path.join(self.scratch, f"qemu-{time.monotonic_ns()}.sock")
        qemu = hosts.load("qemu", self.target)
        cmd = qemu.command(None, semihosting="gdb", extra=(
            "-gdb", f"unix:{hosts.option_value(sock)},server=on,wait=off", "-S"))
        if self.cpu:
            cmd[cmd.index("-cpu") + 1] = self.cpu
        if not self.semihosting:
            # A server whose semihosting is off: the core takes the calls' SVC exception.
            at = cmd.index("-semihosting-config")
            del cmd[at:at + 2]
        if self.counter_at_host_clock:
            counting = hosts.load_module("qemu").INSTRUCTION_COUNTING
            at = cmd.index(counting[0])
            del cmd[at:at + len(counting)]
        env = hosts.load_module("qemu").environment(None)
        self.process = self.groups.start(cmd, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # QEMU makes the socket's file before it listens on it, and a loaded
        # machine can take seconds to get there: try until it answers.
        deadline = time.monotonic() + 30
        while True:
            connection = socket.socket(socket.AF_UNIX)
            try:
                connection.connect(sock)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                connection.close()
                if time.monotonic() >= deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.01)
        self.link = Link(connection, 'qemu')
        self.breakpoints = set()  # the proxy's own, inserted in this QEMU
        self.numbers = None  # its system registers' numbers, once asked
        self.log("qemu started")
        if self.supported is not None:
            self.ask(self.supported)

    def ask(self, payload: bytes) -> bytes:
        if not self.alive():
            self.start()
        self.link.send(payload)
        item = self.link.receive()
        if item is None:
            raise ConnectionError("QEMU's gdbstub closed")
        return item[1]

    def monitor(self, command: str) -> bytes:
        """QEMU's reply to a monitor command, its console output (the O
        packets before the last) joined into one reply, as qRcmd allows."""
        output = b""
        reply = self.ask(b"qRcmd," + command.encode().hex().encode())
        while reply.startswith(b"O") and reply != b"OK":
            output += reply[1:]
            item = self.link.receive()
            if item is None:
                raise ConnectionError("QEMU's gdbstub closed")
            reply = item[1]
        return output or reply

    def register_numbers(self) -> dict:
        """The numbers QEMU's gdbstub gives its system registers, by name."""
        text, offset = "", 0
        while True:
            reply = self.ask(b"qXfer:features:read:system-registers.xml:%x,fff" % offset)
            if reply[:1] not in (b"m", b"l"):
                break
            text += reply[1:].decode()
            offset += len(reply) - 1
            if reply[:1] == b"l":
                break
        return {name: int(number) for name, number in _REGISTER.findall(text)}

    def read_register(self, name: str):
        """The 32-bit register NAME of QEMU's core, or None where its gdbstub
        does not have it."""
        if self.numbers is None:
            self.numbers = self.register_numbers()
        number = self.numbers.get(name)
        if number is None:
            return None
        reply = self.ask(b"p%x" % number)
        try:
            return int.from_bytes(bytes.fromhex(reply.decode())[:REGISTER_BYTES], "little")
        except ValueError:
            return None

    def registers(self) -> list:
        answer = self.ask(b"g").decode()
        return [int.from_bytes(bytes.fromhex(answer[8 * n:8 * n + 8]), "little")
                for n in range(16)]


def heap_query_return(elf: str) -> tuple:
    """(address, breakpoint kind) of the instruction after newlib's
    heap-and-stack query: the first SVC of its start-up."""
    out = subprocess.run(["arm-none-eabi-objdump", "-d", "--disassemble=_mainCRTStartup", elf],
                         capture_output=True, text=True, check=True).stdout
    found = re.search(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\tsvc", out, re.MULTILINE)
    if found is None:
        raise SystemExit(f"no SVC in {elf}'s _mainCRTStartup")
    size = 2 if len(found.group(2).replace(" ", "")) == 4 else 4
    return int(found.group(1), 16) + size, size


# GDB's File-I/O error numbers.
EBADF, ESPIPE = 9, 29


class Console:
    """The program's console served by the server itself, as OpenOCD without
    semihosting_fileio (its own standard streams) or a telnet port does:
    the console's File-I/O requests never reach GDB."""

    def __init__(self, reader, writers: dict):
        self.reader = reader  # () -> bytes: the next input, b"" at its end
        self.writers = writers  # descriptor -> (bytes) -> None

    def serve(self, qemu: Qemu, request: bytes):
        """The answer to QEMU's File-I/O REQUEST on a console descriptor,
        or None for a request that is not the console's."""
        call, _, rest = request[1:].partition(b",")
        fields = [int(field, 16) for field in rest.split(b",")] if rest else []
        if not fields or fields[0] > 2:
            return None
        fd = fields[0]
        if call == b"write" and fd in self.writers:
            address, length = fields[1], fields[2]
            data = b""
            for at in range(address, address + length, READ_CHUNK):
                size = min(READ_CHUNK, address + length - at)
                data += bytes.fromhex(qemu.ask(b"m%x,%x" % (at, size)).decode())
            self.writers[fd](data)
            return b"F%x" % length
        if call == b"read" and fd == 0:
            data = self.reader()[:fields[2]]
            if data:
                qemu.ask(b"M%x,%x:" % (fields[1], len(data)) + data.hex().encode())
            return b"F%x" % len(data)
        if call == b"isatty":
            return b"F1"
        if call == b"fstat":
            qemu.ask(b"M%x,40:" % fields[1] + b"00" * 64)  # a stream of no size
            return b"F0"
        if call == b"lseek":
            return b"F-1,%x" % ESPIPE
        if call == b"close":
            return b"F0"
        return b"F-1,%x" % EBADF


def own_streams_console() -> Console:
    """The console on the stand-in's own standard streams."""
    def writer(stream):
        def write(data: bytes) -> None:
            stream.buffer.write(data)
            stream.buffer.flush()
        return write
    return Console(lambda: os.read(0, 1024), {1: writer(sys.stdout), 2: writer(sys.stderr)})


class TelnetConsole(Console):
    """The console on a TCP port of its own (127.0.0.1), one client at a
    time, its output and error streams both sent to the client."""

    def __init__(self, port: int):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(1)
        self.client = None
        super().__init__(self.read, {1: self.send, 2: self.send})

    def connected(self):
        if self.client is None:
            self.client, _ = self.listener.accept()
        return self.client

    def read(self) -> bytes:
        return self.connected().recv(1024)

    def send(self, data: bytes) -> None:
        try:
            self.connected().sendall(data)
        except OSError:
            self.client = None  # the client left: the output is lost, as on a real port


class Proxy:
    def __init__(self, args, qemu: Qemu, log):
        self.args, self.qemu, self.log = args, qemu, log
        self.console = None  # the console when the server serves it itself
        self.listener = None  # the GDB port, watched during a session with --busy
        self.heap_breakpoint = heap_query_return(args.elf) if args.zero_heap else None
        self.heap_armed = self.heap_breakpoint is not None
        self.halted_count = None  # PMCCNTR as the core last halted (--counter-at-host-clock)

    def serve(self, gdb: Link) -> None:
        """One GDB session, until GDB leaves."""
        self.running = None  # the continue packet while the core runs
        while True:
            item = gdb.take()
            if item is not None:
                if not self.from_gdb(gdb, *item):
                    return
                continue
            if self.running is not None:
                reply = self.qemu.link.take()
                if reply is not None:
                    self.running = self.from_running_core(gdb, self.running, reply[1])
                    continue
                if self.qemu.link.closed:
                    gdb.send(HALTED)  # QEMU ended: OpenOCD would show a halted core
                    self.running = None
                    continue
            if gdb.closed:
                return
            links = [gdb] + ([self.qemu.link] if self.running is not None else [])
            if self.args.busy:
                links.append(self.listener)
            for link in select.select(links, [], [])[0]:
                if link is self.listener:
                    self.refuse_second_session()
                else:
                    link.fill()

    def refuse_second_session(self) -> None:
        """A connection while a session runs, closed at once, as OpenOCD
        does ("rejected 'gdb' connection, no more connections allowed")."""
        connection, _ = self.listener.accept()
        connection.close()
        self.log("second session refused")

    def from_gdb(self, gdb: Link, kind: str, payload) -> bool:
        """Deal with one item from GDB; False when the session ends."""
        if kind == "interrupt":
            if self.running is not None:
                self.qemu.link.sock.sendall(b"\x03")
            return True
        if payload.startswith(b"F") and self.running is not None:
            self.qemu.link.send(payload)  # a console call's answer: the core runs on
            return True
        if payload in (b"k", b"D"):
            if payload == b"D":
                gdb.send(b"OK")
            return False
        if self.is_continue(payload):
            self.arm_heap_answer()
            if not self.qemu.alive():
                self.qemu.start()
            self.log_resume()
            self.halted_count = None
            self.qemu.link.send(payload)
            self.running = payload
            return True
        gdb.send(self.answer(payload))
        return True

    @staticmethod
    def is_continue(payload: bytes) -> bool:
        return payload in (b"c", b"s") or payload.startswith((b"vCont;c", b"vCont;C", b"vCont;s",
                                                              b"C", b"S"))

    def log_resume(self) -> None:
        """The core's PC and CPSR as GDB resumes it: a test can see the state
        each program started in."""
        answer = self.qemu.ask(b"p19").decode()  # the CPSR, GDB's register 25
        cpsr = int.from_bytes(bytes.fromhex(answer), "little") if len(answer) == 8 else None
        self.log("resume", pc=self.qemu.registers()[PC], cpsr=cpsr)

    def arm_heap_answer(self) -> None:
        if self.heap_armed and self.heap_breakpoint not in self.qemu.breakpoints:
            address, size = self.heap_breakpoint
            self.qemu.ask(b"Z0,%x,%d" % (address, size))
            self.qemu.breakpoints.add(self.heap_breakpoint)

    def from_running_core(self, gdb: Link, running: bytes, reply: bytes):
        """REPLY from the running core; the continue packet if it runs on."""
        if self.console is not None and reply.startswith(b"F"):
            answer = self.console.serve(self.qemu, reply)
            if answer is not None:
                self.qemu.link.send(answer)
                return running
        if reply.startswith(b"Fclose,") and int(reply[7:].split(b",")[0], 16) <= 2 \
                and not self.args.fileio_console:
            # OpenOCD does not pass on a close of the console's streams
            # (semihosting_common.c), so GDB keeps them for the next run.
            self.qemu.link.send(b"F0")
            return running
        if reply.startswith(b"F") or reply.startswith(b"O"):
            gdb.send(reply)
            return running
        if reply.startswith((b"W", b"X")):
            self.log("exit turned into a halt", reply=reply.decode())
            gdb.send(HALTED)
            return None
        if self.heap_armed:
            registers = self.qemu.registers()
            address, size = self.heap_breakpoint
            if registers[PC] == address:
                block = int.from_bytes(bytes.fromhex(self.qemu.ask(b"m%x,4" % registers[R1])
                                                     .decode()), "little")
                self.qemu.ask(b"M%x,16:" % block + b"00" * 16)
                self.qemu.ask(b"z0,%x,%d" % (address, size))
                self.qemu.breakpoints.discard(self.heap_breakpoint)
                self.heap_armed = False
                self.log("heap query answered with zeros", block=block)
                self.qemu.link.send(running)
                return running
        if self.args.counter_at_host_clock:
            # A halted board's counter stops; QEMU's, on the host's clock,
            # runs on: the count as the core halted is the one read.
            self.halted_count = self.qemu.read_register("PMCCNTR")
        gdb.send(reply)
        return None

    def answer(self, payload: bytes) -> bytes:
        """The reply to a request made while the core is halted."""
        if payload.startswith(b"qRcmd,"):
            return self.monitor(bytes.fromhex(payload[6:].decode()).decode().strip())
        if payload.startswith(b"qSupported"):
            self.qemu.supported = payload
        if payload.startswith(b"qCRC:"):
            return b"" if self.args.no_qcrc else self.crc(payload)
        if payload[:1] in (b"M", b"X") and self.running is None:
            self.heap_armed = self.heap_breakpoint is not None  # a new program
            address, length = payload[1:].split(b":", 1)[0].split(b",")
            self.log("write", address=int(address, 16), length=int(length, 16))
        reply = self.qemu.ask(payload)
        if self.args.raz_wi and reply.startswith(b"E"):
            if payload[:1] in (b"M", b"X"):
                return b"OK"
            if payload[:1] == b"m":
                length = int(payload[1:].split(b",")[1], 16)
                return b"00" * length
        if payload == b"g":
            self.last_sp = int.from_bytes(bytes.fromhex(reply[8 * SP:8 * SP + 8].decode()),
                                          "little")
        return reply

    def crc(self, payload: bytes) -> bytes:
        address, length = (int(field, 16) for field in payload[5:].split(b","))
        self.log("qCRC", address=address, length=length)
        crc = 0xFFFFFFFF
        for at in range(address, address + length, READ_CHUNK):
            size = min(READ_CHUNK, address + length - at)
            reply = self.qemu.ask(b"m%x,%x" % (at, size))
            if reply.startswith(b"E"):
                if not self.args.raz_wi:
                    return b"E01"
                reply = b"00" * size
            crc = gdb_crc32(bytes.fromhex(reply.decode()), crc)
        return b"C%08x" % crc

    def monitor(self, command: str) -> bytes:
        self.log("monitor", command=command)
        flavour = self.args.flavour
        if command == "version" and flavour == "openocd" and not self.args.no_version:
            version = AS_BOARD_VERSION if self.args.as_board else VERSION
            return (version + "\n").encode().hex().encode()
        if command in RESETS[flavour] and not self.args.refuse_reset:
            if self.qemu.alive():
                self.qemu.monitor("system_reset")
            else:
                self.qemu.start()
            self.heap_armed = self.heap_breakpoint is not None
            return b"OK"
        if command == "halt" or any(command.startswith(given) for given in ACCEPTED[flavour]):
            return b"OK"
        if flavour != "openocd":
            self.log("refused", command=command)
            return (f"{UNKNOWN[flavour]}: {command}\n").encode().hex().encode()
        found = _MRC.match(command)
        if found and not self.args.no_mrc:
            name = CP15_REGISTERS.get(tuple(int(field) for field in found.groups()))
            value = self.qemu.read_register(name) if name is not None else None
            if name == "PMCCNTR" and self.halted_count is not None:
                value = self.halted_count
            said = (f"{value}\n" if value is not None
                    else f"stand-in: no such register: {command}\n")
            return said.encode().hex().encode()
        return self.qemu.monitor(command)


def write_port(path: str, port: int) -> None:
    with open(path + ".new", "w") as f:
        f.write(str(port))
    os.rename(path + ".new", path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True)
    parser.add_argument("--elf", required=True, help="the program, for its heap query")
    parser.add_argument("--port-file")
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--sessions", type=int, default=0, help="sessions to serve (0: any)")
    parser.add_argument("--zero-heap", action="store_true")
    parser.add_argument("--raz-wi", action="store_true")
    parser.add_argument("--as-board", action="store_true",
                        help="a version line without QEMU's name")
    parser.add_argument("--counter-at-host-clock", action="store_true",
                        help="QEMU without -icount: its counter counts nanoseconds")
    parser.add_argument("--fileio-console", action="store_true",
                        help="pass the program's closes of the console on to GDB")
    parser.add_argument("--no-qcrc", action="store_true", help="leave qCRC unanswered")
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="wait this long before every packet to GDB")
    parser.add_argument("--no-semihosting", action="store_true",
                        help="semihosting switched off: the core takes each call's SVC "
                             "exception")
    parser.add_argument("--cpu", help="QEMU's core in place of the target's (cortex-r5: "
                                      "no FPU)")
    parser.add_argument("--refuse-reset", action="store_true",
                        help="answer the kind's reset command as an unknown command")
    parser.add_argument("--busy", action="store_true",
                        help="close a connection made while a session runs, as OpenOCD does")
    parser.add_argument("--no-version", action="store_true",
                        help="a server without monitor version")
    parser.add_argument("--flavour", choices=tuple(RESETS), default="openocd",
                        help="whose monitor commands to take: OpenOCD's (with monitor "
                             "version), SEGGER J-Link GDB Server's or pyOCD's (neither has "
                             "a version command)")
    parser.add_argument("--console", choices=("gdb", "output", "telnet"), default="gdb",
                        help="where the program's console goes: through GDB's File-I/O, "
                             "on the stand-in's own standard streams, or on --telnet-port")
    parser.add_argument("--telnet-port", type=int, default=0,
                        help="with --console telnet: the port (0: any, written to "
                             "PORT_FILE.telnet)")
    parser.add_argument("--port", type=int, default=0, help="the GDB port (0: any)")
    parser.add_argument("--no-mrc", action="store_true",
                        help="a server that cannot read the core's registers by arm mrc")
    parser.add_argument("--scratch", help="a folder for QEMU's socket (default: one of its own)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    scratch = tempfile.mkdtemp(prefix="kest-stand-in-", dir=args.scratch or "/tmp")

    def log(event: str, **fields) -> None:
        with open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"event": event, **fields}) + "\n")

    print(BANNER[args.flavour], flush=True)  # before it listens, as a server starts
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1)
    try:
        with processes.ProcessGroups() as groups:
            qemu = Qemu(targets.load(args.target), scratch, groups, log)
            qemu.counter_at_host_clock = args.counter_at_host_clock
            qemu.semihosting = not args.no_semihosting
            qemu.cpu = args.cpu
            qemu.start()
            proxy = Proxy(args, qemu, log)
            proxy.listener = listener
            if args.console == "output":
                proxy.console = own_streams_console()
            elif args.console == "telnet":
                proxy.console = TelnetConsole(args.telnet_port)
                if args.port_file:
                    write_port(args.port_file + ".telnet",
                               proxy.console.listener.getsockname()[1])
            if args.port_file:
                write_port(args.port_file, listener.getsockname()[1])
            served = 0
            while args.sessions == 0 or served < args.sessions:
                connection, _ = listener.accept()
                served += 1
                log("session", number=served)
                proxy.last_sp = None
                try:
                    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    proxy.serve(Link(connection, 'gdb', args.delay_ms / 1000))
                finally:
                    connection.close()
                    log("session ended", number=served, sp=proxy.last_sp)
            listener.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
