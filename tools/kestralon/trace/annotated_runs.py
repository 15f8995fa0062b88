"""The annotated listing of one benchmark run, from the traces the count and
the estimate come from (tracing.traced()): the first and last traces
simulated with every event's cost, and each address's figures taken as the
difference per run, as the estimate takes its cycles. Figures only."""
from kestralon.trace import annotation as annotations
from kestralon.trace import reader
from kestralon.trace import source_lines
from kestralon.trace import timing
from kestralon.trace import timing_parameters as parameters


def annotate(traces, elf: str, listing: dict, routines: reader.RoutineMap,
             settings: parameters.Settings) -> annotations.Annotation:
    """The per-run annotation of the program at ELF, whose instructions are
    LISTING (disassembly.disassemble of it), from its TRACES
    (tracing.Traces, with registers), at SETTINGS."""
    program = timing.Program(listing, routines)
    tallies = []
    for log in (traces.logs[0], traces.logs[-1]):
        trace = timing.read_events(log, program)
        totals = timing.simulate(trace, settings, len(program.names), detail=True)
        tally = annotations.Tally()
        tally.add(trace, totals.detail, 0, len(trace))
        tallies.append(tally)
    runs = traces.run_counts[-1] - traces.run_counts[0]
    return annotations.build(tallies[-1], runs, program, "run", source_lines.read(elf),
                             before=tallies[0])
