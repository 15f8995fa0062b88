#include "protocol.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace engine {

namespace {

// A setting by name: VALUES the names of its values in the order of its
// member's (none: a number), SET what a value's number does.
struct SettingName {
    const char* name;
    std::vector<const char*> values;
    void (*set)(Settings&, int);
};

const std::vector<const char*> kNumber{};
const std::vector<const char*> kYesNo{"false", "true"};

template <typename T>
T as(int value) {
    return static_cast<T>(value);
}

const SettingName kSettings[] = {
    {"taken_branch_bubble", kNumber, [](Settings& s, int v) { s.taken_branch_bubble = v; }},
    {"it_cycles", kNumber, [](Settings& s, int v) { s.it_cycles = v; }},
    {"history_bits", kNumber, [](Settings& s, int v) { s.history_bits = v; }},
    {"index_hash",
     {"history", "gshare"},
     [](Settings& s, int v) { s.index_hash = as<IndexHash>(v); }},
    {"history_all_branches", kYesNo, [](Settings& s, int v) { s.history_all_branches = v; }},
    {"dual_issue_data_pairs", kYesNo, [](Settings& s, int v) { s.dual_issue_data_pairs = v; }},
    {"pair_at_branch_target", kYesNo, [](Settings& s, int v) { s.pair_at_branch_target = v; }},
    {"dual_issue_multi_cycle_first", kYesNo,
     [](Settings& s, int v) { s.dual_issue_multi_cycle_first = v; }},
    {"thrash_hysteresis",
     {"none", "hold", "private"},
     [](Settings& s, int v) { s.thrash_hysteresis = as<Hysteresis>(v); }},
    {"multiple_base_latency",
     {"issue", "forwarded"},
     [](Settings& s, int v) { s.multiple_base_latency = as<MultipleBaseLatency>(v); }},
    {"pc_write_cycles", kNumber, [](Settings& s, int v) { s.pc_write_cycles = v; }},
    {"cp15_read_cycles", kNumber, [](Settings& s, int v) { s.cp15_read_cycles = v; }},
    {"veneer_branch",
     {"unpredicted", "return", "predicted"},
     [](Settings& s, int v) { s.veneer_branch = as<VeneerBranch>(v); }},
    {"vfp_divide_blocks",
     {"divides", "vfp", "nothing"},
     [](Settings& s, int v) { s.vfp_divide_blocks = as<VfpDivideBlocks>(v); }},
    {"jump_table_branch",
     {"unpredicted", "predicted"},
     [](Settings& s, int v) { s.jump_table_branch = as<JumpTableBranch>(v); }},
    {"vfp_integer_pairs", kYesNo, [](Settings& s, int v) { s.vfp_integer_pairs = v; }},
    {"address_offset_register",
     {"very_early", "early"},
     [](Settings& s, int v) { s.address_offset_register = as<AddressOffsetRegister>(v); }},
    {"load_to_early_register",
     {"early", "normal"},
     [](Settings& s, int v) { s.load_to_early_register = as<LoadToEarlyRegister>(v); }},
    {"paired_branches",
     {"b", "predicted"},
     [](Settings& s, int v) { s.paired_branches = as<PairedBranches>(v); }},
    {"pattern_history",
     {"global", "per_branch"},
     [](Settings& s, int v) { s.pattern_history = as<PatternHistory>(v); }},
    {"dual_issue", kYesNo, [](Settings& s, int v) { s.dual_issue = v; }},
};
constexpr size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

// VALUE's number under SETTING: its index among the names, or the number
// itself (0 to 1000, what any count of cycles or bits can be).
int value_of(const SettingName& setting, const std::string& value) {
    if (setting.values.empty()) {
        size_t used = 0;
        int number = -1;
        try {
            number = std::stoi(value, &used);
        } catch (const std::exception&) {
        }
        if (used == value.size() && number >= 0 && number <= 1000) return number;
    } else {
        for (size_t n = 0; n < setting.values.size(); ++n)
            if (value == setting.values[n]) return static_cast<int>(n);
    }
    throw std::runtime_error(std::string("bad value of the setting ") + setting.name + ": " +
                             value);
}

// ,"KEY":["name",...]
void write_names(std::FILE* out, const char* key, const std::vector<const char*>& names) {
    std::fprintf(out, ",\"%s\":[", key);
    for (size_t n = 0; n < names.size(); ++n) std::fprintf(out, "%s\"%s\"", n ? "," : "", names[n]);
    std::fprintf(out, "]");
}

}  // namespace

Settings read_settings(const std::string& line) {
    Settings s;
    std::vector<bool> given(kSettingCount, false);
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        size_t n = 0;
        while (n < kSettingCount && name != kSettings[n].name) ++n;
        if (equals == std::string::npos || n == kSettingCount || given[n])
            throw std::runtime_error("bad setting: " + word);
        kSettings[n].set(s, value_of(kSettings[n], word.substr(equals + 1)));
        given[n] = true;
    }
    for (size_t n = 0; n < kSettingCount; ++n)
        if (!given[n])
            throw std::runtime_error(std::string("a setting without ") + kSettings[n].name);
    return s;
}

void describe(std::FILE* out) {
    std::fprintf(out, "{\"constants\":{");
    std::vector<std::pair<const char*, int>> constants{
#define CONSTANT(name, word, value) {word, name},
#include "protocol.def"
    };
    for (size_t n = 0; n < constants.size(); ++n)
        std::fprintf(out, "%s\"%s\":%d", n ? "," : "", constants[n].first, constants[n].second);
    std::fprintf(out, "}");
    // The lists are the X-macro file included in braces.
    // clang-format off
#define KIND(name, word) word,
    write_names(out, "kinds", {
#include "protocol.def"
    });
#define PAIR(name, word) word,
    write_names(out, "pairs", {
#include "protocol.def"
    });
#define MODE(name, word) word,
    write_names(out, "modes", {
#include "protocol.def"
    });
#define FLAG(name, word) word,
    write_names(out, "flags", {
#include "protocol.def"
    });
#define FIELD(name, word) word,
    write_names(out, "fields", {
#include "protocol.def"
    });
#define LIST(name, word) word,
    write_names(out, "lists", {
#include "protocol.def"
    });
#define CAUSE(name, word) word,
    write_names(out, "causes", {
#include "protocol.def"
    });
#define REASON(name, word) word,
    write_names(out, "reasons", {
#include "protocol.def"
    });
    // clang-format on
    std::fprintf(out, ",\"settings\":[");
    for (size_t n = 0; n < kSettingCount; ++n) {
        const SettingName& setting = kSettings[n];
        std::fprintf(out, "%s{\"name\":\"%s\",\"values\":", n ? "," : "", setting.name);
        if (setting.values.empty()) {
            std::fprintf(out, "null}");
            continue;
        }
        for (size_t v = 0; v < setting.values.size(); ++v)
            std::fprintf(out, "%s\"%s\"", v ? "," : "[", setting.values[v]);
        std::fprintf(out, "]}");
    }
    std::fprintf(out, "]}\n");
}

}  // namespace engine
