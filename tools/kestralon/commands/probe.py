"""./kestralon probe: the project's probe kernels measured under the host,
for each open parameter of the cycle model the value their measurements
imply, written as a parameters file for ./kestralon cycles --parameters."""
import os
import shutil
import tempfile

from kestralon import packages
from kestralon.building import tree_lock, trees
from kestralon.commands import choice
from kestralon.errors import UserError
from kestralon.measuring import command_results, probing
from kestralon.options import add_host_arguments, examples, positive_runs, positive_seconds
from kestralon.plugins import targets
from kestralon.report import probe_report
from kestralon.report.progress import Progress
from kestralon.results import provenance, record, writers
from kestralon.safe_text import printable
from kestralon.model import parameters_file, probe_kernels

SCHEMA = "kestralon-probe/1"  # the --json document: the parameters file and where it went


def add_parser(subparsers) -> None:
    parser = subparsers.add_parser(
        "probe", help="measure the cycle model's open parameters with probe kernels on a board",
        description="Build the probe kernels (probe/) for the target, run each under the host "
                    "and read the core's cycle counter, estimate each under every value of "
                    "the open parameters it probes (traced under QEMU here), and print for "
                    "each parameter the value whose estimate is nearest the measurement and "
                    "how clear that is. Writes the values, and where they came from, as a "
                    "parameters file for ./kestralon cycles --parameters. Under QEMU the "
                    "counter counts instructions: the values then only show that the probe "
                    "works. Run it once per board.",
        epilog=examples("./kestralon probe --target am263x-am243x --host gdb --remote "
                        "localhost:3334 -o am263x-parameters.json",
                        "./kestralon probe --iterations 2400 -o emulated-parameters.json"))
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the parameters file to FILE (default: "
                             "parameters-TARGET.json in the current folder)")
    parser.add_argument("--json", metavar="FILE",
                        help="also write every kernel's figures and each choice as JSON to "
                             "FILE (- for standard output)")
    parser.add_argument("--iterations", type=positive_runs, default=probing.ITERATIONS,
                        metavar="N", help="iterations of each kernel between its clock "
                                          f"readings (default {probing.ITERATIONS:,})")
    parser.add_argument("--timeout", type=positive_seconds, default=120.0, metavar="SECONDS",
                        help="the time limit of any one run of a kernel (default 120)")
    add_host_arguments(parser)
    parser.set_defaults(handler=main, needs=lambda args: packages.for_roles(
        packages.TOOLS, packages.ENGINE, packages.BUILD)
        + packages.for_host(args.host, args.remote), tools=choice.tracing_tools)


def main(args) -> int:
    target = targets.load(args.target)
    output = args.output or f"parameters-{target.name}.json"
    if output == writers.STDOUT:
        raise UserError("-o needs a file name: cycles --parameters reads the file back")
    kernels = probe_kernels.for_target(probe_kernels.load(), target)
    folder = os.path.join(target.build_dir, "probe")

    def elf_of(kernel) -> str:
        return os.path.join(folder, f"{kernel.program}.elf")
    # Every kernel's ELF, built or to be built, is no place for a result.
    built = tuple((elf_of(kernel), f"the ELF probe builds for the kernel {kernel.program}")
                  for kernel in kernels)
    output, json_path = writers.destinations([("-o", output, "json"),
                                              ("--json", args.json, "json")], built)
    host = choice.load_host(args, target)
    trees.build_target(target, tuple(kernel.program for kernel in kernels))
    with tempfile.TemporaryDirectory(prefix="kestralon-probe-") as kept:
        # The kernels are copied out under the tree's lock, so that another
        # command may build the tree while they run on the board.
        with tree_lock.locked(target.build_dir, shared=True):
            for program in {kernel.program for kernel in kernels}:
                shutil.copy2(os.path.join(folder, f"{program}.elf"), kept)
        probe = probing.run(kernels, lambda kernel: os.path.join(kept, f"{kernel.program}.elf"),
                            host, args.iterations, args.timeout, Progress())
    where = record.platform_section(target, host)
    document = parameters_file.document(probe.found(), command_results.probe_source(
        probe, where, host, record.created_now(), provenance.project()))
    writers.write_json(output, document)
    out = writers.report_stream(json_path)
    for line in (probe_report.header_lines(probe, target, host.version()) + [""]
                 + probe_report.parameter_lines(probe) + [""]
                 + probe_report.check_lines(probe)):
        print(line, file=out)
    print(f"parameters file: {printable(output)} (./kestralon cycles --target {target.name} "
          f"--parameters {printable(output)} uses it)", file=out)
    out.flush()
    if json_path:
        # The parameters file's content and where it went.
        writers.write_json(json_path, {"schema": SCHEMA, "parameters_file": output, **document})
    return 0
