"""The annotated listing of one benchmark run, from the engine's passes over
the traced runs the count and the estimate come from: each address's
figures at the first and last run counts (the first setting's, tallied by
the engine) and taken as the difference per run, as the estimate takes its
cycles. Figures only."""
from kestralon.model import annotation as annotations
from kestralon.trace import source_lines


def annotate(runs: list, run_counts: tuple, elf: str, program,
             whole: bool = False) -> annotations.Annotation:
    """The per-run annotation of the program at ELF (engine_table.TracedProgram
    PROGRAM) from the engine's RUNS at RUN_COUNTS, traced with the tally;
    WHOLE: of the whole program, a program that reads no run count."""
    before, after = (annotations.Tally(run.tally) for run in (runs[0], runs[-1]))
    steps = run_counts[-1] - run_counts[0]
    if whole:  # the whole of one trace
        return annotations.build(before, 1, program, "program", source_lines.read(elf))
    return annotations.build(after, steps, program, "run", source_lines.read(elf),
                             before=before)
