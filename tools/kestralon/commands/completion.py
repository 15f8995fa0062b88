"""./kestralon completion SHELL: a completion script for the shell, made
from the command line's own parser (Debian's python3-shtab), so it knows
every command and option as they are."""
import argparse
import sys

from kestralon import packages
from kestralon.building import configs
from kestralon.errors import UserError
from kestralon.options import examples
from kestralon.plugins import hosts, targets

SHELLS = ("bash", "zsh", "tcsh")
# The arguments that take a configuration's name: (command, destination).
CONFIG_ARGUMENTS = {("compare", "names"), ("history", "config"), ("diff", "config"),
                    ("report", "baseline")}
# Of those, the ones that name a configuration of the target the command
# builds for: without --target on the line, the default target's.
TARGET_BOUND = {("compare", "names")}
# The arguments that name a file or a folder, by metavar; and positional
# ones, by command and destination (diff's are files or history ids).
FILE_METAVARS = {"FILE", "PATH", "FILE.html"}
FOLDER_METAVARS = {"DIR"}
FILE_POSITIONALS = {("import", "files"), ("diff", "old"), ("diff", "new")}
# When the script offers nothing (a file argument, a word it does not
# know), bash completes as it would without the script.
_REGISTERED = "complete -o filenames -F _shtab_kestralon "
_FALLING_BACK = "complete -o filenames -o bashdefault -o default -F _shtab_kestralon "
_ONE_CHOICE = '  current_action_choices="${!current_action_choices_var}"\n'
_EVERY_CHOICE = ('  current_action_choices_var="${current_action_choices_var}[@]"\n'
                 '  current_action_choices="$(printf \'%s\\n\' "${!current_action_choices_var}")"\n')


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "completion", help="print a shell completion script for ./kestralon",
        description="Print a script that completes ./kestralon's commands and options in "
                    "SHELL, made from its own parser. Load it in the shell, or keep it where "
                    "the shell looks for completions.",
        epilog=examples("source <(./kestralon completion bash)",
                        "./kestralon completion bash > "
                        "~/.local/share/bash-completion/completions/kestralon"))
    parser.add_argument("shell", choices=SHELLS, metavar="SHELL",
                        help=f"the shell: {', '.join(SHELLS)}")
    parser.set_defaults(handler=main,
                        needs=lambda args: packages.for_roles(packages.COMPLETION))


def script(shell: str, parser) -> str:
    """The completion script for SHELL of the command line's PARSER."""
    try:
        import shtab
    except ImportError:
        raise UserError("python3-shtab is missing; install it with: "
                        "sudo apt-get install python3-shtab") from None
    by_target = _configurations_by_target()
    _offer_the_trees_names(parser, shtab, by_target)
    # shtab ends its script without a newline, which would glue it to
    # whatever follows.
    preamble = _bash_configurations(by_target) if shell == "bash" else None
    text = shtab.complete(parser, shell=shell, preamble=preamble).rstrip("\n") + "\n"
    if shell == "bash":
        # shtab 1.5 reads each list of choices as a plain variable, which
        # gives bash its first choice only: read the whole list.
        text = text.replace(_ONE_CHOICE, _EVERY_CHOICE)
        text = text.replace(_REGISTERED, _FALLING_BACK)
        # As typed in the checkout, too.
        text += _FALLING_BACK + "./kestralon\n"
    return text


def _bash_configurations(by_target: dict) -> str:
    """Bash functions that give the configurations of the target named on
    the line (--target NAME), else of the default target
    ($KEST_PLATFORM, else the tree's default) or of every target."""
    lists = "".join(f"_kestralon_configs_{_word(name)}=({' '.join(names)})\n"
                    for name, names in by_target.items())
    every = sorted({name for names in by_target.values() for name in names})
    return lists + f"""_kestralon_configs_every=({' '.join(every)})
_kestralon_configurations_of() {{
  local target="$1" word="$2" i IFS=$' \t\n'
  for ((i = 1; i < COMP_CWORD; i++)); do
    [ "${{COMP_WORDS[i]}}" = --target ] && target="${{COMP_WORDS[i + 1]}}"
  done
  local list="_kestralon_configs_${{target//[^a-zA-Z0-9]/_}}[*]"
  compgen -W "${{!list}}" -- "$word"
}}
_kestralon_target_configurations() {{
  _kestralon_configurations_of "${{KEST_PLATFORM:-{targets.DEFAULT}}}" "$1"
}}
_kestralon_any_configurations() {{
  _kestralon_configurations_of every "$1"
}}
"""


def _word(name: str) -> str:
    return "".join(c if c.isalnum() else "_" for c in name)


def _configurations_by_target() -> dict:
    """Target -> the names of its configurations; a target whose
    configurations do not read offers none (its commands say why)."""
    found = {}
    for name in targets.known():
        try:
            found[name] = sorted(config.name for config in configs.load_all(targets.load(name)))
        except UserError:
            found[name] = []
    return found


def _offer_the_trees_names(parser, shtab, by_target: dict) -> None:
    """Give --target and --host the tree's own names as choices, the
    arguments that name a configuration the tree's configurations (in bash,
    those of the target on the line), and the arguments that name a file
    shtab's file completers; the parser is then used for the script alone."""
    offered = {"target": targets.known(), "host": hosts.known()}
    every = sorted({name for names in by_target.values() for name in names})
    listed = "(" + " ".join(every) + ")"
    for command, subparser in _commands(parser):
        for action in subparser._actions:
            if (command, action.dest) in CONFIG_ARGUMENTS:
                action.complete = {
                    "bash": ("_kestralon_target_configurations"
                             if (command, action.dest) in TARGET_BOUND
                             else "_kestralon_any_configurations"),
                    "zsh": listed, "tcsh": listed}
            elif action.option_strings and action.dest in offered:
                action.choices = offered[action.dest]
            elif action.choices is None and (action.metavar in FILE_METAVARS or (
                    not action.option_strings and (command, action.dest) in FILE_POSITIONALS)):
                action.complete = shtab.FILE
            elif action.choices is None and action.metavar in FOLDER_METAVARS:
                action.complete = shtab.DIRECTORY


def _commands(parser):
    """(name, parser) of each command of the command line PARSER, and of
    each of its actions (history import), at any depth."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, subparser in action.choices.items():
                yield name, subparser
                yield from _commands(subparser)


def main(args) -> int:
    sys.stdout.write(script(args.shell, args.parser))
    return 0
