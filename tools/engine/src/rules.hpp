// The Cortex-R5 timing rules, each in one named place that cites its
// table: Cortex-R4 TRM ARM DDI 0363E chapter 14 "Cycle Timings and
// Interlock Behavior" (repeated by the Cortex-R5 TRM DDI 0460C appendix B)
// and chapter 5 "Prefetch Unit". pipeline.cpp applies them in order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "predictor.hpp"
#include "table.hpp"

namespace engine {

// One executed instruction with what the trace says of it.
struct Event {
    const Instruction* instruction;
    int routine;
    bool passed;
    int64_t next_pc;   // -1 for the trace's last instruction
    uint32_t address;  // the memory address a load or store uses, else 0
    int divide;        // a divide's result latency (14.8), else 0
};

// What the instruction's kind costs, before interlocks and pairing.
struct Cost {
    int64_t cycles = 1;
    int64_t latency = 1;
    int64_t branch_extra = 0;    // cycles lost to branching
    int64_t multiple_extra = 0;  // issue cycles of LDM/STM/LDRD/STRD beyond the first
    bool flush = false;
    bool loaded = false;  // the result comes from memory
    Reason reason = Reason::None;
};

// What the predictor made of a branch, before the branch's cost is known.
struct Prediction {
    bool direction_right = true;  // a conditional's direction was predicted right
    bool return_right = false;    // the return stack's top was the return's target
    bool same_target = false;     // the jump went where it went the time before
};

// The register file's timing (the scoreboard): when each register can be
// read by each class of operand once its writer has issued.
struct RegisterTiming {
    RegisterTiming();
    std::array<int64_t, kRegisters> ready{};          // first cycle readable as a Normal Reg
    std::array<int64_t, kRegisters> address_extra{};  // extra cycles before a Very Early read
    std::array<int64_t, kRegisters> early_extra{};    // extra cycles before an Early read
    std::array<int, kRegisters> multiply_width{};     // width of the multiply that wrote it
    std::array<int64_t, kRegisters> forwarded{};      // readable by a forwarded accumulator, or -1
};

// The dividers (14.8's and the VFP's): when each is free, and the cycle
// the integer divide takes from the issue stage to write its result.
struct Dividers {
    Dividers() : free(kUnits, 0) {}
    std::vector<int64_t> free;  // per unit, the first cycle it is free
    int64_t steal = -1;         // the cycle the last divide writes its result, or -1
    int destination = -1;       // the last divide's result register
    int64_t result_ready = -1;  // when that result is ready
};

// Dual issue (14.23): the instruction that may take a partner.
struct Pairing {
    const Instruction* previous = nullptr;  // issued alone and can take a partner
    int64_t partner_t = 0;                  // the cycle a partner would issue in
    bool after_flush = true;                // the last instruction flushed the pipeline
};

// B.7: the flags of a flag-setting multiply.
struct FlagTiming {
    int64_t ready = -1;  // when they are readable, or -1
};

// One core under one setting: its units, each named by its role.
struct Core {
    explicit Core(const Settings& settings) : settings(settings), predictor(settings) {}
    const Settings settings;
    Predictor predictor;
    RegisterTiming registers;
    Dividers dividers;
    Pairing pairing;
    FlagTiming flags;
    int64_t free = 0;  // first cycle the issue stage is free
};

// The memory address a load or store of EVENT uses, from the registers.
uint32_t memory_address(const Instruction& i, const uint32_t* registers);
bool is_memory(Kind kind);
// 14.8: the result latency of UDIV/SDIV.
int divide_latency(bool is_signed, uint32_t dividend, uint32_t divisor, bool passed);
// Condition CODE against the N, Z, C, V flags (the PSR's top four bits).
bool condition_passes(int code, uint32_t flags);

// 14.1.1, Table 14-2, R5 Table B.9 and B.7: the first cycle the
// instruction's operands let it issue.
int64_t operands_ready(const Instruction& i, const Core& core);
// The register (or kFlags) whose readiness set NEED, or -1.
int waited_for(const Instruction& i, int64_t need, const Core& core);
// Chapter 5: what the prefetch unit's predictor makes of EVENT's branch
// (none for most kinds), which then learns its outcome.
Prediction predict(const Event& event, const Settings& settings, Predictor& predictor);
// The instruction kind's own cost (the tables of chapter 14) given the
// prediction; may move NEED. The core is only read.
Cost cost_of(const Event& event, const Prediction& prediction, const Core& core, int64_t& need);
// The class the instruction takes as the second of a pair (the open
// parameter paired_branches gives predicted branches one).
Pair second_pair_class(const Instruction& i, const Settings& settings);
// 14.23.1: whether classes FIRST and SECOND may dual-issue.
bool permitted_pair(Pair first, Pair second, const Settings& settings);
// Whether the instruction can go first in a pair after issuing with COST.
bool can_lead_pair(const Instruction& i, const Cost& cost, const Core& core);
// The readiness of what the instruction writes, issued at T for CYCLES.
void write_results(const Event& event, int64_t t, int64_t cycles, const Cost& cost, Core& core);

}  // namespace engine
