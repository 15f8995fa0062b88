"""LAVA as the host: each run is a LAVA job on a device of the target's
type, submitted to a LAVA server with lavacli (--remote IDENTITY, an
identity of lavacli's configuration) or run here with lava-run (--local, as
root, no server). The job deploys the ELF, boots the device and answers the
program's prompt with the run count (an interactive test); the transcript
is read back from the job's log, where `target` lines are the console and
`input` lines what LAVA typed.

A job ends on a console line of the program's own (its last rates line, or
its "increase the number of runs" line): LAVA takes the end of QEMU, or of a
board's connection, for a lost connection, and reports no exit status. So
the exit status here is 0 when the job saw that line and nothing else
failed, and unknown otherwise.

The device types are platform/lava/device-types/*.jinja2, rendered from a
device dictionary as lava-server renders its own: kestralon-qemu for the
targets that run under QEMU, kestralon-TARGET for a board target.

A job on the QEMU device type run here (--local) is counted by QEMU as
under --host qemu: the job's context adds the count plug-in to QEMU's
options (extra_options, which the device type renders as lava-server
would), and the plug-in's record is a file here. A server's worker is
another machine, so a job sent there is counted by the program alone, and
its result says so.
"""
import contextlib
import json
import math
import os
import shlex
import shutil
import socket
import subprocess
import time
from dataclasses import dataclass
from typing import Optional

from kestralon import paths
from kestralon.errors import UserError
from kestralon.plugins import hosts
from kestralon.plugins import processes

NAME = "lava"
DESCRIPTION = ("a LAVA job runs the program on a device of the target's type: on a server "
               "(--remote IDENTITY, lavacli's) or here (--local, lava-run as root)")
# --remote names an identity of lavacli's configuration, not HOST:PORT.
REMOTE_KIND = "identity"
HostMissing = hosts.HostMissing
Result = hosts.Result

DEVICE_TYPES = os.path.join(paths.ROOT, "platform", "lava", "device-types")
QEMU_DEVICE_TYPE = "kestralon-qemu"
# A device dictionary (Jinja2, extending one of DEVICE_TYPES) for --local in
# place of the target's own: a board on this machine.
DEVICE_VARIABLE = "KEST_LAVA_DEVICE"
# Where a server's worker fetches the ELF: a URL prefix the ELF's file name is
# appended to; file:// of the ELF's path by default (a worker sharing the
# file system, and every local job).
ELF_URL_VARIABLE = "KEST_LAVA_ELF_URL"

# The roles of scripts/debian-packages.txt its runs need: LAVA's client and
# dispatcher and the device types' console, and building the plug-in that
# counts a job here on QEMU.
MEASURED_RUN_ROLES = ("lava", "qemu-count")
LOCAL_PACKAGES = ("lava-dispatcher", "python3-yaml", "python3-jinja2", "qemu-system-arm")
REMOTE_PACKAGES = ("lavacli", "python3-yaml", "python3-jinja2")

# The program's console, as the job waits for it.
PROMPT = "Please give the number of runs through the benchmark: "
LAST_LINES = r"Kestralons per Second:[^\n]*\n|Please increase number of runs\r?\n"
FAULT = "kestralon: target fault: "
OWN_LINE_PREFIX = "kestralon: "
TEST_NAME = "kestralon"

# LAVA's own steps around the program (deploy, boot, the end) take about
# half a second; the job's limit leaves them this much beyond the run's.
JOB_SLACK_SECONDS = 20
# After the job's own limit, lava-run is stopped by the harness.
KILL_SLACK_SECONDS = 10
# Why a job on a server's QEMU is not counted by the host (the result's
# "counter as reported by the program, not verified (...)").
NOT_COUNTED_REMOTE = ("counted by the program, not by QEMU: the job's QEMU runs on the LAVA "
                      "worker, and its count of the run does not come back here")
_jobs_started = 0


def packages(remote: Optional[str] = None) -> tuple:
    """lava-dispatcher for jobs here, lavacli for a server's."""
    return REMOTE_PACKAGES if remote is not None else LOCAL_PACKAGES


def run_tools(remote: Optional[str] = None, traced: bool = False) -> Optional[tuple]:
    """The host tools its runs use: the plug-in that counts a job here (on
    QEMU; a board's dictionary, which loads none, is known only once the
    host reads it); none for a server's jobs. Its programs are traced under
    QEMU here."""
    if traced:
        return None
    return (hosts.COUNT_PLUGIN,) if remote is None else ()


@dataclass
class Job:
    """One job's facts for the result: which job, where it ran."""
    job_id: str
    device: Optional[str]
    device_type: str
    worker: Optional[str]
    server: str  # lavacli's identity, or "local" for lava-run here

    def to_dict(self) -> dict:
        return {"job_id": self.job_id, "device": self.device, "device_type": self.device_type,
                "worker": self.worker, "server": self.server}


def device_type_for(target) -> str:
    """The device type of TARGET's programs: the board's own where the
    project ships one, else QEMU's."""
    own = f"kestralon-{target.name}"
    if os.path.isfile(os.path.join(DEVICE_TYPES, f"{own}.jinja2")):
        return own
    return QEMU_DEVICE_TYPE


def device_type_of(device_yaml: str) -> str:
    """The device type a rendered device names."""
    import yaml
    return str((yaml.safe_load(device_yaml) or {}).get("device_type", QEMU_DEVICE_TYPE))


def qemu_dictionary(target) -> str:
    """The device dictionary of TARGET's core under QEMU."""
    values = {"qemu_machine": target.qemu_machine, "qemu_cpu": target.cpu,
              "qemu_memory": target.qemu_memory}
    sets = "".join(f"{{% set {key} = {json.dumps(value)} %}}\n" for key, value in values.items())
    return f"{{% extends '{QEMU_DEVICE_TYPE}.jinja2' %}}\n{sets}"


def render(dictionary: str, context: Optional[dict] = None) -> str:
    """The device YAML of the device dictionary DICTIONARY (Jinja2 text
    extending a device type of DEVICE_TYPES) for a job whose context is
    CONTEXT, as lava-server renders it."""
    import jinja2
    environment = jinja2.Environment(loader=jinja2.FileSystemLoader(DEVICE_TYPES),
                                     autoescape=False, trim_blocks=True)
    try:
        return environment.from_string(dictionary).render(**(context or {}))
    except jinja2.TemplateError as error:
        raise UserError(f"the LAVA device dictionary does not render ({error}); fix it") from None


def boot_method(device_yaml: str) -> str:
    """The boot method of a rendered device: qemu, or gdb for a board."""
    import yaml
    device = yaml.safe_load(device_yaml)
    methods = ((device or {}).get("actions", {}).get("boot", {}).get("methods") or {})
    for method in ("qemu", "gdb"):
        if method in methods:
            return method
    raise UserError(f"the LAVA device has none of the boot methods qemu and gdb "
                    f"(it has: {', '.join(methods) or 'none'}); use a device type of "
                    f"{os.path.relpath(DEVICE_TYPES, paths.ROOT)}")


def qemu_parameters(device_yaml: str) -> dict:
    """The parameters of a rendered device's qemu boot method (its command
    and options); empty for a device LAVA does not boot with QEMU."""
    import yaml
    methods = ((yaml.safe_load(device_yaml) or {}).get("actions", {}).get("boot", {})
               .get("methods") or {})
    return (methods.get("qemu") or {}).get("parameters") or {}


def count_options(plugin_option: str) -> list:
    """The job context's extra_options that load QEMU's count plug-in with
    PLUGIN_OPTION (the value of -plugin), quoted as LAVA splits its QEMU
    command."""
    return [f"-plugin {shlex.quote(plugin_option)}"]


def job_definition(device_type: str, method: str, elf_url: str, runs: str,
                   timeout: float, context: Optional[dict] = None) -> dict:
    """The job that runs the ELF at ELF_URL on a device of DEVICE_TYPE
    (booted by METHOD) and types RUNS at its prompt; the run itself gets
    TIMEOUT seconds, each of LAVA's own steps a little more. CONTEXT adds
    to the job's context (extra_options)."""
    seconds = max(1, math.ceil(timeout))
    image = {"url": elf_url}
    if method == "qemu":
        image["image_arg"] = "-device loader,file={kestralon},cpu-num=0"
        boot = {"method": "qemu", "media": "tmpfs"}
    else:
        boot = {"method": "gdb", "commands": TEST_NAME}
    boot["timeout"] = {"seconds": seconds + JOB_SLACK_SECONDS}
    script = [
        {"name": "prompt", "command": None},
        {"name": "runs", "command": runs, "wait_for_prompt": False,
         "successes": [{"message": LAST_LINES}],
         "failures": [{"message": FAULT + r"[^\n]*\n", "exception": "TestError",
                       "error": "the program crashed on the target"}]},
    ]
    return {
        "device_type": device_type,
        "job_name": f"kestralon {runs} runs",
        "priority": "medium",
        "visibility": "public",
        "timeouts": {"job": {"seconds": seconds + 2 * JOB_SLACK_SECONDS},
                     "action": {"seconds": seconds + JOB_SLACK_SECONDS},
                     "connection": {"seconds": seconds}},
        "context": {"arch": "arm", **(context or {})},
        "actions": [
            {"deploy": {"to": "tmpfs", "images": {TEST_NAME: image},
                        "timeout": {"seconds": JOB_SLACK_SECONDS}}},
            {"boot": boot},
            {"test": {"timeout": {"seconds": seconds},
                      "interactive": [{"name": TEST_NAME, "prompts": [PROMPT],
                                       "script": script}]}},
        ],
    }


def log_entries(text: str) -> list:
    """The job log's entries (dicts with lvl and msg): lava-run's lines on
    its standard error, or lavacli's raw log, each line "- " and one."""
    import yaml
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    entries = []
    for line in text.splitlines():
        line = line.removeprefix("- ").strip()
        if not line.startswith("{"):
            continue
        try:
            entry = yaml.load(line, Loader=loader)
        except yaml.YAMLError:
            continue
        if isinstance(entry, dict) and "lvl" in entry:
            entries.append(entry)
    return entries


@dataclass
class Reading:
    """What a job's log says of the program's run."""
    console: list  # the console's lines, LAVA's echo of the typed count taken out
    prompted: bool  # the prompt step passed
    ended: bool  # the run step matched the program's last line
    crashed: bool
    timed_out: bool
    errors: list  # LAVA's error lines


def read_log(entries: list, typed: str) -> Reading:
    """The console of a job whose run count was TYPED, and how its test
    ended. The console runs to what LAVA types after the count (poweroff):
    the program's error stream (the cycle counter's report) arrives after
    its last line, while LAVA ends the job."""
    lines, inputs, errors = [], 0, []
    cases = {}
    for entry in entries:
        level, message = entry.get("lvl"), entry.get("msg")
        if level == "input":
            inputs += 1
        elif level in ("target", "feedback") and inputs < 2 and isinstance(message, str):
            lines.append(message)
        elif level == "results" and isinstance(message, dict):
            if message.get("definition") == f"0_{TEST_NAME}":
                cases[message.get("case")] = message.get("result")
        elif level == "error" and isinstance(message, str):
            errors.append(message)
    timed_out = any("timed out" in error.lower() or "timeout" in error.lower()
                    for error in errors)
    crashed = any(line.startswith(FAULT) for line in lines)
    return Reading(without_echo(lines, typed), cases.get("prompt") == "pass",
                   cases.get("runs") == "pass", crashed, timed_out, errors)


def without_echo(lines: list, typed: str) -> list:
    """LINES as the program wrote them: the console's terminal echoes what
    LAVA typed after the prompt (QEMU's console echoes it once more), which
    a console fed by a pipe never shows."""
    for index, line in enumerate(lines):
        if not line.startswith(PROMPT):
            continue
        if line[len(PROMPT):] not in (typed, ""):
            return lines
        after = index + 1
        # The echo's own line end is no line of the program's.
        if line[len(PROMPT):] == typed:
            while after < len(lines) and lines[after] == typed and after - index <= 2:
                after += 1
            joined = PROMPT + (lines[after] if after < len(lines) else "")
            return lines[:index] + [joined] + lines[after + 1:]
        return lines
    return lines


def split_streams(lines: list) -> tuple:
    """(the program's output, its error stream) from the console's lines:
    the program's own lines (kestralon: ...) are its error stream."""
    out = [line for line in lines if not line.startswith(OWN_LINE_PREFIX)]
    err = [line for line in lines if line.startswith(OWN_LINE_PREFIX)]
    text = "\n".join(out) + "\n" if out else ""
    return text.encode("latin-1", "replace"), ("".join(f"{line}\n" for line in err)).encode()


class Host(hosts.BaseHost):
    NAME = NAME
    HostMissing = HostMissing
    Result = Result
    COUNTER_COUNTS = "cycles"

    def __init__(self, target, remote: Optional[str] = None):
        self.target = target
        self.remote = remote  # lavacli's identity; None: lava-run here
        self._version = None
        self.jobs = []  # every Job of the command, in order
        self.device_type = device_type_for(target) if remote is not None else None
        self._dictionary = None  # --local: the device dictionary
        self._device_yaml = None  # --local: the device, rendered with no job context
        self._qemu_version = None  # --local: the version line of the device's QEMU
        if remote is None:
            self._dictionary = self._local_dictionary()
            self._device_yaml = render(self._dictionary)
            self.device_type = device_type_of(self._device_yaml)
        self.method = boot_method(self._device_yaml if self._device_yaml is not None
                                  else render(f"{{% extends '{self.device_type}.jinja2' %}}"))
        # Under QEMU (-icount shift=0) the core's counter counts instructions.
        self.COUNTER_COUNTS = "instructions" if self.method == "qemu" else "cycles"

    @property
    def COUNTS_CALLS(self) -> bool:
        """A job here on QEMU is counted by QEMU, its record a file here; a
        server's worker, or a board, counts nothing the harness can read."""
        return self.remote is None and self.method == "qemu"

    def _local_dictionary(self) -> str:
        named = os.environ.get(DEVICE_VARIABLE)
        if not named:
            return qemu_dictionary(self.target)
        try:
            with open(named, encoding="utf-8") as f:
                return f.read()
        except OSError as error:
            raise UserError(f"cannot read the LAVA device dictionary {named} "
                            f"(${DEVICE_VARIABLE}: {error.strerror})") from None

    def version(self) -> str:
        if self._version is None:
            if self.remote is None:
                hosts.require_program("lava-run", "lava-dispatcher")
                self._version = f"LAVA lava-run {_package_version('lava-dispatcher')}, local"
            else:
                hosts.require_program("lavacli", "lavacli")
                self._version = (f"LAVA server {self.remote} through lavacli "
                                 f"{_package_version('lavacli')}")
        return self._version

    def farm(self) -> Optional[dict]:
        """The LAVA job of the last run (the measured one) and every job of
        the command, for the result's platform section."""
        if not self.jobs:
            return None
        return {"engine": "LAVA", **self.jobs[-1].to_dict(),
                "jobs": [job.job_id for job in self.jobs]}

    def run(self, elf: str, stdin: Optional[bytes], timeout: float,
            trace: Optional[str] = None, capture: bool = True, echo: bool = False,
            trace_registers: bool = False, call_log: Optional[str] = None) -> Result:
        """CALL_LOG, for a job here on QEMU: the file of QEMU's count of the
        run (qemu.Host.command)."""
        hosts.require_elf(elf)
        if call_log and not self.COUNTS_CALLS:
            raise UserError("a LAVA job's semihosting calls are counted only on QEMU here "
                            "(--local)")
        if trace:
            raise UserError("a LAVA job cannot trace the program; the count and the estimate "
                            "are traced here under QEMU")
        if stdin is None:
            raise UserError("a LAVA job types the run count itself; give --runs N, or let "
                            "run choose the count")
        typed = stdin.decode("ascii", "replace").strip()
        if self.remote is None:
            return self._run_local(elf, typed, timeout, call_log)
        return self._run_remote(elf, typed, timeout)

    def _definition(self, elf: str, typed: str, timeout: float,
                    context: Optional[dict] = None) -> dict:
        prefix = os.environ.get(ELF_URL_VARIABLE)
        url = (prefix.rstrip("/") + "/" + os.path.basename(elf) if prefix
               else "file://" + os.path.abspath(elf))
        return job_definition(self.device_type, self.method, url, typed, timeout, context)

    def _count_context(self, call_log: str) -> dict:
        """The job context that has the device's QEMU write its count of the
        run to CALL_LOG: the plug-in built for that QEMU's version."""
        if self._qemu_version is None:
            command = str(qemu_parameters(self._device_yaml).get("command") or "qemu-system-arm")
            self._qemu_version = hosts.version_line(
                hosts.require_program(command, "qemu-system-arm"))
        option = hosts.load_module("qemu").call_counter_option(self._qemu_version, call_log)
        return {"extra_options": count_options(option)}

    def _run_local(self, elf: str, typed: str, timeout: float,
                   call_log: Optional[str] = None) -> Result:
        lava_run = hosts.require_program("lava-run", "lava-dispatcher")
        if os.geteuid() != 0:
            raise UserError("lava-run runs jobs as root only: run this command as root "
                            "(sudo ./kestralon ...) for --host lava --local, or submit the job "
                            "to a LAVA server with --remote IDENTITY")
        global _jobs_started
        _jobs_started += 1
        job_id = f"kestralon-{os.getpid()}-{_jobs_started}"
        limit = timeout + 2 * JOB_SLACK_SECONDS + KILL_SLACK_SECONDS
        context = self._count_context(call_log) if call_log else None
        # The device as a server renders it for this job: with its context.
        device_yaml = render(self._dictionary, context) if context else self._device_yaml
        if context and not set(context["extra_options"]) <= set(
                qemu_parameters(device_yaml).get("options") or ()):
            raise UserError(f"the LAVA device ({self.device_type}) does not pass a job's "
                            "extra_options to QEMU, so QEMU cannot count the run; give a device "
                            f"dictionary extending {QEMU_DEVICE_TYPE}.jinja2 of "
                            f"{os.path.relpath(DEVICE_TYPES, paths.ROOT)}")
        with processes.scratch_folder("kestralon-lava-") as scratch:
            device, job = os.path.join(scratch, "device.yaml"), os.path.join(scratch, "job.yaml")
            with open(device, "w", encoding="utf-8") as f:
                f.write(device_yaml)
            with open(job, "w", encoding="utf-8") as f:
                json.dump(self._definition(elf, typed, timeout, context), f, indent=1)
            with processes.ProcessGroups() as groups:
                process = groups.start([lava_run, "--job-id", job_id, "--output-dir",
                                        os.path.join(scratch, "output"), "--device", device, job],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
                got = processes.collect(process, None, time.monotonic() + limit)
        # A local job's device is this machine's, named by its dictionary.
        named = os.environ.get(DEVICE_VARIABLE)
        device = (os.path.splitext(os.path.basename(named))[0] if named
                  else f"{self.device_type}-local")
        self.jobs.append(Job(job_id, device, self.device_type, socket.gethostname(), "local"))
        if got.timed_out:
            return self._result(None, typed, timeout, job_id, stopped=True)
        log = got.stderr.decode("utf-8", "replace")
        return self._result(log_entries(log), typed, timeout, job_id)

    def _lavacli(self, arguments: list, deadline: float, what: str) -> str:
        lavacli = hosts.require_program("lavacli", "lavacli")
        with processes.ProcessGroups() as groups:
            process = groups.start([lavacli, "--identity", self.remote, *arguments],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
            got = processes.collect(process, None, deadline)
        said = (got.stderr or got.stdout or b"").decode("utf-8", "replace").strip()
        if got.timed_out:
            raise UserError(f"lavacli did not {what} in time through the server "
                            f"{self.remote!r}; check the server")
        if process.returncode != 0:
            last = said.splitlines()[-1] if said else f"exit status {process.returncode}"
            raise UserError(f"lavacli could not {what} ({last}); check lavacli's identity "
                            f"{self.remote!r} (lavacli identities show {self.remote})")
        return got.stdout.decode("utf-8", "replace")

    def _run_remote(self, elf: str, typed: str, timeout: float) -> Result:
        import yaml
        deadline = time.monotonic() + timeout + 2 * JOB_SLACK_SECONDS + KILL_SLACK_SECONDS
        with processes.scratch_folder("kestralon-lava-") as scratch:
            job = os.path.join(scratch, "job.yaml")
            with open(job, "w", encoding="utf-8") as f:
                json.dump(self._definition(elf, typed, timeout), f, indent=1)
            submitted = self._lavacli(["jobs", "submit", job], deadline, "submit the job")
        job_id = submitted.strip().splitlines()[-1].strip() if submitted.strip() else ""
        if not job_id.isdigit():
            raise UserError(f"lavacli gave no job id for the submitted job ({job_id!r})")
        try:
            left = max(1, int(deadline - time.monotonic()))
            self._lavacli(["jobs", "wait", job_id, "--polling", "1", "--timeout", str(left)],
                          deadline, f"see job {job_id} end")
        except UserError:
            with contextlib.suppress(UserError):
                self._lavacli(["jobs", "cancel", job_id], time.monotonic() + 30, "cancel")
            raise
        log = self._lavacli(["jobs", "logs", job_id, "--raw", "--no-follow"],
                            time.monotonic() + 60, f"read job {job_id}'s log")
        shown = yaml.safe_load(self._lavacli(["jobs", "show", job_id, "--yaml"],
                                             time.monotonic() + 30, f"show job {job_id}")) or {}
        device = shown.get("device")
        worker = None
        if device:
            details = yaml.safe_load(self._lavacli(["devices", "show", str(device), "--yaml"],
                                                   time.monotonic() + 30,
                                                   f"show device {device}")) or {}
            worker = details.get("worker")
        self.jobs.append(Job(job_id, device, str(shown.get("device_type", self.device_type)),
                             worker, self.remote))
        result = self._result(log_entries(log), typed, timeout, job_id)
        if self.method == "qemu":
            # The counter's report is then all there is of the work done.
            result.core_counter = {"error": NOT_COUNTED_REMOTE}
        return result

    def _result(self, entries: Optional[list], typed: str, timeout: float, job_id: str,
                stopped: bool = False) -> Result:
        if stopped or entries is None:
            return Result(None, b"", b"", True)
        reading = read_log(entries, typed)
        stdout, stderr = split_streams(reading.console)
        if reading.crashed:
            return Result(None, stdout, stderr, False)
        if not reading.prompted:
            if reading.timed_out or not reading.errors:
                raise UserError(
                    f"LAVA job {job_id}: the program's prompt ({PROMPT.strip()!r}) never came on "
                    f"the console within {timeout:g} s; check that the device runs this "
                    "program and that its console is the connection")
            raise UserError(f"LAVA job {job_id} failed before the program's prompt: "
                            f"{reading.errors[-1]}; check the device and the job's log")
        if reading.ended:
            return Result(0, stdout, stderr, False)
        return Result(None, stdout, stderr, reading.timed_out)


def _package_version(package: str) -> str:
    dpkg = shutil.which("dpkg-query")
    if dpkg is None:
        return "(version unknown)"
    found = subprocess.run([dpkg, "-W", "-f", "${Version}", package], capture_output=True,
                           text=True, check=False, timeout=30).stdout.strip()
    return found or "(version unknown)"

