"""Builds the program once per configuration, each in its own directory,
several at a time. A build that fails gives its reason instead of a program."""
import os
import re
import shutil
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional

from kestralon import paths
from kestralon.building import trees
from kestralon.plugins import processes
from kestralon.errors import UserError

PROGRAM_TARGET = "kestralon"
_COMPILER_ERROR = re.compile(r"(?:error|Error)[: ]")
# A compiler's message about a place in a file: FILE:LINE[:COLUMN]: error: TEXT.
_LOCATED = re.compile(r"(?P<file>[^\s:][^:]*):(?P<line>\d+)(?::\d+)?: "
                      r"(?P<kind>(?:fatal )?error): (?P<text>.*)")
# A program's own message: NAME: error: TEXT (the driver, collect2).
_PROGRAM_ERROR = re.compile(r"[^\s:]+: (?:fatal )?error: .*")
# What a compiler quotes of a file: the line shown under a message (with its
# number and a bar), the caret under it, and the words in quotes.
_EXCERPT = re.compile(r"\s*\d*\s*\|.*|In file included from .*|\s+from .*")
_QUOTED = re.compile(r"'[^']*'|\u2018[^\u2019]*\u2019|`[^']*'")


@dataclass(frozen=True)
class Built:
    elf: Optional[str]  # None when the build failed
    reason: Optional[str]
    log: str


def commands(config, directory: str, jobs: int, target=None) -> list:
    """The configure and build command lines of CONFIG in DIRECTORY, for
    TARGET (a targets.Target; CMake's default when None)."""
    configure = ["cmake", "--fresh", "-S", paths.ROOT, "-B", directory,
                 f"-DCMAKE_TOOLCHAIN_FILE={config.toolchain}",
                 f"-DKEST_CPU_FLAGS={';'.join(config.cpu_flags)}",
                 f"-DKEST_OPT_FLAGS={';'.join(config.opt_flags)}",
                 f"-DKEST_CONFIGURATION={config.name}"]
    if target is not None:
        configure.append(f"-DKEST_PLATFORM={target.name}")
    build = ["cmake", "--build", directory, "--target", PROGRAM_TARGET, "-j", str(jobs)]
    return [configure, build]


def _inside_tree(path: str) -> bool:
    real, root = os.path.realpath(os.path.join(paths.ROOT, path)), os.path.realpath(paths.ROOT)
    return os.path.commonpath([real, root]) == root


def first_error(output: str) -> str:
    """The line of a failed configure or build that says what went wrong:
    a message of CMake's or the compiler's own, never a line of a file it
    quotes, nor the words it quotes from a file outside the source tree (a
    result keeps this line, and a page shows it)."""
    lines = [line.strip() for line in output.splitlines() if not _EXCERPT.fullmatch(line)]
    for index, line in enumerate(lines):
        if line.startswith("CMake Error"):
            # CMake puts its message, over several lines, after the location.
            message = []
            for text in lines[index + 1:]:
                if text.startswith(("CMake ", "Call Stack", "-- ")):
                    break
                if text:
                    message.append(text)
            return " ".join(message) or line
    for line in lines:
        located = _LOCATED.fullmatch(line)
        if located:
            text = located["text"]
            if not _inside_tree(located["file"]):
                text = _QUOTED.sub("'...'", text)
            return f"{located['file']}:{located['line']}: {located['kind']}: {text}"
    for line in lines:
        if _PROGRAM_ERROR.fullmatch(line) or (_COMPILER_ERROR.search(line) and not
                                               line.startswith(("gmake", "make"))):
            return line
    return next((line for line in reversed(lines) if line), "no output")


def made_files(config, build_root: str) -> tuple:
    """(path, what it is) of the files a build of CONFIG in BUILD_ROOT writes
    beside its tree, there or not yet, which no result may take the place of."""
    directory = os.path.join(build_root, config.name)
    return ((os.path.join(directory, f"{PROGRAM_TARGET}.elf"),
             f"the ELF compare builds for {config.name}"),
            (f"{directory}.log", f"the log of compare's build of {config.name}"))


def build_one(config, build_root: str, jobs: int, target=None, groups=None) -> Built:
    """Configure and build CONFIG; its processes are started in GROUPS,
    which a caller stops to end every build at once."""
    directory = os.path.join(build_root, config.name)
    log = f"{directory}.log"
    configure, build = commands(config, directory, jobs, target)
    failed = trees.configure_and_build(directory, configure, build, groups, log)
    if failed is not None:
        shown = os.path.relpath(log, paths.ROOT) if log.startswith(paths.ROOT + os.sep) else log
        return Built(None, f"{failed.step} failed: {first_error(failed.output)[:200]} "
                           f"(log: {shown})", log)
    elf = os.path.join(directory, f"{PROGRAM_TARGET}.elf")
    if not os.path.isfile(elf):
        return Built(None, f"the build made no {PROGRAM_TARGET}.elf", log)
    return Built(elf, None, log)


def build_all(configs: list, build_root: str, target=None) -> dict:
    """Name -> Built for every configuration, built in parallel across the cores."""
    if shutil.which("cmake") is None:
        raise UserError("cmake not found; install it with: sudo apt-get install cmake")
    cores = os.cpu_count() or 2
    workers = max(1, min(len(configs), cores))
    jobs = max(1, cores // workers)
    # Left early (a signal, an interrupt), the groups are stopped before the
    # pool waits for its threads, so no build runs on.
    with ThreadPoolExecutor(max_workers=workers) as pool, processes.ProcessGroups() as groups:
        futures = {c.name: pool.submit(build_one, c, build_root, jobs, target, groups)
                   for c in configs}
        return {name: future.result() for name, future in futures.items()}
