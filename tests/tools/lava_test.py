"""--host lava: the program run as LAVA jobs on this machine (lava-run,
as root), a calibrated run and a comparison end to end, the failures a job
meets, and the board device types as lava-run validates them."""
import json
import os
import re
import socket
import subprocess
import tempfile
import unittest

from kestralon.plugins import hosts

from harness import command, environment, kestralon, last_line, processes_naming

TARGET_ELF = os.environ.get("KEST_TARGET_ELF")
FOREVER_ELF = os.environ.get("KEST_FOREVER_ELF")
FAULTING_ELF = os.environ.get("KEST_FAULTING_ELF")
AS_ROOT = os.geteuid() == 0
STAND_IN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support",
                        "lavacli_stand_in.py")
lava = hosts.load_module("lava")


def read_json(path: str):
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


@unittest.skipUnless(AS_ROOT, "lava-run runs jobs as root only")
class CalibratedRun(unittest.TestCase):
    """One calibrated run: trials, then the measured job, each a LAVA job."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="kestralon-lava-")
        path = os.path.join(cls.scratch.name, "run.json")
        cls.history = os.path.join(cls.scratch.name, "history.sqlite")
        cls.proc = kestralon("run", "--host", "lava", "--local", "--min-seconds", "2",
                             "--json", path, "--results", cls.history, timeout=600)
        cls.envelope = read_json(path)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_is_valid_and_recorded(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        result = self.envelope["result"]
        self.assertIs(result["valid"], True, result["problems"])
        self.assertEqual(result["run_count_source"], "calibrated")
        self.assertIsNotNone(result["measured_seconds"])
        self.assertGreaterEqual(result["measured_seconds"], 2)
        rows_path = os.path.join(self.scratch.name, "rows.json")
        history = kestralon("history", "--results", self.history, "--json", rows_path)
        self.assertEqual(history.returncode, 0, history.stderr)
        self.assertEqual([(row["command"], row["ok"], row["verdict"])
                          for row in read_json(rows_path)["rows"]],
                         [("run", True, result["verdict"])])
        self.assertEqual(self.envelope["host"]["name"], "lava")

    def test_names_the_measured_job_and_every_trial_job(self):
        farm = self.envelope["platform"]["farm"]
        runs = self.envelope["result"]["calibration"]["runs"]
        # One job per run of the calibration, the measured one last.
        self.assertEqual(len(farm["jobs"]), len(runs))
        self.assertEqual(len(set(farm["jobs"])), len(runs))
        self.assertEqual(farm["job_id"], farm["jobs"][-1])
        self.assertEqual((farm["engine"], farm["device_type"], farm["device"], farm["worker"],
                          farm["server"]),
                         ("LAVA", "kestralon-qemu", "kestralon-qemu-local", socket.gethostname(),
                          "local"))

    def test_the_console_is_the_program_s_with_no_echo_of_the_count(self):
        transcript = self.envelope["result"]["transcript"]
        runs = self.envelope["result"]["runs"]
        self.assertIn(f"{lava.PROMPT}\nExecution starts, {runs} runs through Kestralon\n",
                      transcript)
        # Once, on the start line: LAVA typed it, and its echoes are not the program's.
        self.assertEqual(transcript.count(str(runs)), 1)
        self.assertIn(f"Arr_2_Glob[8][7]:    {runs + 10}\n", transcript)
        self.assertNotIn("poweroff", transcript)

    def test_the_measured_job_is_counted_by_qemu_as_under_the_qemu_host(self):
        result = self.envelope["result"]
        self.assertIs(result["measured_run"]["verified"], True, result["measured_run"])
        self.assertRegex(result["measured_run"]["line"],
                         rf"^verified: [\d,]+ instructions between the clock readings, "
                         rf"{result['runs']:,} runs of 279 and \d+ around them \(counted by "
                         r"QEMU; the program's counter agrees\)$")


@unittest.skipUnless(AS_ROOT, "lava-run runs jobs as root only")
class Comparison(unittest.TestCase):
    """compare through LAVA jobs: each configuration's run that validates
    its final values is a job."""

    def test_two_configurations_are_measured_and_valid(self):
        with tempfile.TemporaryDirectory(prefix="kestralon-lava-") as scratch:
            path = os.path.join(scratch, "compare.json")
            proc = kestralon("compare", "--host", "lava", "--local", "--runs", "200000",
                             "gcc-os-arm", "--build-dir", os.path.join(scratch, "build"),
                             "--json", path, timeout=900)
            envelope = read_json(path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        configs = envelope["result"]["configs"]
        self.assertEqual([entry["name"] for entry in configs], ["gcc-o3-arm", "gcc-os-arm"])
        for entry in configs:
            with self.subTest(entry["name"]):
                self.assertTrue(entry["ok"], entry["problems"])
                self.assertIs(entry["final_values_valid"], True)
        self.assertEqual(len(envelope["platform"]["farm"]["jobs"]), 2)


@unittest.skipUnless(AS_ROOT, "lava-run runs jobs as root only")
class FailingJobs(unittest.TestCase):
    def test_each_ends_with_its_line_within_the_limit_and_leaves_nothing(self):
        cases = [
            # A program that never prompts: the job waits out the run's limit.
            ("never prompts", FOREVER_ELF, "10", 2,
             r"LAVA job (\S+): the program's prompt \('Please give the number of runs through "
             r"the benchmark:'\) never came on the console within 5 s; check"),
            ("faults", FAULTING_ELF, "10", 1,
             r"FAILED: the program crashed on the target \(target fault: undefined instruction "
             r"at 0x[0-9a-f]{8}"),
            ("never ends", TARGET_ELF, "2000000000", 1,
             r"FAILED: the program did not finish within 5 s and was stopped"),
        ]
        for what, elf, runs, status, line in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "run.json")
                proc = kestralon("run", "--host", "lava", "--local", "--elf", elf, "--runs",
                                 runs, "--timeout", "5", "--no-record", "--json", path,
                                 timeout=120)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertRegex(last_line(proc), line)
                # The job's id names lava-run's process and QEMU's copy of the program.
                envelope = read_json(path)
                jobs = (envelope["platform"]["farm"]["jobs"] if envelope is not None
                        else [re.search(line, last_line(proc)).group(1)])
                self.assertEqual(len(jobs), 1)
                self.assertEqual(processes_naming(jobs[0]), [])


@unittest.skipUnless(AS_ROOT, "lava-run runs jobs as root only")
class RemoteServer(unittest.TestCase):
    """--remote through a stand-in for lavacli and its server
    (tests/support/lavacli_stand_in.py), whose jobs run here."""

    @classmethod
    def setUpClass(cls):
        from kestralon.plugins import targets
        cls.scratch = tempfile.TemporaryDirectory(prefix="kestralon-lava-")
        folder = cls.scratch.name
        os.makedirs(os.path.join(folder, "bin"))
        os.makedirs(os.path.join(folder, "state"))
        os.symlink(STAND_IN, os.path.join(folder, "bin", "lavacli"))
        device = os.path.join(folder, "device.yaml")
        with open(device, "w", encoding="utf-8") as f:
            f.write(lava.render(lava.qemu_dictionary(targets.load())))
        cls.env = {"PATH": os.path.join(folder, "bin") + os.pathsep + os.environ["PATH"],
                   "KEST_STAND_IN_STATE": os.path.join(folder, "state"),
                   "KEST_STAND_IN_DEVICE": device, "KEST_STAND_IN_IDENTITY": "lab"}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_a_job_submitted_is_read_back_with_its_device_and_worker(self):
        path = os.path.join(self.scratch.name, "run.json")
        proc = kestralon("run", "--host", "lava", "--remote", "lab", "--runs", "300000",
                         "--no-record", "--json", path, env=self.env, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        envelope = read_json(path)
        self.assertIs(envelope["result"]["valid"], True, envelope["result"]["problems"])
        self.assertEqual(envelope["platform"]["farm"],
                         {"engine": "LAVA", "job_id": "1001", "device": "qemu-01",
                          "device_type": "kestralon-qemu", "worker": "bench-1", "server": "lab",
                          "jobs": ["1001"]})
        self.assertEqual(envelope["platform"]["remote"], "lab")
        self.assertTrue(envelope["host"]["version"].startswith("LAVA server lab through lavacli"))
        # The worker's QEMU is another machine's: its count cannot come back.
        self.assertEqual(envelope["result"]["measured_run"],
                         {"verified": None,
                          "line": "counter as reported by the program, not verified (counted by "
                                  "the program, not by QEMU: the job's QEMU runs on the LAVA "
                                  "worker, and its count of the run does not come back here)"})

    def test_an_identity_lavacli_does_not_know_is_one_line(self):
        proc = kestralon("run", "--host", "lava", "--remote", "elsewhere", "--runs", "1000",
                         "--no-record", env=self.env, timeout=300)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(last_line(proc),
                         "kestralon: lavacli could not submit the job (Unknown identity "
                         "'elsewhere'); check lavacli's identity 'elsewhere' (lavacli "
                         "identities show elsewhere)")


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
TOOLS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(hosts.__file__))))


def nobody_reads(*paths) -> bool:
    """Whether the user nobody can read PATHS (a checkout under /root cannot be)."""
    return subprocess.run([*NOBODY, "test", "-r", paths[0], *sum((["-a", "-r", p]
                                                                  for p in paths[1:]), [])],
                          check=False).returncode == 0


@unittest.skipUnless(AS_ROOT, "setpriv changes the user as root only")
class NotRoot(unittest.TestCase):
    def test_a_local_job_asks_for_root_in_one_line(self):
        if not nobody_reads(TARGET_ELF, os.path.join(TOOLS, "kestralon", "__init__.py")):
            self.skipTest("the user nobody cannot read the checkout")
        proc = subprocess.run([*NOBODY, *command("run", "--host", "lava", "--local", "--elf",
                                                 TARGET_ELF, "--runs", "10", "--no-record")],
                              capture_output=True, text=True, timeout=120, check=False,
                              env=environment({"HOME": tempfile.gettempdir()}))
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(last_line(proc),
                         "kestralon: lava-run runs jobs as root only: run this command as root "
                         "(sudo ./kestralon ...) for --host lava --local, or submit the job to "
                         "a LAVA server with --remote IDENTITY")


class Choosing(unittest.TestCase):
    def test_what_the_options_refuse(self):
        cases = [
            (["--host", "lava"], "--host lava runs a job on a server (--remote IDENTITY"),
            (["--host", "lava", "--local", "--remote", "lab"], "give --local or --remote"),
            (["--host", "qemu", "--local"], "--local is for a farm's host"),
            (["--host", "gdb", "--remote", "lab"], "--remote lab is not HOST:PORT"),
        ]
        for arguments, said in cases:
            with self.subTest(" ".join(arguments)):
                proc = kestralon("run", "--runs", "10", "--no-record", *arguments, timeout=300)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(said, last_line(proc))


@unittest.skipUnless(AS_ROOT, "lava-run runs jobs as root only")
class CountPlugin(unittest.TestCase):
    """The count plug-in in the QEMU command LAVA starts: the job's context
    adds it, the QEMU device type renders it, LAVA's split of the command
    gives it back whole."""

    def test_the_plug_in_s_option_reaches_qemu_as_one_argument(self):
        import pexpect.utils
        import yaml
        from kestralon.plugins import targets
        value = "/a b/it's,,here/libkest_count_traps.so,log=/tmp/x y/calls.log"
        context = {"extra_options": lava.count_options(value)}
        device = yaml.safe_load(lava.render(lava.qemu_dictionary(targets.load()), context))
        parameters = device["actions"]["boot"]["methods"]["qemu"]["parameters"]
        # LAVA joins the command and its options with spaces, and pexpect splits it.
        argv = pexpect.utils.split_command_line(
            " ".join([parameters["command"], *parameters["options"]]))
        self.assertEqual(argv[-2:], ["-plugin", value])
        self.assertEqual(argv.count("-plugin"), 1)
        # Without a context the device's QEMU loads no plug-in.
        plain = yaml.safe_load(lava.render(lava.qemu_dictionary(targets.load())))
        self.assertEqual(plain["actions"]["boot"]["methods"]["qemu"]["parameters"]["options"],
                         parameters["options"][:-1])

    def test_a_device_that_drops_the_job_s_options_is_one_line_before_any_job(self):
        # The device rendered once and for all: QEMU's options fixed, the
        # job's context left out.
        from kestralon.plugins import targets
        with tempfile.TemporaryDirectory(prefix="kestralon-lava-") as scratch:
            device = os.path.join(scratch, "fixed.yaml")
            with open(device, "w", encoding="utf-8") as f:
                f.write(lava.render(lava.qemu_dictionary(targets.load())))
            proc = kestralon("run", "--host", "lava", "--local", "--elf", TARGET_ELF, "--runs",
                             "1000", "--no-record", env={lava.DEVICE_VARIABLE: device},
                             timeout=300)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(last_line(proc),
                         "kestralon: the LAVA device (kestralon-qemu) does not pass a job's "
                         "extra_options to QEMU, so QEMU cannot count the run; give a device "
                         "dictionary extending kestralon-qemu.jinja2 of "
                         "platform/lava/device-types")


@unittest.skipUnless(AS_ROOT, "lava-run runs jobs as root only")
class BoardDeviceTypes(unittest.TestCase):
    """Each board's device type, rendered from a device dictionary, and a
    job for it pass lava-run --validate; a device whose debugger is not
    there does not."""

    def validate(self, dictionary: str):
        device_yaml = lava.render(dictionary)
        with tempfile.TemporaryDirectory(prefix="kestralon-lava-") as scratch:
            device, job = os.path.join(scratch, "device.yaml"), os.path.join(scratch, "job.yaml")
            with open(device, "w", encoding="utf-8") as f:
                f.write(device_yaml)
            definition = lava.job_definition(
                lava.device_type_of(device_yaml), lava.boot_method(device_yaml),
                "file://" + os.path.abspath(TARGET_ELF), "1000", 30)
            with open(job, "w", encoding="utf-8") as f:
                json.dump(definition, f)
            proc = subprocess.run(["lava-run", "--validate", "--job-id", f"validate-{os.getpid()}",
                                   "--output-dir", os.path.join(scratch, "output"),
                                   "--device", device, job],
                                  capture_output=True, text=True, timeout=120, check=False)
            description = os.path.join(scratch, "output", "description.yaml")
            actions = ""
            if os.path.isfile(description):
                with open(description, encoding="utf-8") as f:
                    actions = f.read()
        results = {entry["msg"]["case"]: entry["msg"]["result"]
                   for entry in lava.log_entries(proc.stderr)
                   if entry["lvl"] == "results" and isinstance(entry["msg"], dict)}
        return proc, results, actions

    def test_each_board_validates(self):
        cases = [
            ("kestralon-am263x-am243x", "target extended-remote localhost:3333"),
            ("kestralon-zynqmp-rpu", "target remote localhost:2331"),
        ]
        for device_type, gdb_target in cases:
            with self.subTest(device_type):
                dictionary = (f"{{% extends '{device_type}.jinja2' %}}\n"
                              "{% set connection_command = 'telnet localhost 7001' %}\n")
                proc, results, actions = self.validate(dictionary)
                self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
                self.assertEqual(results, {"validate": "pass", "job": "pass"})
                for action in ("name: boot-gdb", "name: connect-device",
                               "name: lava-test-interactive"):
                    self.assertIn(action, actions)
                self.assertIn(gdb_target, lava.render(dictionary))
                self.assertIn("connect: telnet localhost 7001", lava.render(dictionary))

    def test_a_device_without_its_debugger_does_not(self):
        proc, results, _ = self.validate(
            "{% extends 'kestralon-zynqmp-rpu.jinja2' %}\n"
            "{% set gdb_command = 'kestralon-no-such-gdb' %}\n")
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(results.get("job"), "fail")


if __name__ == "__main__":
    unittest.main()
