// What is measured of a trace: the whole of it, every call of one routine
// (from its entry to its return, callees included), or every pass through
// a region (from an arrival at one address to the next arrival at another);
// per address, the tally of what the first setting's instructions cost.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "pipeline.hpp"

namespace engine {

// Interlock, VFP wait: (register, producer); a branch: its reason; divide, multiple: nothing.
using CauseKey = std::tuple<int, int, int64_t, int>;  // cause, register, producer, reason

struct AddressTally {
    int routine = 0;
    int64_t executions = 0, cycles = 0;
    std::array<int64_t, kCauses> stalls{};
    std::map<CauseKey, int64_t> causes;
};

struct Tally {
    std::unordered_map<uint32_t, AddressTally> by_address;
    void add(const Event& event, const Charge& charge) {
        add(by_address[event.instruction->address], event, charge);
    }
    // Adds to ENTRY, EVENT's instruction's own.
    static void add(AddressTally& entry, const Event& event, const Charge& charge);
    void merge(const Tally& other);
};

// Figures of the passes (calls) measured: their tally, the first setting's
// cycles and instructions per pass as histograms, every setting's sum.
struct Outcome {
    Tally tally;
    std::map<int64_t, int64_t> cycles, instructions;
    std::vector<int64_t> sums;
    int64_t passes = 0;
    void merge(const Outcome& other);
};

// An outermost call's bounds (Calls mode), in the order the calls were
// made: its first record and the record after its last (at the return
// address), and every setting's cycles before each; the stretch between one
// call's end and the next call's start is the window between them.
struct Bounds {
    int64_t start, end;
    std::vector<int64_t> start_cycles, end_cycles;
};
constexpr size_t kBoundsLimit = 4096;  // the calls whose bounds are kept

class Regions {
public:
    enum class Mode { Whole, Calls, Passes };
    Regions(Mode mode, int64_t from, int64_t to, size_t settings);
    // Before the instruction at PC (record INDEX) is simulated.
    void at_record(uint32_t pc, uint32_t sp, uint32_t lr, int64_t index, bool loops_back,
                   const std::vector<Pipeline>& pipelines);
    // Whether at_record reads SP and LR at PC (an entry, or an open call's return).
    bool wants_stack(uint32_t pc) const {
        return mode_ == Mode::Calls &&
               (int64_t(pc) == from_ || (!open_.empty() && pc == open_.back().return_address));
    }
    // Whether at_record may begin or end a call or pass at PC.
    bool acts_at(uint32_t pc) const {
        return mode_ == Mode::Calls    ? wants_stack(pc)
               : mode_ == Mode::Passes ? int64_t(pc) == from_ || int64_t(pc) == to_
                                       : false;
    }
    void tally(const Event& event, const Charge& charge);
    // At the trace's end: the outcome over every pass that ended.
    const Outcome& finish();
    int64_t nested() const { return closed_ - total_.passes; }
    Mode mode() const { return mode_; }
    const std::vector<Bounds>& bounds() const { return bounds_; }
    int64_t bounds_dropped() const { return bounds_dropped_; }

private:
    struct Level {
        uint32_t return_address, sp;
        int64_t start;
        std::vector<int64_t> start_cycles;
        Tally tally;
        Outcome closed;  // passes ended inside it, should it never end itself
    };
    void open(uint32_t lr, uint32_t sp, int64_t index, const std::vector<Pipeline>& pipelines);
    void close(int64_t index, const std::vector<Pipeline>& pipelines);
    Mode mode_;
    int64_t from_, to_;
    size_t settings_;
    std::vector<Level> open_;
    Outcome total_;
    // Whole: each instruction's entry of total_'s tally, by its table
    // position (a map's entries do not move), found once.
    std::vector<AddressTally*> whole_;
    int64_t closed_ = 0;
    std::vector<Bounds> bounds_;
    int64_t bounds_dropped_ = 0;
};

}  // namespace engine
