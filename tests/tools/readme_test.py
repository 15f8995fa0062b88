"""The README's examples as a user copies them. Every command line of the
sh blocks of the README and then of docs/commands.md runs, in their order,
in a fresh folder where ./kestralon is a link to the launcher, with a
history of its own; each must succeed, make the files it names, and the
history examples must find what the commands before them recorded. Every
./kestralon command that the README and docs/ mention in their text must
parse with the real command line. ./kestralon test is the suite that runs
this test, so it is checked by construction only: it parses, and it is
what CI runs. Every relative link of the project's pages leads to a file
there, and to a heading of it where it names one."""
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
from unittest import mock

import yaml

from kestralon import cli, paths
from kestralon.plugins import debug_servers, targets

import harness

README = os.path.join(paths.ROOT, "README.md")
DOCS = sorted(glob.glob(os.path.join(paths.ROOT, "docs", "*.md")))
# The reference of every command: its examples run after the README's.
COMMANDS = os.path.join(paths.ROOT, "docs", "commands.md")
NOT_RUN = ("./kestralon test",)
# What a placeholder in the text stands for when the line is parsed.
PLACEHOLDERS = {"N": "10", "S": "1", "SECONDS": "1", "F": "100", "PERCENT": "1",
                "HOST:PORT": "127.0.0.1:3333", "FIGURE=PERCENT": "cycles=1",
                "WHEN": "2026-01-01", "SHELL": "bash", "COMMAND": "run"}
OUTPUT_OPTIONS = ("--json", "--svg", "--markdown", "-o", ">")


def fenced(path: str) -> list:
    """(language, text) of each fenced block of PATH, in its order."""
    found, language, text = [], None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                if language is None:
                    language, text = line.strip()[3:], []
                else:
                    found.append((language, "".join(text)))
                    language = None
                continue
            if language is not None:
                text.append(line)
    return found


def workflow_steps(text: str) -> list:
    """The run lines of a CI workflow's steps, in its order, each checked
    to be a step of a job."""
    workflow = yaml.safe_load(text)
    lines = []
    for job in workflow["jobs"].values():
        for step in job["steps"]:
            if set(step) - {"name", "run", "uses", "with"} or ("run" in step) == ("uses" in step):
                raise AssertionError(f"not a workflow step: {step}")
            lines += [line.strip() for line in step.get("run", "").splitlines() if line.strip()]
    return lines


def sh_lines(path: str) -> list:
    """The command lines of the sh blocks of PATH, comments left out, and
    the run lines of its CI workflows (yaml blocks)."""
    lines = []
    for language, text in fenced(path):
        if language == "yaml":
            lines += workflow_steps(text)
        elif language == "sh":
            for line in text.splitlines():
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


def blocks(path: str) -> list:
    """The lines of each plain ``` block of PATH (no language named)."""
    found, block = [], None  # the open block's lines; False in a block of a language
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                if block is None:
                    block = [] if line.strip() == "```" else False
                else:
                    if block is not False:
                        found.append(block)
                    block = None
            elif isinstance(block, list):
                block.append(line.rstrip("\n"))
    return found


SUMMARY = "--- kestralon run summary ---"
_FIELD = re.compile(r"([A-Za-z][\w /.-]*?):\s+(.*)")


def fields(lines: list) -> dict:
    """Label -> value of the summary lines among LINES ('label: value')."""
    found = {}
    for line in lines:
        match = _FIELD.fullmatch(line)
        if match and not line.startswith(" "):
            found.setdefault(match.group(1), match.group(2))
    return found


def number(text: str) -> float:
    """The first number in TEXT, commas and all."""
    return float(re.search(r"-?[0-9][0-9,]*(?:\.[0-9]+)?", text).group().replace(",", ""))


def numbers(pattern: str, text: str) -> tuple:
    """The numbers PATTERN's groups find in TEXT; a failed match is a test
    failure that names both."""
    match = re.search(pattern, text)
    if match is None:
        raise AssertionError(f"{pattern!r} not found in {text!r}")
    return tuple(float(group.replace(",", "")) for group in match.groups())


def near(value: float, wanted: float, relative: float) -> bool:
    return abs(value - wanted) <= abs(wanted) * relative


# A rate the summary gives to three significant digits, and its bounds.
THREE_DIGITS = 0.005


class SampleTest(unittest.TestCase):
    """The sample transcripts and summaries agree with themselves, as one
    run's would: its run count everywhere, its rates from that count and
    the measured time, its counter's instructions from the count."""

    def run_samples(self) -> list:
        samples = [(os.path.basename(path), block) for path in [README] + DOCS
                   for block in blocks(path) if SUMMARY in block]
        self.assertTrue(any(where == "README.md" for where, _ in samples))
        return samples

    def test_each_run_sample_is_one_run(self):
        for where, block in self.run_samples():
            with self.subTest(f"{where}: {block[block.index(SUMMARY) + 1][:40]}"):
                self.check_run(block)

    def check_run(self, block: list):
        transcript, summary = block[:block.index(SUMMARY)], block[block.index(SUMMARY) + 1:]
        figures = fields(summary)
        runs = number(figures["run count"])
        program = "\n".join(transcript)
        said = [("Execution starts", r"Execution starts, (\d+) runs", program),
                ("verdict", r"after (\d+) runs", figures["verdict"]),
                ("Arr_2_Glob[8][7] less 10", r"Arr_2_Glob\[8\]\[7\]: +(\d+)", program),
                ("measured run", r"([0-9,]+) runs of", figures.get("measured run", "")),
                ("counter", r"counter over ([0-9,]+) runs",
                 figures.get("measured cycles per run",
                             figures.get("measured instructions per run", "")))]
        for what, pattern, text in said:
            if re.search(pattern, text):
                found = numbers(pattern, text)[0] - (10 if what.startswith("Arr_2") else 0)
                self.assertEqual(found, runs, what)
        seconds = number(figures["measured time"])
        self.assertEqual(numbers(r"clock: (\d+) to (\d+) s", figures["measured time"]),
                         (seconds - 1, seconds + 1))
        per_second = numbers(r"([0-9,.]+) \(([0-9,.]+) to ([0-9,.]+)\)",
                             figures["runs per second"])
        for value, wanted in zip(per_second, (runs / seconds, runs / (seconds + 1),
                                               runs / (seconds - 1))):
            self.assertTrue(near(value, wanted, THREE_DIGITS), (per_second, runs, seconds))
        microseconds = numbers(r"([0-9.]+) \(([0-9.]+) to ([0-9.]+)\)",
                               figures["microseconds per run"])
        for value, wanted in zip(microseconds, (seconds, seconds - 1, seconds + 1)):
            self.assertTrue(near(value, wanted * 1e6 / runs, THREE_DIGITS),
                            (microseconds, runs, seconds))
        if "Kestralons per Second:" in program:
            # The program's own two lines, from its single-precision floats.
            rate = numbers(r"Kestralons per Second: +([0-9.]+)", program)[0]
            self.assertTrue(near(rate, runs / seconds, 1e-6), (rate, runs, seconds))
            one_run = numbers(r"Microseconds for one run through Kestralon: +([0-9.]+)",
                              program)[0]
            self.assertAlmostEqual(one_run, seconds * 1e6 / runs, delta=0.05)
        per_run = number(figures["instructions per run"])
        if "measured run" in figures and "verified" in figures["measured run"]:
            counted, runs_of, around = numbers(
                r"([0-9,]+) instructions between the clock readings, [0-9,]+ runs of ([0-9]+) "
                r"and ([0-9]+) around them", figures["measured run"])
            self.assertEqual((runs_of, counted), (per_run, runs * per_run + around))
        cycles = number(figures["Cortex-R5 cycles/run"])
        per_mhz = number(figures["runs/s per MHz"])
        self.assertAlmostEqual(per_mhz, 1e6 / cycles, delta=0.05)
        self.assertIn(f"{cycles:.1f} estimated cycles/run ({per_mhz:.1f} runs/s per MHz)",
                      figures["reportable"])

    def test_the_quick_start_shows_the_full_samples_lines(self):
        full = next(block for where, block in self.run_samples() if where == "README.md")
        shown = next(block for block in blocks(README)
                     if SUMMARY not in block and any(line.startswith("reportable:")
                                                     for line in block))
        for line in shown:
            if line != "...":
                self.assertTrue(line in full, f"not in the run's sample: {line}")

    def test_the_repeated_runs_agree_with_their_count(self):
        with open(COMMANDS, encoding="utf-8") as f:
            text = f.read()
        calibrated = numbers(r"from a count\s+calibrated to ([0-9,]+) runs", text)[0]
        block = next(block for block in blocks(COMMANDS)
                     if block and block[0].startswith("measured runs:"))
        figures = fields(block)
        repeats, runs, median, low, high = numbers(
            r"(\d+) of ([0-9,]+) runs each: runs/s median ([0-9,]+), min ([0-9,]+), "
            r"max ([0-9,]+)", figures["measured runs"])
        self.assertEqual(runs, calibrated)
        times = [number(time) for time in figures["measured times"].split(", ")]
        self.assertEqual(len(times), repeats)
        rates = sorted(runs / seconds for seconds in times)
        for value, wanted in zip((median, low, high),
                                 (rates[len(rates) // 2], rates[0], rates[-1])):
            self.assertTrue(near(value, wanted, THREE_DIGITS), (value, wanted))


class DebugServerRecipesTest(unittest.TestCase):
    """The J-Link commands a board's pages tell a user to give are the same
    on the hardware page and in the targets' READMEs, and keep the commands
    the server needs besides the reset: every command through J-Link's port
    names --server jlink, whose session turns its semihosting on (an empty
    KEST_GDB_RESET then drops the reset alone), and any reset commands the
    pages give (KEST_GDB_RESET) keep them too."""
    RESET = re.compile(r"KEST_GDB_RESET='([^']*)'")
    JLINK_PORT = "localhost:2331"

    def values(self, path: str) -> set:
        with open(path, encoding="utf-8") as f:
            return set(self.RESET.findall(f.read()))

    def jlink_commands(self, path: str) -> set:
        return {" ".join(shlex.split(command)) for command in mentioned(path) + sh_lines(path)
                if command.startswith("./kestralon ") and self.JLINK_PORT in command}

    def test_the_pages_give_the_same_reset_commands(self):
        page = os.path.join(paths.ROOT, "docs", "hardware.md")
        hardware, jlink = self.values(page), self.jlink_commands(page)
        readmes, readme_jlink = set(), set()
        for path in glob.glob(os.path.join(paths.ROOT, "platform", "targets", "*", "README.md")):
            found = self.values(path)
            with self.subTest(os.path.relpath(path, paths.ROOT)):
                self.assertLessEqual(found, hardware)
                self.assertLessEqual(self.jlink_commands(path), jlink)
            readmes |= found
            readme_jlink |= self.jlink_commands(path)
        self.assertEqual(hardware, readmes)
        self.assertTrue(readme_jlink)
        for command in jlink:
            with self.subTest(command):
                self.assertIn("--server jlink", command)
        session = debug_servers.session_commands(debug_servers.JLINK, debug_servers.GDB)
        self.assertEqual(session, ("monitor semihosting enable",
                                   "monitor semihosting IOClient 2"))
        for value in hardware:
            with self.subTest(value):
                with mock.patch.dict(os.environ, {targets.RESET_VARIABLE: value}):
                    commands = targets.load("zynqmp-rpu").reset_commands()
                self.assertTrue(commands)
                self.assertTrue(all(c.startswith("monitor ") for c in commands), commands)
                self.assertIn("monitor semihosting enable", commands)


def pages() -> list:
    """Every Markdown page of the checkout, build trees and results left out."""
    found = []
    for folder, subfolders, files in os.walk(paths.ROOT):
        subfolders[:] = sorted(name for name in subfolders
                               if not name.startswith(".") and name not in ("build", "results"))
        found += [os.path.join(folder, name) for name in sorted(files) if name.endswith(".md")]
    return found


def prose(text: str) -> str:
    """TEXT without its fenced blocks and code spans, where a bracket is code."""
    text = re.sub(r"^```.*?^```[^\n]*$", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path: str) -> set:
    """The anchors GitHub gives the headings of PATH: lower case, spaces as
    hyphens, punctuation but hyphens and underscores dropped, a repeated
    one numbered."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```[^\n]*$", "", f.read(), flags=re.M | re.S)
    found = set()
    for heading in re.findall(r"^#{1,6} +(.+?) *#* *$", text, flags=re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        numbered, n = slug, 0
        while numbered in found:
            n += 1
            numbered = f"{slug}-{n}"
        found.add(numbered)
    return found


class LinksTest(unittest.TestCase):
    def test_every_relative_link_leads_to_its_file_and_heading(self):
        checked = 0
        for page in pages():
            with open(page, encoding="utf-8") as f:
                targets = re.findall(r"\]\(([^)\s]+)\)", prose(f.read()))
            for target in targets:
                if re.match(r"[a-z]+:", target):
                    continue  # a web address
                where, _, anchor = target.partition("#")
                path = os.path.normpath(os.path.join(os.path.dirname(page), where)) if where \
                    else page
                with self.subTest(f"{os.path.relpath(page, paths.ROOT)}: {target}"):
                    self.assertTrue(os.path.exists(path), path)
                    self.assertTrue(path.startswith(paths.ROOT + os.sep), path)
                    if anchor:
                        self.assertIn(anchor, anchors(path))
                checked += 1
        self.assertGreater(checked, 40)

    def test_the_layout_names_every_page_of_docs(self):
        with open(os.path.join(paths.ROOT, "docs", "layout.md"), encoding="utf-8") as f:
            listed = re.search(r"^- `docs/`:(.*?)(?:^- |^#)", f.read(), flags=re.M | re.S).group(1)
        named = set(re.findall(r"\]\(([\w-]+\.md)\)", listed)) | {"layout.md"}
        self.assertEqual(named, {os.path.basename(path) for path in DOCS})

    def test_ci_runs_the_readmes_test_command(self):
        with open(os.path.join(paths.ROOT, ".ci", "run"), encoding="utf-8") as f:
            runs = [shlex.split(line, comments=True) for line in f
                    if line.strip().startswith("./kestralon")]
        # The shell's redirection of its standard input is not the command's.
        self.assertEqual([[word for word in words if not word.startswith("<")] for words in runs],
                         [["./kestralon", "test"]])
        self.assertIn("./kestralon test", sh_lines(README))


class CopiedTest(unittest.TestCase):
    def test_every_example_runs_as_copied(self):
        lines = [line for path in (README, COMMANDS) for line in sh_lines(path)
                 if line.startswith("./kestralon")]
        run = [line for line in lines if not line.startswith(NOT_RUN)]
        self.assertGreater(len(run), 10)
        with tempfile.TemporaryDirectory(prefix="kestralon-readme-") as here:
            os.symlink(os.path.join(paths.ROOT, "kestralon"), os.path.join(here, "kestralon"))
            # A CI job's page, as GitHub Actions gives each step a file for it.
            summary = os.path.join(here, "step-summary.md")
            env = harness.environment({"KESTRALON_RESULTS": os.path.join(here, "history.sqlite"),
                                       "GITHUB_STEP_SUMMARY": summary})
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
            with open(summary, encoding="utf-8") as f:
                self.assertIn("## Kestralon diff\n\n**no regression**", f.read())


if __name__ == "__main__":
    unittest.main()
