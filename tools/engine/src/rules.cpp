#include "rules.hpp"

#include <algorithm>

namespace engine {

RegisterTiming::RegisterTiming() {
    address_extra.fill(2);
    early_extra.fill(1);
    forwarded.fill(-1);
}

bool is_memory(Kind kind) {
    return kind == Kind::Load || kind == Kind::Store || kind == Kind::LoadDouble ||
           kind == Kind::StoreDouble || kind == Kind::LoadMultiple || kind == Kind::StoreMultiple;
}

bool condition_passes(int code, uint32_t flags) {
    bool n = flags & 8, z = flags & 4, c = flags & 2, v = flags & 1;
    switch (code) {  // eq ne cs cc mi pl vs vc hi ls ge lt gt le al
        case 0: return z;
        case 1: return !z;
        case 2: return c;
        case 3: return !c;
        case 4: return n;
        case 5: return !n;
        case 6: return v;
        case 7: return !v;
        case 8: return c && !z;
        case 9: return !c || z;
        case 10: return n == v;
        case 11: return n != v;
        case 12: return !z && n == v;
        case 13: return z || n != v;
        default: return true;
    }
}

namespace {

// A register's value as the instruction reads it: the PC reads as its
// address plus 8 (ARM) or 4 (Thumb, word-aligned).
int64_t value(const Instruction& i, const uint32_t* r, int number) {
    if (number == kPc) return i.thumb ? ((r[kPc] & ~3u) + 4) : int64_t(r[kPc]) + 8;
    return number >= 0 && number < 16 ? r[number] : 0;
}

int leading_zeros(uint32_t value) { return value == 0 ? 32 : __builtin_clz(value); }

}  // namespace

uint32_t memory_address(const Instruction& i, const uint32_t* r) {
    int64_t base = value(i, r, i.base);
    if (i.kind == Kind::LoadMultiple || i.kind == Kind::StoreMultiple) {
        int64_t count = static_cast<int64_t>(i.register_list.size());
        int64_t start[] = {base, base + 4, base - 4 * count + 4, base - 4 * count};
        return static_cast<uint32_t>(start[static_cast<int>(i.mode)] & 0xFFFFFFFF);
    }
    if (!i.pre_indexed) return static_cast<uint32_t>(base);
    int64_t offset = i.offset_immediate;
    if (i.offset_register >= 0) {
        offset = value(i, r, i.offset_register) << std::max(i.offset_shift, 0);
        if (i.offset_negative) offset = -offset;
    }
    return static_cast<uint32_t>((base + offset) & 0xFFFFFFFF);
}

// 14.8: 3 (UDIV) or 4 (SDIV) plus max(floor((clz(B) - clz(A) + 1) / 2), 0),
// negative operands negated first; 3 when the condition fails or B is zero.
int divide_latency(bool is_signed, uint32_t dividend, uint32_t divisor, bool passed) {
    if (!passed || divisor == 0) return 3;
    if (is_signed) {
        if (dividend & 0x80000000u) dividend = 0u - dividend;
        if (divisor & 0x80000000u) divisor = 0u - divisor;
    }
    int steps = std::max((leading_zeros(divisor) - leading_zeros(dividend) + 1) / 2, 0);
    return (is_signed ? 4 : 3) + steps;
}

// When each operand class is read (14.1.1, Table 14-2): a Normal Reg once
// its producer's latency has passed, an Early Reg one cycle later, a Very
// Early Reg (addresses) the register's own extra cycles later, a Late Reg
// one cycle sooner. R5 Table B.9: accumulators read late unless the table
// lists none, one cycle sooner still from a multiply of the same width. A
// VFP multiply-accumulate's from the one before it: GCC's Cortex-R4F
// description, 'mac->mac has an extra forwarding path' (3 cycles after its
// issue where other readers wait 6).
static int64_t accumulator_need(const Instruction& i, const Core& c, int r) {
    if (i.accumulator_forwarded && c.registers.forwarded[r] >= 0) return c.registers.forwarded[r];
    int64_t late = i.accumulator_late ? 1 : 0;
    bool same_width =
        c.registers.multiply_width[r] != 0 && c.registers.multiply_width[r] == i.result_width;
    return c.registers.ready[r] - late - (same_width ? 1 : 0);
}

// A load or store's address register: Table 14-2 (B.2) names the base a
// Very Early Reg, needed its register's extra cycles early (2 after an ALU
// result, 1 after a load); an offset register's class no table gives (open
// parameter address_offset_register: as the base, or as an Early Reg, the
// shifter's operand it is, 1 early at most).
static int64_t address_need(const Instruction& i, const Core& c, int r) {
    int64_t extra = c.registers.address_extra[r];
    bool early = c.settings.address_offset_register == AddressOffsetRegister::Early;
    if (early && r == i.offset_register && r != i.base) extra = std::min<int64_t>(extra, 1);
    return c.registers.ready[r] + extra;
}

int64_t operands_ready(const Instruction& i, const Core& c) {
    int64_t need = 0;
    for (int r : i.normal) need = std::max(need, c.registers.ready[r]);
    for (int r : i.early) need = std::max(need, c.registers.ready[r] + c.registers.early_extra[r]);
    for (int r : i.very_early) need = std::max(need, address_need(i, c, r));
    for (int r : i.late) need = std::max(need, c.registers.ready[r] - 1);
    for (int r : i.accumulators) need = std::max(need, accumulator_need(i, c, r));
    if (c.flags.ready >= 0) {
        // B.7: after a flag-setting multiply, a conditional instruction waits
        // one cycle (a conditional multiply two), a flag-setting one one cycle
        // unless it is a flag-setting multiply.
        bool multiply = i.kind == Kind::Multiply;
        if (i.condition >= 0) need = std::max(need, c.flags.ready + (multiply ? 1 : 0));
        if (i.sets_flags && !multiply) need = std::max(need, c.flags.ready);
    }
    return need;
}

int waited_for(const Instruction& i, int64_t need, const Core& c) {
    for (int r : i.normal)
        if (c.registers.ready[r] == need) return r;
    for (int r : i.early)
        if (c.registers.ready[r] + c.registers.early_extra[r] == need) return r;
    for (int r : i.very_early)
        if (address_need(i, c, r) == need) return r;
    for (int r : i.late)
        if (c.registers.ready[r] - 1 == need) return r;
    for (int r : i.accumulators)
        if (accumulator_need(i, c, r) == need) return r;
    if (need == c.flags.ready || need == c.flags.ready + 1) return kFlags;
    return -1;
}

namespace {

// Table 14-10 and 14-18: a return (BX Rm, LDM/POP with the PC) costs
// nothing more with a correct return-stack prediction, 8 more with a wrong
// one, 7 more for a wrongly predicted condition; a branch that is no return
// (AS_RETURN false) 8 more, the return stack untouched.
int64_t return_penalty(const Event& e, const Prediction& p, const Core& c, Reason& reason,
                       bool as_return) {
    const Instruction& i = *e.instruction;
    if (i.condition >= 0 && !p.direction_right) {
        reason = Reason::Mispredicted;
        return 7;
    }
    if (!e.passed) return 0;
    if (!as_return) {
        reason = Reason::Unpredicted;
        return 8;
    }
    if (p.return_right) {
        reason = Reason::Bubble;
        return c.settings.taken_branch_bubble;
    }
    reason = Reason::ReturnMissed;
    return 8;
}

// A jump through a table (TBB, TBH, a load to the PC that is no return),
// the open parameter jump_table_branch: chapter 5 names the branches the
// prefetch unit predicts and the returns its stack does, and these are
// none ('unpredicted', Tables 14-10 and 14-13: 8 more); 'predicted': a
// memory of each jump's last target, a jump to the same one as a
// correctly predicted taken branch (B <label>'s 1, and the bubble).
int64_t jump_extra(const Prediction& p, const Core& c, Reason& reason) {
    bool predicted = c.settings.jump_table_branch == JumpTableBranch::Predicted;
    if (predicted && p.same_target) {
        reason = Reason::Bubble;
        return c.settings.taken_branch_bubble;
    }
    reason = Reason::Unpredicted;
    return 8;
}

// Table 14-13: a load to the PC that is not a return costs 8 more than the
// load (9 or 11), a wrongly predicted condition 8. A return (LDR pc, [sp],
// #4) is taken as BX <Rm>: 1 with a right return-stack prediction, 9 without.
void load_to_pc(const Event& e, const Prediction& p, const Core& c, Cost& cost) {
    const Instruction& i = *e.instruction;
    if (!e.passed) {
        if (i.condition >= 0 && !p.direction_right) {
            cost.cycles = 8;
            cost.flush = true;
            cost.reason = Reason::Mispredicted;
        }
    } else if (i.is_return) {
        cost.cycles = 1 + return_penalty(e, p, c, cost.reason, true);
        cost.flush = true;
    } else {
        cost.cycles += jump_extra(p, c, cost.reason);
        cost.flush = true;
    }
    cost.branch_extra = cost.cycles - 1;
}

// A data-processing write to the PC: never predicted (open parameter
// pc_write_cycles).
void data_rule(const Event& e, const Prediction&, const Core& c, Cost& cost, int64_t&) {
    if (e.instruction->writes_pc && e.passed) {
        cost.cycles = c.settings.pc_write_cycles;
        cost.flush = true;
        cost.branch_extra = cost.cycles - 1;
        cost.reason = Reason::Unpredicted;
    }
}

// Table 14-12: 1 or 3 issue cycles, one more when the access is not aligned
// to its size; a load's result latency one more than that: the table
// file's latency (LDR's 2) for one issue cycle, each further cycle one
// later. A VLDR's is its vfp_timing class's, to a VFP reader: VLDR Sd 2
// (GCC's cortex-r4f.md cortex_r4_floads), VLDR Dd 8 (cortex_r4_f_memd).
void single_transfer_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost,
                          int64_t&) {
    const Instruction& i = *e.instruction;
    cost.cycles = i.three_cycle ? 3 : 1;
    if (e.address % static_cast<uint32_t>(i.access_size)) cost.cycles += 1;
    cost.latency = cost.cycles + i.latency - 1;
    cost.loaded = i.kind == Kind::Load;
    if (i.writes_pc) load_to_pc(e, p, c, cost);
}

// Table 14-15: 1 cycle (2 with base writeback) if doubleword aligned, 2 if
// not; 3 (4) for the negative register offset form.
void double_transfer_rule(const Event& e, const Prediction&, const Core&, Cost& cost, int64_t&) {
    const Instruction& i = *e.instruction;
    bool slow = i.writeback || e.address % 8 != 0;
    cost.cycles = i.three_cycle ? (slow ? 4 : 3) : (slow ? 2 : 1);
    cost.latency = i.three_cycle ? 4 : 2;
    cost.loaded = i.kind == Kind::LoadDouble;
    cost.multiple_extra = cost.cycles - 1;
}

// 14.13: two registers a cycle on the 64-bit path, the first alone when the
// start address is not doubleword aligned (LDMIA R0,{R1-R7}: 4 issue
// cycles). Table 14-18: with the PC, m when the return stack predicts the
// return, m + 8 when not, m + 7 for a wrongly predicted condition.
void multiple_transfer_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost,
                            int64_t&) {
    const Instruction& i = *e.instruction;
    int64_t count = static_cast<int64_t>(i.register_list.size());
    cost.cycles = e.address % 8 == 0 ? (count + 1) / 2 : count / 2 + 1;
    cost.multiple_extra = cost.cycles - 1;
    cost.loaded = i.kind == Kind::LoadMultiple;
    if (i.writes_pc && e.passed) {
        cost.branch_extra = return_penalty(e, p, c, cost.reason, i.is_return);
        cost.cycles += cost.branch_extra;
        cost.flush = true;
    }
}

// R5 Table B.9 (multiplies), and any class whose issue cycles and result
// latency the table file gives; a class with a unit (a divider) waits for it.
void fixed_rule(const Event& e, const Prediction&, const Core& c, Cost& cost, int64_t& need) {
    const Instruction& i = *e.instruction;
    cost.cycles = i.cycles;
    cost.latency = i.latency;
    if (i.resource >= 0) need = std::max(need, c.dividers.free[i.resource]);
}

// 14.8: one divide at a time.
void divide_rule(const Event&, const Prediction&, const Core& c, Cost&, int64_t& need) {
    need = std::max(need, c.dividers.free[kIntegerDivider]);
}

// Table 14-10: B <label> 1 cycle when predicted correctly, 8 when not.
void branch_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost, int64_t&) {
    const Instruction& i = *e.instruction;
    int64_t bubble = c.settings.taken_branch_bubble;
    if (i.condition < 0)
        cost.cycles = 1 + bubble;
    else
        cost.cycles = p.direction_right ? 1 + (e.passed ? bubble : 0) : 8;
    cost.branch_extra = cost.cycles - 1;
    cost.flush = e.passed || cost.cycles == 8;
    cost.reason = cost.cycles == 8 ? Reason::Mispredicted : Reason::Bubble;
}

// Table 14-10: BL, BLX <label> as B, and a return-stack push (5.3).
void call_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost, int64_t&) {
    const Instruction& i = *e.instruction;
    bool right = i.condition < 0 || p.direction_right;
    cost.cycles = right ? 1 + (e.passed ? c.settings.taken_branch_bubble : 0) : 8;
    cost.branch_extra = cost.cycles - 1;
    cost.flush = e.passed || !right;
    cost.reason = right ? Reason::Bubble : Reason::Mispredicted;
}

// Table 14-10: BLX <Rm> 9 cycles, and a return-stack push.
void call_register_rule(const Event& e, const Prediction&, const Core&, Cost& cost, int64_t&) {
    if (!e.passed) return;
    cost.cycles = 9;
    cost.flush = true;
    cost.branch_extra = 8;
    cost.reason = Reason::Unpredicted;
}

// Table 14-10: BX <Rm> 1 with a correct return-stack prediction, 9 with a
// wrong one; 8 for a wrongly predicted condition.
void branch_register_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost,
                          int64_t&) {
    cost.branch_extra = return_penalty(e, p, c, cost.reason, e.instruction->is_return);
    cost.cycles = 1 + cost.branch_extra;
    cost.flush = e.passed || cost.branch_extra == 7;
}

// A linker veneer's BX (BX PC, or a BX in a routine ld names as a veneer),
// the open parameter veneer_branch: 5.3 lists BX Rm among the returns, but
// a veneer's BX is none. 'unpredicted': resolved as it executes, as BLX
// <Rm> (Table 14-10: 9), the return stack untouched; 'return': 5.3 to the
// word, as any BX Rm (it pops the caller's entry); 'predicted': as B
// <label> (Table 14-10: 1, and a taken branch's bubble).
void veneer_branch_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost, int64_t&) {
    const Instruction& i = *e.instruction;
    VeneerBranch how = c.settings.veneer_branch;
    if (how == VeneerBranch::Predicted) {
        bool right = i.condition < 0 || p.direction_right;
        cost.branch_extra = right ? (e.passed ? c.settings.taken_branch_bubble : 0) : 7;
        cost.reason = right ? Reason::Bubble : Reason::Mispredicted;
    } else {
        cost.branch_extra = return_penalty(e, p, c, cost.reason, how == VeneerBranch::Return);
    }
    cost.cycles = 1 + cost.branch_extra;
    cost.flush = e.passed || cost.branch_extra == 7;
}

// Table 14-10: CBZ/CBNZ 1 cycle when predicted correctly, 8 when not.
void compare_branch_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost, int64_t&) {
    const Instruction& i = *e.instruction;
    bool taken = e.next_pc != int64_t(i.address) + i.size;
    bool right = p.direction_right;
    cost.cycles = right ? 1 + (taken ? c.settings.taken_branch_bubble : 0) : 8;
    cost.branch_extra = cost.cycles - 1;
    cost.flush = taken || !right;
    cost.reason = right ? Reason::Bubble : Reason::Mispredicted;
}

// Table 14-10: TBB, TBH 9 cycles, whether or not the condition passes
// (jump_table_branch 'predicted': 1 to the target it went to last).
void table_branch_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost, int64_t&) {
    cost.branch_extra = e.passed ? jump_extra(p, c, cost.reason) : 8;
    if (!e.passed) cost.reason = Reason::Unpredicted;
    cost.cycles = 1 + cost.branch_extra;
    cost.flush = true;
}

// No table lists IT (open parameter it_cycles).
void it_rule(const Event&, const Prediction&, const Core& c, Cost& cost, int64_t&) {
    cost.cycles = c.settings.it_cycles;
}

// An MRC of CP15 (the cycle counter, the IDs): no table found; the open
// parameter cp15_read_cycles, as a data-processing instruction (1) or a
// pipeline drain (9), its result at the end.
void coprocessor_read_rule(const Event&, const Prediction&, const Core& c, Cost& cost, int64_t&) {
    cost.cycles = cost.latency = c.settings.cp15_read_cycles;
}

// VDIV, VSQRT: their vfp_timing class's cycles and latency (GCC's
// cortex_r4_fdivs, cortex_r4_fdivd); the open parameter vfp_divide_blocks
// says whether one waits for the divide before it ('divides', 'vfp': as
// the integer divider, 14.8) or not ('nothing').
void vfp_divide_rule(const Event& e, const Prediction&, const Core& c, Cost& cost, int64_t& need) {
    const Instruction& i = *e.instruction;
    cost.cycles = i.cycles;
    cost.latency = i.latency;
    if (c.settings.vfp_divide_blocks != VfpDivideBlocks::Nothing)
        need = std::max(need, c.dividers.free[kVfpDivider]);
}

// vfp_divide_blocks 'vfp': every VFP instruction waits while a VDIV or
// VSQRT runs, until its result.
void divide_blocks_vfp(const Core& c, int64_t& need) {
    need = std::max(need, c.dividers.free[kVfpDivider]);
}

// System instructions, hints, semihosting calls: one cycle.
void plain_rule(const Event&, const Prediction&, const Core&, Cost&, int64_t&) {}

// What the predictor makes of a return (the rules' return_penalty): the
// condition's direction, then, taken, the return stack's top.
void predict_return(const Event& e, Predictor& predictor, bool as_return, Prediction& p) {
    const Instruction& i = *e.instruction;
    if (i.condition >= 0) {
        p.direction_right = predictor.direction(i.address, e.passed);
        if (!p.direction_right) return;
    }
    if (e.passed && as_return) p.return_right = predictor.pop() == e.next_pc;
}

// What it makes of a jump through a table (the rules' jump_extra).
void predict_jump(const Event& e, const Settings& s, Predictor& predictor, Prediction& p) {
    if (s.jump_table_branch == JumpTableBranch::Predicted)
        p.same_target = predictor.same_target(e.instruction->address, e.next_pc);
}

// A load to the PC (the rules' load_to_pc).
void predict_load_to_pc(const Event& e, const Settings& s, Predictor& predictor, Prediction& p) {
    const Instruction& i = *e.instruction;
    if (!e.passed) {
        if (i.condition >= 0) p.direction_right = predictor.direction(i.address, false);
    } else if (i.is_return) {
        predict_return(e, predictor, true, p);
    } else {
        if (i.condition >= 0) p.direction_right = predictor.direction(i.address, true);
        predict_jump(e, s, predictor, p);
    }
}

// Each kind's rule: a kind without one does not build (-Wswitch -Werror).
void apply_rule(const Event& e, const Prediction& p, const Core& c, Cost& cost, int64_t& need) {
    switch (e.instruction->kind) {
        case Kind::Data: return data_rule(e, p, c, cost, need);
        case Kind::Multiply: return fixed_rule(e, p, c, cost, need);
        case Kind::Divide: return divide_rule(e, p, c, cost, need);
        case Kind::Load: return single_transfer_rule(e, p, c, cost, need);
        case Kind::Store: return single_transfer_rule(e, p, c, cost, need);
        case Kind::LoadDouble: return double_transfer_rule(e, p, c, cost, need);
        case Kind::StoreDouble: return double_transfer_rule(e, p, c, cost, need);
        case Kind::LoadMultiple: return multiple_transfer_rule(e, p, c, cost, need);
        case Kind::StoreMultiple: return multiple_transfer_rule(e, p, c, cost, need);
        case Kind::Branch: return branch_rule(e, p, c, cost, need);
        case Kind::Call: return call_rule(e, p, c, cost, need);
        case Kind::BranchRegister: return branch_register_rule(e, p, c, cost, need);
        case Kind::CallRegister: return call_register_rule(e, p, c, cost, need);
        case Kind::CompareBranch: return compare_branch_rule(e, p, c, cost, need);
        case Kind::TableBranch: return table_branch_rule(e, p, c, cost, need);
        case Kind::It: return it_rule(e, p, c, cost, need);
        case Kind::Other: return plain_rule(e, p, c, cost, need);
        case Kind::Fixed: return fixed_rule(e, p, c, cost, need);
        case Kind::CoprocessorRead: return coprocessor_read_rule(e, p, c, cost, need);
        case Kind::VeneerBranch: return veneer_branch_rule(e, p, c, cost, need);
        case Kind::VfpDivide: return vfp_divide_rule(e, p, c, cost, need);
    }
}

}  // namespace

// The branches 5.2 and 5.3 predict, each as its rule above asks.
Prediction predict(const Event& e, const Settings& s, Predictor& predictor) {
    const Instruction& i = *e.instruction;
    Prediction p;
    switch (i.kind) {
        case Kind::Load:
        case Kind::Store:
            if (i.writes_pc) predict_load_to_pc(e, s, predictor, p);
            break;
        case Kind::LoadMultiple:
        case Kind::StoreMultiple:
            if (i.writes_pc && e.passed) predict_return(e, predictor, i.is_return, p);
            break;
        case Kind::Branch:
            if (i.condition < 0) {
                predictor.unconditional();
            } else {
                bool backward = i.target >= 0 && i.target <= int64_t(i.address);
                p.direction_right = predictor.direction(i.address, e.passed, backward);
            }
            break;
        case Kind::Call:
            if (i.condition < 0)
                predictor.unconditional();
            else
                p.direction_right = predictor.direction(i.address, e.passed);
            if (e.passed) predictor.push(int64_t(i.address) + i.size);
            break;
        case Kind::CallRegister:
            if (e.passed) predictor.push(int64_t(i.address) + i.size);
            break;
        case Kind::BranchRegister: predict_return(e, predictor, i.is_return, p); break;
        case Kind::VeneerBranch:
            if (s.veneer_branch != VeneerBranch::Predicted)
                predict_return(e, predictor, s.veneer_branch == VeneerBranch::Return, p);
            else if (i.condition >= 0)
                p.direction_right = predictor.direction(i.address, e.passed);
            break;
        case Kind::CompareBranch:
            p.direction_right =
                predictor.direction(i.address, e.next_pc != int64_t(i.address) + i.size);
            break;
        case Kind::TableBranch:
            if (e.passed) predict_jump(e, s, predictor, p);
            break;
        case Kind::Data:
        case Kind::Multiply:
        case Kind::Divide:
        case Kind::LoadDouble:
        case Kind::StoreDouble:
        case Kind::It:
        case Kind::Other:
        case Kind::Fixed:
        case Kind::CoprocessorRead:
        case Kind::VfpDivide: break;
    }
    return p;
}

Cost cost_of(const Event& e, const Prediction& p, const Core& c, int64_t& need) {
    Cost cost;
    apply_rule(e, p, c, cost, need);
    if (e.instruction->vfp && c.settings.vfp_divide_blocks == VfpDivideBlocks::Vfp)
        divide_blocks_vfp(c, need);
    return cost;
}

// The pairs 14.23.1's rules name or imply (the table of 14.23.2 was not in
// the copies available): a single load or store with a data-processing
// instruction either way round, and B <label> after either; two
// data-processing instructions only with dual_issue_data_pairs. A
// multi-cycle first (LDM/STM/LDRD/STRD, two-cycle multiplies; only with
// dual_issue_multi_cycle_first) takes a data-processing instruction or a
// branch (load/store multiples) or a single load or store or a branch
// (multiplies, which hold the ALU). A single-precision VFP data-processing
// instruction pairs with a data-processing instruction or a single load or
// store either way round only with vfp_integer_pairs (GCC's Cortex-R4F
// description issues them together; the manual's table was not available).
bool permitted_pair(Pair first, Pair second, const Settings& settings) {
    if (first == Pair::Vfp || second == Pair::Vfp) {
        Pair other = first == Pair::Vfp ? second : first;
        return settings.vfp_integer_pairs && (other == Pair::Data || other == Pair::LoadStore);
    }
    bool data_pairs = settings.dual_issue_data_pairs;
    if (first == Pair::None || first == Pair::Branch) return false;
    if (second == Pair::Multiple || second == Pair::Multiply) return false;
    if (second == Pair::Branch) return true;
    if (first == Pair::Multiple) return second == Pair::Data;
    if (first == Pair::Multiply) return second == Pair::LoadStore;
    if (first != second) return true;
    return first == Pair::Data && data_pairs;
}

// 14.23.1: "The second instruction must not use the PC as a source
// register unless it is B #immed", and the table of permitted pairs
// (14.23.2) was not available. The open parameter paired_branches: 'b',
// only B <label> goes second (its words); 'predicted', every branch the
// prefetch unit predicts does as B <label> (BL and BLX <label>, whose
// return address it forms from the PC as it forms B's target; CBZ, CBNZ;
// BX Rm, a return of the stack: 5.2.2, 5.3), its target known at fetch.
Pair second_pair_class(const Instruction& i, const Settings& settings) {
    if (i.pair != Pair::None || settings.paired_branches != PairedBranches::Predicted) return i.pair;
    bool predicted = i.kind == Kind::Call || i.kind == Kind::CompareBranch ||
                     (i.kind == Kind::BranchRegister && i.is_return);
    return predicted ? Pair::Branch : Pair::None;
}

// 14.23.1: both must reach the issue stage together ("unlikely" after a
// branch: pair_at_branch_target); a multi-cycle instruction leads only
// with dual_issue_multi_cycle_first, its partner in its last cycle.
bool can_lead_pair(const Instruction& i, const Cost& cost, const Core& c) {
    if (i.pair == Pair::None || (!c.settings.pair_at_branch_target && c.pairing.after_flush))
        return false;
    if (i.pair == Pair::Multiple || i.pair == Pair::Multiply)
        return c.settings.dual_issue_multi_cycle_first && !cost.flush;
    return cost.cycles == 1;
}

namespace {

// How early register R can be read once ready: ADDRESS cycles before a
// Very Early read, and, for a loaded result (LOADED), before an Early one
// as the open parameter load_to_early_register has it: 14.3.3's one cycle
// of a shifter operand, or none where forwarding from the load/store unit
// hides it (no table or example gives a load's result to an Early Reg).
void read_timing(Core& c, int r, int64_t address, bool loaded) {
    c.registers.address_extra[r] = address;
    bool hidden = c.settings.load_to_early_register == LoadToEarlyRegister::Normal;
    c.registers.early_extra[r] = loaded && hidden ? 0 : 1;
}

// The base an LDM/STM/PUSH/POP writes back: no table gives its latency;
// 14.11.1 keeps the forwarding path to single transfers, so by default it
// is ready after the issue cycles and then waits as any address
// (multiple_base_latency 'forwarded': at once).
void multiple_base(const Instruction& i, int64_t t, int64_t cycles, Core& c) {
    c.registers.ready[i.base] = t + cycles;
    bool forwarded = c.settings.multiple_base_latency == MultipleBaseLatency::Forwarded;
    read_timing(c, i.base, forwarded ? 0 : 2, false);
}

// 14.13: each register of an LDM is ready as its pair of the 64-bit path
// arrives, two cycles after its beat.
void load_multiple_results(const Event& e, int64_t t, int64_t cycles, Core& c) {
    const Instruction& i = *e.instruction;
    bool aligned = e.address % 8 == 0;
    for (size_t n = 0; n < i.register_list.size(); ++n) {
        int r = i.register_list[n];
        c.registers.ready[r] = t + static_cast<int64_t>(aligned ? n / 2 : (n + 1) / 2) + 2;
        read_timing(c, r, 1, true);
    }
    if (i.writeback) multiple_base(i, t, cycles, c);
}

// Table 14-15: LDRD's second register a cycle later when not doubleword
// aligned; its written-back base after the latency.
void load_double_results(const Event& e, int64_t t, int64_t latency, Core& c) {
    const Instruction& i = *e.instruction;
    int first = i.destinations[0], second = i.destinations[1];
    c.registers.ready[first] = t + latency;
    c.registers.ready[second] = t + latency + (e.address % 8 == 0 ? 0 : 1);
    read_timing(c, first, 1, true);
    read_timing(c, second, 1, true);
    if (i.writeback) {
        c.registers.ready[i.base] = t + latency;
        read_timing(c, i.base, 2, false);
    }
}

}  // namespace

void write_results(const Event& e, int64_t t, int64_t cycles, const Cost& cost, Core& c) {
    const Instruction& i = *e.instruction;
    if (i.destinations.empty()) return;
    int64_t latency = cost.latency;
    // 14.1.2: a failed instruction's result latency is one.
    if (!e.passed && !is_memory(i.kind) && i.kind != Kind::Divide) latency = 1;
    if (i.kind == Kind::LoadMultiple) return load_multiple_results(e, t, cycles, c);
    if (i.kind == Kind::StoreMultiple) return multiple_base(i, t, cycles, c);
    if (i.kind == Kind::LoadDouble) return load_double_results(e, t, latency, c);
    bool writeback = i.writeback && is_memory(i.kind);
    bool single = i.kind == Kind::Load || i.kind == Kind::Store;
    for (int r : i.destinations) {
        if (writeback && r == i.base) {
            // Tables 14-12, 14-15: the updated base after the issue cycles;
            // pre-indexed single transfers forward it to the next address (14.11.1).
            c.registers.ready[r] = t + cycles;
            read_timing(c, r, i.pre_indexed && single ? 0 : 2, false);
        } else {
            c.registers.ready[r] = t + latency;
            read_timing(c, r, cost.loaded ? 1 : 2, cost.loaded);
        }
    }
}

}  // namespace engine
