#include "table.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace engine {

namespace {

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

Registers set_of(std::initializer_list<const RegisterList*> lists) {
    Registers out;
    for (const auto* list : lists)
        for (uint8_t r : *list) out.set(r);
    return out;
}

bool has(unsigned bits, FlagBit bit) { return bits & (1u << bit); }

}  // namespace

Table::Table(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the table " + path);
    std::string line;
    if (!std::getline(in, line) ||
        line != "kestralon-engine-table " + std::to_string(kTableVersion))
        throw std::runtime_error("not an engine table: " + path);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "i") {
            read_instruction(line);
        } else if (tag == "setting") {
            std::string rest;
            std::getline(words, rest);
            settings.push_back(read_settings(rest));
        } else if (tag == "routine") {
            uint32_t start, end;
            int index;
            words >> start >> end >> index;
            starts_.push_back(start);
            ends_.push_back(end);
            indexes_.push_back(index);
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
    for (auto& [address, i] : by_address_) i.entry = is_entry(address);
}

void Table::read_instruction(const std::string& line) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    int64_t field[kFields];
    for (int64_t& value : field) words >> value;
    std::string lists[kLists];
    for (std::string& list : lists) words >> list;
    auto at = [&field](Field f) { return field[static_cast<int>(f)]; };
    auto list = [&lists](List l) { return register_list(lists[static_cast<int>(l)]); };
    int64_t kind = at(Field::Kind);
    if (words.fail() || kind < 0 || kind >= kKinds || at(Field::Resource) >= kUnits)
        throw std::runtime_error("bad instruction line: " + line);
    Instruction i;
    i.address = static_cast<uint32_t>(at(Field::Address));
    i.size = static_cast<uint8_t>(at(Field::Size));
    i.thumb = at(Field::Thumb);
    i.kind = static_cast<Kind>(kind);
    i.condition = static_cast<int8_t>(at(Field::Condition));
    i.routine = static_cast<int>(at(Field::Routine));
    i.cycles = static_cast<int>(at(Field::Cycles));
    i.latency = static_cast<int>(at(Field::Latency));
    i.access_size = static_cast<int>(at(Field::AccessSize));
    i.base = static_cast<int>(at(Field::Base));
    i.offset_register = static_cast<int>(at(Field::OffsetRegister));
    i.offset_immediate = at(Field::OffsetImmediate);
    i.offset_shift = static_cast<int>(at(Field::OffsetShift));
    i.mode = static_cast<Mode>(at(Field::Mode));
    i.pair = static_cast<Pair>(at(Field::Pair));
    i.target = at(Field::Target);
    i.result_width = static_cast<int>(at(Field::ResultWidth));
    i.resource = static_cast<int>(at(Field::Resource));
    i.accumulator_forwarded = static_cast<int>(at(Field::AccumulatorForwarded));
    auto bits = static_cast<unsigned>(at(Field::Flags));
    i.writes_pc = has(bits, WritesPcBit);
    i.reads_pc = has(bits, ReadsPcBit);
    i.offset_negative = has(bits, OffsetNegativeBit);
    i.pre_indexed = has(bits, PreIndexedBit);
    i.writeback = has(bits, WritebackBit);
    i.three_cycle = has(bits, ThreeCycleBit);
    i.is_return = has(bits, IsReturnBit);
    i.sets_flags = has(bits, SetsFlagsBit);
    i.accumulator_late = has(bits, AccumulatorLateBit);
    i.signed_divide = has(bits, SignedDivideBit);
    i.vfp = has(bits, VfpBit);
    // The PC an instruction reads is its own address (plus 8 or 4), never a
    // result it waits for.
    auto read = [&list](List l) {
        std::vector<uint8_t> registers = list(l);
        registers.erase(std::remove(registers.begin(), registers.end(), kPc), registers.end());
        return RegisterList(registers);
    };
    i.normal = read(List::Normal);
    i.early = read(List::Early);
    i.very_early = read(List::VeryEarly);
    i.late = read(List::Late);
    i.accumulators = read(List::Accumulators);
    i.destinations = RegisterList(list(List::Destinations));
    i.register_list = RegisterList(list(List::RegisterList));
    i.sources = set_of({&i.normal, &i.early, &i.very_early, &i.late, &i.accumulators});
    i.written = set_of({&i.destinations});
    auto [place, added] = by_address_.emplace(i.address, Instruction{});
    i.index = added ? size() - 1 : place->second.index;
    place->second = std::move(i);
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
    plain.address = address;
    plain.thumb = thumb;
    plain.size = thumb ? 2 : 4;
    plain.routine = routine_of(address);
    plain.entry = is_entry(address);
    plain.index = size();
    return by_address_.emplace(address, std::move(plain)).first->second;
}

}  // namespace engine
