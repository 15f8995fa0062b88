"""Text from a file or a program made safe to print on a terminal."""
import re

# What a terminal would act on rather than show: control characters (escape
# sequences, new lines, carriage returns), line and paragraph separators,
# and the marks that reorder text.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u200e\u200f\u2028\u2029\u202a-\u202e"
                     "\u2066-\u2069]")


def _escaped(found: re.Match) -> str:
    code = ord(found.group())
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: str) -> str:
    """TEXT from a file or a program, with everything a terminal would act
    on written as \\xNN or \\uNNNN, so it shows as it is and cannot forge
    lines or colours of the output."""
    return _UNSAFE.sub(_escaped, text)
