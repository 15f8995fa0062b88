#include "results.hpp"

#include <cinttypes>

namespace engine {

namespace {

void write_histogram(std::FILE* out, const char* name, const std::map<int64_t, int64_t>& values) {
    std::fprintf(out, "\"%s\":[", name);
    const char* comma = "";
    for (const auto& [value, times] : values) {
        std::fprintf(out, "%s[%" PRId64 ",%" PRId64 "]", comma, value, times);
        comma = ",";
    }
    std::fprintf(out, "]");
}

void write_cycles(std::FILE* out, const std::vector<int64_t>& cycles) {
    std::fprintf(out, "[");
    for (size_t s = 0; s < cycles.size(); ++s)
        std::fprintf(out, "%s%" PRId64, s ? "," : "", cycles[s]);
    std::fprintf(out, "]");
}

// "bounds": [[start, end, [cycles at start...], [cycles at end...]], ...]
void write_bounds(std::FILE* out, const std::vector<Bounds>& bounds, int64_t dropped) {
    std::fprintf(out, ",\"bounds_dropped\":%" PRId64 ",\"bounds\":[", dropped);
    for (size_t i = 0; i < bounds.size(); ++i) {
        const Bounds& b = bounds[i];
        std::fprintf(out, "%s[%" PRId64 ",%" PRId64 ",", i ? "," : "", b.start, b.end);
        write_cycles(out, b.start_cycles);
        std::fprintf(out, ",");
        write_cycles(out, b.end_cycles);
        std::fprintf(out, "]");
    }
    std::fprintf(out, "]");
}

void write_settings(std::FILE* out, const std::vector<Pipeline>& pipelines) {
    std::fprintf(out, "\"settings\":[");
    for (size_t s = 0; s < pipelines.size(); ++s) {
        const Pipeline& p = pipelines[s];
        std::fprintf(out, "%s{\"cycles\":%" PRId64 ",\"instructions\":%" PRId64 ",\"by_routine\":[",
                     s ? "," : "", p.cycles(), p.instructions());
        const char* comma = "";
        for (size_t r = 0; r < p.by_routine().size(); ++r) {
            const Row& row = p.by_routine()[r];
            if (!row[1]) continue;
            std::fprintf(out, "%s[%zu", comma, r);
            for (int64_t value : row) std::fprintf(out, ",%" PRId64, value);
            std::fprintf(out, "]");
            comma = ",";
        }
        std::fprintf(out, "]}");
    }
    std::fprintf(out, "]");
}

void write_counts(std::FILE* out, const Counts& counts) {
    std::fprintf(out, "\"executions\":[");
    const char* comma = "";
    for (const auto& [address, times] : counts.executions) {
        std::fprintf(out, "%s[%" PRIu32 ",%" PRId64 "]", comma, address, times);
        comma = ",";
    }
    std::fprintf(out, "],\"entries\":[");
    comma = "";
    for (const auto& [pair, times] : counts.entries) {
        std::fprintf(out, "%s[%" PRIu32 ",%" PRIu32 ",%" PRId64 "]", comma, pair.first, pair.second,
                     times);
        comma = ",";
    }
    std::fprintf(out, "]");
}

void write_tally(std::FILE* out, const Tally& tally) {
    std::fprintf(out, "\"tally\":[");
    const char* comma = "";
    for (const auto& [address, entry] : tally.by_address) {
        std::fprintf(out, "%s[%" PRIu32 ",%d,%" PRId64 ",%" PRId64, comma, address, entry.routine,
                     entry.executions, entry.cycles);
        for (int64_t stalled : entry.stalls) std::fprintf(out, ",%" PRId64, stalled);
        std::fprintf(out, ",[");
        const char* inner = "";
        for (const auto& [key, cycles] : entry.causes) {
            std::fprintf(out, "%s[%d,%d,%" PRId64 ",%d,%" PRId64 "]", inner, std::get<0>(key),
                         std::get<1>(key), std::get<2>(key), std::get<3>(key), cycles);
            inner = ",";
        }
        std::fprintf(out, "]]");
        comma = ",";
    }
    std::fprintf(out, "]");
}

}  // namespace

void write_results(std::FILE* out, const Results& r) {
    std::fprintf(out, "{\"trace_lines\":%" PRIu64 ",\"records\":%" PRIu64 ",", r.trace_lines,
                 r.records);
    write_settings(out, *r.pipelines);
    std::fprintf(out, ",");
    write_counts(out, *r.counts);
    if (r.tally) {
        std::fprintf(out, ",");
        write_tally(out, r.outcome->tally);
    }
    if (r.passes) {
        const Outcome& o = *r.outcome;
        std::fprintf(out, ",\"passes\":{\"count\":%" PRId64 ",\"nested\":%" PRId64 ",", o.passes,
                     r.nested);
        write_histogram(out, "cycles", o.cycles);
        std::fprintf(out, ",");
        write_histogram(out, "instructions", o.instructions);
        std::fprintf(out, ",\"sums\":[");
        for (size_t s = 0; s < o.sums.size(); ++s)
            std::fprintf(out, "%s%" PRId64, s ? "," : "", o.sums[s]);
        std::fprintf(out, "]");
        if (r.bounds) write_bounds(out, *r.bounds, r.bounds_dropped);
        std::fprintf(out, "}");
    }
    std::fprintf(out, "}\n");
}

}  // namespace engine
