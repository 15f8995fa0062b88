// Issues the executed instructions to every setting's pipeline. Settings
// are independent of one another, so a batch of instructions goes to a few
// threads at once, each running its own settings over the whole batch in
// order; the figures are those of issuing one instruction at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline.hpp"
#include "regions.hpp"

namespace engine {

class Issuer {
public:
    // With TALLIED, the first setting's charges go to REGIONS' tally.
    Issuer(std::vector<Pipeline>& pipelines, Regions& regions, bool tallied);
    ~Issuer();
    Issuer(const Issuer&) = delete;
    Issuer& operator=(const Issuer&) = delete;

    void add(const Event& event) {
        filling_->push_back(event);
        if (filling_->size() == kBatch) submit();
    }
    // Returns once every instruction added is issued (before the pipelines
    // or the regions are read).
    void drain();

private:
    static constexpr size_t kBatch = 1 << 14;
    void submit();
    void wait_idle(std::unique_lock<std::mutex>& lock);
    void issue(const std::vector<Event>& batch, size_t worker);
    void work(size_t worker);

    std::vector<Pipeline>& pipelines_;
    Regions& regions_;
    bool tallied_;
    std::vector<Event> buffers_[2];
    std::vector<Event>* filling_ = &buffers_[0];
    const std::vector<Event>* issuing_ = nullptr;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    uint64_t generation_ = 0;
    size_t busy_ = 0;
    bool stopping_ = false;
};

}  // namespace engine
