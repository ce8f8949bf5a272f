// The workload records shared by the Team tables and the coordination core:
// the shape of a workload and one measured benchmark run of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::storage {

/// The shape of a workload: whether some plan wave holds two or more tasks.
enum class WorkloadShape : unsigned char { Unknown, Serial, Parallel };

/// The stored word of a shape: "unknown", "serial" or "parallel".
std::string_view workload_shape_name(WorkloadShape shape);

/// One measured run of a workload at one multiplier.
struct EconomicBenchmarkSample {
    std::string id;
    std::string cohort_id;
    std::string workload_fingerprint;
    std::string committed_diff_fingerprint;
    std::uint32_t multiplier = 0;  ///< 1, 3 or 5
    WorkloadShape workload_shape = WorkloadShape::Unknown;
    std::uint64_t accepted_criteria = 0;
    std::uint64_t total_criteria = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t model_turns = 0;
    std::uint64_t known_tokens = 0;
    std::uint64_t unknown_usage_turns = 0;
    std::uint64_t duplicate_full_suites = 0;
    std::uint64_t verification_runs = 0;
    std::uint64_t verification_cache_hits = 0;
    std::optional<double> credits_spent;
    std::int64_t created_at = 0;

    bool operator==(EconomicBenchmarkSample const&) const = default;
};

}  // namespace ravel::storage
