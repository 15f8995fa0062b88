"""The one envelope of every JSON result (schema kestralon-result/3): what
the command found, with where, when, how and from what it was made. A
command makes it with envelope() and calls publish() once, which writes the
JSON file and records the result in the history, each whatever became of
the other and of standard output, so a result is lost only when both fail."""
import datetime
import math
import os
import uuid
from dataclasses import dataclass
from typing import Optional

from kestralon import paths
from kestralon.errors import UserError
from kestralon.program import placement as placing
from kestralon.results import documents
from kestralon.results import provenance
from kestralon.results import store
from kestralon.results import writers

# The format and its history are results/documents.py's; the schema file
# describes every version read.
SCHEMA, READS, SCHEMA_FILE = documents.SCHEMA, documents.READS, documents.SCHEMA_FILE
# What the platform layer does to the caches and the MPU on every target: nothing.
UNTOUCHED = "as reset leaves them: the start-up does not change SCTLR"


@dataclass(frozen=True)
class HostInfo:
    """The semihosting host a result was made under, as the envelope names it."""
    name: str
    version: str


def _shown_path(path: str) -> str:
    """PATH relative to the checkout when inside it, else absolute, as text."""
    absolute = os.path.abspath(path)
    if absolute.startswith(paths.ROOT + os.sep):
        return paths.text(os.path.relpath(absolute, paths.ROOT))
    return paths.text(absolute)


def _recorded_flags(command_lines: list) -> list:
    """The switches in the compiler's recorded command lines, each once."""
    flags = []
    for line in command_lines:
        for word in line.split():
            if word.startswith("-") and word not in flags:
                flags.append(word)
    return flags


def program(built, configuration: Optional[str] = None) -> dict:
    """The program section of BUILT (a program.Program): the ELF, its hash,
    how it was built and its module sizes. CONFIGURATION names the target
    configuration it was built from when the caller knows it."""
    info = built.build
    if info is not None:
        compiler = info.compiler_text
        compile_flags, link_flags, source = info.compile_flags, info.link_flags, "build"
        configuration = configuration or info.configuration
    else:
        compiler = "; ".join(built.compilers) or None
        compile_flags, link_flags = _recorded_flags(built.command_lines), None
        source = "program"
    return {
        "path": _shown_path(built.path),
        "sha256": built.sha256,
        "compiler": compiler,
        "compile_flags": compile_flags,
        "link_flags": link_flags,
        "flags_from": source,
        "build_info_missing": built.build_missing,
        "configuration": configuration,
        "preset": info.preset if info is not None else None,
        "toolchain_file": _shown_path(info.toolchain_file)
        if info is not None and info.toolchain_file else None,
        "recorded_compilers": built.compilers,
        "recorded_switches": built.command_lines,
        "module_sizes": {module: size.to_dict() for module, size in built.sizes.items()},
    }


def host_info(host) -> HostInfo:
    """The name and version of the semihosting host module HOST."""
    try:
        return HostInfo(host.NAME, host.version())
    except host.HostMissing as error:
        raise UserError(str(error)) from None


def created_now() -> str:
    """UTC, ISO 8601, to the second: 2026-12-22T15:57:46Z."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return now.isoformat().replace("+00:00", "Z")


def _as_text(value):
    """VALUE with every string valid Unicode: a file name that is not UTF-8
    (decoded with surrogates) has its odd bytes as \\xNN, so the result can be
    written as UTF-8 and keyed by its hash; a float that is no number (NaN,
    an infinity) is null, so the result is strict JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            try:
                return value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
            except UnicodeEncodeError:
                return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, dict):
        return {_as_text(key): _as_text(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_as_text(item) for item in value]
    return value


def platform_section(target, host, program=None, mhz: Optional[float] = None) -> dict:
    """Where a result was made for TARGET under HOST, of PROGRAM (a
    program.Program; none for a result of several programs): the target or
    board, the core's clock when the user gave it (MHZ), where the
    program's code, data and stack sit, the state of the caches and the
    MPU, and the debug server: its address and its version line; on a
    board farm, the job that ran the last run and where."""
    board = target.board or {}
    section = {
        "target": target.name,
        "description": target.description,
        "core": target.core.name,
        "board": board.get("name"),
        "mhz": mhz,
        "placement": placing.of(program.elf) if program is not None else None,
        "caches": board.get("caches", UNTOUCHED),
        "mpu": board.get("mpu", UNTOUCHED),
        "debug_server": host.debug_server(),
        # The board's debug server (--remote), None without one.
        "remote": host.remote,
    }
    # A board farm's job, device, device type and worker, on a farm only.
    farm = host.farm() if hasattr(host, "farm") else None
    if farm is not None:
        section["farm"] = farm
    return section


def _stored(command: str, result) -> documents.Section:
    if hasattr(result, "document"):
        return result.document()
    fields = result.to_dict()
    return documents.result_type(command, fields).from_json(fields)


def envelope(command: str, program_section: Optional[dict], host, result,
             platform: Optional[dict] = None) -> dict:
    """RESULT is the command's typed result (measuring/command_results.py),
    whose document() is the envelope's "result" (a result that gives only
    its fields, to_dict(), is typed by its command); HOST is a HostInfo;
    PROGRAM_SECTION is None for a result of several programs (compare),
    whose entries have their own; PLATFORM says where the result was made
    (platform_section()). The envelope is written as its type writes it
    (documents.ResultDocument)."""
    document = documents.ResultDocument(
        schema=SCHEMA,
        # Two results alike in all else (made at once, of one program) are two.
        uuid=str(uuid.uuid4()), command=command, created=created_now(),
        project=provenance.project(), machine=provenance.machine(),
        tools=provenance.tools(host.version), program=program_section,
        host={"name": host.name, "version": host.version}, result=_stored(command, result),
        platform=documents.Platform.from_json(platform) if platform is not None
        else documents.ABSENT)
    return _as_text(document.to_json())


def prepare(history_path: str, recording: bool) -> None:
    """Checks before any measurement that the history at HISTORY_PATH can
    take a result when RECORDING, so a damaged or read-only one costs no
    run."""
    if recording:
        with store.writing(history_path):
            pass


@dataclass(frozen=True)
class Published:
    document: dict
    json_path: Optional[str]  # the file it was written to; None for none or stdout
    history: Optional[str]  # the history it was recorded in, as result_id
    result_id: Optional[int]

    def kept(self) -> str:
        """Where the result is, as a message says it."""
        places = []
        if self.result_id is not None:
            places.append(f"recorded in {self.history} as result {self.result_id}")
        if self.json_path is not None:
            places.append(f"written to {self.json_path}")
        return f"the result was {' and '.join(places)}" if places else ""


def publish(document: dict, json_path, history_path: str, recording: bool) -> Published:
    """Writes DOCUMENT (an envelope()) to JSON_PATH when given (STDOUT for
    standard output) and records it in the history at HISTORY_PATH when
    RECORDING. A JSON_PATH that cannot be written is told after the result
    is recorded; a history that cannot take it, with where the result is."""
    json_error = None
    if json_path:
        try:
            writers.write_json(json_path, document)
        except UserError as error:
            json_error = error
    written = json_path if json_path and json_path != writers.STDOUT and json_error is None \
        else None
    result_id = None
    if recording:
        kept = f"; the result is in {written}" if written else ""
        if json_error is not None:
            kept = f"; and {json_error}"
        result_id = store.record(history_path, document, kept)
    published = Published(document, written, history_path, result_id)
    if json_error is not None:
        where = published.kept() or "the result was not recorded (--no-record)"
        raise UserError(f"{json_error}; {where}", json_error.status)
    return published
