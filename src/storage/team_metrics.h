// A Team run's figures: the members' cumulative usage, lock waits, the
// first-level and economic metrics computed from the ledgers, the account
// measurements behind them, and the economic benchmark samples of workloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/team_workload.h"

namespace ravel::storage {

/// One member's cumulative usage in a run (`team_usage_ledger`).
struct TeamUsageRow {
    std::string run_id;
    std::string session_id;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t observed_turns = 0;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<bool> fast_mode;
    std::int64_t updated_at = 0;

    bool operator==(TeamUsageRow const&) const = default;
};

/// A run's first-level metrics: attribution, tokens, rework, lock waits,
/// verification counts.
struct TeamP1MetricsRow {
    std::string run_id;
    std::uint64_t total_turns = 0;
    std::uint64_t attributed_turns = 0;
    std::uint64_t unknown_identity_turns = 0;
    std::uint64_t unknown_usage_turns = 0;
    std::uint64_t known_tokens = 0;
    std::uint64_t provider_reported_tokens = 0;
    std::uint64_t rework_tokens = 0;
    std::optional<double> rework_percent;
    std::uint64_t lock_wait_ms = 0;
    std::uint64_t wall_clock_ms = 0;
    std::optional<double> lock_wait_percent;
    std::uint64_t lock_acquisitions = 0;
    std::uint64_t lock_timeouts = 0;
    std::uint64_t verification_runs = 0;
    std::uint64_t verification_cache_hits = 0;
    std::uint64_t duplicate_verifications_prevented = 0;

    bool operator==(TeamP1MetricsRow const&) const = default;
};

/// A run's economic metrics: accepted criteria, usage, credits and quota spent.
struct TeamP2MetricsRow {
    std::string run_id;
    std::uint64_t accepted_criteria = 0;
    std::uint64_t total_criteria = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t model_turns = 0;
    std::uint64_t known_tokens = 0;
    std::uint64_t unknown_usage_turns = 0;
    std::optional<double> credits_spent;
    std::optional<double> quota_percent_spent;

    bool operator==(TeamP2MetricsRow const&) const = default;
};

// ---- usage ------------------------------------------------------------------

/// Merges the member's totals into its row: each counter keeps the larger
/// value, model/effort/fast mode take present values.
Result<void> upsert_team_usage(Database& db, TeamUsageRow const& row);
/// The run's usage rows by session id.
Result<std::vector<TeamUsageRow>> list_team_usage(Database& db, std::string_view run_id);

// ---- runtime counters and metrics -------------------------------------------

/// Records one Team resource lock attempt that waited wait_ms.
Result<void> record_team_lock_wait(Database& db, std::string_view run_id, std::uint64_t wait_ms, bool acquired,
                                   std::int64_t now);
/// The run's first-level metrics at now.
Result<TeamP1MetricsRow> team_p1_metrics(Database& db, std::string_view run_id, std::int64_t now);
/// The run's economic metrics at now.
Result<TeamP2MetricsRow> team_p2_metrics(Database& db, std::string_view run_id, std::int64_t now);
/// Records one account observation of the run (credit balance, used quota);
/// a measurement taken after a model turn started cannot count as the
/// run's own.
Result<void> observe_team_economic_state(Database& db, std::string_view run_id,
                                         std::optional<std::string_view> workload_fingerprint, WorkloadShape shape,
                                         std::optional<double> credit_balance, std::optional<double> quota_used_percent,
                                         std::int64_t now);

// ---- benchmark samples ------------------------------------------------------

/// The samples of a workload, oldest first (equal times by multiplier).
Result<std::vector<EconomicBenchmarkSample>> list_team_economic_benchmarks(Database& db,
                                                                           std::string_view workload_fingerprint);
/// Stores a valid sample per (cohort, workload, multiplier); a stored one is
/// replaced only by a sample that is not older.
Result<void> upsert_team_economic_benchmark(Database& db, EconomicBenchmarkSample const& sample);

}  // namespace ravel::storage
