"""Child processes of a host run: each started in a session of its own and
killed with its whole process group when the run ends, however it ends (a
time limit, an interrupt, a signal turned into an exception, any other
error), and waited for, so that nothing is left running. Each is also killed
by the kernel if the harness dies without a chance to stop it (SIGKILL):
util-linux's setpriv gives it that parent-death signal before it starts.
beside() runs work of the harness's own (the traces beside a measured run)
in a forked process held to the same rules."""
import contextlib
import ctypes
import os
import pickle
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Optional

from kestralon.errors import USAGE, UserError

# The benchmark prints a few kilobytes; a program that prints without end
# is stopped here rather than fill the harness's memory.
OUTPUT_LIMIT = 1 << 20
# The largest file a traced run may write: the benchmark's traces take tens
# of megabytes, a program that never ends would fill the disk.
TRACE_LIMIT = 2 << 30


def file_limit(wanted: Optional[int] = None) -> int:
    """The most a child may write to one file: WANTED (TRACE_LIMIT when
    None), or less where the harness itself is held to less (ulimit -f)."""
    wanted = TRACE_LIMIT if wanted is None else wanted
    soft, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    return wanted if soft == resource.RLIM_INFINITY else min(wanted, soft)


def guarded(cmd: list, file_bytes: Optional[int] = None) -> list:
    """CMD run so that it dies with the harness, and, with FILE_BYTES, is
    stopped by the kernel (SIGXFSZ) once it writes a file past that size.
    A program that is not there is a FileNotFoundError, as Popen gives it."""
    if shutil.which(cmd[0]) is None:
        raise FileNotFoundError(f"no such program: {cmd[0]}")
    if file_bytes is not None and shutil.which("prlimit"):
        cmd = ["prlimit", f"--fsize={file_bytes}:{file_bytes}", "--"] + list(cmd)
    if shutil.which("setpriv"):
        # setpriv sets the signal after the fork: a harness killed in between
        # would leave the child running for ever (a QEMU waiting for its
        # trace's reader, say). So once the signal is set the child checks
        # that the harness is still its parent, and only then starts.
        cmd = ["setpriv", "--pdeathsig", "KILL", "--", "/bin/sh", "-c", _STILL_OURS,
               str(os.getpid())] + list(cmd)
    return cmd


# $0 is the harness's pid; $PPID is the shell's parent as the shell starts.
_STILL_OURS = 'test "$PPID" = "$0" && exec "$@"'


class ProcessGroups:
    """Children started each in a session of its own. Leaving the block
    kills every group and waits for its leader, so nothing is left running."""

    def __init__(self):
        self.processes = []
        self.stopped = False
        # Threads may start children (parallel builds): none may start once
        # the groups are being stopped.
        self.lock = threading.Lock()

    def start(self, cmd: list, file_bytes: Optional[int] = None, **kwargs) -> subprocess.Popen:
        """Start CMD (see guarded() for FILE_BYTES); KWARGS are Popen's."""
        with self.lock:
            if self.stopped:
                raise ChildProcessError("stopping: no more processes are started")
            with _signals_wait():
                process = subprocess.Popen(guarded(cmd, file_bytes), start_new_session=True,
                                           **kwargs)
                self.processes.append(process)
            return process

    def stop(self) -> None:
        with self.lock:
            self.stopped = True
        for process in self.processes:
            _kill_group(process)
        for process in self.processes:
            process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


# The signals that stop the harness (its stopping.SIGNALS, and SIGINT):
# held while a child is forked and until it is known.
_STOPPING = (signal.SIGTERM, signal.SIGHUP)
_HELD = {signal.SIGINT, *_STOPPING}


@contextlib.contextmanager
def _signals_wait():
    """In the main thread, a signal that comes during the block is handled
    as it ends, so that the process started in it is among those stopped on
    the way out (raised from inside Popen, the signal would leave it running
    unknown). Handlers are swapped, not the signals blocked: a child inherits
    blocked signals. Other threads need nothing: the handlers raise in the
    main thread, and stop() waits for a start under way."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    came = []
    previous = {signum: signal.getsignal(signum) for signum in _HELD}
    previous = {signum: handler for signum, handler in previous.items() if callable(handler)}
    _set_handlers({signum: lambda number, _frame: came.append(number) for signum in previous})
    try:
        yield
    finally:
        _set_handlers(previous)
        for signum in came[:1]:
            previous[signum](signum, None)


def _set_handlers(handlers: dict) -> None:
    """HANDLERS set with their signals blocked, so that none runs between
    two; one that came meanwhile is handled by the new ones."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    try:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


class _Kept:
    """The output kept so far, across both streams."""

    def __init__(self, process: subprocess.Popen):
        self.process = process
        self.total = 0
        self.overflowed = False
        self.lock = threading.Lock()

    def add(self, chunk: bytes) -> bool:
        """Count CHUNK; False, with the process group killed, once the
        output passes OUTPUT_LIMIT."""
        with self.lock:
            self.total += len(chunk)
            if self.total <= OUTPUT_LIMIT:
                return True
            if not self.overflowed:
                self.overflowed = True
                _kill_group(self.process)
            return False


def _kill_group(process: subprocess.Popen) -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


# The line the platform layer's cycle counter writes on the program's error
# stream after it ends: the tools read it, and a console shows it to nobody.
COUNTER_REPORT = b"kestralon: cycle counter: "


class WithoutReport:
    """SINK (a binary stream) shown a console as it comes, without the lines
    that start with the cycle counter's report. Only the start of a line that
    could still be the report is held back, so a prompt without a line end
    is shown at once."""

    def __init__(self, sink, prefix: bytes = COUNTER_REPORT):
        self.sink, self.prefix = sink, prefix
        self.held = b""  # the start of a line, while it matches the prefix
        self.dropping = False  # inside a report line
        self.line_start = True

    def write(self, data: bytes) -> None:
        out = []
        for byte in (data[i:i + 1] for i in range(len(data))):
            if self.dropping:
                self.dropping = byte != b"\n"
                self.line_start = not self.dropping
                continue
            if self.line_start or self.held:
                self.held += byte
                if self.held == self.prefix:
                    self.held, self.dropping, self.line_start = b"", True, False
                    continue
                if self.prefix.startswith(self.held):
                    self.line_start = False
                    continue
                out.append(self.held)
                self.held = b""
            else:
                out.append(byte)
            self.line_start = byte == b"\n"
        if out:
            self.sink.write(b"".join(out))

    def flush(self) -> None:
        self.sink.flush()


def _copy(source, kept: list, sink, counter: _Kept) -> None:
    """Keep SOURCE's bytes as they arrive, also writing them to SINK (a
    prompt has no line end, so nothing waits for one)."""
    while True:
        chunk = os.read(source.fileno(), 65536)
        if not chunk:
            return
        if not counter.add(chunk):
            continue  # drained, not kept, until the killed program's pipe closes
        kept.append(chunk)
        if sink is not None:
            sink.write(chunk)
            sink.flush()


def _feed(sink, data: bytes) -> None:
    try:
        sink.write(data)
        sink.close()
    except (BrokenPipeError, OSError):
        pass  # the program ended without reading it all


@dataclass
class Collected:
    stdout: bytes
    stderr: bytes
    timed_out: bool
    output_overflow: bool = False


def collect(process: subprocess.Popen, stdin: Optional[bytes], deadline: float,
            echo_stdout=None, echo_stderr=None) -> Collected:
    """Feed STDIN to PROCESS (started with pipes for what is given) and keep
    both its output streams until it ends or the monotonic DEADLINE passes.
    ECHO_* are files that also receive a stream as it comes. On time-out, or
    once the output passes OUTPUT_LIMIT, the process's group is killed."""
    kept_out, kept_err = [], []
    counter = _Kept(process)
    threads = []
    if process.stdout is not None:
        threads.append(threading.Thread(target=_copy, args=(process.stdout, kept_out,
                                                            echo_stdout, counter), daemon=True))
    if process.stderr is not None:
        threads.append(threading.Thread(target=_copy, args=(process.stderr, kept_err,
                                                            echo_stderr, counter), daemon=True))
    if stdin is not None and process.stdin is not None:
        threads.append(threading.Thread(target=_feed, args=(process.stdin, stdin), daemon=True))
    sys.stdout.flush()
    for thread in threads:
        thread.start()
    try:
        process.wait(timeout=max(0.0, deadline - time.monotonic()))
        timed_out = False
    except subprocess.TimeoutExpired:
        _kill_group(process)
        process.wait()
        timed_out = True
    for thread in threads:
        thread.join(timeout=5.0)  # a pipe another process still holds
    return Collected(b"".join(kept_out), b"".join(kept_err),
                     timed_out and not counter.overflowed, counter.overflowed)



@contextlib.contextmanager
def scratch_folder(prefix: str, where: Optional[str] = None):
    """A private temporary folder, removed when the block ends. Its name
    holds the harness's process id, so that the folders of a harness that was
    killed (SIGKILL leaves no chance to remove them; a trace can be large)
    are removed by the next one that makes a folder of the same PREFIX."""
    parent = where or tempfile.gettempdir()
    _remove_orphans(parent, prefix)
    folder = tempfile.mkdtemp(prefix=f"{prefix}{os.getpid()}-", dir=parent)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _remove_orphans(parent: str, prefix: str) -> None:
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        owner = name[len(prefix):].split("-", 1)[0] if name.startswith(prefix) else ""
        if not owner.isdigit() or int(owner) == os.getpid():
            continue
        try:
            os.kill(int(owner), 0)
            continue  # its harness still runs
        except ProcessLookupError:
            pass
        except PermissionError:
            continue  # another user's
        path = os.path.join(parent, name)
        try:
            found = os.lstat(path)
        except OSError:
            continue  # another harness removed it first
        if stat.S_ISDIR(found.st_mode) and found.st_uid == os.getuid():
            shutil.rmtree(path, ignore_errors=True)


# How long a side process told to stop may take to stop its own children.
SIDE_STOP_SECONDS = 30.0
SIDE_TOLD_AGAIN_SECONDS = 0.25  # how often it is told
# The side's scheduling priority: below the harness's, so that the
# measured run beside it keeps its core.
SIDE_NICENESS = 10
_PR_SET_PDEATHSIG = 1


class _SideStop(BaseException):
    """The side process was told to stop (SIGTERM, SIGHUP)."""


class Side:
    """FUNCTION run in a forked process of its own beside the harness: see
    beside(). result() waits for it and gives its value, or raises what it
    raised."""

    def __init__(self, function):
        sys.stdout.flush()
        sys.stderr.flush()
        reading, writing = os.pipe()
        parent = os.getpid()
        # The signals wait across the fork: the child starts with the
        # harness's handlers, which must not run there (the harness's way
        # out, or a traceback from a fork hook); here, one that came is
        # taken once the side is known, so that it is stopped on the way out.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
        try:
            pid = os.fork()
        except BaseException:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            raise
        if pid == 0:
            _side(function, reading, writing, parent, mask)
        self.pid, self.status, self.chunks = pid, None, []
        try:
            os.close(writing)
            try:
                os.setpgid(pid, pid)
            except OSError:
                pass  # it already has (or has ended)
            # Read as it is written, so that a large result never blocks it.
            self.reader = threading.Thread(target=self._read, args=(reading,), daemon=True)
            self.reader.start()
        except BaseException:
            self.stop()
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            raise
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        except BaseException:  # a signal that waited
            self.stop()
            raise

    def _read(self, fd: int) -> None:
        with os.fdopen(fd, "rb") as f:
            while chunk := f.read(65536):
                self.chunks.append(chunk)

    def _wait(self, seconds: Optional[float]) -> bool:
        """Whether the side ended within SECONDS (None: however long)."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while self.status is None:
            pid, status = os.waitpid(self.pid, 0 if deadline is None else os.WNOHANG)
            if pid:
                self.status = status
            elif time.monotonic() > deadline:
                return False
            else:
                time.sleep(0.01)
        return True

    def result(self):
        self._wait(None)
        self.reader.join()
        try:
            ok, value = pickle.loads(b"".join(self.chunks))
        except Exception:  # it died before it could say
            code = os.waitstatus_to_exitcode(self.status)
            how = f"by {_signal_name(-code)}" if code < 0 else f"with exit status {code}"
            raise UserError(f"the process beside the run ended {how} before it gave its "
                            "figures; run the command again", status=USAGE) from None
        if not ok:
            raise value
        return value

    def stop(self) -> None:
        """The side ended, and with it every child it started: told to stop,
        it stops them as the harness would; killed if it takes too long."""
        if self.status is not None:
            return
        # Said again until it ends: Python sees a signal that comes just
        # before a blocking call (a sleep, a wait) only once another
        # interrupts it. The side takes the first alone.
        for _ in range(round(SIDE_STOP_SECONDS / SIDE_TOLD_AGAIN_SECONDS)):
            _signal(self.pid, signal.SIGTERM)
            if self._wait(SIDE_TOLD_AGAIN_SECONDS):
                return
        _signal(self.pid, signal.SIGKILL)
        self._wait(None)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _signal(pid: int, signum: int) -> None:
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def _side(function, reading: int, fd: int, parent: int, mask) -> None:
    """In the forked process, its signals held as it starts: FUNCTION's
    value or exception written to FD, then the end, without running anything
    the harness set to run at exit. MASK is the signals held before the
    fork."""
    code = 0
    try:
        _told.clear()  # a side's own side is told for itself
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the harness stops it
        for signum in _STOPPING:
            signal.signal(signum, _side_stop)
        # Told to stop before now, it stops here.
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        os.close(reading)
        os.setpgid(0, 0)
        _die_with(parent)
        os.nice(SIDE_NICENESS)
        try:
            answer = (True, function())
        except Exception as error:  # noqa: BLE001 - given to the harness to raise
            answer = (False, error)
        try:
            data = pickle.dumps(answer)
        except Exception as error:  # noqa: BLE001
            data = pickle.dumps((False, ChildProcessError(f"{type(error).__name__}: {error}")))
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        # A signal from now on would be raised outside this block: held
        # until the end (one that came in the call is raised by it, here).
        signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    except BaseException:  # told to stop, or the harness is gone
        code = 1
    finally:
        os._exit(code)


_told = []  # in the side: once it was told to stop


def _side_stop(_signum, _frame):
    """Raised once: the harness says it again until the side has ended,
    which must not break off the side's own stopping."""
    if not _told:
        _told.append(True)
        raise _SideStop()


def _die_with(parent: int) -> None:
    """The kernel kills this process when the harness dies; if it already
    has, this one ends now."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


@contextlib.contextmanager
def beside(function):
    """FUNCTION run beside the block, in a forked process that is a group
    of its own at a lower priority (SIDE_NICENESS), killed by the kernel if
    the harness dies; the block gets its Side. However the block is left,
    the side has ended when the block has: told to stop (SIGTERM) if it
    still runs, it stops its children as the harness does."""
    side = Side(function)
    try:
        yield side
    finally:
        side.stop()
