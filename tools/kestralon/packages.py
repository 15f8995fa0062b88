"""Installs the Debian packages a command needs, once its arguments are
read and before it does anything else. scripts/debian-packages.txt names
each package of the tools, the builds and the tests with the roles that need
it; each semihosting host names its own (platform/hosts/NAME.py). A command
asks for roles and for its host's packages, so `run` never installs the
test-only packages and --help installs nothing. Whether a package is there
is dpkg's answer, not a probe for a command."""
import os
import re
import subprocess

from kestralon import paths
from kestralon.errors import USAGE, UserError
from kestralon.plugins import hosts

PACKAGE_LIST = os.path.join(paths.ROOT, "scripts", "debian-packages.txt")
INSTALLER = os.path.join(paths.ROOT, "scripts", "setup-debian")

TOOLS = "tools"  # the harness itself: reading programs
BUILD = "build"  # configuring and building the target program
ENGINE = "engine"  # building the trace engine (tools/engine) for the host
CLANG = "clang"  # configurations whose toolchain is clang
SCHEMA = "schema"  # reading result files, checked against their JSON schema
COMPLETION = "completion"  # the shell completion script
LAVA = "lava"  # LAVA jobs (the lava host) and its device types' checks
# Set to anything but "" or "0": install nothing, name what is missing.
NO_INSTALL_VARIABLE = "KESTRALON_NO_INSTALL"

_COMPILER = re.compile(r"set\(\s*CMAKE_(?:C|CXX)_COMPILER\s+(\S+?)\s*\)")


def read_list(path: str = PACKAGE_LIST) -> dict:
    """Package -> its roles, in the order of the list."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise UserError(f"cannot read the package list {path} ({error}); "
                        "restore it from the repository") from None
    packages = {}
    for number, line in enumerate(lines, 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 2:
            raise UserError(f"{path}:{number}: want 'PACKAGE ROLE[,ROLE...]', found "
                            f"{line.strip()!r}; fix the line")
        packages[fields[0]] = set(fields[1].split(","))
    return packages


def packages_for(roles, listed: dict) -> list:
    """The packages that ROLES need, in the order of the list."""
    roles = set(roles)
    known = set().union(*listed.values())
    unknown = roles - known
    if unknown:
        raise UserError(f"no package in {PACKAGE_LIST} has the role "
                        f"{sorted(unknown)[0]!r}; add the packages it needs")
    return [package for package, needs in listed.items() if needs & roles]


def for_roles(*roles) -> list:
    """The listed packages of ROLES."""
    return packages_for(roles, read_list())


def for_host(name: str, remote=None) -> list:
    """The packages the semihosting host NAME declares (for a debug server
    at REMOTE, if given); none for a host that is not there, which loading
    it reports."""
    if name not in hosts.known():
        return []
    return list(hosts.load_module(name).packages(remote))


def for_measured_runs(name: str) -> list:
    """The listed packages of the roles the host NAME needs for its measured
    runs (MEASURED_RUN_ROLES: QEMU's, to build its counting plug-in)."""
    if name not in hosts.known():
        return []
    return for_roles(*getattr(hosts.load_module(name), "MEASURED_RUN_ROLES", ()))


def everything() -> list:
    """Every package of the list and of every host (./kestralon test)."""
    hosted = [package for name in hosts.known() for package in for_host(name)]
    return list(dict.fromkeys(list(read_list()) + hosted))


def toolchain_roles(toolchain_file: str) -> set:
    """{CLANG} when the CMake toolchain file builds with clang."""
    try:
        with open(toolchain_file, encoding="utf-8", errors="replace") as f:
            compilers = _COMPILER.findall(f.read())
    except OSError:
        return set()  # the build says what is wrong with the file
    return {CLANG} if any(os.path.basename(c).startswith("clang") for c in compilers) else set()


def missing(packages: list) -> list:
    """Those of PACKAGES that dpkg does not have installed; none where
    there is no dpkg: without Debian's packages to install, each tool says
    what it misses when it is used."""
    try:
        proc = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Status}\n", *packages],
                              capture_output=True, text=True, check=False)
    except FileNotFoundError:
        return []
    installed = set()
    for line in proc.stdout.splitlines():
        name, _, status = line.partition("\t")
        # "install ok installed", "hold ok installed"; not "... config-files".
        if status.split()[-1:] == ["installed"]:
            installed.add(name.split(":")[0])
    return [package for package in packages if package not in installed]


def installs_allowed(refused: bool = False) -> bool:
    """Whether missing packages may be installed: not with --no-install
    (REFUSED) nor with $KESTRALON_NO_INSTALL set."""
    return not refused and os.environ.get(NO_INSTALL_VARIABLE, "") in ("", "0")


def ensure(wanted, install: bool = True) -> None:
    """Install those of the packages WANTED that are missing, saying so on
    standard error (the installer uses sudo when not root, and asks nothing);
    with INSTALL false, name them and the command that installs them."""
    wanted = list(dict.fromkeys(wanted))
    if not wanted:
        return
    absent = missing(wanted)
    if not absent:
        return
    if not install:
        listed = " ".join(absent)
        raise UserError(f"missing Debian packages: {listed}; install them with: sudo apt-get "
                        f"install {listed} (automatic installs are off: --no-install or "
                        f"${NO_INSTALL_VARIABLE})")
    try:
        status = subprocess.run([INSTALLER, *absent], stdin=subprocess.DEVNULL,
                                check=False).returncode
    except OSError as error:
        raise UserError(f"cannot start {INSTALLER} ({error.strerror}); install "
                        f"{' '.join(absent)} with: sudo apt-get install {' '.join(absent)}"
                        ) from None
    if status != 0:
        # The installer has said what went wrong, in one line.
        raise SystemExit(USAGE)
