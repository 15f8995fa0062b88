// Issues the executed instructions to every setting's pipeline. Settings
// are independent of one another, so batches of instructions go to a few
// threads, each running its own settings over every batch in order; the
// figures are those of issuing one instruction at a time. A ring of batches
// lets a thread that falls behind (on a busy machine) catch up without
// holding up the others or the run. A batch holds each instruction in 16
// bytes, half an Event: writing them is most of what the feeding thread
// (QEMU's vCPU, or the trace's reader) does.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // with the producer of what it waited for; COUNTER hears every
    // instruction once.
    Issuer(std::vector<Pipeline>& pipelines, Regions& regions, bool tallied, Counter& counter);
    ~Issuer();
    Issuer(const Issuer&) = delete;
    Issuer& operator=(const Issuer&) = delete;

    void add(const Event& event) {
        Executed executed = Executed::of(event);
        Executed* slot = &filling_->entries[filling_->size++];
#if defined(__SSE2__)
        if (threads_.empty()) {  // read back at once, by this thread
            *slot = executed;
        } else {
            // Written past the caches: the lines' old copies are in every
            // reader's cache, and taking them back to write them stalls this
            // thread more than the readers lose reading them from memory.
            _mm_stream_si128(reinterpret_cast<__m128i*>(slot),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(&executed)));
        }
#else
        *slot = executed;
#endif
        if (filling_->size == kBatch) submit();
    }
    // Returns once every instruction added is issued (before the pipelines
    // or the regions are read).
    void drain();

private:
    // An event as a batch holds it: whether it passed and whether it has a
    // successor in the instruction pointer's low bits (an Instruction is
    // aligned to 8), and the divide latency where the address would be (a
    // divide is no load or store).
    struct alignas(16) Executed {
        uintptr_t instruction;
        uint32_t operand;
        uint32_t next_pc;
        static constexpr uintptr_t kPassed = 1, kLast = 2, kBits = 3;
        static Executed of(const Event& e) {
            auto bits = reinterpret_cast<uintptr_t>(e.instruction);
            if (e.passed) bits |= kPassed;
            if (e.next_pc < 0) bits |= kLast;
            uint32_t operand = e.instruction->kind == Kind::Divide ? uint32_t(e.divide) : e.address;
            return {bits, operand, static_cast<uint32_t>(e.next_pc)};
        }
        Event event() const {
            const auto* i = reinterpret_cast<const Instruction*>(instruction & ~kBits);
            bool divide = i->kind == Kind::Divide;
            return Event{i,
                         i->routine,
                         (instruction & kPassed) != 0,
                         (instruction & kLast) ? int64_t(-1) : int64_t(next_pc),
                         divide ? 0 : operand,
                         divide ? int(operand) : 0};
        }
    };
    static_assert(sizeof(Executed) == 16 && alignof(Instruction) >= 4);
    struct alignas(64) Batch {  // the one filled apart from those read
        std::vector<Executed> entries = std::vector<Executed>(kBatch);
        size_t size = 0;
    };
    static constexpr size_t kBatch = 1 << 14;
    static constexpr uint64_t kRing = 8;  // batches in flight
    void submit();
    uint64_t slowest() const;  // batches every worker has issued (under the lock)
    void plan(size_t workers);
    void issue(const Batch& batch, size_t worker);
    void work(size_t worker);

    std::vector<Pipeline>& pipelines_;
    Regions& regions_;
    bool tallied_;
    Counter& counter_;
    LastWriters writers_;  // the first setting's, for the tally
    std::vector<Batch> ring_;
    Batch* filling_;
    std::vector<std::vector<size_t>> settings_of_;  // per worker, the settings it issues
    size_t counting_worker_ = 0;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable published_, issued_;
    uint64_t submitted_ = 0;      // batches handed to the workers
    std::vector<uint64_t> done_;  // per worker, batches it has issued
    bool stopping_ = false;
};

}  // namespace engine
