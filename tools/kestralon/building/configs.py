"""Build configurations for ./kestralon compare: one JSON file each in the
target's configs folder (its target.json's "configs"), naming the flags to
build the program with. A configuration takes the target's toolchain file
and CPU flags unless it names its own: "toolchain", relative to its own
folder or, written core:FILE, to the target's core's, and "cpu_flags"."""
import os
import re
from dataclasses import dataclass

from kestralon import descriptions
from kestralon.errors import UserError

# A name becomes a build directory and a column label.
_NAME = re.compile(r"[a-z0-9][a-z0-9._-]*")
_FIELDS = {"name", "description", "toolchain", "cpu_flags", "opt_flags", "baseline"}
_REQUIRED = {"name", "description", "opt_flags"}
_HINT = "fix the configuration file"
# A configuration names code generation and optimisation flags, nothing
# else: each flag must belong to one of these families, in the form the
# family allows. A list of what is forbidden is never complete (a flag that
# writes files, runs a program, reads a file into the build), so this is a
# list of what is allowed. (family, how a flag of it starts, its form, the
# form in words)
_FAMILIES = (
    ("optimisation", ("-O",), re.compile(r"-O([0-3sgz]|fast)?"),
     "-O, -O0 to -O3, -Os, -Oz, -Og or -Ofast"),
    ("-f", ("-f",), re.compile(r"-f(no-)?[a-z0-9][a-z0-9_+-]*"),
     "-fNAME or -fno-NAME, without '=' or a path"),
    ("machine", ("-m",), re.compile(r"-m[a-z0-9][a-z0-9_-]*(=[A-Za-z0-9][A-Za-z0-9._+-]*)?"),
     "-mNAME or -mNAME=VALUE (-mcpu, -march, -mtune, -mfpu, -mfloat-abi...), "
     "without a path"),
    ("macro", ("-D", "-U"), re.compile(r"-D[A-Za-z_][A-Za-z0-9_]*(=\S*)?|-U[A-Za-z_][A-Za-z0-9_]*"),
     "-DNAME, -DNAME=VALUE or -UNAME, the name attached"),
    ("debugging", ("-g",), re.compile(r"-g[a-z0-9-]*"), "-g or -gNAME, without '='"),
    ("warning", ("-W",), re.compile(r"-W(no-)?[a-z0-9][a-z0-9_+-]*(=[a-z0-9_-]+)?"),
     "-WNAME, -Wno-NAME or -WNAME=VALUE (not -Wl, -Wa or -Wp, which pass options on)"),
    ("parameter", ("--param",), re.compile(r"--param=[a-z0-9_-]+=[0-9]+"),
     "--param NAME=NUMBER"),
)
# Flags of an allowed family's form that still read or write files of
# their own (dumps, profiles, coverage notes, stack usage, split debugging
# information, traces of the compiler's time, crash reports), keep a cache
# outside the build tree (clang's and GCC's modules: ~/.cache/clang,
# gcm.cache) or load code.
_FILE_FLAGS = re.compile(r"-f(no-)?(dump|stack-usage|callgraph-info|profile|test-coverage|"
                         r"coverage|save-optimization-record|auto-profile|"
                         r"branch-probabilities|plugin|record-gcc-switches-file|"
                         r"create-profile|instrument-functions-exclude|cs-profile|"
                         r"memory-profile|time-trace|proc-stat-report|crash-diagnostics|"
                         r"modules|module-|implicit-module|builtin-module|cxx-modules|"
                         r"prebuilt-module|header-unit).*|-gsplit-dwarf")
_PARAMETER = re.compile(r"[a-z0-9_-]+=[0-9]+")
FAMILIES_IN_SHORT = "-O*, -f[no-]NAME, -m*, -D/-U, -g*, -W*, --param NAME=NUMBER"


def flag_problem(flag: str):
    """Why FLAG (one whole flag; --param with its value) is no flag a
    configuration may give; None when it is one."""
    if _FILE_FLAGS.fullmatch(flag):
        return f"{flag!r}, which reads or writes files of its own"
    for name, starts, form, words in _FAMILIES:
        if flag.startswith(starts):
            if form.fullmatch(flag):
                return None
            return f"{flag!r}, not of the {name} family's form ({words})"
    return (f"{flag!r}, which is in no family of flags a configuration may give "
            f"({FAMILIES_IN_SHORT})")


@dataclass(frozen=True)
class Config:
    name: str
    description: str
    toolchain: str  # absolute path of the CMake toolchain file
    cpu_flags: tuple
    opt_flags: tuple
    baseline: bool
    source: str  # the file it came from

    def to_dict(self) -> dict:
        return {"name": self.name, "description": self.description,
                "toolchain": descriptions.shown(self.toolchain),
                "cpu_flags": list(self.cpu_flags), "opt_flags": list(self.opt_flags),
                "baseline": self.baseline}


def _bad(where: str, problem: str) -> UserError:
    return descriptions.DescriptionError(where, problem, _HINT)


def _flags(entry: dict, field: str, where: str) -> tuple:
    flags = descriptions.strings(entry, field, where, _HINT)
    # --param and its value are two flags, checked as the one they make.
    joined, index = [], 0
    while index < len(flags):
        if flags[index] == "--param" and index + 1 < len(flags) \
                and _PARAMETER.fullmatch(flags[index + 1]):
            joined.append(f"--param={flags[index + 1]}")
            index += 2
        else:
            joined.append(flags[index])
            index += 1
    for flag in joined:
        problem = flag_problem(flag)
        if problem is not None:
            raise _bad(where, f'"{field}" has {problem}: a configuration gives code generation '
                              "and optimisation flags only")
    return flags


def parse(text: str, where: str, target, folder: str) -> Config:
    """The configuration in TEXT, of TARGET (a targets.Target), from a file
    in FOLDER; WHERE names it in error messages."""
    entry = descriptions.parse(text, where, _HINT)
    return _config(entry, where, target, folder)


def _config(entry: dict, where: str, target, folder: str) -> Config:
    descriptions.check_fields(entry, _REQUIRED, _FIELDS, where, _HINT)
    name = descriptions.string(entry, "name", where, _HINT, _NAME,
                               'a-z, 0-9, ".", "_" and "-"')
    description = descriptions.string(entry, "description", where, _HINT)
    toolchain = target.toolchain
    if "toolchain" in entry:
        # CMake runs the file: it must be one of the source tree's own.
        toolchain = descriptions.tree_file(entry, "toolchain", folder, where, _HINT,
                                           beside=" beside the configurations",
                                           core=target.core_folder)
    cpu_flags = _flags(entry, "cpu_flags", where) if "cpu_flags" in entry else target.cpu_flags
    baseline = entry.get("baseline", False)
    if not isinstance(baseline, bool):
        raise _bad(where, '"baseline" must be true or false')
    return Config(name, description.strip(), toolchain, cpu_flags,
                  _flags(entry, "opt_flags", where), baseline, where)


def load_all(target, directory: str = None) -> list:
    """Every configuration of TARGET (a targets.Target), from its configs
    folder or DIRECTORY, the baseline first, then by name."""
    directory = directory or target.configs_dir
    try:
        files = sorted(f for f in os.listdir(directory) if f.endswith(".json"))
    except OSError as error:
        raise UserError(f"cannot read the configurations in {directory}: {error.strerror}")
    if not files:
        raise UserError(f"no configurations (*.json) in {directory}; add one")
    configs = []
    for file in files:
        where = descriptions.shown(os.path.join(directory, file))
        entry = descriptions.read(os.path.join(directory, file), where, _HINT)
        config = _config(entry, where, target, directory)
        if config.name != file[:-len(".json")]:
            raise _bad(where, f'"name" is {config.name!r} but the file is {file}: make them agree')
        configs.append(config)
    baselines = [c for c in configs if c.baseline]
    if len(baselines) != 1:
        listed = ", ".join(c.source for c in baselines) or "none"
        raise UserError(f"exactly one configuration in {descriptions.shown(directory)} "
                        f'must have "baseline": true (found {listed}); fix the files')
    return sorted(configs, key=lambda c: (not c.baseline, c.name))


def select(configs: list, names: list) -> list:
    """The configurations NAMES (all when empty), always with the baseline,
    which the ratios are relative to."""
    if not names:
        return configs
    by_name = {c.name: c for c in configs}
    unknown = [n for n in names if n not in by_name]
    if unknown:
        raise UserError(f"no configuration named {unknown[0]!r}; "
                        f"choose from: {', '.join(by_name)}")
    chosen = [c for c in configs if c.baseline or c.name in names]
    return chosen
