"""Where a result was made: the project's revision, the machine and the
versions of the tools that built and ran the program. A fact that cannot be
found is None, never a guess."""
import functools
import os
import platform
import re
import socket
import subprocess
from typing import Optional

from kestralon import paths

NEWLIB_VERSION_HEADER = "/usr/lib/arm-none-eabi/include/_newlib_version.h"
NEWLIB_PACKAGE = "libnewlib-arm-none-eabi"


def _output(cmd: list, cwd: Optional[str] = None) -> Optional[str]:
    """Standard output of CMD, or None when it cannot run or fails."""
    try:
        proc = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=20,
                              check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return proc.stdout if proc.returncode == 0 else None


def _first_line(cmd: list) -> Optional[str]:
    out = _output(cmd)
    lines = out.strip().splitlines() if out else []
    return lines[0].strip() if lines else None


def project(root: str = paths.ROOT) -> dict:
    """The git commit of the checkout and whether it has uncommitted changes
    (untracked files count; ignored ones such as build/ do not)."""
    revision = _output(["git", "rev-parse", "HEAD"], cwd=root)
    # No index lock: a status stopped midway (a signal, the time limit) must
    # not leave .git/index.lock behind to block the user's next commit.
    status = (_output(["git", "--no-optional-locks", "status", "--porcelain"], cwd=root)
              if revision else None)
    return {"revision": revision.strip() if revision else None,
            "dirty": bool(status.strip()) if status is not None else None}


def _cpu_model() -> Optional[str]:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as cpuinfo:
            for line in cpuinfo:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Model", "Hardware") and value.strip():
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or None


def _operating_system() -> str:
    try:
        release = platform.freedesktop_os_release().get("PRETTY_NAME")
    except OSError:
        release = None
    kernel = f"{platform.system()} {platform.release()}"
    return f"{release} ({kernel})" if release else kernel


@functools.lru_cache(maxsize=None)
def machine() -> dict:
    return {"hostname": socket.gethostname(), "cpu": _cpu_model(), "cores": os.cpu_count(),
            "architecture": platform.machine() or None, "os": _operating_system()}


def _newlib() -> Optional[str]:
    version = None
    try:
        with open(NEWLIB_VERSION_HEADER, encoding="utf-8") as header:
            found = re.search(r'#define\s+_NEWLIB_VERSION\s+"([^"]+)"', header.read())
            version = found.group(1) if found else None
    except OSError:
        pass
    package = _output(["dpkg-query", "-W", "-f", "${Version}", NEWLIB_PACKAGE])
    package = f"Debian {NEWLIB_PACKAGE} {package.strip()}" if package and package.strip() else None
    if version and package:
        return f"{version} ({package})"
    return version or package


@functools.lru_cache(maxsize=None)
def _build_tools() -> tuple:
    return (("cross_compiler", _first_line(["arm-none-eabi-gcc", "--version"])),
            ("binutils", _first_line(["arm-none-eabi-ld", "--version"])),
            ("newlib", _newlib()),
            ("cmake", _first_line(["cmake", "--version"])),
            ("python", f"Python {platform.python_version()}"))


def tools(host_version: Optional[str]) -> dict:
    """Versions of the cross toolchain, CMake, Python and the semihosting host."""
    return {**dict(_build_tools()), "host": host_version}
