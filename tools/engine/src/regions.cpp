#include "regions.hpp"

#include <algorithm>

namespace engine {

void Tally::add(AddressTally& entry, const Event& e, const Charge& charge) {
    entry.routine = e.routine;
    ++entry.executions;
    entry.cycles += charge.cycles;
    for (int cause = 0; cause < kCauses; ++cause) {
        int64_t stalled = charge.stalls[cause];
        if (!stalled) continue;
        entry.stalls[cause] += stalled;
        CauseKey key{cause, -1, -1, 0};
        if (cause == Interlock || cause == VfpWait)
            key = {cause, charge.waited_for, charge.producer, 0};
        if (cause == BranchCost) key = {cause, -1, -1, static_cast<int>(charge.reason)};
        entry.causes[key] += stalled;
    }
}

void Tally::merge(const Tally& other) {
    for (const auto& [address, from] : other.by_address) {
        AddressTally& entry = by_address[address];
        entry.routine = from.routine;
        entry.executions += from.executions;
        entry.cycles += from.cycles;
        for (int cause = 0; cause < kCauses; ++cause) entry.stalls[cause] += from.stalls[cause];
        for (const auto& [key, cycles] : from.causes) entry.causes[key] += cycles;
    }
}

void Outcome::merge(const Outcome& other) {
    tally.merge(other.tally);
    for (const auto& [value, times] : other.cycles) cycles[value] += times;
    for (const auto& [value, times] : other.instructions) instructions[value] += times;
    if (sums.size() < other.sums.size()) sums.resize(other.sums.size(), 0);
    for (size_t s = 0; s < other.sums.size(); ++s) sums[s] += other.sums[s];
    passes += other.passes;
}

Regions::Regions(Mode mode, int64_t from, int64_t to, size_t settings)
    : mode_(mode), from_(from), to_(to), settings_(settings) {
    total_.sums.assign(settings, 0);
}

// A call begins at an arrival at the routine's entry other than a branch
// from inside it, and ends when execution reaches the return address (LR
// at entry) with the stack pointer it had at entry, so recursive calls
// nest. A pass begins at an arrival at FROM and ends at the next at TO.
void Regions::at_record(uint32_t pc, uint32_t sp, uint32_t lr, int64_t index, bool loops_back,
                        const std::vector<Pipeline>& pipelines) {
    if (mode_ == Mode::Whole) return;
    if (mode_ == Mode::Calls) {
        if (!open_.empty() && pc == open_.back().return_address && sp == open_.back().sp)
            close(index, pipelines);
        if (int64_t(pc) == from_ && !loops_back) open(lr & ~1u, sp, index, pipelines);
        return;
    }
    if (!open_.empty() && int64_t(pc) == to_) close(index, pipelines);
    if (open_.empty() && int64_t(pc) == from_) open(0, 0, index, pipelines);
}

void Regions::open(uint32_t lr, uint32_t sp, int64_t index,
                   const std::vector<Pipeline>& pipelines) {
    Level level{lr, sp, index, {}, {}, {}};
    for (const Pipeline& p : pipelines) level.start_cycles.push_back(p.cycles());
    level.closed.sums.assign(settings_, 0);
    open_.push_back(std::move(level));
}

void Regions::close(int64_t index, const std::vector<Pipeline>& pipelines) {
    Level level = std::move(open_.back());
    open_.pop_back();
    ++closed_;
    Outcome pass;
    pass.tally = std::move(level.tally);
    pass.sums.assign(settings_, 0);
    for (size_t s = 0; s < pipelines.size(); ++s)
        pass.sums[s] = pipelines[s].cycles() - level.start_cycles[s];
    if (!pipelines.empty()) pass.cycles[pass.sums[0]] = 1;
    pass.instructions[index - level.start] = 1;
    pass.passes = 1;
    if (mode_ == Mode::Calls && open_.empty()) {
        if (bounds_.size() < kBoundsLimit) {
            Bounds b{level.start, index, std::move(level.start_cycles), {}};
            for (const Pipeline& p : pipelines) b.end_cycles.push_back(p.cycles());
            bounds_.push_back(std::move(b));
        } else {
            ++bounds_dropped_;
        }
    }
    if (open_.empty()) {
        total_.merge(pass);
    } else {
        // Inside another call: counted in it, or on its own should that
        // call never return.
        open_.back().tally.merge(pass.tally);
        open_.back().closed.merge(pass);
    }
}

void Regions::tally(const Event& e, const Charge& charge) {
    if (mode_ == Mode::Whole) {
        auto at = static_cast<size_t>(e.instruction->index);
        if (at >= whole_.size()) whole_.resize(std::max(at + 1, 2 * whole_.size()), nullptr);
        AddressTally*& entry = whole_[at];
        if (entry == nullptr) entry = &total_.tally.by_address[e.instruction->address];
        Tally::add(*entry, e, charge);
    } else if (!open_.empty())
        open_.back().tally.add(e, charge);
}

const Outcome& Regions::finish() {
    // Calls that never returned: the calls that ended inside them count.
    while (!open_.empty()) {
        Outcome inner = std::move(open_.back().closed);
        open_.pop_back();
        if (open_.empty())
            total_.merge(inner);
        else
            open_.back().closed.merge(inner);
    }
    return total_;
}

}  // namespace engine
