"""The README's examples as a user copies them. Every command line of its sh
blocks runs, in the README's order, in a fresh folder where ./kestralon is
a link to the launcher, with a history of its own; each must succeed, make
the files it names, and the history examples must find what the commands
before them recorded. Every ./kestralon command that the README and docs/
mention in their text must parse with the real command line.
./kestralon test is the suite that runs this test, so it is checked by
construction only: it parses."""
import contextlib
import glob
import io
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from kestralon import cli, paths

import harness

README = os.path.join(paths.ROOT, "README.md")
DOCS = sorted(glob.glob(os.path.join(paths.ROOT, "docs", "*.md")))
NOT_RUN = ("./kestralon test",)
# What a placeholder in the text stands for when the line is parsed.
PLACEHOLDERS = {"N": "10", "S": "1", "SECONDS": "1", "F": "100", "PERCENT": "1",
                "HOST:PORT": "127.0.0.1:3333", "FIGURE=PERCENT": "cycles=1",
                "WHEN": "2026-01-01", "SHELL": "bash", "COMMAND": "run"}
OUTPUT_OPTIONS = ("--json", "--svg", "--markdown", "-o", ">")


def sh_lines(path: str) -> list:
    """The command lines of the sh blocks of PATH, comments left out."""
    lines, inside = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                inside = line.strip() == "```sh"
                continue
            if inside:
                command = line.split(" #", 1)[0].strip()
                if command and not command.startswith("#"):
                    lines.append(command)
    return lines


def mentioned(path: str) -> list:
    """Every ./kestralon command in the text of PATH, in backquotes, up to
    the first character of the shell's own (a pipe, a redirection)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = []
    for span in re.findall(r"`([^`\n]*\./kestralon[^`\n]*)`", text):
        command = "./kestralon" + span.split("./kestralon", 1)[1]
        command = re.split(r"[|<>;&)]", command)[0].strip()
        if "[" not in command:  # a synopsis, not a command
            found.append(command)
    return found


def placeholders_filled(words: list) -> list:
    out = []
    for word in words:
        bare = word.rstrip(".")
        if re.fullmatch(r"[A-Z][A-Z0-9_:=.]*", bare) and not bare.startswith("KEST"):
            out.append(PLACEHOLDERS.get(bare, "x"))
        else:
            out.append(word)
    return out


def outputs(words: list) -> list:
    return [words[i + 1] for i, word in enumerate(words[:-1])
            if word in OUTPUT_OPTIONS and words[i + 1] != "-"]


class ParsedTest(unittest.TestCase):
    def test_every_command_in_the_text_parses(self):
        commands = [(os.path.basename(path), command) for path in [README] + DOCS
                    for command in mentioned(path) + sh_lines(path)
                    if command.startswith("./kestralon ")]
        self.assertGreater(len(commands), 20)
        for where, command in commands:
            with self.subTest(f"{where}: {command}"):
                words = placeholders_filled(shlex.split(command, comments=True))
                # The shell's redirections are not the command's.
                words = words[:next((i for i, w in enumerate(words) if w.startswith(">")),
                                    len(words))]
                errors = io.StringIO()
                try:
                    with contextlib.redirect_stderr(errors), \
                            contextlib.redirect_stdout(io.StringIO()):
                        cli.parse(words[1:])
                except SystemExit as stop:
                    self.assertEqual(stop.code, 0, errors.getvalue())


class CopiedTest(unittest.TestCase):
    def test_every_example_runs_as_copied(self):
        lines = [line for line in sh_lines(README) if line.startswith("./kestralon")]
        run = [line for line in lines if not line.startswith(NOT_RUN)]
        self.assertGreater(len(run), 10)
        with tempfile.TemporaryDirectory(prefix="kestralon-readme-") as here:
            os.symlink(os.path.join(paths.ROOT, "kestralon"), os.path.join(here, "kestralon"))
            env = harness.environment({"KESTRALON_RESULTS": os.path.join(here, "history.sqlite")})
            for line in run:
                with self.subTest(line):
                    if "other-machine/" in line:
                        # Results from elsewhere: this folder's count, as another machine's.
                        os.makedirs(os.path.join(here, "other-machine"), exist_ok=True)
                        shutil.copy(os.path.join(here, "count.json"),
                                    os.path.join(here, "other-machine", "count.json"))
                    proc = subprocess.run(["bash", "-c", line], cwd=here, env=env,
                                          capture_output=True, text=True, timeout=600,
                                          check=False, errors="replace")
                    self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
                    for made in outputs(shlex.split(line)):
                        self.assertGreater(os.path.getsize(os.path.join(here, made)), 0, made)
                    if line.startswith("./kestralon history --command count --config"):
                        config = line.split()[-1]
                        rows = proc.stdout.splitlines()[1:]
                        self.assertTrue(rows, proc.stderr)
                        self.assertTrue(all(row.split()[2:4] == ["count", config]
                                            for row in rows), proc.stdout)
            self.assertTrue(os.path.exists(os.path.join(here, "report.html")))


if __name__ == "__main__":
    unittest.main()
