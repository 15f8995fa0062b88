#include "issuer.hpp"

#include <algorithm>

namespace engine {

namespace {

// At most this many threads: past it the vCPU (or the trace's reader) that
// feeds them is the bottleneck, and the machine may be shared. 14 take the
// range's 28 settings two a thread.
constexpr size_t kMostThreads = 14;

// What each kind of work weighs, for sharing it out: a setting, the tally
// on top of the first setting, the count.
constexpr int kSettingWork = 10, kTallyWork = 3, kCountWork = 1;

size_t thread_count(size_t settings) {
    size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    return std::min({settings, kMostThreads, cores > 1 ? cores - 1 : 1});
}

}  // namespace

Issuer::Issuer(std::vector<Pipeline>& pipelines, Regions& regions, bool tallied, Counter& counter)
    : pipelines_(pipelines), regions_(regions), tallied_(tallied), counter_(counter) {
    size_t threads = thread_count(pipelines.size());
    plan(std::max<size_t>(threads, 1));
    ring_.resize(threads > 1 ? kRing : 1);
    filling_ = &ring_[0];
    if (threads > 1) {
        done_.assign(threads, 0);
        for (size_t w = 0; w < threads; ++w) threads_.emplace_back(&Issuer::work, this, w);
    }
}

Issuer::~Issuer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    published_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

// Each setting in order, then the count, goes to the worker with the least
// work so far (the first of them on a tie), so the first setting and its
// tally go to worker 0.
void Issuer::plan(size_t workers) {
    std::vector<int> work(workers, 0);
    auto least = [&work] {
        return static_cast<size_t>(std::min_element(work.begin(), work.end()) - work.begin());
    };
    settings_of_.assign(workers, {});
    for (size_t s = 0; s < pipelines_.size(); ++s) {
        size_t w = least();
        settings_of_[w].push_back(s);
        work[w] += kSettingWork + (s == 0 && tallied_ ? kTallyWork : 0);
    }
    counting_worker_ = least();
    work[counting_worker_] += kCountWork;
}

void Issuer::issue(const Batch& batch, size_t worker) {
    const Executed* entries = batch.entries.data();
    size_t size = batch.size;
    for (size_t s : settings_of_[worker]) {
        Pipeline& pipeline = pipelines_[s];
        bool tally = s == 0 && tallied_;
        for (size_t n = 0; n < size; ++n) {
            Event event = entries[n].event();
            Charge charge = pipeline.issue(event);
            if (!tally) continue;
            charge.producer = writers_.of(charge.waited_for);
            writers_.issued(event);
            regions_.tally(event, charge);
        }
    }
    if (worker == counting_worker_)
        for (size_t n = 0; n < size; ++n) counter_.issued(entries[n].event());
}

void Issuer::work(size_t worker) {
    for (uint64_t next = 0;; ++next) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            published_.wait(lock, [&] { return stopping_ || submitted_ > next; });
            if (submitted_ <= next) return;  // stopping, nothing left
        }
        // Batch NEXT stays as it is until every worker has issued it.
        issue(ring_[next % ring_.size()], worker);
        std::lock_guard<std::mutex> lock(mutex_);
        done_[worker] = next + 1;
        issued_.notify_all();
    }
}

uint64_t Issuer::slowest() const { return *std::min_element(done_.begin(), done_.end()); }

void Issuer::submit() {
#if defined(__SSE2__)
    _mm_sfence();  // the batch's streamed entries, before it is handed over
#endif
    if (threads_.empty()) {
        issue(*filling_, 0);
        filling_->size = 0;
        return;
    }
    Batch* next;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++submitted_;
        // The next slot is free once every worker is past the batch it held.
        issued_.wait(lock, [&] { return submitted_ - slowest() < ring_.size(); });
        next = &ring_[submitted_ % ring_.size()];
    }
    published_.notify_all();
    filling_ = next;
    filling_->size = 0;
}

void Issuer::drain() {
    if (filling_->size) submit();
    if (threads_.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    issued_.wait(lock, [&] { return slowest() == submitted_; });
}

}  // namespace engine
