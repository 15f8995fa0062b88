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


def text(path: str) -> str:
    """PATH as text that any output can hold: a file name need not be UTF-8,
    and a byte that is not is shown as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")
