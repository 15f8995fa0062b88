// The program's instructions as the Python side classified them (one line
// of the table file each, protocol.def's fields), the routines they belong
// to, and the settings of the open parameters to run.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol.hpp"

namespace engine {

using Registers = std::bitset<kRegisters>;

// An instruction's list of registers. Most hold a few, kept in the list
// itself, so the issue loop reads them without following a pointer to
// memory of their own; a longer list (a load or store of many registers)
// is shared, never changed once read.
class RegisterList {
public:
    RegisterList() = default;
    explicit RegisterList(const std::vector<uint8_t>& registers) {
        if (registers.size() > kRegisters) throw std::length_error("register list too long");
        size_ = static_cast<uint8_t>(registers.size());
        uint8_t* into = held_;
        if (size_ > kHeld) {
            shared_ = std::shared_ptr<uint8_t[]>(new uint8_t[size_]);
            into = shared_.get();
        }
        std::copy(registers.begin(), registers.end(), into);
    }
    RegisterList(std::initializer_list<uint8_t> registers)
        : RegisterList(std::vector<uint8_t>(registers)) {}
    const uint8_t* begin() const { return size_ <= kHeld ? held_ : shared_.get(); }
    const uint8_t* end() const { return begin() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t operator[](size_t n) const { return begin()[n]; }

private:
    static constexpr size_t kHeld = 7;
    uint8_t size_ = 0;
    uint8_t held_[kHeld] = {};
    std::shared_ptr<uint8_t[]> shared_;
};

struct Instruction {
    uint32_t address = 0;
    int index = 0;  // its position in the table, which listeners index arrays by
    uint8_t size = 4;
    bool thumb = false;
    Kind kind = Kind::Other;
    int8_t condition = -1;  // -1: always executes
    int routine = 0;
    RegisterList normal, early, very_early, late, accumulators, destinations, register_list;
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
    int resource = -1;  // the unit it occupies (a divider), or -1
    // A VFP multiply-accumulate's forwarding path to the next one's
    // accumulator: the cycles after issue it takes, or 0 for none.
    int accumulator_forwarded = 0;
    Registers sources, written;
    bool entry = false;  // a routine's entry
};

class Table {
public:
    // Reads the table file at PATH; throws std::runtime_error when it cannot.
    explicit Table(const std::string& path);

    // The instruction at ADDRESS; one of no class (one plain cycle) for an
    // address the table does not list.
    const Instruction& at(uint32_t address, bool thumb);
    // The instruction the table lists at ADDRESS, or null.
    const Instruction* listed(uint32_t address) const {
        auto found = by_address_.find(address);
        return found == by_address_.end() ? nullptr : &found->second;
    }
    int routine_of(uint32_t address) const;
    bool is_entry(uint32_t address) const { return entries_.count(address) != 0; }
    int routine_count() const { return routine_count_; }
    // The instructions so far, listed or met (at grows it).
    int size() const { return static_cast<int>(by_address_.size()); }

    std::vector<Settings> settings;
    int64_t function_entry = -1;               // the routine whose calls are counted, or -1
    bool detail = false;                       // the first setting's per-address tally wanted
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
