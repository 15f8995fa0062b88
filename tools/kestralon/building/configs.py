"""Build configurations for ./kestralon compare: one JSON file each in the
target's configs folder (platform/targets/NAME/configs/), naming the flags to
build the program with. A configuration takes the target's toolchain file
and CPU flags unless it names its own: "toolchain", relative to its own
folder, and "cpu_flags"."""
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
# Flags that would make the compiler write files elsewhere than its build
# tree, run another program or load code: a configuration names code
# generation and optimisation flags, nothing else.
_UNSAFE_FLAGS = re.compile(r"-o|-B.*|-wrapper|-fplugin.*|--?specs.*|-dump.*|-save-temps.*"
                           r"|-M.*|-Wl,.*|-Xlinker|-Xassembler|-Wa,.*|-Wp,.*|-Xpreprocessor"
                           r"|-fdump-.*|-aux-info|-fprofile-.*|-fcallgraph-info.*|@.*"
                           r"|-fstack-usage|-fdiagnostics-.*file.*|-frecord-.*|-iplugindir.*")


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
    unsafe = next((flag for flag in flags if _UNSAFE_FLAGS.fullmatch(flag)), None)
    if unsafe is not None:
        raise _bad(where, f'"{field}" has {unsafe!r}, which would write files, run a program or '
                          "load code of its own: a configuration gives code generation and "
                          "optimisation flags only")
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
                                           beside=" beside the configurations")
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
