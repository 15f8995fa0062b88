"""The semihosting hosts on the target: the same validated result and exact
count under QEMU and under GDB, a newer QEMU that knows only the new
single-step option, paths with commas that must load exactly the named
program, and runs that end by a time limit or an interrupt leaving nothing
running."""
import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import command as kestralon_command, kestralon as run_kestralon, processes_naming

KESTRALON = os.environ["KEST_TARGET_ELF"]
WRONG_VALUE = os.environ["KEST_WRONG_VALUE_ELF"]
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
# ./kestralon, its output as the bytes the program wrote.
kestralon = functools.partial(run_kestralon, text=False)
HOSTS = ("qemu", "gdb")



class BothHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.results = {}
        with tempfile.TemporaryDirectory() as scratch:
            for host in HOSTS:
                path = os.path.join(scratch, f"{host}.json")
                proc = kestralon("run", "--elf", KESTRALON, "--runs", "1000", "--host", host,
                                 "--json", path)
                with open(path) as f:
                    cls.results[host] = (proc, json.load(f))  # the result's envelope

    def test_each_host_gives_a_valid_result_with_its_name(self):
        for host in HOSTS:
            with self.subTest(host):
                proc, document = self.results[host]
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertTrue(document["result"]["valid"], document["result"]["problems"])
                self.assertEqual(document["host"]["name"], host)
        self.assertIn("gdb", self.results["gdb"][1]["host"]["version"].lower())
        self.assertIn("QEMU", self.results["gdb"][1]["host"]["version"])

    def test_transcripts_and_counts_are_the_same_under_both(self):
        qemu, gdb = (self.results[host][1]["result"] for host in HOSTS)
        self.assertEqual(gdb["transcript"], qemu["transcript"])
        self.assertEqual(gdb["instruction_count"]["instructions_per_run"],
                         qemu["instruction_count"]["instructions_per_run"])
        self.assertTrue(gdb["instruction_count"]["verdict"]["ok"])


class HostChoiceTest(unittest.TestCase):
    def test_unknown_names_and_missing_programs_are_one_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as empty:
            qemu_only = os.path.join(empty, "bin")
            os.mkdir(qemu_only)
            os.symlink(shutil.which("qemu-system-arm"), os.path.join(qemu_only,
                                                                     "qemu-system-arm"))
            cases = [
                ("unknown host", ["--host", "bochs"], {},
                 "kestralon: no semihosting host named 'bochs'; choose from: gdb, lava, qemu"),
                ("unknown target", ["--target", "cortex-m0"], {},
                 "kestralon: no target named 'cortex-m0' in platform/targets; choose from: "
                 "am263x-am243x, cortex-r5, cortex-r5f, zynqmp-rpu"),
                ("no GDB", ["--host", "gdb"], {"PATH": qemu_only},
                 "kestralon: gdb-multiarch not found; install it with: sudo apt-get install "
                 "gdb-multiarch"),
                ("no QEMU", ["--host", "qemu"], {"PATH": empty},
                 "kestralon: qemu-system-arm not found; install it with: sudo apt-get install "
                 "qemu-system-arm"),
                ("a remote target for QEMU", ["--remote", "127.0.0.1:3333"], {},
                 "kestralon: --remote is for --host gdb"),
            ]
            for what, args, env, line in cases:
                for command in ("run", "count"):
                    with self.subTest(what, command=command):
                        proc = kestralon(command, "--elf", KESTRALON, *args, env=env)
                        self.assertEqual(proc.returncode, 2, proc.stderr)
                        stderr = proc.stderr.decode()
                        self.assertEqual(len(stderr.splitlines()), 1, stderr)
                        self.assertTrue(stderr.startswith(line), stderr)
                        self.assertEqual(proc.stdout, b"")


STAND_IN = """#!{python}
# QEMU 9 as far as the tools can tell: it reports 9.2, rejects the removed
# -singlestep, and runs the real QEMU with the new option as the old one.
import os, sys
args = sys.argv[1:]
if "--version" in args:
    print("QEMU emulator version 9.2.0 (stand-in)")
    sys.exit(0)
if "-singlestep" in args:
    print("qemu-system-arm: -singlestep: invalid option", file=sys.stderr)
    sys.exit(1)
for at in range(len(args) - 1):
    if args[at:at + 2] == ["-accel", "tcg,one-insn-per-tb=on"]:
        args[at:at + 2] = ["-singlestep"]
        with open({marker!r}, "a") as marker:
            marker.write("one-insn-per-tb\\n")
os.execv({real!r}, [{real!r}] + args)
"""


class NewerQemuTest(unittest.TestCase):
    def test_a_qemu_without_singlestep_still_gives_exact_counts(self):
        current = kestralon("count", "--elf", KESTRALON)
        self.assertEqual(current.returncode, 0, current.stderr)
        with tempfile.TemporaryDirectory() as scratch:
            marker = os.path.join(scratch, "asked")
            stand_in = os.path.join(scratch, "qemu-system-arm")
            with open(stand_in, "w") as f:
                f.write(STAND_IN.format(python=sys.executable, marker=marker,
                                        real=shutil.which("qemu-system-arm")))
            os.chmod(stand_in, 0o755)
            rejected = subprocess.run([stand_in, "-singlestep"], capture_output=True)
            self.assertEqual(rejected.returncode, 1)
            path = f"{scratch}:{os.environ['PATH']}"
            # GDB's QEMU traces too, with the same options.
            for host in HOSTS:
                with self.subTest(host):
                    report = os.path.join(scratch, f"{host}.json")
                    # Its text trace: it cannot load a plug-in of QEMU 9.
                    newer = kestralon("count", "--elf", KESTRALON, "--host", host, "--json",
                                      report, env={"PATH": path, "KESTRALON_TRACE_PATH": "text"})
                    self.assertEqual(newer.returncode, 0, newer.stderr)
                    with open(report) as f:
                        counted = json.load(f)["result"]
                    with open(marker) as f:
                        used = f.read().split()
                    # Every trace, the count's three and the cycle estimate's.
                    self.assertGreaterEqual(len(used), 3)
                    self.assertEqual(set(used), {"one-insn-per-tb"})
                    os.remove(marker)
                    self.assertEqual(newer.stdout, current.stdout)
                    self.assertIn(f"instructions per run: {counted['instructions_per_run']}\n"
                                  .encode(), current.stdout)


class CommaPathTest(unittest.TestCase):
    """QEMU's options are key=value lists split at commas: a path with a
    comma must still name exactly one file."""

    def test_a_forging_directory_name_loads_the_named_program(self):
        with tempfile.TemporaryDirectory() as scratch:
            # Read unescaped, "file=OTHER/kestralon.elf" would load the other
            # program, found from the working directory.
            os.mkdir(os.path.join(scratch, "OTHER"))
            shutil.copy(WRONG_VALUE, os.path.join(scratch, "OTHER", "kestralon.elf"))
            forging = os.path.join(scratch, "x,cpu-num=0,file=OTHER")
            os.mkdir(forging)
            elf = shutil.copy(KESTRALON, os.path.join(forging, "kestralon.elf"))
            for host in HOSTS:
                with self.subTest(host):
                    proc = kestralon("run", "--elf", elf, "--runs", "7", "--host", host,
                                     cwd=scratch)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertIn(b"valid: all 22 final values as expected after 7 runs",
                                  proc.stdout)
                    self.assertIn(f"program:              {elf}\n".encode(), proc.stdout)

    def test_a_checkout_whose_path_has_commas_runs_and_counts(self):
        root = os.path.join(os.path.dirname(TOOLS))
        with tempfile.TemporaryDirectory() as scratch:
            checkout = os.path.join(scratch, "kest,cpu-num=1,checkout")
            for part in ("tools", "platform", "scripts", "schemas"):
                shutil.copytree(os.path.join(root, part), os.path.join(checkout, part),
                                ignore=shutil.ignore_patterns("__pycache__"))
            build = os.path.join(checkout, "build", "cortex-r5")
            os.makedirs(build)
            elf = shutil.copy(KESTRALON, os.path.join(build, "kestralon.elf"))
            proc = kestralon("run", "--elf", elf, "--runs", "3",
                             pythonpath=os.path.join(checkout, "tools"))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn(b"valid: all 22 final values as expected after 3 runs", proc.stdout)
            self.assertRegex(proc.stdout, rb"instructions per run: +\d+ \(exact")


class OneFileTargetTest(unittest.TestCase):
    def test_a_target_of_one_file_is_built_and_run_by_name(self):
        # A checkout with one target added: thumb code for QEMU's Cortex-R5F,
        # reusing every file of its core (platform/cores/cortex-r5).
        root = os.path.dirname(TOOLS)
        with tempfile.TemporaryDirectory() as scratch:
            for part in ("CMakeLists.txt", "CMakePresets.json", "kest", "platform", "probe",
                         "tools", "tests", "scripts", "schemas"):
                source, copy = os.path.join(root, part), os.path.join(scratch, part)
                if os.path.isdir(source):
                    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__"))
                else:
                    shutil.copy(source, copy)
            folder = os.path.join(scratch, "platform", "targets", "r5f-thumb")
            os.mkdir(folder)
            with open(os.path.join(folder, "target.json"), "w") as f:
                json.dump({"description": "Cortex-R5F, Thumb state", "cpu": "cortex-r5f",
                           "qemu_machine": "none", "qemu_memory": "64M",
                           "cpu_flags": ["-mcpu=cortex-r5", "-mthumb", "-mfloat-abi=soft"],
                           "core_folder": "cortex-r5",
                           "toolchain": "core:toolchain.cmake",
                           "cmake": "core:target.cmake",
                           "configs": "core:configs/soft-float",
                           "core": {"name": "Cortex-R5F", "arch_profile": "R", "arch": "v7",
                                    "compatible_cpus": ["cortex-r5", "cortex-r5f"],
                                    "vectors_at": 0}}, f)
            tools = os.path.join(scratch, "tools")
            chosen = [("--target", ["--target", "r5f-thumb"], {}),
                      ("KEST_PLATFORM", [], {"KEST_PLATFORM": "r5f-thumb"})]
            for how, args, env in chosen:
                with self.subTest(how):
                    proc = kestralon("run", "--runs", "10", *args, env=env, pythonpath=tools)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    stdout = proc.stdout.decode("latin-1")
                    self.assertIn("valid: all 22 final values as expected after 10 runs",
                                  stdout)
                    elf = os.path.join(scratch, "build", "r5f-thumb", "kestralon.elf")
                    self.assertIn(f"program:              {elf}\n", stdout)
                    self.assertRegex(stdout, r"flags: .*-mcpu=cortex-r5 -mthumb")
                    self.assertIn(b"kestralon: building r5f-thumb", proc.stderr)


class NothingLeftRunningTest(unittest.TestCase):
    def run_stopped(self, host: str, stop) -> tuple:
        """Start a long run under HOST of a copy of the program at a path of
        its own; STOP(process) ends it. The copy's path finds the host's
        processes afterwards."""
        with tempfile.TemporaryDirectory(prefix="kest-left-") as scratch:
            elf = shutil.copy(KESTRALON, os.path.join(scratch, f"{host}-long.elf"))
            # The gdb host's socket, named on QEMU's command line, goes here too.
            environment = dict(os.environ, PYTHONPATH=TOOLS, TMPDIR=scratch)
            process = subprocess.Popen(
                kestralon_command("run", "--elf", elf, "--runs", "2000000000", "--host", host,
                                  "--timeout", "3"),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
            try:
                # The host's own process: the harness's command line names the
                # program too, and a signal before it is ready would kill it.
                deadline = time.monotonic() + 20
                running = f"file={elf}" if host == "qemu" else f"gdb.py {elf}"
                while not processes_naming(running) and time.monotonic() < deadline:
                    time.sleep(0.05)
                stop(process)
                _, stderr = process.communicate(timeout=60)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            time.sleep(0.2)
            return process.returncode, stderr.decode(), processes_naming(scratch)

    def test_time_limits_and_interrupts_end_every_host_process(self):
        def send(signum):
            return lambda process: (time.sleep(1), process.send_signal(signum))

        for host in HOSTS:
            with self.subTest(host, ending="time limit"):
                status, stderr, left = self.run_stopped(host, lambda process: None)
                self.assertEqual(status, 1, stderr)
                self.assertIn("did not finish within 3 s", stderr)
                self.assertEqual(left, [])
            for signum in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(host, ending=signum.name):
                    status, stderr, left = self.run_stopped(host, send(signum))
                    self.assertEqual(status, 128 + signum, stderr)
                    self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
