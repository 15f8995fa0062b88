#include "issuer.hpp"

#include <algorithm>

namespace engine {

namespace {

// At most this many threads: past it the vCPU (or the trace's reader) that
// feeds them is the bottleneck, and the machine may be shared.
constexpr size_t kMostThreads = 11;

size_t thread_count(size_t settings) {
    size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    return std::min({settings, kMostThreads, cores > 1 ? cores - 1 : 1});
}

}  // namespace

Issuer::Issuer(std::vector<Pipeline>& pipelines, Regions& regions, bool tallied)
    : pipelines_(pipelines), regions_(regions), tallied_(tallied) {
    for (auto& buffer : buffers_) buffer.reserve(kBatch);
    size_t threads = thread_count(pipelines.size());
    if (threads > 1)
        for (size_t w = 0; w < threads; ++w) threads_.emplace_back(&Issuer::work, this, w);
}

Issuer::~Issuer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

// Worker W of N runs settings W, W + N, ...: the first (with the tally)
// on worker 0.
void Issuer::issue(const std::vector<Event>& batch, size_t worker) {
    size_t step = std::max<size_t>(threads_.size(), 1);
    for (size_t s = worker; s < pipelines_.size(); s += step) {
        Pipeline& pipeline = pipelines_[s];
        bool tally = s == 0 && tallied_;
        for (const Event& event : batch) {
            Charge charge = pipeline.issue(event, tally);
            if (tally) regions_.tally(event, charge);
        }
    }
}

void Issuer::work(size_t worker) {
    uint64_t seen = 0;
    for (;;) {
        const std::vector<Event>* batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            batch = issuing_;
        }
        issue(*batch, worker);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
    }
}

void Issuer::wait_idle(std::unique_lock<std::mutex>& lock) {
    done_.wait(lock, [&] { return busy_ == 0; });
}

void Issuer::submit() {
    if (threads_.empty()) {
        issue(*filling_, 0);
        filling_->clear();
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_idle(lock);  // the other buffer is free again
        issuing_ = filling_;
        busy_ = threads_.size();
        ++generation_;
    }
    start_.notify_all();
    filling_ = filling_ == &buffers_[0] ? &buffers_[1] : &buffers_[0];
    filling_->clear();
}

void Issuer::drain() {
    if (!filling_->empty()) submit();
    if (threads_.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
}

}  // namespace engine
