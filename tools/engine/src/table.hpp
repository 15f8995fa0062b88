// The program's instructions as the Python side classified them (one line
// of the table file each), the routines they belong to, and the settings
// of the open parameters to run.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {

// Register numbers: r0-r15, the flags, then whatever else a class names
// (the floating-point unit's registers and flags, say).
constexpr int kRegisters = 128;
constexpr int kPc = 15;
constexpr int kFlags = 16;
// The FPSCR's flags and the VFP registers S0-S63 (decode.py's numbering).
constexpr int kFirstVfpRegister = 17;
constexpr int kUnits = 4;  // units an instruction can hold (0: the integer divider)
constexpr int kVfpDivider = 1;  // the VFP's divider (VDIV, VSQRT)
using Registers = std::bitset<kRegisters>;

// The instruction kinds, in the order of Kind in trace/engine_table.py.
enum class Kind : uint8_t {
    Data, Multiply, Divide, Load, Store, LoadDouble, StoreDouble, LoadMultiple,
    StoreMultiple, Branch, Call, BranchRegister, CallRegister, CompareBranch,
    TableBranch, It, Other, Fixed, CoprocessorRead, VeneerBranch, VfpDivide, Count
};

// Which pairs of 14.23 an instruction can take part in.
enum class Pair : uint8_t { None, Data, LoadStore, Branch, Multiple, Multiply };

// Addressing modes of load/store multiples.
enum class Mode : uint8_t { IncrementAfter, IncrementBefore, DecrementAfter, DecrementBefore };

struct Instruction {
    uint32_t address = 0;
    uint8_t size = 4;
    bool thumb = false;
    Kind kind = Kind::Other;
    int8_t condition = -1;  // -1: always executes
    int routine = 0;
    std::vector<uint8_t> normal, early, very_early, late, accumulators, destinations,
        register_list;
    int cycles = 1;   // issue cycles, for the kinds whose cost is fixed
    int latency = 1;  // result latency, likewise
    bool writes_pc = false, reads_pc = false;
    int access_size = 4;
    int base = -1, offset_register = -1;
    int64_t offset_immediate = 0;
    bool offset_negative = false;
    int offset_shift = 0;
    bool pre_indexed = true, writeback = false, three_cycle = false;
    Mode mode = Mode::IncrementAfter;
    bool is_return = false;
    Pair pair = Pair::None;
    int64_t target = -1;
    bool sets_flags = false, accumulator_late = false, signed_divide = false;
    bool vfp = false;  // an instruction of the floating-point unit
    int result_width = 0;
    int resource = -1;     // the unit it occupies (a divider), or -1
    // A VFP multiply-accumulate's forwarding path to the next one's
    // accumulator: the cycles after issue it takes, or 0 for none.
    int accumulator_forwarded = 0;
    Registers sources, written;
};

// The values of the open parameters veneer_branch and vfp_divide_blocks,
// in the order trace/engine_table.py numbers them.
enum class VeneerBranch : uint8_t { Unpredicted, Return, Predicted };
enum class VfpDivideBlocks : uint8_t { Divides, Vfp, Nothing };

struct Settings {
    int taken_branch_bubble = 0;
    int it_cycles = 1;
    int history_bits = 8;
    bool gshare = false;
    bool history_all_branches = false;
    bool dual_issue_data_pairs = false;
    bool pair_at_branch_target = false;
    bool dual_issue_multi_cycle_first = false;
    int thrash_hysteresis = 1;  // 0 none, 1 hold, 2 private
    bool multiple_base_forwarded = false;
    int pc_write_cycles = 9;
    int cp15_read_cycles = 9;
    VeneerBranch veneer_branch = VeneerBranch::Unpredicted;
    VfpDivideBlocks vfp_divide_blocks = VfpDivideBlocks::Divides;
    bool dual_issue = true;
};

class Table {
public:
    // Reads the table file at PATH; throws std::runtime_error when it cannot.
    explicit Table(const std::string& path);

    // The instruction at ADDRESS; one of no class (one plain cycle) for an
    // address the table does not list.
    const Instruction& at(uint32_t address, bool thumb);
    int routine_of(uint32_t address) const;
    bool is_entry(uint32_t address) const { return entries_.count(address) != 0; }
    int routine_count() const { return routine_count_; }

    std::vector<Settings> settings;
    int64_t function_entry = -1;  // the routine whose calls are counted, or -1
    bool detail = false;          // the first setting's per-address tally wanted
    int64_t region_from = -1, region_to = -1;  // a region by addresses, or -1
    uint64_t trace_limit = UINT64_MAX;         // the most bytes of trace to read

private:
    void read_instruction(const std::string& line);
    std::unordered_map<uint32_t, Instruction> by_address_;
    std::vector<uint32_t> starts_, ends_;
    std::vector<int> indexes_;
    std::unordered_map<uint32_t, bool> entries_;
    int routine_count_ = 1;
    int unknown_routine_ = 0;
};

}  // namespace engine
