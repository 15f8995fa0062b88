#include "pipeline.hpp"

#include <algorithm>
#include <utility>

namespace engine {

Pipeline::Pipeline(const Settings& settings, int routines)
    : core_(settings), by_routine_(static_cast<size_t>(routines), Row{}) {}

// 14.23.1: an instruction joins the one before it when the pair is
// permitted, neither is interlocked, the second reads nothing the first
// writes and neither involves the PC (but for B <label> second).
bool Pipeline::pairs(const Instruction& i, const Cost& cost, int64_t need) const {
    const Instruction* first = core_.previous;
    return core_.settings.dual_issue && first != nullptr && i.pair != Pair::None &&
           cost.cycles - cost.branch_extra == 1 && need <= core_.previous_t &&
           i.thumb == first->thumb && !i.reads_pc && !(i.sources & first->written).any() &&
           permitted_pair(first->pair, i.pair, core_.settings);
}

// The second of a pair costs only what its branching loses.
Charge Pipeline::issue_paired(const Event& e, const Cost& cost) {
    Charge charge;
    charge.cycles = charge.stalls[BranchCost] = cost.branch_extra;
    if (cost.branch_extra) charge.reason = cost.reason;
    core_.previous = nullptr;
    core_.free += cost.branch_extra;
    write_results(e, core_.previous_t, 1, cost, core_);
    track(e);
    core_.after_flush = cost.flush;
    return charge;
}

// 14.8: the cycles of a wait that are the divider's (a divide behind
// another, or a reader of the last divide's result), and the issue cycle a
// divide takes at its end to write its result, moving T.
int64_t Pipeline::divide_wait(const Instruction& i, int64_t need, int64_t& t) {
    Core& c = core_;
    int64_t waited = t - c.free, wait = 0;
    if (i.kind == Kind::Divide && waited && c.resource_free[kIntegerDivider] > c.free) {
        wait = std::min(waited, c.resource_free[kIntegerDivider] - c.free);
    } else if (waited && c.divide_destination >= 0 && i.sources.test(c.divide_destination) &&
               c.ready[c.divide_destination] == c.divide_ready && need >= c.divide_ready) {
        wait = waited;
    }
    if (c.steal >= 0 && c.steal <= t) {
        if (!(c.free <= c.steal && c.steal < t)) {  // unless it waited anyway
            ++t;
            ++wait;
        }
        c.steal = -1;
    }
    return wait;
}

Charge Pipeline::issue(const Event& e, bool want_causes) {
    const Instruction& i = *e.instruction;
    int64_t need = operands_ready(i, core_);
    Cost cost = cost_of(e, core_, need);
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
        if (charge.stalls[Interlock]) split_vfp_wait(i, need, want_causes, charge);
        charge.reason = cost.reason;
        after_issue(e, t, end, cost);
    }
    add(e, charge);
    return charge;
}

// The floating-point unit's own cause: a wait for a VFP
// register or the FPSCR's flags (vfp_timing.py's latencies, VMRS/VMSR
// waiting for all in flight), or a VFP instruction's for the VFP divider
// (vfp_divide_blocks), is a VFP wait; a wait for a core register stays an
// interlock, whoever waits.
void Pipeline::split_vfp_wait(const Instruction& i, int64_t need, bool want_causes,
                              Charge& charge) {
    int r = waited_for(i, need, core_);
    bool vfp = r >= kFpscrFlags || (r < 0 && i.vfp);
    if (vfp) std::swap(charge.stalls[Interlock], charge.stalls[VfpWait]);
    if (!want_causes) return;
    charge.waited_for = r;
    if (r >= 0) charge.producer = core_.producer[r];
}

void Pipeline::after_issue(const Event& e, int64_t t, int64_t end, const Cost& cost) {
    const Instruction& i = *e.instruction;
    Core& c = core_;
    if (i.kind == Kind::Divide) {
        c.divide_destination = i.destinations[0];
        if (e.passed) {
            c.steal = t + e.divide - 1;
            c.resource_free[kIntegerDivider] = t + e.divide;
        }
    } else if (i.resource >= 0 && e.passed) {
        c.resource_free[i.resource] = t + cost.latency;
    }
    c.free = end;
    write_results(e, t, cost.cycles, cost, c);
    track(e);
    if (i.accumulator_forwarded && e.passed)
        for (int r : i.destinations) c.forwarded[r] = t + i.accumulator_forwarded;
    if (i.kind == Kind::Divide) c.divide_ready = c.ready[c.divide_destination];
    if (i.sets_flags && e.passed) c.flags_ready = i.kind == Kind::Multiply ? end + 1 : -1;
    bool lead = can_lead_pair(i, cost, c);
    c.previous = lead ? &i : nullptr;
    c.previous_t = lead ? end - 1 : c.previous_t;
    c.after_flush = cost.flush;
}

// Who wrote each register last, and whether a multiply did (for Table
// B.9's accumulator forwarding and the causes); a failed instruction too,
// as its registers' readiness is set.
void Pipeline::track(const Event& e) {
    const Instruction& i = *e.instruction;
    int width = i.kind == Kind::Multiply ? i.result_width : 0;
    for (int r : i.destinations) {
        core_.multiply_width[r] = width;
        core_.producer[r] = i.address;
        core_.forwarded[r] = -1;
    }
    if (i.sets_flags && e.passed) core_.producer[kFlags] = i.address;
}

void Pipeline::add(const Event& e, const Charge& charge) {
    Row& row = by_routine_[static_cast<size_t>(e.routine)];
    row[0] += charge.cycles;
    row[1] += 1;
    for (int cause = 0; cause < kCauses; ++cause) row[2 + cause] += charge.stalls[cause];
    ++instructions_;
}

}  // namespace engine
