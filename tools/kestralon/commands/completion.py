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
    _offer_the_trees_names(parser)
    # shtab ends its script without a newline, which would glue it to
    # whatever follows.
    text = shtab.complete(parser, shell=shell).rstrip("\n") + "\n"
    if shell == "bash":
        # shtab 1.5 reads each list of choices as a plain variable, which
        # gives bash its first choice only: read the whole list.
        text = text.replace(_ONE_CHOICE, _EVERY_CHOICE)
        # As typed in the checkout, too.
        text += "complete -o filenames -F _shtab_kestralon ./kestralon\n"
    return text


def _configuration_names() -> list:
    """The names of every target's configurations; a target whose
    configurations do not read offers none (its commands say why)."""
    names = set()
    for name in targets.known():
        try:
            names.update(config.name for config in configs.load_all(targets.load(name)))
        except UserError:
            continue
    return sorted(names)


def _offer_the_trees_names(parser) -> None:
    """Give --target, --host and the arguments that name a configuration
    the tree's own as choices, which the script completes; the parser is
    then used for the script alone."""
    offered = {"target": targets.known(), "host": hosts.known()}
    config_names = _configuration_names()
    for command, subparser in _commands(parser):
        for action in subparser._actions:
            if (command, action.dest) in CONFIG_ARGUMENTS:
                action.choices = config_names
            elif action.option_strings and action.dest in offered:
                action.choices = offered[action.dest]


def _commands(parser):
    """(name, parser) of each command of the command line PARSER."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            yield from action.choices.items()


def main(args) -> int:
    sys.stdout.write(script(args.shell, args.parser))
    return 0
