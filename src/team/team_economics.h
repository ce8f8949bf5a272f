// The economics of a team run's fan-out: the workload profile with its
// fingerprint and shape, benchmark samples measured at 1x, 3x and 5x, the
// economic gate that decides the highest multiplier from that evidence, and
// the live check that keeps a promoted run honest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "storage/team_workload.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace ravel::team {

/// Whether a workload's tasks can run side by side (the stored record's type).
using WorkloadShape = storage::WorkloadShape;
std::string_view workload_shape_text(WorkloadShape shape);
/// The bare word, or an object whose only key is the word.
std::expected<WorkloadShape, std::string> read_workload_shape(Json const& value);

/// What the profile needs of one board task.
struct EconomicTaskDescriptor {
    std::string label;
    std::string title;
    std::string goal;
    std::vector<std::string> files;
    std::vector<std::string> dependencies;
    std::uint64_t wave_index = 0;
};

/// The identity and shape of a run's workload.
struct WorkloadProfile {
    std::optional<std::string> fingerprint;
    std::uint64_t task_count = 0;
    std::uint64_t done_count = 0;
    WorkloadShape shape = WorkloadShape::Unknown;
};

/// Feeds one length-prefixed field (8-byte big-endian length, then the bytes).
void hash_field(EVP_MD_CTX* sha256, std::string_view bytes);
/// The profile of the board's (task, done) pairs.
WorkloadProfile workload_profile(std::vector<std::pair<EconomicTaskDescriptor, bool>> tasks);

/// One measured run of a workload at one multiplier (the stored record's type).
using EconomicBenchmarkSample = storage::EconomicBenchmarkSample;
Json benchmark_sample_json(EconomicBenchmarkSample const& sample);
std::expected<EconomicBenchmarkSample, std::string> read_benchmark_sample(Json const& value);

/// The evaluation of one sample of the chosen cohort.
struct EconomicBenchmarkSummary {
    std::uint32_t multiplier = 0;
    double criteria_per_minute = 0;
    std::optional<double> criteria_per_credit;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t model_turns = 0;
    std::uint64_t known_tokens = 0;
    double duplicate_check_rate = 0;
    double verifier_cache_hit_rate = 0;
};

/// How far the economic evidence goes.
enum class EconomicEvidenceState : unsigned char {
    NoPlan,
    SerialGuard,
    AwaitingBenchmark,
    InvalidBenchmark,
    Rejected,
    Promoted
};
std::string_view evidence_state_text(EconomicEvidenceState state);

/// The "economics" object of a runtime snapshot.
struct TeamEconomicsSnapshot {
    std::uint64_t accepted_criteria = 0;
    std::uint64_t total_criteria = 0;
    std::uint64_t elapsed_ms = 0;
    std::optional<double> criteria_per_minute;
    std::optional<double> criteria_per_credit;
    std::optional<double> credits_spent;
    std::optional<double> quota_percent_spent;
    std::optional<double> known_tokens_per_criterion;
    std::optional<std::string> workload_fingerprint;
    std::optional<WorkloadShape> workload_shape;
    std::optional<EconomicEvidenceState> evidence_state;
    std::uint32_t evidence_max_multiplier = 0;
    bool promotion_eligible = false;
    std::string reason;
    std::optional<std::string> benchmark_cohort_id;
    std::optional<std::string> quota_basis;
    std::optional<double> marginal_speedup_percent;
    std::optional<double> marginal_quota_burn_percent;
    std::optional<double> serial_usage_overhead_percent;
    std::optional<bool> serial_usage_within_budget;
    std::optional<EconomicBenchmarkSummary> one_x;
    std::optional<EconomicBenchmarkSummary> three_x;
    std::optional<EconomicBenchmarkSummary> five_x;
};
Json economics_snapshot_json(TeamEconomicsSnapshot const& snapshot);

/// The no-plan economics a new run starts with.
TeamEconomicsSnapshot initial_economics(std::uint32_t evidence_max_multiplier);

/// The economic gate's verdict.
struct EconomicGate {
    std::optional<double> marginal_speedup_percent;
    std::optional<double> marginal_quota_burn_percent;
    std::optional<double> serial_usage_overhead_percent;
    std::optional<EconomicBenchmarkSummary> one_x;
    std::optional<EconomicBenchmarkSummary> three_x;
    std::optional<EconomicBenchmarkSummary> five_x;
    std::string reason;
    std::optional<std::string> benchmark_cohort_id;
    std::optional<std::string> quota_basis;
    std::uint32_t evidence_max_multiplier = 0;
    bool promotion_eligible = false;
    std::optional<bool> serial_usage_within_budget;
    EconomicEvidenceState evidence_state = EconomicEvidenceState::NoPlan;
};

inline constexpr double kSerialUsageOverheadLimitPercent = 15.0;

EconomicGate evaluate_economic_gate(std::uint32_t requested_multiplier, WorkloadProfile const& profile,
                                    std::vector<EconomicBenchmarkSample> const& samples);
EconomicGate enforce_live_five_x_retention(EconomicGate gate, std::uint64_t accepted_criteria,
                                           std::uint64_t elapsed_ms);

}  // namespace ravel::team
