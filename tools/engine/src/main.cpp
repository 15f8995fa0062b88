// kestralon-engine TABLE TRACE: reads the instruction trace TRACE (a file,
// or a FIFO QEMU writes to) once, applies the pipeline model under every
// setting TABLE names, and prints the figures as JSON on standard output.
// kestralon-engine --describe: prints the table's protocol as JSON.
// kestralon-engine --version: prints the hash of the sources it was built
// from, which the harness checks before it trusts the binary.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "model.hpp"
#include "protocol.hpp"
#include "table.hpp"
#include "trace_reader.hpp"

namespace {

using namespace engine;

}  // namespace

#ifndef KESTRALON_ENGINE_SOURCES
#define KESTRALON_ENGINE_SOURCES "unknown"
#endif

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--describe") {
        describe(stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("kestralon-engine sources %s\n", KESTRALON_ENGINE_SOURCES);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestralon-engine TABLE TRACE | --describe\n");
        return 2;
    }
    try {
        Table table(argv[1]);
        Engine engine(table);
        TraceReader reader(argv[2], table.trace_limit,
                           [&engine](const Record& r) { engine.record(r); });
        reader.run();
        engine.finish();
        engine.write(reader.trace_lines(), reader.records());
    } catch (const TraceTooLong&) {
        std::fprintf(stderr, "kestralon-engine: the trace passed its limit\n");
        return kTooLong;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestralon-engine: %s\n", error.what());
        return 2;
    }
    return 0;
}
