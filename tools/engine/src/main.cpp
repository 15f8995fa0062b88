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

#include "protocol.hpp"
#include "regions.hpp"
#include "results.hpp"
#include "table.hpp"
#include "trace_reader.hpp"

namespace {

using namespace engine;

constexpr uint32_t kThumbBit = 0x20;

class Engine {
public:
    explicit Engine(Table& table)
        : table_(table),
          regions_(table.function_entry >= 0 ? Regions::Mode::Calls
                   : table.region_from >= 0  ? Regions::Mode::Passes
                                             : Regions::Mode::Whole,
                   table.function_entry >= 0 ? table.function_entry : table.region_from,
                   table.region_to, table.settings.size()) {
        for (const Settings& s : table.settings) pipelines_.emplace_back(s, table.routine_count());
        tallied_ = table.detail || regions_.mode() != Regions::Mode::Whole;
    }

    void record(const Record& r) {
        uint32_t pc = r.r[kPc];
        if (pending_) {
            event_.next_pc = pc;
            simulate(event_);
        }
        count(pc);
        regions_.at_record(pc, r.r[13], r.r[14], index_, loops_back(pc), pipelines_);
        const Instruction& i = table_.at(pc, r.psr & kThumbBit);
        bool passed = i.condition < 0 || condition_passes(i.condition, r.psr >> 28);
        uint32_t address = is_memory(i.kind) ? memory_address(i, r.r) : 0;
        int divide = i.kind == Kind::Divide
                         ? divide_latency(i.signed_divide, r.r[i.normal[0] & 15],
                                          r.r[i.normal[1] & 15], passed)
                         : 0;
        event_ = Event{&i, i.routine, passed, 0, address, divide};
        pending_ = true;
        previous_pc_ = pc;
    }

    void finish() {
        if (pending_) {
            event_.next_pc = -1;  // the program's last instruction: no successor
            simulate(event_);
        }
    }

    void write(uint64_t trace_lines, uint64_t records) {
        const Outcome& outcome = regions_.finish();
        Results results;
        results.trace_lines = trace_lines, results.records = records;
        results.pipelines = &pipelines_, results.counts = &counts_, results.outcome = &outcome;
        results.tally = tallied_, results.passes = regions_.mode() != Regions::Mode::Whole;
        results.nested = regions_.nested();
        if (regions_.mode() == Regions::Mode::Calls) {
            results.bounds = &regions_.bounds();
            results.bounds_dropped = regions_.bounds_dropped();
        }
        write_results(stdout, results);
    }

private:
    void simulate(const Event& e) {
        for (size_t s = 0; s < pipelines_.size(); ++s) {
            Charge charge = pipelines_[s].issue(e, s == 0 && tallied_);
            if (s == 0 && tallied_) regions_.tally(e, charge);
        }
        ++index_;
    }

    void count(uint32_t pc) {
        ++counts_.executions[pc];
        if (pending_ && table_.is_entry(pc)) ++counts_.entries[{previous_pc_, pc}];
    }

    // Whether the instruction before an arrival at PC is a branch inside
    // PC's routine (a loop to its first instruction), not a call.
    bool loops_back(uint32_t pc) const {
        if (!pending_) return false;
        Kind kind = event_.instruction->kind;
        return event_.routine == table_.routine_of(pc) && kind != Kind::Call &&
               kind != Kind::CallRegister;
    }

    Table& table_;
    std::vector<Pipeline> pipelines_;
    Regions regions_;
    Counts counts_;
    Event event_{};
    bool pending_ = false, tallied_ = false;
    uint32_t previous_pc_ = 0;
    int64_t index_ = 0;
};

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
