// What the front end reads of a Team: a run's combined live snapshot (after
// refreshing its observability and economics), its turn ledger, the worker
// session ids, the run a session leads, the run's metrics, and the economic
// benchmark samples of a workload, which it can also record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json_fwd.h"
#include "storage/team_workload.h"

namespace ravel {

struct CommandContext;
class Database;
class TeamRegistry;

namespace team_effects {

/// The run's snapshot, refreshed first when the run is stored; none when the
/// run is not live.
std::expected<std::optional<Json>, std::string> team_state(Database& db, TeamRegistry& teams,
                                                           std::string const& run_id);
/// Every turn-ledger row of a stored run, oldest first; "Unknown Team run {}".
std::expected<Json, std::string> team_turns(Database& db, std::string const& run_id);

/// One measured benchmark run as the front end records it.
struct TeamEconomicBenchmarkInput {
    std::string cohort_id;
    std::string workload_fingerprint;
    std::string committed_diff_fingerprint;
    std::uint32_t multiplier = 0;
    storage::WorkloadShape workload_shape = storage::WorkloadShape::Unknown;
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
};

/// Reads the input by key or as an array of its fifteen values.
std::expected<TeamEconomicBenchmarkInput, std::string> read_economic_benchmark_input(Json const& value);
/// The sample of the input: a new "teb-" id and the given creation time.
storage::EconomicBenchmarkSample economic_benchmark_sample(TeamEconomicBenchmarkInput input, std::int64_t now);

/// The stored samples of the fingerprint exactly as given; a blank one is refused.
std::expected<Json, std::string> list_economic_benchmarks(Database& db, std::string const& workload_fingerprint);
/// Stores the sample, refreshes the economics of every live run of the same
/// workload and announces their state; the sample built.
std::expected<Json, std::string> record_economic_benchmark_inner(CommandContext const& app, Database& db,
                                                                 TeamRegistry& teams,
                                                                 TeamEconomicBenchmarkInput input);

}  // namespace team_effects
}  // namespace ravel
