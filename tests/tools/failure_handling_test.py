"""How the harness meets what a careless or hostile user gives it, on the
target under QEMU: a forged report, a program that prints without end,
signals that end the harness, result files that cannot be written, and
arguments that are not what they seem. Each ends with one line and the
exit status the README promises, and leaves nothing running or behind."""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import command, environment, kestralon, processes_naming, shell as run_shell

KESTRALON = os.environ["KEST_TARGET_ELF"]
FORGED_REPORT = os.environ["KEST_FORGED_REPORT_ELF"]
ENDLESS_OUTPUT = os.environ["KEST_ENDLESS_OUTPUT_ELF"]
CORTEX_M4 = os.environ["KEST_CORTEX_M4_ELF"]



class VerdictTest(unittest.TestCase):
    def test_a_forged_report_with_no_work_per_run_is_invalid(self):
        # Every final value is right; only the instruction count shows that
        # the runs do nothing.
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            proc = kestralon("run", "--elf", FORGED_REPORT, "--runs", "1000", "--json", path)
            with open(path) as f:
                result = json.load(f)["result"]
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertFalse(result["valid"])
        self.assertIn("instructions not counted: the traces of 10, 20 and 30 runs execute the "
                      "same instructions, so the program's runs do no work", result["verdict"])
        # With nothing counted per run, the measured run cannot be verified either.
        self.assertEqual((result["code"], result["problem_codes"]),
                         ("not_counted", ["not_counted", "not_verified"]))
        self.assertIn(f"verdict:              {result['verdict']}", proc.stdout)
        self.assertEqual(proc.stderr.splitlines()[-1], f"kestralon: {result['verdict']}")
        # It reads a run count (it echoes it): count does not take its whole
        # run for one run of a program that reads none.
        counted = kestralon("count", "--elf", FORGED_REPORT, "--no-record")
        self.assertEqual(counted.returncode, 1, counted.stderr)
        self.assertEqual(counted.stderr.splitlines()[-1],
                         "kestralon: the traces of 10, 20 and 30 runs execute the same "
                         "instructions, so the program's runs do no work; a program that reads "
                         "a run count must run its work that many times")
        self.assertNotIn("reads no run count", counted.stdout)

    def test_a_clock_that_never_advances_fails_the_calibration_everywhere(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            proc = kestralon("run", "--elf", KESTRALON, "--json", path,
                             clock="100")
            with open(path) as f:
                result = json.load(f)["result"]
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertFalse(result["valid"])
        self.assertTrue(result["verdict"].startswith("INVALID: calibration failed: "),
                        result["verdict"])
        self.assertIn("check the host's clock", result["verdict"])
        self.assertEqual(result["code"], "calibration_failed")
        self.assertIn(f"verdict:              {result['verdict']}", proc.stdout)
        self.assertEqual(proc.stderr.splitlines()[-1], f"kestralon: {result['verdict']}")

    def test_endless_output_is_stopped_with_its_own_line(self):
        proc = kestralon("run", "--elf", ENDLESS_OUTPUT, "--runs", "1")
        self.assertEqual(proc.returncode, 1, proc.stderr[-500:])
        self.assertIn("kestralon: FAILED: the program kept printing", proc.stderr)
        # Stopped at the cap, not at the time limit.
        self.assertNotIn("time limit", proc.stderr)
        self.assertEqual(processes_naming(ENDLESS_OUTPUT), [])


class SignalTest(unittest.TestCase):
    def stop_while_running(self, args: list, signum: int, scratch: str):
        """Starts ./kestralon ARGS, waits for its QEMU, sends SIGNUM to the
        harness alone (as a service manager or a closed terminal would)."""
        proc = subprocess.Popen(command(*args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=environment({"TMPDIR": scratch}), start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while not processes_naming(f"file={args[args.index('--elf') + 1]}"):
                self.assertLess(time.monotonic(), deadline, "QEMU never started")
                time.sleep(0.05)
            proc.send_signal(signum)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        return proc.returncode, out, err

    def test_signals_end_qemu_and_remove_traces(self):
        cases = [
            ("SIGTERM during a run", ["run", "--runs", "2000000000"], signal.SIGTERM),
            ("SIGHUP during a run", ["run", "--runs", "2000000000"], signal.SIGHUP),
            ("SIGTERM while tracing", ["count"], signal.SIGTERM),
        ]
        for what, args, signum in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                # A copy of its own, so that its QEMU can be told from others.
                elf = os.path.join(scratch, "kestralon.elf")
                shutil.copy(KESTRALON, elf)
                status, _, err = self.stop_while_running([*args, "--elf", elf], signum, scratch)
                self.assertEqual(status, 128 + signum, err)
                self.assertEqual(err.splitlines()[-1],
                                 f"kestralon: stopped by {signal.Signals(signum).name}")
                self.assertEqual(processes_naming(elf), [])
                self.assertEqual([name for name in os.listdir(scratch)
                                  if name.startswith("kestralon-trace-")], [])


    def test_sigterm_during_the_builds_of_a_comparison_ends_them(self):
        with tempfile.TemporaryDirectory() as scratch:
            builds = os.path.join(scratch, "builds")
            proc = subprocess.Popen(command("compare", "--build-dir", builds, "--no-record"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=environment(), start_new_session=True)
            try:
                deadline = time.monotonic() + 60
                # A build's cmake, not the harness, whose command line names the folder too.
                while not processes_naming(builds + os.sep):
                    self.assertLess(time.monotonic(), deadline, "no build started")
                    time.sleep(0.05)
                time.sleep(0.5)  # into the builds
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)
            self.assertEqual(err.splitlines()[-1], "kestralon: stopped by SIGTERM")
            self.assertEqual(processes_naming(builds), [])
            # Stopped, not waited for: no build ran on to its program.
            built = [name for name in os.listdir(builds)
                     if os.path.exists(os.path.join(builds, name, "kestralon.elf"))]
            self.assertEqual(built, [])


class ResultFileTest(unittest.TestCase):
    def test_json_to_standard_output_keeps_the_report_apart(self):
        proc = kestralon("run", "--elf", KESTRALON, "--runs", "10", "--json", "-")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        result = json.loads(proc.stdout)["result"]
        self.assertTrue(result["valid"])
        self.assertIn("--- kestralon run summary ---", proc.stderr)
        self.assertFalse(os.path.exists("-"))

    def test_a_destination_that_fills_up_keeps_the_old_file_whole(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "run.json")
            old = '{"an earlier": "result"}\n'
            with open(path, "w") as f:
                f.write(old)

            def small_disk():
                # Writes past 1 KiB fail as on a full disk (EFBIG, not a signal).
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

            # The result file, written as every command writes one.
            write = ("import sys; from kestralon.results import writers\n"
                     "from kestralon.errors import UserError\n"
                     "try:\n    writers.write_json(sys.argv[1], {'figures': 'x' * 5000})\n"
                     "except UserError as error:\n    sys.exit(f'kestralon: {error}')\n")
            proc = subprocess.run([sys.executable, "-c", write, path], capture_output=True,
                                  text=True, env=environment(), preexec_fn=small_disk,
                                  timeout=60, check=False)
            self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
            self.assertIn(f"kestralon: cannot write {path}: ", proc.stderr)
            with open(path) as f:
                self.assertEqual(f.read(), old)
            self.assertEqual(os.listdir(scratch), ["run.json"])
            # A whole run on that disk cannot even write the trace engine's
            # table: it says so, and the old file stays as it was.
            proc = kestralon("run", "--elf", KESTRALON, "--runs", "10", "--json", path,
                             "--no-record", preexec_fn=small_disk)
            self.assertEqual(proc.returncode, 2, proc.stderr)
            self.assertEqual(proc.stderr.strip().splitlines()[-1],
                             "kestralon: cannot write the trace engine's table: files may be "
                             "at most 1024 bytes here (ulimit -f); raise the limit")
            with open(path) as f:
                self.assertEqual(f.read(), old)


class UsageTest(unittest.TestCase):
    def test_a_program_for_another_core_is_refused_before_it_runs(self):
        proc = kestralon("run", "--elf", CORTEX_M4, "--runs", "1000")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
        self.assertIn("is built for another core (Tag_CPU_arch_profile: Microcontroller",
                      proc.stderr)
        self.assertEqual(proc.stdout, "")  # nothing of a run was printed
        # No host was started for it (other tests may name the same program).
        self.assertEqual(processes_naming(f"file={CORTEX_M4}"), [])

    def test_bad_arguments_exit_2_with_one_line_before_any_run(self):
        with tempfile.TemporaryDirectory() as scratch:
            a_file = os.path.join(scratch, "file")
            open(a_file, "w").close()
            cases = [
                (["run", "--runs", "1_000"], "'1_000' is not a run count"),
                (["run", "--runs", "\u0661\u0660"], "is not a run count"),
                (["run", "--runs", "10", "--timeout", "2147484"],
                 "'2147484' is not a number of seconds above 0 and at most"),
                (["run", "--min-seconds", "1e308"], "'1e308' is not a number of seconds"),
                (["run", "--runs", "10", "--json", ""], "--json needs a file name"),
                (["run", "--runs", "10", "--json", scratch], "is a directory"),
                # A missing folder is made, but a file cannot be one.
                (["run", "--runs", "10", "--json", os.path.join(a_file, "no", "r.json")],
                 f"{a_file} is a file, not a folder"),
                (["count", "--json", "/proc/kestralon.json"], "cannot write in /proc"),
                (["compare", "--build-dir", a_file], "is a file, not a folder"),
                (["compare", "--build-dir", "/proc/kestralon"], "cannot build there"),
            ]
            for args, line in cases:
                with self.subTest(args):
                    proc = kestralon(*args, "--elf", KESTRALON) if args[0] != "compare" \
                        else kestralon(*args)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertIn(line, proc.stderr)
                    self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
                    self.assertEqual(proc.stdout, "")

    def test_output_closed_early_is_one_line(self):
        # The reader is gone long before the run's output is printed.
        shell = (f"{sys.executable} -m kestralon run --elf {KESTRALON} --runs 10 | true; "
                 "exit ${PIPESTATUS[0]}")
        proc = run_shell(shell, timeout=120)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertRegex(proc.stderr.strip().splitlines()[-1],
                         r"^kestralon: standard output was closed by its reader \(broken "
                         r"pipe\), so the report was cut short; the result was recorded in "
                         r".* as result \d+$")
        self.assertNotIn("Traceback", proc.stderr)

    def test_too_few_file_descriptors_is_one_line_naming_the_limit(self):
        # A shell's ulimit -n far below the usual 1024: the harness runs out
        # of descriptors wherever it opens its next pipe (a trace inside QEMU
        # needs fewer than one through a FIFO: 16 can be enough for it).
        with tempfile.TemporaryDirectory() as scratch:
            # A copy of its own, so that no other test's QEMU names it.
            elf = shutil.copy(KESTRALON, os.path.join(scratch, "kestralon.elf"))
            shell = (f"ulimit -n 10; exec {sys.executable} -m kestralon run --elf {elf} "
                     "--runs 10 --no-record")
            proc = run_shell(shell, timeout=120)
            self.assertEqual(proc.returncode, 2, proc.stderr)
            self.assertEqual(proc.stderr.strip().splitlines()[-1],
                             "kestralon: the system refused an operation: Too many open files; "
                             "raise the limit on open files (ulimit -n) and run again")
            self.assertNotIn("Traceback", proc.stderr)
            self.assertEqual(processes_naming(elf), [])


if __name__ == "__main__":
    unittest.main()
