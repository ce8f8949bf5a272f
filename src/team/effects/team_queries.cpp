/*
 * Serves Team data to the front end as JSON and records economic benchmark samples. The queries
 * read stored rows, while run state comes from the live registry after its derived figures are
 * refreshed from the database. A benchmark passes from JSON through the input record to a stored
 * sample, and then reaches each live run with the same workload fingerprint. Errors travel up as
 * plain text.
 */
#include "team/effects/team_queries.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json/record.h"
#include "platform/shell.h"
#include "shell/command_registry.h"
#include "storage/team_json.h"
#include "storage/team_metrics.h"
#include "storage/team_rows.h"
#include "storage/team_turns.h"
#include "team/team_board.h"
#include "team/team_clock.h"
#include "team/team_economics.h"
#include "team/team_registry.h"
#include "team/team_drives.h"

namespace ravel::team_effects {
namespace {

// Equals the number of entries in the field table below, creditsSpent included, so it has to
// change together with that table.
constexpr std::size_t kBenchmarkInputFields = 15;

// The record arrives untyped; the cast holds because only the field table of
// TeamEconomicBenchmarkInput refers to this function. A text that is no known shape fills the
// error and leaves the record's shape as it was.
bool read_benchmark_input_shape(void* record, Json const& v, std::string& error) {
    auto shape = team::read_workload_shape(v);
    if (!shape) {
        error = std::move(shape.error());
        return false;
    }
    static_cast<TeamEconomicBenchmarkInput*>(record)->workload_shape = *shape;
    return true;
}

Json write_benchmark_input_shape(void const* record) {
    return std::string(team::workload_shape_text(static_cast<TeamEconomicBenchmarkInput const*>(record)->workload_shape));
}

// The shape has no empty state: even Unknown is a value to be written, in line with the Always
// rule of its field.
bool benchmark_input_shape_empty(void const*) { return false; }

}  // namespace
}  // namespace ravel::team_effects

namespace ravel::json {

template <>
struct RecordSpec<team_effects::TeamEconomicBenchmarkInput> {
    using S = team_effects::TeamEconomicBenchmarkInput;
    static constexpr std::string_view name = "TeamEconomicBenchmarkInput";
    // The order matters as well as the keys, because the input may also come as an array whose
    // values are matched by position. Moving an entry would change the meaning of such arrays.
    static constexpr FieldSpec fields[] = {
        required<&S::cohort_id>("cohortId"),
        required<&S::workload_fingerprint>("workloadFingerprint"),
        required<&S::committed_diff_fingerprint>("committedDiffFingerprint"),
        required<&S::multiplier>("multiplier"),
        FieldSpec{"workloadShape", {}, true, WriteRule::Always, &team_effects::read_benchmark_input_shape, &team_effects::write_benchmark_input_shape,
                  &team_effects::benchmark_input_shape_empty},
        required<&S::accepted_criteria>("acceptedCriteria"),
        required<&S::total_criteria>("totalCriteria"),
        required<&S::elapsed_ms>("elapsedMs"),
        required<&S::model_turns>("modelTurns"),
        required<&S::known_tokens>("knownTokens"),
        required<&S::unknown_usage_turns>("unknownUsageTurns"),
        required<&S::duplicate_full_suites>("duplicateFullSuites"),
        required<&S::verification_runs>("verificationRuns"),
        required<&S::verification_cache_hits>("verificationCacheHits"),
        optional<&S::credits_spent>("creditsSpent"),
    };
};

}  // namespace ravel::json

namespace ravel::team_effects {

std::expected<std::optional<Json>, std::string> team_state(Database& db, TeamRegistry& teams,
                                                           std::string const& run_id) {
    auto stored = storage::get_team_run(db, run_id);
    if (!stored) return std::unexpected(stored.error().message());
    // The result has two layers: the outer one is a database failure, the inner one tells whether
    // the row exists. Without a row both refreshes are skipped, and a live run is still answered
    // from the registry as it stands.
    if (*stored) {
        if (auto refreshed = teams.refresh_observability(db, run_id); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
        if (auto refreshed = teams.refresh_economics(db, run_id); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
    }
    auto snapshot = teams.snapshot(run_id);
    // A run that is not live is a success with an empty optional, so callers can tell it from a
    // failed query.
    if (!snapshot) return std::optional<Json>();
    return std::optional<Json>(team::team_snapshot_json(*snapshot));
}

std::expected<Json, std::string> team_turns(Database& db, std::string const& run_id) {
    auto stored = storage::get_team_run(db, run_id);
    if (!stored) return std::unexpected(stored.error().message());
    // Checked apart from the turns so that an unknown id is an error, while a stored run without
    // turns gives an empty array.
    if (!*stored) return std::unexpected(fmt::format("Unknown Team run {}", run_id));
    auto turns = storage::list_team_turns(db, run_id);
    if (!turns) return std::unexpected(turns.error().message());
    Json out = Json::array();
    for (auto const& turn : *turns) out.push_back(storage::team_turn_json(turn));
    return out;
}

std::expected<TeamEconomicBenchmarkInput, std::string> read_economic_benchmark_input(Json const& value) {
    // Reading comes first, so the reader reports values of the wrong type and only a readable
    // array reaches the length check. An array of 14 values, credits left out, ends as "invalid
    // length 14"; an object without creditsSpent passes.
    auto input = json::read<TeamEconomicBenchmarkInput>(value);
    if (!input) return input;
    // By position every value is required, the credits included.
    if (value.is_array() && value.size() < kBenchmarkInputFields)
        return std::unexpected(fmt::format("invalid length {}, expected struct TeamEconomicBenchmarkInput with {} elements",
                                           value.size(), kBenchmarkInputFields));
    return input;
}

// Takes the input by value so that its strings can be moved into the sample. The id is made here,
// so two calls with equal input still yield separately identified samples.
storage::EconomicBenchmarkSample economic_benchmark_sample(TeamEconomicBenchmarkInput input, std::int64_t now) {
    storage::EconomicBenchmarkSample sample;
    sample.id = team::new_id("teb");
    sample.cohort_id = std::move(input.cohort_id);
    sample.workload_fingerprint = std::move(input.workload_fingerprint);
    sample.committed_diff_fingerprint = std::move(input.committed_diff_fingerprint);
    sample.multiplier = input.multiplier;
    sample.workload_shape = input.workload_shape;
    sample.accepted_criteria = input.accepted_criteria;
    sample.total_criteria = input.total_criteria;
    sample.elapsed_ms = input.elapsed_ms;
    sample.model_turns = input.model_turns;
    sample.known_tokens = input.known_tokens;
    sample.unknown_usage_turns = input.unknown_usage_turns;
    sample.duplicate_full_suites = input.duplicate_full_suites;
    sample.verification_runs = input.verification_runs;
    sample.verification_cache_hits = input.verification_cache_hits;
    sample.credits_spent = input.credits_spent;
    sample.created_at = now;
    return sample;
}

std::expected<Json, std::string> list_economic_benchmarks(Database& db, std::string const& workload_fingerprint) {
    // The search returns npos for an empty text and for one made up only of whitespace, so both
    // are refused. Any other text goes to the query untrimmed.
    if (workload_fingerprint.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return std::unexpected(std::string("Team benchmark workload fingerprint cannot be empty"));
    auto samples = storage::list_team_economic_benchmarks(db, workload_fingerprint);
    if (!samples) return std::unexpected(samples.error().message());
    Json out = Json::array();
    for (auto const& sample : *samples) out.push_back(team::benchmark_sample_json(sample));
    return out;
}

std::expected<Json, std::string> record_economic_benchmark_inner(CommandContext const& app, Database& db,
                                                                 TeamRegistry& teams,
                                                                 TeamEconomicBenchmarkInput input) {
    // The sample is stored before any run is refreshed, so that the refreshed economics can take
    // it into account.
    auto const sample = economic_benchmark_sample(std::move(input), team::now_ms());
    if (auto stored = storage::upsert_team_economic_benchmark(db, sample); !stored)
        return std::unexpected(stored.error().message());
    // The matching ids are gathered first and worked on after find_runs has returned, since the
    // loop calls back into the same registry. A run without a fingerprint does not match.
    auto const matching = teams.find_runs([&](team::RunRuntime const& runtime) {
        auto const& fingerprint = runtime.control.economics.workload_fingerprint;
        return fingerprint && *fingerprint == sample.workload_fingerprint;
    });
    for (auto const& run_id : matching) {
        // A failed refresh ends the call with its error; the sample stays stored.
        if (auto refreshed = teams.refresh_economics(db, run_id); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
        // A run that has left the registry since the search has no snapshot and is passed over.
        // The result of the emit is dropped, so it cannot fail the recording.
        if (auto snapshot = teams.snapshot(run_id))
            (void)app.shell.try_emit("team:state", team::team_snapshot_json(*snapshot));
    }
    return team::benchmark_sample_json(sample);
}

}  // namespace ravel::team_effects
