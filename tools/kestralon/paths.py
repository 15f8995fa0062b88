"""Where things are in the source tree and the build trees."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
HOST_PRESET = "host"
# QEMU's plug-in that counts the instructions between semihosting calls
# (platform/hosts/qemu_count), built for this machine.
CALL_COUNTER_SOURCE = os.path.join(ROOT, "platform", "hosts", "qemu_count")
CALL_COUNTER_TREE = os.path.join(BUILD, "qemu-count")
CALL_COUNTER = os.path.join(CALL_COUNTER_TREE, "libkest_count_traps.so")
# The same plug-in for QEMU 9.0 on (plug-in API version 2).
CALL_COUNTER_V2 = os.path.join(CALL_COUNTER_TREE, "libkest_count_traps_v2.so")
# A QEMU of 9.0 or later unpacked from Debian's packages (on Debian 12, from
# bookworm-backports) beside the system's, for the cycle model's plug-in:
# scripts/fetch-qemu-backports puts it here; nothing is installed.
QEMU_BACKPORTS = os.path.join(BUILD, "qemu-backports")
QEMU_BACKPORTS_EXECUTABLE = os.path.join(QEMU_BACKPORTS, "root", "usr", "bin",
                                         "qemu-system-arm")


def text(path: str) -> str:
    """PATH as text that any output can hold: a file name need not be UTF-8,
    and a byte that is not is shown as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")
