#include "trace_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace engine {

namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr useconds_t kPatienceMicroseconds = 1000;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Eight hex digits at TEXT into VALUE; false when they are not.
bool hex8(const char* text, uint32_t& value) {
    uint32_t out = 0;
    for (int i = 0; i < 8; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) return false;
        out = (out << 4) | static_cast<uint32_t>(digit);
    }
    value = out;
    return true;
}

// "R00=xxxxxxxx R01=xxxxxxxx R02=xxxxxxxx R03=xxxxxxxx", registers FIRST on.
bool register_line(const char* text, size_t length, int first, uint32_t* r) {
    if (length < 4 * 13 - 1) return false;
    for (int i = 0; i < 4; ++i) {
        const char* field = text + 13 * i;
        int number = first + i;
        if (field[0] != 'R' || field[1] != '0' + number / 10 || field[2] != '0' + number % 10 ||
            field[3] != '=' || !hex8(field + 4, r[number]))
            return false;
        if (i < 3 && field[12] != ' ') return false;
    }
    return true;
}

}  // namespace

TraceReader::TraceReader(const std::string& path, uint64_t limit,
                         std::function<void(const Record&)> on_record)
    : path_(path), limit_(limit), on_record_(std::move(on_record)) {
    expected_ = -1;
}

void TraceReader::line(const char* text, size_t length) {
    if (length >= 6 && std::memcmp(text, "Trace ", 6) == 0) {
        ++trace_lines_;
        expected_ = 0;
        return;
    }
    if (expected_ < 0) return;
    if (expected_ < 4) {
        if (register_line(text, length, 4 * expected_, record_.r)) {
            ++expected_;
            return;
        }
    } else if (length >= 12 && std::memcmp(text, "PSR=", 4) == 0 && hex8(text + 4, record_.psr)) {
        ++records_;
        on_record_(record_);
    }
    expected_ = -1;  // a record is whole, or this one is broken off
}

void TraceReader::run() {
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open the trace " + path_ + ": " + strerror(errno));
    fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kBuffer));  // fewer wake-ups on a FIFO
    std::vector<char> buffer(kBuffer + 4096);
    size_t kept = 0;
    uint64_t total = 0;
    for (;;) {
        ssize_t got = read(fd, buffer.data() + kept, buffer.size() - kept);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            throw std::runtime_error("cannot read the trace " + path_ + ": " + strerror(errno));
        }
        total += static_cast<uint64_t>(got);
        if (total > limit_) {
            close(fd);
            throw TraceTooLong{};
        }
        size_t end = kept + static_cast<size_t>(got);
        size_t start = 0;
        for (;;) {
            const void* newline = std::memchr(buffer.data() + start, '\n', end - start);
            if (newline == nullptr) break;
            size_t stop = static_cast<size_t>(static_cast<const char*>(newline) - buffer.data());
            line(buffer.data() + start, stop - start);
            start = stop + 1;
        }
        if (got == 0) {
            if (start < end) line(buffer.data() + start, end - start);
            break;
        }
        kept = end - start;
        if (kept == buffer.size()) kept = 0;  // a line longer than the buffer: dropped
        std::memmove(buffer.data(), buffer.data() + start, kept);
        // QEMU flushes its log after every instruction: reading each small
        // write as it comes would wake this process a million times a
        // second. Letting the pipe fill a little first costs QEMU nothing
        // (it blocks only on a full pipe).
        if (static_cast<size_t>(got) < kBuffer / 8) usleep(kPatienceMicroseconds);
    }
    close(fd);
}

}  // namespace engine
