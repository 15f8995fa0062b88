"""The tools a command runs on this machine beside the target program, all
built or checked once its packages are installed and before anything is
measured, as the packages are: the trace engine, QEMU's plug-in that counts
a measured run, and the cycle model as a plug-in of a QEMU of 9.0 or later.

A command says what runs it makes (measured, traced) under which host;
for_runs() turns that into the tools, prepare() builds them, and the
measuring code asks path() for each one it uses, which only looks it up: a
tool the command did not prepare is the tools' fault, said at once, never
built in the middle of a measurement."""
import os

from kestralon.building import engine_build, trees
from kestralon.errors import USAGE, UserError
from kestralon.plugins import hosts

ENGINE = "engine"  # the trace engine (build/engine), checked by its --version
COUNT_PLUGIN = hosts.COUNT_PLUGIN  # build/qemu-count, for both plug-in APIs
MODEL_PLUGIN = hosts.MODEL_PLUGIN  # the engine's QEMU plug-in and a QEMU to run it
EVERY = (ENGINE, COUNT_PLUGIN, MODEL_PLUGIN)
WHAT = {ENGINE: "the trace engine",
        COUNT_PLUGIN: "QEMU's instruction-counting plug-in",
        MODEL_PLUGIN: "the cycle model's QEMU plug-in"}
# The host whose QEMU traces the programs of a host that cannot trace them.
TRACING_HOST = "qemu"

_prepared = {}  # tool -> its path


def _host_tools(name: str, remote, traced: bool) -> tuple:
    """The tools the host NAME's measured runs (or with TRACED, its traced
    runs) use; a host file without run_tools() uses none for its measured
    runs and has its programs traced under QEMU here, as BaseHost says."""
    if name not in hosts.known():
        return ()  # loading it says what is wrong
    declared = getattr(hosts.load_module(name), "run_tools", None)
    tools = declared(remote, traced) if declared is not None else (None if traced else ())
    if tools is None:
        return _host_tools(TRACING_HOST, None, True)
    return tuple(tools)


def for_runs(host: str, remote=None, measured: bool = False, traced: bool = False) -> list:
    """The tools a command needs that makes MEASURED runs, TRACED runs or
    both under the host named HOST (at the debug server REMOTE: given with
    --remote, or started with --server-command)."""
    tools = []
    if traced:
        tools += [ENGINE, *_host_tools(host, remote, True)]
    if measured:
        tools += _host_tools(host, remote, False)
    return list(dict.fromkeys(tools))


def _engine() -> str:
    return engine_build.executable()


def _count_plugin() -> str:
    return trees.build_call_counter()


def _model_plugin() -> str:
    # The plug-in is built with the engine, in its tree; the QEMU that runs
    # it is the system's where it is new enough, else one unpacked beside it
    # (none: the model reads QEMU's text trace, which the engine alone serves).
    library = os.path.join(os.path.dirname(prepare_one(ENGINE)), engine_build.PLUGIN)
    hosts.load_module(TRACING_HOST).prepare_model_qemu()
    return library


_BUILDERS = {ENGINE: _engine, COUNT_PLUGIN: _count_plugin, MODEL_PLUGIN: _model_plugin}


def prepare_one(tool: str) -> str:
    """Build or check TOOL once in this process; its path."""
    if tool not in _prepared:
        _prepared[tool] = _BUILDERS[tool]()
    return _prepared[tool]


def prepare(tools) -> None:
    """Build or check each of TOOLS, in order; a tool that cannot be built
    is a UserError of status 2, before anything has run."""
    for tool in tools:
        prepare_one(tool)


def path(tool: str) -> str:
    """The path of TOOL, prepared before the command measured anything."""
    try:
        return _prepared[tool]
    except KeyError:
        raise UserError(f"{WHAT[tool]} was not prepared before the command ran; this is a "
                        "fault of the tools (the command does not declare that it needs "
                        "it): report it with the command", USAGE) from None

