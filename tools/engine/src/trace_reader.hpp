// Reads QEMU's instruction trace with the register file (-d exec,cpu with
// one instruction per block) as it is written, a bounded buffer at a time:
//
//   Trace 0: 0x7f9f00000240 [00800400/0000888e/00000120/ff000201] _start
//   R00=00000016 R01=00000000 R02=00000000 R03=00000000
//   ...
//   R12=00000000 R13=00000000 R14=00000000 R15=0000888e
//   PSR=000001f3 ---- T svc32
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace engine {

struct TraceTooLong {};

struct Record {
    uint32_t r[16];
    uint32_t psr;
};

class TraceReader {
public:
    // Calls ON_RECORD for every record of the trace at PATH (a file or a
    // FIFO), in order, until its end; throws TraceTooLong past LIMIT bytes.
    TraceReader(const std::string& path, uint64_t limit,
                std::function<void(const Record&)> on_record);
    void run();
    uint64_t trace_lines() const { return trace_lines_; }
    uint64_t records() const { return records_; }

private:
    void line(const char* text, size_t length);
    std::string path_;
    uint64_t limit_;
    std::function<void(const Record&)> on_record_;
    Record record_{};
    int expected_ = 0;  // register lines read of the record begun, or -1: none begun
    uint64_t trace_lines_ = 0, records_ = 0;
};

}  // namespace engine
