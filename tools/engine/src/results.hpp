// The engine's answer, as one JSON document (read by model/engine.py).
#pragma once

#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

#include "regions.hpp"

namespace engine {

struct Results {
    uint64_t trace_lines = 0, records = 0;
    const std::vector<Pipeline>* pipelines = nullptr;
    const Counts* counts = nullptr;
    const Outcome* outcome = nullptr;  // the measured passes or the whole trace
    bool tally = false;                // the outcome's tally is wanted
    bool passes = false;               // the outcome's passes are wanted
    int64_t nested = 0;
    const std::vector<Bounds>* bounds = nullptr;  // the calls' bounds, when measured
    int64_t bounds_dropped = 0;
};

void write_results(std::FILE* out, const Results& results);

}  // namespace engine
