// The in-order issue stage: applies the rules of rules.hpp to one executed
// instruction after another, under one setting of the open parameters.
#pragma once

#include <array>
#include <vector>

#include "rules.hpp"

namespace engine {

// The causes of protocol.def: VfpWait is an interlock on the
// floating-point unit (a VFP register, the FPSCR's flags, or the VFP
// divider), kept apart from the core's own.

// What one instruction cost.
struct Charge {
    int64_t cycles = 0;
    std::array<int64_t, kCauses> stalls{};
    int waited_for = -1;    // the register (or kFlags) an interlock or VFP wait waited for
    int64_t producer = -1;  // the address of the instruction that writes it
    Reason reason = Reason::None;
};

// A routine's row: its cycles, its instructions, then its stalls by cause.
using Row = std::array<int64_t, 2 + kCauses>;

// Aligned to a cache line: each setting's pipeline may run on a thread of its own.
class alignas(64) Pipeline {
public:
    Pipeline(const Settings& settings, int routines);
    // Issues EVENT; with WANT_CAUSES, CHARGE names what an interlock waited for.
    Charge issue(const Event& event, bool want_causes);
    int64_t cycles() const { return core_.free; }
    int64_t instructions() const { return instructions_; }
    const std::vector<Row>& by_routine() const { return by_routine_; }

private:
    bool pairs(const Instruction& i, const Cost& cost, int64_t need) const;
    Charge issue_paired(const Event& event, const Cost& cost);
    void split_vfp_wait(const Instruction& i, int64_t need, bool want_causes, Charge& charge);
    int64_t divide_wait(const Instruction& i, int64_t need, int64_t& t);
    void after_issue(const Event& event, int64_t t, int64_t end, const Cost& cost);
    void track(const Event& event);
    void add(const Event& event, const Charge& charge);
    Core core_;
    std::vector<Row> by_routine_;
    int64_t instructions_ = 0;
};

}  // namespace engine
