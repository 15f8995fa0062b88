"""The annotated listing of one benchmark run: the program traced with its
registers at the first and last of the estimate's run counts, both traces
simulated with every event's cost, and each address's figures taken as the
difference per run, as the estimate takes its cycles. Figures only."""
import tempfile

from kestralon.errors import INVALID, UserError
from kestralon.program.elf import Elf, ElfError
from kestralon.trace import annotation as annotations
from kestralon.trace import disassembly
from kestralon.trace import estimate
from kestralon.trace import reader
from kestralon.trace import register_trace
from kestralon.trace import source_lines
from kestralon.trace import timing
from kestralon.trace import timing_parameters as parameters

RUN_COUNTS = (estimate.RUN_COUNTS[0], estimate.RUN_COUNTS[-1])


def measure(elf: str, host, timeout: float,
            settings: parameters.Settings) -> annotations.Annotation:
    """The per-run annotation of ELF under HOST at SETTINGS."""
    try:
        routines = reader.RoutineMap.from_elf(Elf(elf))
    except ElfError as error:
        raise UserError(f"{error}; give the path of a built target program") from None
    program = timing.Program(disassembly.disassemble(elf), routines)
    tallies = []
    with tempfile.TemporaryDirectory(prefix="kestralon-annotate-") as scratch:
        for log in estimate.register_traces(elf, host, timeout, RUN_COUNTS, scratch):
            try:
                trace = timing.events(register_trace.records(log), program)
            except (OSError, reader.TraceError) as error:
                raise UserError(f"cannot read the register trace ({error}); check that the "
                                "host writes the registers with its instruction trace",
                                status=INVALID) from None
            totals = timing.simulate(trace, settings, len(program.names), detail=True)
            tally = annotations.Tally()
            tally.add(trace, totals.detail, 0, len(trace))
            tallies.append(tally)
    runs = RUN_COUNTS[-1] - RUN_COUNTS[0]
    return annotations.build(tallies[-1], runs, program, "run", source_lines.read(elf),
                             before=tallies[0])
