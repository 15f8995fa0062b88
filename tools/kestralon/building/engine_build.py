"""The trace engine (tools/engine), built for the host in a tree of its own
(build/engine) the first time a command of this process needs it, and
again whenever its sources change (CMake decides)."""
import functools
import os

from kestralon import paths
from kestralon.building import trees
from kestralon.errors import UserError

SOURCE = os.path.join(paths.ROOT, "tools", "engine")
TREE = os.path.join(paths.BUILD, "engine")
NAME = "kestralon-engine"


def _up_to_date(path: str) -> bool:
    """Whether the engine at PATH is newer than every file of its sources."""
    try:
        built = os.stat(path).st_mtime
    except OSError:
        return False
    for folder, _, names in os.walk(SOURCE):
        for name in names:
            if os.stat(os.path.join(folder, name)).st_mtime > built:
                return False
    return True


@functools.cache
def executable() -> str:
    """The path of the built engine; a UserError when it cannot be built."""
    path = os.path.join(TREE, NAME)
    if _up_to_date(path):
        return path
    failed = trees.configure_and_build(
        TREE, ["cmake", "-S", SOURCE, "-B", TREE, "-DCMAKE_BUILD_TYPE=Release"],
        ["cmake", "--build", TREE, "-j", str(os.cpu_count() or 2)])
    if failed is not None:
        said = [line for line in failed.output.splitlines() if line.strip()]
        raise UserError(f"{failed.step} the trace engine in {TREE} failed"
                        f"{': ' + said[-1] if said else ''}; check that g++ and cmake are "
                        "installed (scripts/setup-debian)")
    return path
