// A measure taken in turn with its floor in every iteration, so that a
// machine whose speed drifts loads both alike: the medians of both and the
// median and spread of the pair ratios, published as benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace ravel::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/// Milliseconds of wall time since start.
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/// The pairs of one benchmark.
class InterleavedPairs {
public:
    void add(double ours_ms, double floor_ms) {
        ours_.push_back(ours_ms);
        floor_.push_back(floor_ms);
        ratios_.push_back(ours_ms / floor_ms);
    }
    /// Counters ours_ms, floor_ms, ratio, ratio_min and ratio_max.
    void report(benchmark::State& state) const {
        if (ratios_.empty()) return;
        state.counters["ours_ms"] = median(ours_);
        state.counters["floor_ms"] = median(floor_);
        state.counters["ratio"] = median(ratios_);
        state.counters["ratio_min"] = *std::min_element(ratios_.begin(), ratios_.end());
        state.counters["ratio_max"] = *std::max_element(ratios_.begin(), ratios_.end());
    }

private:
    std::vector<double> ours_, floor_, ratios_;
};

}  // namespace ravel::bench
