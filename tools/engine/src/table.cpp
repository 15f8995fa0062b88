#include "table.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace engine {

namespace {

// Flag bits of an instruction line, as trace/engine_table.py writes them.
enum Bit : unsigned {
    WritesPc = 1, ReadsPc = 2, OffsetNegative = 4, PreIndexed = 8, Writeback = 16,
    ThreeCycle = 32, IsReturn = 64, SetsFlags = 128, AccumulatorLate = 256,
    SignedDivide = 512, Vfp = 1024
};

std::vector<uint8_t> register_list(const std::string& text) {
    std::vector<uint8_t> out;
    if (text == "-") return out;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        int number = std::stoi(item);
        if (number < 0 || number >= kRegisters) throw std::runtime_error("register out of range");
        out.push_back(static_cast<uint8_t>(number));
    }
    return out;
}

Registers set_of(std::initializer_list<const std::vector<uint8_t>*> lists) {
    Registers out;
    for (const auto* list : lists)
        for (uint8_t r : *list) out.set(r);
    return out;
}

// A setting line's values, in the order trace/engine_table.py writes them.
Settings read_settings(std::istringstream& words) {
    Settings s;
    int gshare = 0, all = 0, data = 0, target = 0, multi = 0, forwarded = 0, veneer = 0,
        divide_blocks = 0, dual = 0;
    words >> s.taken_branch_bubble >> s.it_cycles >> s.history_bits >> gshare >> all >> data >>
        target >> multi >> s.thrash_hysteresis >> forwarded >> s.pc_write_cycles >>
        s.cp15_read_cycles >> veneer >> divide_blocks >> dual;
    if (veneer < 0 || veneer > 2 || divide_blocks < 0 || divide_blocks > 2)
        words.setstate(std::ios::failbit);
    s.gshare = gshare, s.history_all_branches = all, s.dual_issue_data_pairs = data;
    s.pair_at_branch_target = target, s.dual_issue_multi_cycle_first = multi;
    s.multiple_base_forwarded = forwarded, s.dual_issue = dual;
    s.veneer_branch = static_cast<VeneerBranch>(veneer);
    s.vfp_divide_blocks = static_cast<VfpDivideBlocks>(divide_blocks);
    return s;
}

}  // namespace

Table::Table(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the table " + path);
    std::string line;
    if (!std::getline(in, line) || line != "kestralon-engine-table 2")
        throw std::runtime_error("not an engine table: " + path);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "i") {
            read_instruction(line);
        } else if (tag == "setting") {
            Settings s;
            settings.push_back(read_settings(words));
        } else if (tag == "routine") {
            uint32_t start, end;
            int index;
            words >> start >> end >> index;
            starts_.push_back(start), ends_.push_back(end), indexes_.push_back(index);
        } else if (tag == "routines") {
            words >> routine_count_ >> unknown_routine_;
        } else if (tag == "entry") {
            uint32_t address;
            words >> address;
            entries_[address] = true;
        } else if (tag == "function") {
            words >> function_entry;
        } else if (tag == "detail") {
            words >> detail;
        } else if (tag == "limit") {
            words >> trace_limit;
        } else if (tag == "region") {
            words >> region_from >> region_to;
        }
        if (words.fail()) throw std::runtime_error("bad table line: " + line);
    }
}

void Table::read_instruction(const std::string& line) {
    std::istringstream words(line);
    std::string tag;
    Instruction i;
    int size, thumb, kind, condition, mode, pair;
    unsigned bits;
    words >> tag >> i.address >> size >> thumb >> kind >> condition >> i.routine >> i.cycles >>
        i.latency >> bits >> i.access_size >> i.base >> i.offset_register >>
        i.offset_immediate >> i.offset_shift >> mode >> pair >> i.target >> i.result_width >>
        i.resource >> i.accumulator_forwarded;
    std::string lists[7];
    for (auto& list : lists) words >> list;
    if (words.fail() || kind < 0 || kind >= static_cast<int>(Kind::Count) ||
        i.resource >= kUnits)
        throw std::runtime_error("bad instruction line: " + line);
    i.size = static_cast<uint8_t>(size), i.thumb = thumb, i.kind = static_cast<Kind>(kind);
    i.condition = static_cast<int8_t>(condition);
    i.mode = static_cast<Mode>(mode), i.pair = static_cast<Pair>(pair);
    i.writes_pc = bits & WritesPc, i.reads_pc = bits & ReadsPc;
    i.offset_negative = bits & OffsetNegative, i.pre_indexed = bits & PreIndexed;
    i.writeback = bits & Writeback, i.three_cycle = bits & ThreeCycle;
    i.is_return = bits & IsReturn, i.sets_flags = bits & SetsFlags;
    i.accumulator_late = bits & AccumulatorLate, i.signed_divide = bits & SignedDivide;
    i.vfp = bits & Vfp;
    i.normal = register_list(lists[0]), i.early = register_list(lists[1]);
    i.very_early = register_list(lists[2]), i.late = register_list(lists[3]);
    i.accumulators = register_list(lists[4]), i.destinations = register_list(lists[5]);
    i.register_list = register_list(lists[6]);
    i.sources = set_of({&i.normal, &i.early, &i.very_early, &i.late, &i.accumulators});
    i.written = set_of({&i.destinations});
    by_address_[i.address] = std::move(i);
}

int Table::routine_of(uint32_t address) const {
    auto found = std::upper_bound(starts_.begin(), starts_.end(), address);
    if (found == starts_.begin()) return unknown_routine_;
    size_t index = static_cast<size_t>(found - starts_.begin()) - 1;
    return address < ends_[index] ? indexes_[index] : unknown_routine_;
}

const Instruction& Table::at(uint32_t address, bool thumb) {
    auto found = by_address_.find(address);
    if (found != by_address_.end()) return found->second;
    // Code outside the listing: one plain cycle in the routine around it.
    Instruction plain;
    plain.address = address, plain.thumb = thumb, plain.size = thumb ? 2 : 4;
    plain.routine = routine_of(address);
    return by_address_.emplace(address, std::move(plain)).first->second;
}

}  // namespace engine
