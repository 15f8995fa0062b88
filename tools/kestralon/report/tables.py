"""Plain text for the console: summary rows and aligned tables."""

# Values in a summary start in this column.
LABEL_WIDTH = 22


def row(label: str, value, width: int = LABEL_WIDTH) -> str:
    """A summary row: 'label:' padded to WIDTH, then the value (after a
    space, for a label too long for the column)."""
    named = f"{label}:"
    return f"{named:<{width}}{value}" if len(named) < width else f"{named} {value}"


def figure(value) -> str:
    """A figure as a table shows it: thousands grouped, a float with one
    decimal, "-" for none."""
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:,.1f}"
    return f"{value:,}"


def aligned(rows: list, alignment: str, rule: bool = False) -> list:
    """ROWS (lists of cell texts, the header first) as lines. ALIGNMENT has a
    letter per column: 'l' left-aligned, 'r' right-aligned, and for the last
    column '-': written as it is, however long. RULE puts a line of dashes
    under the header."""
    padded = len(alignment) - alignment.endswith("-")
    widths = [max(len(cells[i]) for cells in rows) for i in range(padded)]
    lines = []
    for cells in rows:
        texts = [text.ljust(width) if how == "l" else text.rjust(width)
                 for text, width, how in zip(cells, widths, alignment)]
        lines.append("  ".join(texts + list(cells[padded:])).rstrip())
    if rule:
        dashes = ["-" * width for width in widths] + ["-" * len(cell) for cell in rows[0][padded:]]
        lines.insert(1, "  ".join(dashes))
    return lines
