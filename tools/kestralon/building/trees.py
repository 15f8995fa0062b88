"""Configure and build the CMake presets, quietly unless something fails."""
import json
import os
import subprocess
import sys

from kestralon import paths
from kestralon.building import tree_lock
from kestralon.errors import UserError


def _quiet(cmd: list, what: str) -> None:
    try:
        proc = subprocess.run(cmd, cwd=paths.ROOT, capture_output=True, text=True, check=False)
    except FileNotFoundError:
        raise UserError(f"{cmd[0]} not found; install it with: sudo apt-get install cmake"
                        ) from None
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout[-6000:] + proc.stderr[-6000:])
        raise UserError(f"{what} failed (output above); fix the error and run again")


def build(preset: str) -> None:
    """Configure and build PRESET (the host's unit tests, say)."""
    _configure_and_build(preset, ["cmake", "--preset", preset],
                         ["cmake", "--build", "--preset", preset],
                         os.path.join(paths.BUILD, preset))


def _configure_and_build(name: str, configure: list, build_cmd: list, tree: str) -> None:
    """Configuring every time is cheap, and recovers a tree whose last
    configure failed. One command at a time builds a tree."""
    # The tests run with the interpreter that runs the tools, which has the
    # Debian packages they import. The trees build with the default flags
    # (the baseline configuration's), even if an older configure cached
    # others.
    configure = configure + [f"-DPython3_EXECUTABLE={sys.executable}", "-UKEST_OPT_FLAGS"]
    with tree_lock.locked(tree):
        print(f"kestralon: building {name}", file=sys.stderr)
        _quiet(configure, f"configuring {name}")
        _quiet(build_cmd + ["-j", str(os.cpu_count() or 2)], f"building {name}")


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
    _configure_and_build(target.name, configure, build_cmd, target.build_dir)
    return target.elf
