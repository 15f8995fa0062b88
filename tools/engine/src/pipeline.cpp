#include "pipeline.hpp"

#include <algorithm>
#include <utility>

namespace engine {

Pipeline::Pipeline(const Settings& settings, int routines) : core_(settings), rows_(routines) {}

// 14.23.1: an instruction joins the one before it when the pair is
// permitted, neither is interlocked, the second reads nothing the first
// writes and neither involves the PC (but for B <label> second).
bool Pipeline::pairs(const Instruction& i, const Cost& cost, int64_t need) const {
    const Instruction* first = core_.pairing.previous;
    Pair second = second_pair_class(i, core_.settings);
    return core_.settings.dual_issue && first != nullptr && second != Pair::None &&
           cost.cycles - cost.branch_extra == 1 && need <= core_.pairing.partner_t &&
           i.thumb == first->thumb && !i.reads_pc && !(i.sources & first->written).any() &&
           permitted_pair(first->pair, second, core_.settings);
}

// The second of a pair costs only what its branching loses.
Charge Pipeline::issue_paired(const Event& e, const Cost& cost) {
    Charge charge;
    charge.cycles = charge.stalls[BranchCost] = cost.branch_extra;
    if (cost.branch_extra) charge.reason = cost.reason;
    core_.pairing.previous = nullptr;
    core_.free += cost.branch_extra;
    write_results(e, core_.pairing.partner_t, 1, cost, core_);
    track(e);
    core_.pairing.after_flush = cost.flush;
    return charge;
}

// 14.8: the cycles of a wait that are the divider's (a divide behind
// another, or a reader of the last divide's result), and the issue cycle a
// divide takes at its end to write its result, moving T.
int64_t Pipeline::divide_wait(const Instruction& i, int64_t need, int64_t& t) {
    Core& c = core_;
    int64_t waited = t - c.free, wait = 0;
    if (i.kind == Kind::Divide && waited && c.dividers.free[kIntegerDivider] > c.free) {
        wait = std::min(waited, c.dividers.free[kIntegerDivider] - c.free);
    } else if (waited && c.dividers.destination >= 0 && i.sources.test(c.dividers.destination) &&
               c.registers.ready[c.dividers.destination] == c.dividers.result_ready &&
               need >= c.dividers.result_ready) {
        wait = waited;
    }
    if (c.dividers.steal >= 0 && c.dividers.steal <= t) {
        if (!(c.free <= c.dividers.steal && c.dividers.steal < t)) {  // unless it waited anyway
            ++t;
            ++wait;
        }
        c.dividers.steal = -1;
    }
    return wait;
}

Charge Pipeline::issue(const Event& e) {
    Charge charge = issue_to_core(e);
    rows_.issued(e, charge);
    return charge;
}

Charge Pipeline::issue_to_core(const Event& e) {
    const Instruction& i = *e.instruction;
    int64_t need = operands_ready(i, core_);
    Prediction prediction = predict(e, core_.settings, core_.predictor);
    Cost cost = cost_of(e, prediction, core_, need);
    Charge charge;
    if (pairs(i, cost, need)) {
        charge = issue_paired(e, cost);
    } else {
        int64_t t = std::max(core_.free, need);
        int64_t divided = divide_wait(i, need, t);
        if (i.kind == Kind::Divide) cost.latency = e.divide;
        int64_t end = t + cost.cycles;
        charge.cycles = end - core_.free;
        charge.stalls = {t - core_.free - divided, divided, cost.branch_extra, cost.multiple_extra,
                         0};
        if (charge.stalls[Interlock]) split_vfp_wait(i, need, charge);
        charge.reason = cost.reason;
        after_issue(e, t, end, cost);
    }
    return charge;
}

// The floating-point unit's own cause: a wait for a VFP
// register or the FPSCR's flags (vfp_timing.py's latencies, VMRS/VMSR
// waiting for all in flight), or a VFP instruction's for the VFP divider
// (vfp_divide_blocks), is a VFP wait; a wait for a core register stays an
// interlock, whoever waits.
void Pipeline::split_vfp_wait(const Instruction& i, int64_t need, Charge& charge) {
    int r = waited_for(i, need, core_);
    bool vfp = r >= kFpscrFlags || (r < 0 && i.vfp);
    if (vfp) std::swap(charge.stalls[Interlock], charge.stalls[VfpWait]);
    charge.waited_for = r;
}

void Pipeline::after_issue(const Event& e, int64_t t, int64_t end, const Cost& cost) {
    const Instruction& i = *e.instruction;
    Core& c = core_;
    if (i.kind == Kind::Divide) {
        c.dividers.destination = i.destinations[0];
        if (e.passed) {
            c.dividers.steal = t + e.divide - 1;
            c.dividers.free[kIntegerDivider] = t + e.divide;
        }
    } else if (i.resource >= 0 && e.passed) {
        c.dividers.free[i.resource] = t + cost.latency;
    }
    c.free = end;
    write_results(e, t, cost.cycles, cost, c);
    track(e);
    if (i.accumulator_forwarded && e.passed)
        for (int r : i.destinations) c.registers.forwarded[r] = t + i.accumulator_forwarded;
    if (i.kind == Kind::Divide) c.dividers.result_ready = c.registers.ready[c.dividers.destination];
    if (i.sets_flags && e.passed) c.flags.ready = i.kind == Kind::Multiply ? end + 1 : -1;
    bool lead = can_lead_pair(i, cost, c);
    c.pairing.previous = lead ? &i : nullptr;
    c.pairing.partner_t = lead ? end - 1 : c.pairing.partner_t;
    c.pairing.after_flush = cost.flush;
}

// Whether a multiply wrote each register last (for Table B.9's
// accumulator forwarding); a failed instruction too, as its registers'
// readiness is set.
void Pipeline::track(const Event& e) {
    const Instruction& i = *e.instruction;
    int width = i.kind == Kind::Multiply ? i.result_width : 0;
    for (int r : i.destinations) {
        core_.registers.multiply_width[r] = width;
        core_.registers.forwarded[r] = -1;
    }
}

void RoutineRows::issued(const Event& e, const Charge& charge) {
    Row& row = rows_[static_cast<size_t>(e.routine)];
    row[0] += charge.cycles;
    row[1] += 1;
    for (int cause = 0; cause < kCauses; ++cause) row[2 + cause] += charge.stalls[cause];
    ++instructions_;
}

void LastWriters::issued(const Event& e) {
    const Instruction& i = *e.instruction;
    for (int r : i.destinations) writer_[r] = i.address;
    if (i.sets_flags && e.passed) writer_[kFlags] = i.address;
}

void Counter::issued(const Event& e) {
    const Instruction& i = *e.instruction;
    auto at = static_cast<size_t>(i.index);
    if (at >= executions_.size()) {
        executions_.resize(std::max(at + 1, 2 * executions_.size()), 0);
        addresses_.resize(executions_.size(), 0);
    }
    ++executions_[at];
    addresses_[at] = i.address;
    if (i.entry && previous_ >= 0) ++entries_[{static_cast<uint32_t>(previous_), i.address}];
    previous_ = i.address;
}

Counts Counter::counts() const {
    Counts counts;
    counts.entries = entries_;
    for (size_t at = 0; at < executions_.size(); ++at)
        if (executions_[at]) counts.executions[addresses_[at]] = executions_[at];
    return counts;
}

}  // namespace engine
