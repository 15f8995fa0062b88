// The protocol of the table file the harness writes (protocol.def): the
// instruction kinds and the other numbered lists of an instruction line,
// the constants both sides share, and the settings of the open
// parameters, read by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace engine {

#define CONSTANT(name, word, value) constexpr int name = value;
#include "protocol.def"

#define KIND(name, word) name,
enum class Kind : uint8_t {
#include "protocol.def"
};
#define KIND(name, word) +1
constexpr int kKinds = 0
#include "protocol.def"
    ;

#define PAIR(name, word) name,
enum class Pair : uint8_t {
#include "protocol.def"
};

#define MODE(name, word) name,
enum class Mode : uint8_t {
#include "protocol.def"
};

// An instruction line's flag bits: bit N is the Nth FLAG.
#define FLAG(name, word) name##Bit,
enum FlagBit : unsigned {
#include "protocol.def"
};

#define FIELD(name, word) name,
enum class Field : uint8_t {
#include "protocol.def"
};
#define FIELD(name, word) +1
constexpr int kFields = 0
#include "protocol.def"
    ;

#define LIST(name, word) name,
enum class List : uint8_t {
#include "protocol.def"
};
#define LIST(name, word) +1
constexpr int kLists = 0
#include "protocol.def"
    ;

#define CAUSE(name, word) name,
enum Cause {
#include "protocol.def"
    kCauses
};

#define REASON(name, word) name,
enum class Reason : uint8_t {
#include "protocol.def"
};

// The values of the open parameters whose values are names, in the order
// of their names in protocol.cpp's table.
enum class IndexHash : uint8_t { History, Gshare };
enum class Hysteresis : uint8_t { None, Hold, Private };
enum class MultipleBaseLatency : uint8_t { Issue, Forwarded };
enum class VeneerBranch : uint8_t { Unpredicted, Return, Predicted };
enum class VfpDivideBlocks : uint8_t { Divides, Vfp, Nothing };
enum class JumpTableBranch : uint8_t { Unpredicted, Predicted };
enum class AddressOffsetRegister : uint8_t { VeryEarly, Early };
enum class LoadToEarlyRegister : uint8_t { Early, Normal };
enum class PairedBranches : uint8_t { B, Predicted };
enum class PatternHistory : uint8_t { Global, PerBranch };

// One setting of the open parameters (model/timing_parameters.py), and the
// dual-issue switch. A setting line names every one (name=value).
struct Settings {
    int taken_branch_bubble = 0;
    int it_cycles = 1;
    int history_bits = 8;
    IndexHash index_hash = IndexHash::History;
    bool history_all_branches = false;
    bool dual_issue_data_pairs = false;
    bool pair_at_branch_target = false;
    bool dual_issue_multi_cycle_first = false;
    Hysteresis thrash_hysteresis = Hysteresis::Hold;
    MultipleBaseLatency multiple_base_latency = MultipleBaseLatency::Issue;
    int pc_write_cycles = 9;
    int cp15_read_cycles = 9;
    VeneerBranch veneer_branch = VeneerBranch::Unpredicted;
    VfpDivideBlocks vfp_divide_blocks = VfpDivideBlocks::Divides;
    JumpTableBranch jump_table_branch = JumpTableBranch::Unpredicted;
    bool vfp_integer_pairs = false;
    AddressOffsetRegister address_offset_register = AddressOffsetRegister::VeryEarly;
    LoadToEarlyRegister load_to_early_register = LoadToEarlyRegister::Early;
    PairedBranches paired_branches = PairedBranches::B;
    PatternHistory pattern_history = PatternHistory::Global;
    bool dual_issue = true;
};

// The setting a line's words give ("name=value" each, every setting once);
// throws std::runtime_error naming what is missing, unknown or out of range.
Settings read_settings(const std::string& words);

// What the engine was built with, as JSON: every list of protocol.def by
// name in its order, the constants, and each setting's name and values.
void describe(std::FILE* out);

}  // namespace engine
