// Issues the executed instructions to every setting's pipeline. Settings
// are independent of one another, so batches of instructions go to a few
// threads, each running its own settings over every batch in order; the
// figures are those of issuing one instruction at a time. A ring of batches
// lets a thread that falls behind (on a busy machine) catch up without
// holding up the others or the run.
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
    // With TALLIED, the first setting's charges go to REGIONS' tally, each
    // with the producer of what it waited for.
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
    static constexpr uint64_t kRing = 8;  // batches in flight
    void submit();
    uint64_t slowest() const;  // batches every worker has issued (under the lock)
    void issue(const std::vector<Event>& batch, size_t worker);
    void work(size_t worker);

    std::vector<Pipeline>& pipelines_;
    Regions& regions_;
    bool tallied_;
    LastWriters writers_;  // the first setting's, for the tally
    std::vector<std::vector<Event>> ring_;
    std::vector<Event>* filling_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable published_, issued_;
    uint64_t submitted_ = 0;      // batches handed to the workers
    std::vector<uint64_t> done_;  // per worker, batches it has issued
    bool stopping_ = false;
};

}  // namespace engine
