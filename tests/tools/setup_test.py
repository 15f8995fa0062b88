"""Set-up through ./kestralon: the arguments are read first, then only the
Debian packages of the chosen command are installed, as dpkg-query knows
them. dpkg-query, apt-get, sudo and id are stand-ins on PATH: the packages
named in KEST_FAKE_MISSING ("*" for all) read as not installed, and
apt-get records how it was called and fails the install unless told
otherwise, so the command stops at its set-up."""
import glob
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

from kestralon import paths
from kestralon import packages
from kestralon.building import tree_lock
from kestralon.plugins import targets

LAUNCHER = os.path.join(paths.ROOT, "kestralon")

FAKES = {
    "dpkg-query": r"""
        #!/bin/bash
        # Like dpkg-query -W -f=FORMAT NAME..., with the packages named in
        # KEST_FAKE_MISSING not installed.
        options=(); names=(); status=0
        for arg in "$@"; do
            case "$arg" in -*) options+=("$arg") ;; *) names+=("$arg") ;; esac
        done
        for name in "${names[@]}"; do
            if [[ "$KEST_FAKE_MISSING" == "*" || " $KEST_FAKE_MISSING " == *" $name "* ]]; then
                echo "dpkg-query: no packages found matching $name" >&2; status=1
            else
                /usr/bin/dpkg-query "${options[@]}" "$name" || status=1
            fi
        done
        exit $status
        """,
    "apt-get": r"""
        #!/bin/bash
        echo "apt-get $* frontend=${DEBIAN_FRONTEND:-}" >> "$KEST_FAKE_LOG"
        [[ "$1" == update ]] && exit 0
        exit "${KEST_FAKE_APT_STATUS:-100}"
        """,
    "sudo": r"""
        #!/bin/bash
        echo -n "sudo " >> "$KEST_FAKE_LOG"
        exec "$@"
        """,
}
# Present only where the user is not root.
NOT_ROOT_ID = r"""
    #!/bin/bash
    [[ "$1" == -u ]] && { echo 1000; exit 0; }
    exec /usr/bin/id "$@"
    """

TOOLS = ["python3", "python3-pyelftools"]
BUILD = ["cmake", "gcc-arm-none-eabi", "libnewlib-arm-none-eabi"]
BUILD_ONLY = ["gcc-arm-none-eabi", "libnewlib-arm-none-eabi"]
ENGINE = ["cmake", "make", "g++"]  # the trace engine, built for the host
TEST_ONLY = ["libgtest-dev", "chromium"]
# QEMU's measured runs are counted by a plug-in built for this machine: the
# engine's packages and these.
QEMU_COUNT = ["gcc", "libc6-dev"]
SCHEMA = ["python3-jsonschema"]


class Fakes:
    def __init__(self, scratch: str, not_root: bool = False):
        self.bin = os.path.join(scratch, "bin")
        self.log = os.path.join(scratch, "apt.log")
        os.makedirs(self.bin, exist_ok=True)
        scripts = dict(FAKES, **({"id": NOT_ROOT_ID} if not_root else {}))
        for name, text in scripts.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text).lstrip())
            os.chmod(path, 0o755)

    def run(self, command: list, missing: str, apt_status: int = 100, env=None):
        environment = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}",
                           KEST_FAKE_MISSING=missing, KEST_FAKE_LOG=self.log,
                           KEST_FAKE_APT_STATUS=str(apt_status))
        environment.pop("KESTRALON_NO_INSTALL", None)
        environment.update(env or {})
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=environment, timeout=120, check=False)

    def calls(self) -> list:
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def installed(self) -> list:
        """The packages apt-get was asked to install."""
        for call in self.calls():
            words = call.split()
            if "install" in words:
                return [w for w in words[words.index("install") + 1:]
                        if not w.startswith(("-", "frontend="))]
        return []


class ChosenCommandTest(unittest.TestCase):
    def test_each_command_installs_only_what_it_needs(self):
        everything = packages.everything()
        cases = [
            # what, arguments, installed (in this order), not installed, status
            ("help", ["--help"], [], everything, 0),
            ("version", ["--version"], [], everything, 0),
            ("help of test", ["test", "--help"], [], everything, 0),
            ("usage error", ["run", "--runs", "x"], [], everything, 2),
            ("unknown command", ["setup"], [], everything, 2),
            ("run of a given program", ["run", "--elf", "none.elf"],
             TOOLS + ENGINE + SCHEMA + ["qemu-system-arm"] + QEMU_COUNT,
             BUILD_ONLY + TEST_ONLY + ["clang"], 2),
            ("run", ["run"], TOOLS + BUILD + ["g++"] + SCHEMA + ["qemu-system-arm"] + QEMU_COUNT,
             TEST_ONLY + ["clang"], 2),
            ("count of a given program", ["count", "--elf", "none.elf"],
             TOOLS + ENGINE + SCHEMA + ["qemu-system-arm"], BUILD_ONLY + QEMU_COUNT + TEST_ONLY, 2),
            ("count", ["count"], TOOLS + BUILD + ["g++"] + SCHEMA + ["qemu-system-arm"],
             TEST_ONLY + ["clang"] + QEMU_COUNT, 2),
            # Each host names its own packages: GDB needs QEMU for its gdbstub, and
            # on a board for the count and estimate, which are traced here.
            ("gdb on QEMU", ["run", "--host", "gdb", "--elf", "none.elf"],
             TOOLS + ENGINE + SCHEMA + ["gdb-multiarch", "qemu-system-arm"],
             BUILD_ONLY + TEST_ONLY, 2),
            ("gdb on a board", ["run", "--host", "gdb", "--remote", "127.0.0.1:3333", "--elf",
                                "none.elf"],
             TOOLS + ENGINE + SCHEMA + ["gdb-multiarch", "qemu-system-arm"],
             BUILD_ONLY + TEST_ONLY, 2),
            ("compare with gcc", ["compare", "gcc-os-arm"],
             TOOLS + BUILD + ["g++"] + SCHEMA + ["qemu-system-arm"] + QEMU_COUNT,
             TEST_ONLY + ["clang"], 2),
            ("compare with clang", ["compare", "clang-o3-arm"],
             TOOLS + BUILD + ["g++", "clang"] + SCHEMA + ["qemu-system-arm"], TEST_ONLY, 2),
            ("diff", ["diff", "old.json", "new.json"], TOOLS + SCHEMA,
             BUILD + TEST_ONLY + ["qemu-system-arm", "clang"], 2),
            ("report", ["report", "--results", "none.sqlite"], TOOLS + SCHEMA,
             BUILD + TEST_ONLY + ["qemu-system-arm"], 2),
            ("completion", ["completion", "bash"], ["python3-shtab"],
             BUILD + TEST_ONLY + TOOLS, 2),
            ("test", ["test"], everything, [], 2),
        ]
        for what, args, wanted, unwanted, status in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                fakes = Fakes(scratch)
                result = fakes.run([LAUNCHER, *args], missing="*")
                self.assertEqual(result.returncode, status, result.stderr)
                installed = fakes.installed()
                self.assertEqual([p for p in installed if p in wanted], wanted)
                self.assertFalse(set(installed) & set(unwanted), installed)
                if wanted:
                    listed = " ".join(installed)
                    self.assertEqual(result.stderr.splitlines(), [
                        f"kestralon: installing {listed}",
                        f"kestralon: installing {listed} failed; run: sudo apt-get "
                        f"install {listed}"])
                    self.assertEqual(result.stdout, "")
                else:
                    self.assertEqual(fakes.calls(), [])

    def test_dpkg_decides_what_is_missing(self):
        # The cross compiler alone is missing: a command on PATH would not
        # show it, dpkg does.
        with tempfile.TemporaryDirectory() as scratch:
            fakes = Fakes(scratch)
            fakes.run([LAUNCHER, "count"], missing="gcc-arm-none-eabi")
            self.assertEqual(fakes.installed(), ["gcc-arm-none-eabi"])

    def test_the_command_goes_on_once_installed(self):
        with tempfile.TemporaryDirectory() as scratch:
            fakes = Fakes(scratch)
            missing_elf = os.path.join(scratch, "none.elf")
            result = fakes.run([LAUNCHER, "count", "--elf", missing_elf],
                               missing="python3-pyelftools", apt_status=0)
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stderr.splitlines(), [
                "kestralon: installing python3-pyelftools",
                f"kestralon: cannot read {missing_elf}: No such file or directory; "
                "give the path of a program built for the target"])

    def test_installs_without_questions_with_sudo_when_not_root(self):
        for not_root, prefix in ((False, "apt-get"), (True, "sudo apt-get")):
            with self.subTest(not_root=not_root), tempfile.TemporaryDirectory() as scratch:
                fakes = Fakes(scratch, not_root=not_root)
                fakes.run([LAUNCHER, "run", "--elf", "none.elf"], missing="qemu-system-arm")
                self.assertEqual(fakes.calls(), [
                    f"{prefix} update -qq frontend=noninteractive",
                    f"{prefix} install -y -qq --no-install-recommends qemu-system-arm "
                    "frontend=noninteractive"])


class NoInstallTest(unittest.TestCase):
    def test_missing_packages_are_named_and_nothing_installed(self):
        count = " ".join(TOOLS + ["binutils-arm-none-eabi"] + ENGINE + SCHEMA
                         + ["qemu-system-arm"])
        everything = " ".join(packages.everything())
        for how, args, env, listed in [
                ("the option", ["--no-install", "count", "--elf", "none.elf"], {}, count),
                ("the option after the command", ["count", "--elf", "none.elf", "--no-install"],
                 {}, count),
                ("the variable", ["count", "--elf", "none.elf"], {"KESTRALON_NO_INSTALL": "1"},
                 count),
                # Not taken by ctest, which would ignore it.
                ("the option after test", ["test", "-R", "tools.setup", "--no-install"], {},
                 everything)]:
            with self.subTest(how), tempfile.TemporaryDirectory() as scratch:
                fakes = Fakes(scratch)
                result = fakes.run([LAUNCHER, *args], missing="*", env=env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.splitlines(), [
                    f"kestralon: missing Debian packages: {listed}; install them with: sudo "
                    f"apt-get install {listed} (automatic installs are off: --no-install or "
                    "$KESTRALON_NO_INSTALL)"])
                self.assertEqual(result.stdout, "")
                self.assertEqual(fakes.calls(), [])

    def test_nothing_missing_goes_on(self):
        with tempfile.TemporaryDirectory() as scratch:
            fakes = Fakes(scratch)
            result = fakes.run([LAUNCHER, "--no-install", "history", "--results",
                                os.path.join(scratch, "none.sqlite")], missing="",
                               env={"KESTRALON_NO_INSTALL": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(fakes.calls(), [])


class ConventionsTest(unittest.TestCase):
    def kestralon(self, *args):
        result = subprocess.run([LAUNCHER, *args], capture_output=True, text=True, timeout=300,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_the_version_names_the_harness_revision(self):
        revision = subprocess.run(["git", "rev-parse", "HEAD"], cwd=paths.ROOT,
                                  capture_output=True, text=True, check=True).stdout.strip()
        self.assertRegex(self.kestralon("--version"),
                         rf"^kestralon \d+\.\d+ \(harness revision {revision[:12]}[,)]")

    def test_every_help_shows_examples_of_its_command(self):
        top = self.kestralon("--help")
        commands = ["run", "test", "count", "cycles", "probe", "compare", "history", "diff",
                    "report", "completion"]
        for command in commands:
            self.assertIn(f"    {command} ", top)
            with self.subTest(command):
                text = self.kestralon(command, "--help")
                examples = text.split("\nexamples:\n", 1)[1].splitlines()
                self.assertTrue(examples)
                self.assertTrue(all(line.split()[1:2] == [command] for line in examples
                                    if not line.startswith("  source")), examples)
        self.assertIn("--json FILE also write the result as JSON to FILE (- for standard output)",
                      " ".join(self.kestralon("count", "--help").split()))
        usage = self.kestralon("history", "--help").splitlines()
        self.assertEqual(usage[:2], ["usage: kestralon history [options]",
                                     "       kestralon history import FILE... [--results PATH]"])

    def test_an_unknown_option_names_the_help_that_lists_the_options(self):
        cases = [(["preflight", "--no-record"],
                  "kestralon preflight: unrecognized arguments: --no-record; see kestralon "
                  "preflight --help"),
                 (["history", "--csv", "--bogus"],
                  "kestralon history: unrecognized arguments: --bogus; see kestralon "
                  "history --help"),
                 ([], "kestralon: the following arguments are required: COMMAND; "
                  "see kestralon --help")]
        for args, line in cases:
            with self.subTest(args):
                result = subprocess.run([LAUNCHER, "--no-install", *args], capture_output=True,
                                        text=True, timeout=300, check=False)
                self.assertEqual((result.returncode, result.stderr), (2, line + "\n"))

    def test_shell_completion_knows_the_commands_and_options(self):
        script = self.kestralon("completion", "bash")
        # The tree's own names, as its folders hold them.
        platform = os.path.join(paths.ROOT, "platform")
        targets = sorted(os.path.basename(os.path.dirname(path))
                         for path in glob.glob(os.path.join(platform, "targets", "*",
                                                            "target.json")))
        # A host file's helpers (_NAME.py) are not hosts.
        hosts = sorted(os.path.basename(path)[:-3]
                       for path in glob.glob(os.path.join(platform, "hosts", "[!_]*.py")))
        configs = sorted({os.path.basename(path)[:-5] for path in glob.glob(
            os.path.join(platform, "cores", "*", "configs", "*", "*.json"))})
        gcc = " ".join(name for name in configs if name.startswith("gcc-"))

        def of_target(name: str, start: str = "gcc") -> str:
            """The configurations of target NAME, as its target.json names their
            folder ("core:configs/soft-float": that folder of a core)."""
            with open(os.path.join(platform, "targets", name, "target.json")) as f:
                folder = json.load(f)["configs"].split(":", 1)[1]
            return " ".join(sorted({os.path.basename(path)[:-5] for path in glob.glob(
                os.path.join(platform, "cores", "*", folder, f"{start}*.json"))}))
        with tempfile.TemporaryDirectory() as scratch:
            # Files beside the script, for the arguments that name files.
            for name in ("build-a.elf", "build-b.elf", "results.json"):
                open(os.path.join(scratch, name), "w").close()
            os.mkdir(os.path.join(scratch, "builds"))
            cases = [(["kestralon", "hi"], "history"),
                     (["kestralon", "run", "--target", ""], " ".join(targets)),
                     (["./kestralon", "count", "--target", "cortex-r5"],
                      " ".join(t for t in targets if t.startswith("cortex-r5"))),
                     (["kestralon", "cycles", "--host", ""], " ".join(hosts)),
                     # A configuration of the target on the line, else the default's.
                     (["kestralon", "compare", "gcc"], of_target("cortex-r5")),
                     (["kestralon", "compare", "gcc-o2-arm", "gcc"], of_target("cortex-r5")),
                     (["kestralon", "compare", "--target", "cortex-r5f", "gcc"],
                      of_target("cortex-r5f")),
                     (["kestralon", "compare", "--target", "cortex-r5", "c"],
                      of_target("cortex-r5", "c")),
                     (["kestralon", "history", "--config", "gcc"], gcc),
                     (["kestralon", "report", "--baseline", "gcc"], gcc),
                     # File arguments complete as files.
                     (["kestralon", "run", "--elf", f"{scratch}/buil"],
                      f"{scratch}/build-a.elf {scratch}/build-b.elf {scratch}/builds"),
                     (["kestralon", "history", "import", f"{scratch}/r"],
                      f"{scratch}/results.json"),
                     (["kestralon", "diff", f"{scratch}/res"], f"{scratch}/results.json"),
                     (["kestralon", "compare", "--build-dir", f"{scratch}/b"],
                      f"{scratch}/builds"),
                     (["./kestralon", ""], "run test count cycles probe preflight compare "
                                           "history diff report completion"),
                     (["kestralon", "completion", ""], "bash zsh tcsh"),
                     (["kestralon", "history", "--command", "c"], "count cycles compare"),
                     (["kestralon", "run", "--rep"], "--repeat"),
                     (["kestralon", "preflight", "--mh"], "--mhz"),
                     (["kestralon", "diff", "old.json", "--thr"], "--threshold")]
            path = os.path.join(scratch, "kestralon.bash")
            with open(path, "w") as f:
                f.write(script)
            for words, wanted in cases:
                with self.subTest(" ".join(words)):
                    shell = (f"source {path}; COMP_WORDS=({' '.join(repr(w) for w in words)}); "
                             f"COMP_CWORD={len(words) - 1}; _shtab_kestralon; "
                             'echo "${COMPREPLY[*]}"')
                    done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True,
                                          timeout=300, check=False,
                                          env=dict(os.environ, KEST_PLATFORM=""))
                    # Files come in the folder's order.
                    self.assertEqual((sorted(done.stdout.split()), done.stderr),
                                     (sorted(wanted.split()), ""))
            # Sourced as docs/commands.md says, it registers both names, and what
            # it offers nothing for completes as bash would without it.
            registered = subprocess.run(
                ["bash", "-c", f"source <({LAUNCHER} completion bash); complete -p kestralon; "
                               "complete -p ./kestralon"],
                capture_output=True, text=True, timeout=300, check=False)
            self.assertEqual((registered.stdout.splitlines(), registered.stderr),
                             ([f"complete -o bashdefault -o default -o filenames "
                               f"-F _shtab_kestralon {name}" for name in
                               ("kestralon", "./kestralon")], ""))
        zsh = self.kestralon("completion", "zsh")
        self.assertTrue(zsh.startswith("#compdef kestralon\n"))
        self.assertIn('"--elf[', zsh)
        self.assertRegex(zsh, r'"--elf\[[^"]*\]:elf:_files"')
        self.assertTrue(zsh.endswith('\n_shtab_kestralon "$@"\n'), zsh[-80:])
        # Each script ends its last line, so another can follow it in a file.
        self.assertEqual(self.kestralon("completion", "tcsh")[-2:], "'\n")


class LauncherTest(unittest.TestCase):
    def test_a_symbolic_link_to_the_launcher_runs_the_tools(self):
        with tempfile.TemporaryDirectory() as scratch:
            link = os.path.join(scratch, "kestralon")
            os.symlink(LAUNCHER, link)
            result = subprocess.run([link, "--version"], cwd=scratch, capture_output=True,
                                    text=True, timeout=300, check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^kestralon \d")

    def test_cmake_missing_is_one_line(self):
        # Every package reads as installed, but no cmake is on PATH; another
        # command reads the build tree meanwhile, which must not hold it up.
        with tempfile.TemporaryDirectory() as scratch, \
                tree_lock.locked(targets.load().build_dir, shared=True):
            os.symlink("/usr/bin/dpkg-query", os.path.join(scratch, "dpkg-query"))
            result = subprocess.run([sys.executable, "-m", "kestralon", "count"],
                                    capture_output=True, text=True, timeout=300, check=False,
                                    env=dict(os.environ, PATH=scratch))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr.splitlines()[-1],
                         "kestralon: cmake not found; install it with: sudo apt-get install cmake")


if __name__ == "__main__":
    unittest.main()
