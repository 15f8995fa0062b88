"""The trace engine (tools/engine), built for the host in a tree of its own
(build/engine), with the model's QEMU plug-in beside it, before a command
that traces measures anything (building/host_tools.py asks for it).

The binary is trusted only when it answers --version with the hash of the
sources here (sources_hash(), which the build compiles into it): one that is
truncated, not a program, from older sources, or that does not answer is
rebuilt, whatever its time says. One that still does not answer after its
rebuild is the tools' fault, a UserError of status 2, so that no program is
blamed for it."""
import functools
import hashlib
import os
import subprocess

from kestralon import paths
from kestralon.building import tree_lock, trees
from kestralon.errors import USAGE, UserError

SOURCE = os.path.join(paths.ROOT, "tools", "engine")
TREE = os.path.join(paths.BUILD, "engine")
NAME = "kestralon-engine"
# The model as QEMU's plug-in, built in the same tree (model/engine.py runs it).
PLUGIN = "libkestralon-engine-plugin.so"
# How long the engine may take to answer --version.
ANSWER_SECONDS = 10.0


def sources_hash() -> str:
    """The SHA-256 of every file of the engine's sources, by relative path."""
    digest = hashlib.sha256()
    for folder, folders, names in os.walk(SOURCE):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, SOURCE).encode() + b"\0")
            with open(path, "rb") as f:
                data = f.read()
            digest.update(len(data).to_bytes(8, "little") + data)
    return digest.hexdigest()


def answer(path: str, expected: str):
    """Why the engine at PATH is not the one built from sources of hash
    EXPECTED, or None when it is."""
    try:
        done = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=ANSWER_SECONDS)
    except FileNotFoundError:
        return "it is not built"
    except subprocess.TimeoutExpired:
        return f"it did not answer --version within {ANSWER_SECONDS:g} s"
    except OSError as error:
        return f"it does not start: {error.strerror}"
    said = done.stdout.decode("ascii", "replace").strip()
    if done.returncode != 0:
        return f"it ended with exit status {done.returncode} when asked its version"
    if said != f"{NAME} sources {expected}":
        return "it was built from other sources"
    return None


@functools.cache
def executable() -> str:
    """The path of the built engine, checked; a UserError (status 2) when it
    cannot be built or does not answer once built."""
    path = os.path.join(TREE, NAME)
    expected = sources_hash()
    if answer(path, expected) is None:
        return path
    # One command at a time checks and rebuilds it: another that found it
    # broken too finds it mended once it holds this lock.
    with tree_lock.locked(TREE + "-check"):
        if answer(path, expected) is None:
            return path
        try:
            # Older than anything: the build links it again, whatever its
            # time said, and a command still running it keeps its file.
            os.utime(path, (0, 0))
        except FileNotFoundError:
            pass
        except OSError as error:
            raise UserError(f"cannot rebuild the broken trace engine {path}: {error.strerror}; "
                            "remove it by hand", USAGE) from None
        failed = trees.configure_and_build(
            TREE, ["cmake", "-S", SOURCE, "-B", TREE, "-DCMAKE_BUILD_TYPE=Release",
                   f"-DKESTRALON_ENGINE_SOURCES={expected}"],
            ["cmake", "--build", TREE, "-j", str(os.cpu_count() or 2)])
        if failed is not None:
            said = [line for line in failed.output.splitlines() if line.strip()]
            raise UserError(f"{failed.step} the trace engine in {TREE} failed"
                            f"{': ' + said[-1] if said else ''}; check that g++ and cmake are "
                            "installed (scripts/setup-debian)", USAGE)
        why = answer(path, expected)
        if why is not None:
            raise UserError(f"the trace engine {path} was rebuilt but does not work ({why}); "
                            f"this is a fault of the tools, not of the program: remove {TREE} "
                            "and run again, or report it", USAGE)
    return path
