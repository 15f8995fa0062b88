// The trace engine's issue stage on events built by hand: the published
// examples that the target's timing cases also trace through QEMU
// (tests/tools/cycles_target_test.py), as the manual counts them, with
// dual issue off.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipeline.hpp"
#include "predictor.hpp"

namespace {

using engine::Charge;
using engine::Event;
using engine::Instruction;
using engine::Kind;
using engine::Pipeline;
using engine::Reason;
using engine::Settings;

constexpr uint32_t kData = 0x2000;  // a doubleword-aligned data address

using Registers = std::initializer_list<uint8_t>;

Instruction data(Registers normal, Registers early, uint8_t destination) {
    Instruction i;
    i.kind = Kind::Data;
    i.normal = normal;
    i.early = early;
    i.destinations = {destination};
    return i;
}

// LDR or STR Rt, [Rn]: the base a Very Early Reg, a store's data a Late one.
Instruction transfer(Kind kind, uint8_t rt, uint8_t rn) {
    Instruction i;
    i.kind = kind;
    i.base = rn;
    i.very_early = {rn};
    if (kind == Kind::Load) {
        i.destinations = {rt};
        i.latency = 2;  // the table file's LDR
    } else {
        i.late = {rt};
    }
    return i;
}

// LDMIA or STMIA R0, {R1-R7}.
Instruction multiple(Kind kind) {
    Instruction i;
    i.kind = kind;
    i.base = 0;
    i.very_early = {0};
    i.register_list = {1, 2, 3, 4, 5, 6, 7};
    if (kind == Kind::LoadMultiple)
        i.destinations = i.register_list;
    else
        i.late = i.register_list;
    return i;
}

Instruction branch(Kind kind, Registers normal = {}) {
    Instruction i;
    i.kind = kind;
    i.normal = normal;
    i.is_return = kind == Kind::BranchRegister;
    return i;
}

struct Case {
    std::string name;
    std::vector<Instruction> sequence;  // at 0x1000 on, in order
    int64_t cycles;                     // the manual's
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Instructions that read and write no register, so that every register's
// last write is long past (in a trace the registers a sequence reads were
// written long before it).
constexpr int kWarmUp = 4;

// The charges of the sequence, issued after the warm-up, one instruction
// after another (each ARM, the next at the next address); the last goes to
// LAST_NEXT_PC if given.
std::vector<Charge> issue(std::vector<Instruction>& sequence, Pipeline& pipeline,
                          int64_t last_next_pc = -1) {
    Instruction plain;
    for (int n = 0; n < kWarmUp; ++n) {
        plain.address = 0x800 + 4 * static_cast<uint32_t>(n);
        pipeline.issue(Event{&plain, 0, true, plain.address + 4, 0, 0});
    }
    std::vector<Charge> charges;
    for (size_t n = 0; n < sequence.size(); ++n) {
        Instruction& i = sequence[n];
        i.address = 0x1000 + 4 * static_cast<uint32_t>(n);
        for (int r : i.normal) i.sources.set(r);
        bool last = n + 1 == sequence.size();
        int64_t next = last && last_next_pc >= 0 ? last_next_pc : i.address + 4;
        uint32_t address = engine::is_memory(i.kind) ? kData : 0;
        charges.push_back(pipeline.issue(Event{&i, 0, true, next, address, 0}));
    }
    return charges;
}

Settings dual_issue_off() {
    Settings settings;
    settings.dual_issue = false;
    return settings;
}

class PublishedExample : public testing::TestWithParam<Case> {};

TEST_P(PublishedExample, TakesTheManualsCycles) {
    Case c = GetParam();
    Pipeline pipeline(dual_issue_off(), 1);
    std::vector<Charge> charges = issue(c.sequence, pipeline);
    int64_t charged = 0;
    for (const Charge& charge : charges) charged += charge.cycles;
    EXPECT_EQ(charged, c.cycles);
    EXPECT_EQ(pipeline.cycles(), kWarmUp + c.cycles);
    EXPECT_EQ(pipeline.instructions(), kWarmUp + static_cast<int64_t>(c.sequence.size()));
    EXPECT_EQ(pipeline.by_routine()[0][0], kWarmUp + c.cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Chapter14, PublishedExample,
    testing::Values(
        // Table 14-2 Register interlock examples.
        Case{"ldr_add_independent", {transfer(Kind::Load, 1, 2), data({5, 4}, {}, 6)}, 2},
        Case{"add_add_dependent", {data({2, 3}, {}, 1), data({6, 1}, {}, 9)}, 2},
        Case{"ldr_add_dependent", {transfer(Kind::Load, 1, 2), data({5, 1}, {}, 6)}, 3},
        Case{"add_then_address", {data({5, 6}, {}, 2), transfer(Kind::Load, 1, 2)}, 4},
        Case{"ldr_then_address", {transfer(Kind::Load, 1, 2), transfer(Kind::Load, 5, 1)}, 4},
        Case{"ldr_then_store_data", {transfer(Kind::Load, 1, 2), transfer(Kind::Store, 1, 3)}, 2},
        // 14.3.3: the shifter's operand an Early Reg.
        Case{"shifted_operand", {data({2, 3}, {}, 1), data({5}, {1}, 4)}, 3},
        Case{"unshifted_operand", {data({2, 3}, {}, 1), data({1}, {9}, 4)}, 2},
        // 14.13.3: load and store multiples.
        Case{"ldm_last_register_used", {multiple(Kind::LoadMultiple), data({10, 7}, {}, 10)}, 6},
        Case{"ldm_early_register_used", {multiple(Kind::LoadMultiple), data({10, 3}, {}, 10)}, 5},
        Case{"stm_then_write", {multiple(Kind::StoreMultiple), data({10, 11}, {}, 7)}, 5},
        // Table 14-10: B <label>, predicted.
        Case{"branch_taken", {branch(Kind::Branch)}, 1}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The charge names the interlock: its cycles and the register waited for.
TEST(IssueEvent, AnInterlockNamesItsRegister) {
    std::vector<Instruction> sequence = {transfer(Kind::Load, 1, 2), data({5, 1}, {}, 6)};
    Pipeline pipeline(dual_issue_off(), 1);
    std::vector<Charge> charges = issue(sequence, pipeline);
    EXPECT_EQ(charges[1].cycles, 2);
    EXPECT_EQ(charges[1].stalls[engine::Interlock], 1);
    EXPECT_EQ(charges[1].waited_for, 1);
}

// Table 14-10: BX lr is 1 cycle when the return stack holds its target
// (the BL before it pushed it), 9 when it does not.
TEST(IssueEvent, AReturnCostsByTheReturnStack) {
    std::vector<Instruction> call = {branch(Kind::Call), branch(Kind::BranchRegister, {14})};
    Pipeline predicted(dual_issue_off(), 1);
    std::vector<Charge> charges = issue(call, predicted, 0x1004);
    EXPECT_EQ(predicted.cycles(), kWarmUp + 2);
    EXPECT_EQ(charges[1].reason, Reason::Bubble);

    std::vector<Instruction> alone = {data({}, {}, 14), branch(Kind::BranchRegister, {14})};
    Pipeline missed(dual_issue_off(), 1);
    charges = issue(alone, missed, 0x1008);
    EXPECT_EQ(missed.cycles(), kWarmUp + 10);
    EXPECT_EQ(charges[1].stalls[engine::BranchCost], 8);
    EXPECT_EQ(charges[1].reason, Reason::ReturnMissed);
}

// 14.23.1 and the open parameter paired_branches, dual issue on: after a
// load that can lead a pair, B <label> goes beside it either way, a BL
// only when every branch the prefetch unit predicts may go second.
TEST(IssueEvent, ABranchBesideALoadByPairedBranches) {
    struct Row {
        Kind second;
        engine::PairedBranches paired;
        int64_t cycles;
    };
    for (Row row : {Row{Kind::Branch, engine::PairedBranches::B, 1},
                    Row{Kind::Branch, engine::PairedBranches::Predicted, 1},
                    Row{Kind::Call, engine::PairedBranches::B, 2},
                    Row{Kind::Call, engine::PairedBranches::Predicted, 1}}) {
        Instruction load = transfer(Kind::Load, 1, 2);
        load.pair = engine::Pair::LoadStore;
        Instruction second = branch(row.second);
        if (row.second == Kind::Branch) second.pair = engine::Pair::Branch;
        std::vector<Instruction> sequence = {load, second};
        Settings settings;
        settings.paired_branches = row.paired;
        Pipeline pipeline(settings, 1);
        issue(sequence, pipeline);
        EXPECT_EQ(pipeline.cycles(), kWarmUp + row.cycles)
            << (row.second == Kind::Call ? "bl" : "b") << " paired "
            << static_cast<int>(row.paired);
    }
}

// 5.2.2 and the open parameter pattern_history: a branch taken every other
// time, after seven branches never taken and one always taken, meets the
// same global history every time: a plain hint mispredicts it every time,
// the held one every other time; its own outcomes predict it.
TEST(Predictor, APatternBehindOtherBranchesByWhoseOutcomes) {
    struct Row {
        engine::PatternHistory history;
        engine::Hysteresis hysteresis;
        int missed;  // of the last 40
    };
    for (Row row : {Row{engine::PatternHistory::Global, engine::Hysteresis::None, 40},
                    Row{engine::PatternHistory::Global, engine::Hysteresis::Hold, 20},
                    Row{engine::PatternHistory::PerBranch, engine::Hysteresis::None, 0},
                    Row{engine::PatternHistory::PerBranch, engine::Hysteresis::Hold, 0}}) {
        Settings settings;
        settings.pattern_history = row.history;
        settings.thrash_hysteresis = row.hysteresis;
        engine::Predictor predictor(settings);
        int missed = 0;
        for (int run = 0; run < 60; ++run) {
            for (uint32_t n = 0; n < 7; ++n) predictor.direction(0x1000 + 4 * n, false);
            predictor.direction(0x101c, true);
            bool right = predictor.direction(0x1020, run % 2 == 0);
            predictor.direction(0x1024, true);
            if (run >= 20 && !right) ++missed;
        }
        EXPECT_EQ(missed, row.missed) << static_cast<int>(row.history) << " "
                                      << static_cast<int>(row.hysteresis);
    }
}

// The count hears every issued instruction: executions by address, and an
// arrival at a routine's entry by the address before it (none before the
// first instruction); an instruction met late, far down the table, counts
// as one listed.
TEST(CountEvent, CountsExecutionsAndArrivalsAtEntries) {
    Instruction caller = data({}, {}, 1), entry = data({}, {}, 2), late = data({}, {}, 3);
    caller.address = 0x1000;
    entry.address = 0x2000;
    entry.entry = true;
    entry.index = 1;
    late.address = 0x3000;
    late.index = 40;
    engine::Counter counter;
    for (const Instruction* i : {&entry, &caller, &entry, &late, &entry, &caller, &entry})
        counter.issued(Event{i, 0, true, 0, 0, 0});
    engine::Counts counts = counter.counts();
    EXPECT_EQ(counts.executions, (std::unordered_map<uint32_t, int64_t>{
                                     {0x1000, 2}, {0x2000, 4}, {0x3000, 1}}));
    using Arrival = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(counts.entries,
              (std::map<Arrival, int64_t>{{{0x1000, 0x2000}, 2}, {{0x3000, 0x2000}, 1}}));
}

}  // namespace
