#include "predictor.hpp"

#include <algorithm>

namespace engine {

namespace {
constexpr uint8_t kWeaklyNotTaken = 1;
}  // namespace

Predictor::Predictor(const Settings& s)
    : mask_((1u << s.history_bits) - 1),
      history_bits_(s.history_bits),
      gshare_(s.index_hash == IndexHash::Gshare),
      history_all_(s.history_all_branches),
      per_branch_(s.pattern_history == PatternHistory::PerBranch),
      hysteresis_(s.thrash_hysteresis) {
    hints_.fill(kWeaklyNotTaken);
    misses_.fill(0);
}

// 5.2.2: the hint of the pattern of the preceding branches' outcomes
// (pattern_history 'global'), or of this branch's own last outcomes
// ('per_branch': a regular pattern of one branch learned whatever other
// branches run between, the most 256 hints can give a branch that follows
// its data).
bool Predictor::direction(uint32_t address, bool taken, bool backward) {
    uint32_t* own = per_branch_ ? &own_[address] : nullptr;
    uint32_t history = own ? *own : history_;
    int index =
        static_cast<int>((gshare_ ? ((address >> 1) ^ history) : history) & (kEntries - 1));
    uint64_t key = (static_cast<uint64_t>(address) << 8) | static_cast<uint64_t>(index);
    int hint = kWeaklyNotTaken;
    if (hysteresis_ == Hysteresis::Private) {
        auto found = private_.find(key);
        if (found != private_.end()) hint = found->second;
    } else {
        hint = hints_[index];
    }
    bool predicted = hint >= 2;
    if (backward) predicted = predicted_by_loop(address, predicted, taken);
    learn(index, key, hint, taken);
    record(taken);
    if (own) *own = ((*own << 1) | (taken ? 1 : 0)) & mask_;
    return predicted == taken;
}

// 5.2.2: the loop counter predicts the exit of loops longer than the
// history can hold.
bool Predictor::predicted_by_loop(uint32_t address, bool predicted, bool taken) {
    auto& loop = loops_[address];
    if (predicted && loop[1] > history_bits_ && loop[0] == loop[1]) predicted = false;
    if (taken) {
        ++loop[0];
    } else {
        loop[1] = loop[0] <= kLoopLimit ? loop[0] : 0;
        loop[0] = 0;
    }
    return predicted;
}

void Predictor::learn(int index, uint64_t key, int hint, bool taken) {
    uint8_t updated = static_cast<uint8_t>(taken ? std::min(hint + 1, 3) : std::max(hint - 1, 0));
    if (hysteresis_ == Hysteresis::Private) {
        private_[key] = updated;
    } else if (hysteresis_ == Hysteresis::Hold && (hint >= 2) != taken) {
        // A hint wrong twice running is thrashing; a marked hint moves only
        // on the second wrong prediction running.
        if (++misses_[index] >= 2) marked_[index] = true;
        if (!marked_[index] || misses_[index] >= 2) {
            hints_[index] = updated;
            if (marked_[index]) misses_[index] = 0;
        }
    } else {
        misses_[index] = 0;
        hints_[index] = updated;
    }
}

void Predictor::unconditional() {
    if (history_all_) record(true);
}

void Predictor::push(int64_t return_address) {
    top_ = (top_ + 1) % kReturnEntries;
    stack_[top_] = return_address;
}

bool Predictor::same_target(uint32_t address, int64_t target) {
    auto [last, first] = targets_.try_emplace(address, target);
    bool same = !first && last->second == target;
    last->second = target;
    return same;
}

int64_t Predictor::pop() {
    int64_t value = stack_[top_];
    top_ = (top_ + kReturnEntries - 1) % kReturnEntries;
    return value;
}

}  // namespace engine
