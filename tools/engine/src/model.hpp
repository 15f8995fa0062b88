// The model over one run: every executed instruction, as a record of the
// registers it saw, goes through the pipeline under every setting the table
// names; listeners on its issue count it and measure the regions. Both front ends feed it:
// the text trace's reader (main.cpp) and QEMU's plug-in (plugin.cpp).
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "issuer.hpp"
#include "regions.hpp"
#include "results.hpp"
#include "table.hpp"
#include "trace_reader.hpp"

namespace engine {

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
        issuer_ = std::make_unique<Issuer>(pipelines_, regions_, tallied_, counter_);
    }

    void record(const Record& r) { record(r, table_.at(r.r[kPc], r.psr & kThumbBit)); }

    // The record R of instruction I (the table's entry for R's PC).
    void record(const Record& r, const Instruction& i) {
        uint32_t pc = r.r[kPc];
        if (pending_) {
            event_.next_pc = pc;
            simulate(event_);
        }
        // Where a call or pass may begin or end, the regions read every
        // pipeline's cycles (all that came before must be issued), and
        // whether the arrival loops back.
        bool acts = regions_.acts_at(pc);
        if (acts) issuer_->drain();
        regions_.at_record(pc, r.r[13], r.r[14], index_, acts && loops_back(pc), pipelines_);
        bool passed = i.condition < 0 || condition_passes(i.condition, r.psr >> 28);
        uint32_t address = is_memory(i.kind) ? memory_address(i, r.r) : 0;
        int divide = i.kind == Kind::Divide ? divide_latency(i.signed_divide, r.r[i.normal[0] & 15],
                                                             r.r[i.normal[1] & 15], passed)
                                            : 0;
        event_ = Event{&i, i.routine, passed, 0, address, divide};
        pending_ = true;
    }

    void finish() {
        if (pending_) {
            event_.next_pc = -1;  // the program's last instruction: no successor
            simulate(event_);
        }
        issuer_->drain();
    }

    // Whether the record at PC needs its SP and LR (a call's entry or return).
    bool wants_stack(uint32_t pc) const { return regions_.wants_stack(pc); }
    Table& table() { return table_; }

    void write(uint64_t trace_lines, uint64_t records, std::FILE* out = stdout) {
        const Outcome& outcome = regions_.finish();
        Results results;
        results.trace_lines = trace_lines;
        results.records = records;
        results.pipelines = &pipelines_;
        Counts counts = counter_.counts();
        results.counts = &counts;
        results.outcome = &outcome;
        results.tally = tallied_;
        results.passes = regions_.mode() != Regions::Mode::Whole;
        results.nested = regions_.nested();
        if (regions_.mode() == Regions::Mode::Calls) {
            results.bounds = &regions_.bounds();
            results.bounds_dropped = regions_.bounds_dropped();
        }
        write_results(out, results);
    }

private:
    void simulate(const Event& e) {
        issuer_->add(e);
        ++index_;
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
    Counter counter_;
    std::unique_ptr<Issuer> issuer_;  // after the pipelines, regions and counter it uses
    Event event_{};
    bool pending_ = false, tallied_ = false;
    int64_t index_ = 0;
};

}  // namespace engine
