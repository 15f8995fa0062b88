#!/usr/bin/env python3
"""What a slow link costs a session of the gdb host: the OpenOCD-like
stand-in with the console through GDB's File-I/O, at each given delay per
packet, runs the board's program three times in one session and prints the
first program's time (connection, load and check included), a later
program's, and the host's time over the program's own clock span.

    tests/support/link_cost.py build/zynqmp-rpu/kestralon.elf 0 5 20

Test support, not a test: it talks to 127.0.0.1 only and stops the
stand-in it starts."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from kestralon.plugins import hosts, targets  # noqa: E402

BOARD = "zynqmp-rpu"
RUNS = b"1000\n"


def measure(elf: str, delay_ms: float, scratch: str) -> dict:
    port_file = os.path.join(scratch, f"port-{delay_ms}")
    stand_in = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "openocd_stand_in.py"), "--target", BOARD,
         "--elf", elf, "--port-file", port_file, "--log", os.path.join(scratch, "log"),
         "--scratch", scratch, "--zero-heap", "--fileio-console", "--delay-ms", str(delay_ms)],
        start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline:
                raise SystemExit("the stand-in did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            remote = f"127.0.0.1:{f.read()}"
        host = hosts.load("gdb", targets.load(BOARD), remote)
        times = []
        try:
            for _ in range(3):
                started = time.monotonic()
                result = host.run(elf, RUNS, 600)
                if result.status != 0:
                    raise SystemExit(f"a run failed at {delay_ms} ms: {result.stderr!r}")
                times.append((time.monotonic() - started, result.timed_seconds))
        finally:
            host.close()
    finally:
        os.killpg(stand_in.pid, signal.SIGTERM)
        stand_in.wait(timeout=10)
    return {"delay_ms": delay_ms, "first_program_s": round(times[0][0], 2),
            "later_program_s": round(min(t for t, _ in times[1:]), 2),
            "program_clock_span_s": round(times[-1][1], 3)}


def main() -> int:
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    elf = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="kest-link-cost-") as scratch:
        for delay in sys.argv[2:]:
            print(json.dumps(measure(elf, float(delay), scratch)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
