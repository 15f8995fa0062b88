"""./kestralon completion SHELL: a completion script for the shell, made
from the command line's own parser (Debian's python3-shtab), so it knows
every command and option as they are."""
import sys

from kestralon import packages
from kestralon.errors import UserError
from kestralon.options import examples

SHELLS = ("bash", "zsh", "tcsh")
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
    text = shtab.complete(parser, shell=shell)
    if shell == "bash":
        # shtab 1.5 reads each list of choices as a plain variable, which
        # gives bash its first choice only: read the whole list.
        text = text.replace(_ONE_CHOICE, _EVERY_CHOICE)
        # As typed in the checkout, too.
        text += "complete -o filenames -F _shtab_kestralon ./kestralon\n"
    return text


def main(args) -> int:
    sys.stdout.write(script(args.shell, args.parser))
    return 0
