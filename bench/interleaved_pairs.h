// A measure taken in turn with its floor in every iteration, so that a
// machine whose speed drifts loads both alike: the medians of both and the
// median and spread of the pair ratios, published as benchmark counters; and
// the same for the CPU time both spent, this process's and its children's,
// which a loaded machine stretches far less than the wall time.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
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

/// CPU milliseconds spent so far by this process and its reaped children.
inline double cpu_ms() {
    auto ms = [](rusage const& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return ms(self) + ms(children);
}

/// Wall and CPU time of one timed section.
class Section {
public:
    Section() : wall_(std::chrono::steady_clock::now()), cpu_(cpu_ms()) {}
    /// Wall milliseconds, then CPU milliseconds, since construction.
    std::pair<double, double> elapsed() const { return {ms_since(wall_), cpu_ms() - cpu_}; }

private:
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
};

/// The pairs of one benchmark.
class InterleavedPairs {
public:
    void add(double ours_ms, double floor_ms) {
        ours_.push_back(ours_ms);
        floor_.push_back(floor_ms);
        ratios_.push_back(ours_ms / floor_ms);
    }
    void add(std::pair<double, double> ours, std::pair<double, double> floor) {
        add(ours.first, floor.first);
        cpu_ours_.push_back(ours.second);
        cpu_floor_.push_back(floor.second);
        if (floor.second > 0) cpu_ratios_.push_back(ours.second / floor.second);
    }
    /// Counters ours_ms, floor_ms, ratio, ratio_min and ratio_max, and with
    /// CPU times ours_cpu_ms, floor_cpu_ms and cpu_ratio.
    void report(benchmark::State& state) const {
        if (ratios_.empty()) return;
        state.counters["ours_ms"] = median(ours_);
        state.counters["floor_ms"] = median(floor_);
        state.counters["ratio"] = median(ratios_);
        state.counters["ratio_min"] = *std::min_element(ratios_.begin(), ratios_.end());
        state.counters["ratio_max"] = *std::max_element(ratios_.begin(), ratios_.end());
        if (cpu_ratios_.empty()) return;
        state.counters["ours_cpu_ms"] = median(cpu_ours_);
        state.counters["floor_cpu_ms"] = median(cpu_floor_);
        state.counters["cpu_ratio"] = median(cpu_ratios_);
    }

private:
    std::vector<double> ours_, floor_, ratios_, cpu_ours_, cpu_floor_, cpu_ratios_;
};

}  // namespace ravel::bench
