// The Cortex-R5 prefetch unit's predictions, driven by the outcomes in the
// trace (Cortex-R4 TRM DDI 0363E chapter 5 "Prefetch Unit"):
// - 5.2.2: a global-history predictor, a 256-entry table of 2-bit hints,
//   a loop-exit counter up to 31 iterations, and hysteresis where several
//   histories share a hint (how: the open parameter thrash_hysteresis);
//   which outcomes the history holds: the open parameter pattern_history;
// - 5.3: a 4-entry circular return stack without overflow detection.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "table.hpp"

namespace engine {

class Predictor {
public:
    static constexpr int kEntries = 256, kReturnEntries = 4, kLoopLimit = 31;
    explicit Predictor(const Settings& settings);
    // Predicts a conditional branch at ADDRESS and learns TAKEN; true when right.
    bool direction(uint32_t address, bool taken, bool backward = false);
    void unconditional();  // a branch whose direction its encoding gives
    void push(int64_t return_address);
    int64_t pop();
    // Whether the jump at ADDRESS went to TARGET the last time it ran too,
    // as a memory of each jump's last target would predict it; learns TARGET.
    bool same_target(uint32_t address, int64_t target);

private:
    void record(bool taken) { history_ = ((history_ << 1) | (taken ? 1 : 0)) & mask_; }
    bool predicted_by_loop(uint32_t address, bool predicted, bool taken);
    void learn(int index, uint64_t key, int hint, bool taken);
    uint32_t mask_;
    int history_bits_;
    bool gshare_, history_all_, per_branch_;
    Hysteresis hysteresis_;
    uint32_t history_ = 0;
    std::array<uint8_t, kEntries> hints_, misses_;
    std::array<bool, kEntries> marked_{};
    std::unordered_map<uint64_t, uint8_t> private_;
    std::array<int64_t, kReturnEntries> stack_{};
    int top_ = 0;
    std::unordered_map<uint32_t, std::array<int, 2>> loops_;  // taken so far, last trip count
    std::unordered_map<uint32_t, int64_t> targets_;           // each jump's last target
    std::unordered_map<uint32_t, uint32_t> own_;              // each branch's own outcomes
};

}  // namespace engine
