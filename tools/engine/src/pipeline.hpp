// The in-order issue stage: applies the rules of rules.hpp to one executed
// instruction after another, under one setting of the open parameters.
#pragma once

#include <array>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rules.hpp"

namespace engine {

// The causes of protocol.def: VfpWait is an interlock on the
// floating-point unit (a VFP register, the FPSCR's flags, or the VFP
// divider), kept apart from the core's own.

// What one instruction cost: the issue stage's event, which listeners
// read.
struct Charge {
    int64_t cycles = 0;
    std::array<int64_t, kCauses> stalls{};
    int waited_for = -1;    // the register (or kFlags) an interlock or VFP wait waited for
    int64_t producer = -1;  // the address of the instruction that writes it (LastWriters)
    Reason reason = Reason::None;
};

// A routine's row: its cycles, its instructions, then its stalls by cause.
using Row = std::array<int64_t, 2 + kCauses>;

// A listener on the issue stage: each routine's row of cycles,
// instructions and stalls.
class RoutineRows {
public:
    explicit RoutineRows(int routines) : rows_(static_cast<size_t>(routines), Row{}) {}
    void issued(const Event& event, const Charge& charge);
    int64_t instructions() const { return instructions_; }
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
    int64_t instructions_ = 0;
};

// A listener on the issue stage: the instruction that wrote each register
// (and the flags) last, which the tally names as an interlock's producer.
// A failed instruction counts, as its registers' readiness is set.
class LastWriters {
public:
    LastWriters() { writer_.fill(-1); }
    // The writer of register R (or kFlags) so far, or -1.
    int64_t of(int r) const { return r >= 0 ? writer_[static_cast<size_t>(r)] : -1; }
    void issued(const Event& event);

private:
    std::array<int64_t, kRegisters> writer_;
};

// What the count needs: executions per address, and arrivals at routine
// entries by the address executed just before.
struct Counts {
    std::unordered_map<uint32_t, int64_t> executions;
    std::map<std::pair<uint32_t, uint32_t>, int64_t> entries;
};

// A listener on the issue events (of any one setting: each sees every
// instruction): the count, kept by the instruction's table position.
class Counter {
public:
    void issued(const Event& event);
    Counts counts() const;

private:
    std::vector<int64_t> executions_;  // by Instruction::index
    std::vector<uint32_t> addresses_;  // likewise
    std::map<std::pair<uint32_t, uint32_t>, int64_t> entries_;
    int64_t previous_ = -1;  // the address issued last, or -1
};

// The in-order issue stage of one setting with its per-routine rows.
// Aligned to a cache line: each setting's pipeline may run on a thread of its own.
class alignas(64) Pipeline {
public:
    Pipeline(const Settings& settings, int routines);
    // Issues EVENT and returns its charge, which names what an interlock
    // waited for (not who wrote it: LastWriters).
    Charge issue(const Event& event);
    int64_t cycles() const { return core_.free; }
    int64_t instructions() const { return rows_.instructions(); }
    const std::vector<Row>& by_routine() const { return rows_.rows(); }

private:
    Charge issue_to_core(const Event& event);
    bool pairs(const Instruction& i, const Cost& cost, int64_t need) const;
    Charge issue_paired(const Event& event, const Cost& cost);
    void split_vfp_wait(const Instruction& i, int64_t need, Charge& charge);
    int64_t divide_wait(const Instruction& i, int64_t need, int64_t& t);
    void after_issue(const Event& event, int64_t t, int64_t end, const Cost& cost);
    void track(const Event& event);
    Core core_;
    RoutineRows rows_;
};

}  // namespace engine
