"""Configure and build CMake trees: the presets, a target's own tree, and
(building/config_builds.py) the trees of compared configurations. Each is
configured every time, which is cheap and recovers a tree whose last
configure failed; one command at a time builds a tree; the cmake processes
run in process groups that are stopped when the command stops."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from typing import Optional

from kestralon import paths
from kestralon.building import tree_lock
from kestralon.console import say
from kestralon.errors import UserError
from kestralon.plugins import processes


@dataclass(frozen=True)
class Failed:
    step: str  # "configuring" or "building"
    output: str  # what cmake printed, both streams


def configure_and_build(tree: str, configure: list, build_cmd: list, groups=None,
                        log: Optional[str] = None,
                        announce: Optional[str] = None) -> Optional[Failed]:
    """Configure and build the tree TREE with these command lines, holding
    its lock (ANNOUNCE, if given, is said once it is held); the cmake
    processes start in GROUPS (their own when None), and LOG, if given,
    receives every command and its output. None when both steps succeed,
    else the step that failed."""
    # Said at once, not after waiting for the lock that another command holds.
    if shutil.which(configure[0]) is None:
        raise UserError(f"{configure[0]} not found; install it with: sudo apt-get install cmake")
    with tree_lock.locked(tree), processes.ProcessGroups() as own:
        groups = groups if groups is not None else own
        if announce:
            say(announce)
        with open(log, "w", encoding="utf-8") if log else contextlib.nullcontext() as written:
            for step, cmd in (("configuring", configure), ("building", build_cmd)):
                try:
                    proc = groups.start(cmd, cwd=paths.ROOT, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                except FileNotFoundError:
                    raise UserError(f"{cmd[0]} not found; install it with: sudo apt-get install "
                                    "cmake") from None
                out, err = proc.communicate()
                if written is not None:
                    written.write("$ " + " ".join(cmd) + "\n" + out + err)
                if proc.returncode != 0:
                    return Failed(step, out + "\n" + err)
    return None


def build(preset: str) -> None:
    """Configure and build PRESET (the host's unit tests, say)."""
    _build_quietly(preset, ["cmake", "--preset", preset],
                   ["cmake", "--build", "--preset", preset], os.path.join(paths.BUILD, preset))


def _build_quietly(name: str, configure: list, build_cmd: list, tree: str) -> None:
    """Build TREE for NAME, printing cmake's output only when it fails."""
    # The tests run with the interpreter that runs the tools, which has the
    # Debian packages they import. The trees build with the default flags
    # (the baseline configuration's), even if an older configure cached
    # others.
    configure = configure + [f"-DPython3_EXECUTABLE={sys.executable}", "-UKEST_OPT_FLAGS"]
    build_cmd = build_cmd + ["-j", str(os.cpu_count() or 2)]
    failed = configure_and_build(tree, configure, build_cmd, announce=f"building {name}")
    if failed is not None:
        sys.stderr.write(failed.output[-12000:])
        raise UserError(f"{failed.step} {name} failed (output above); fix the error and run "
                        "again")


def _newer_than_its_sources(built: str, source_folder: str) -> bool:
    try:
        made = os.stat(built).st_mtime_ns
        return all(os.stat(os.path.join(source_folder, name)).st_mtime_ns <= made
                   for name in os.listdir(source_folder))
    except OSError:
        return False


def build_call_counter() -> str:
    """Configure and build QEMU's plug-in that counts the instructions between
    semihosting calls, for this machine, in its own tree; its path. Nothing
    is run (nor any lock taken) when it is newer than its sources."""
    if all(_newer_than_its_sources(built, paths.CALL_COUNTER_SOURCE)
           for built in (paths.CALL_COUNTER, paths.CALL_COUNTER_V2)):
        return paths.CALL_COUNTER
    configure = ["cmake", "-S", paths.CALL_COUNTER_SOURCE, "-B", paths.CALL_COUNTER_TREE,
                 "-DCMAKE_BUILD_TYPE=Release"]
    if os.path.exists(os.path.join(paths.CALL_COUNTER_TREE, "CMakeCache.txt")):
        configure = ["cmake", paths.CALL_COUNTER_TREE]  # configured: cheap to check again
    failed = configure_and_build(paths.CALL_COUNTER_TREE, configure,
                                 ["cmake", "--build", paths.CALL_COUNTER_TREE])
    if failed is not None:
        sys.stderr.write(failed.output[-12000:])
        raise UserError(f"{failed.step} QEMU's instruction-counting plug-in failed (output "
                        "above); it needs a C compiler for this machine (gcc) and cmake")
    return paths.CALL_COUNTER


def _cached_toolchain(directory: str):
    try:
        with open(os.path.join(directory, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith("CMAKE_TOOLCHAIN_FILE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def _presets() -> set:
    """The names of the configure presets in CMakePresets.json."""
    try:
        with open(os.path.join(paths.ROOT, "CMakePresets.json"), encoding="utf-8") as f:
            return {preset["name"] for preset in json.load(f).get("configurePresets", [])}
    except (OSError, ValueError, KeyError, TypeError):
        return set()


def build_target(target, programs: tuple = ()) -> str:
    """Configure and build the program for TARGET (a targets.Target) in its
    own tree, build/NAME, through its CMake preset when it has one; the path
    of the program. PROGRAMS, when given, are the only CMake targets built
    (the tests of other targets need a few, not the whole tree)."""
    if target.name in _presets():
        configure = ["cmake", "--preset", target.name]
        build_cmd = ["cmake", "--build", "--preset", target.name]
    else:
        configure = ["cmake", "-S", paths.ROOT, "-B", target.build_dir,
                     f"-DCMAKE_TOOLCHAIN_FILE={target.toolchain}",
                     f"-DKEST_PLATFORM={target.name}"]
        build_cmd = ["cmake", "--build", target.build_dir]
    if programs:
        build_cmd = build_cmd + ["--target", *programs]
    cached = _cached_toolchain(target.build_dir)
    if cached is not None and cached != target.toolchain:
        configure.append("--fresh")  # a tree configured with another toolchain
    _build_quietly(target.name, configure, build_cmd, target.build_dir)
    return target.elf
