// TeamRuntimeControl: the admission and concurrency controller of one team
// run. One global model-turn cap over the members' root turns and their
// native sub-agent turns, one slot kept for the lead, parallelism adapted to
// ready work and quota pressure; it also carries the run's phase,
// cancellation, token usage and latest economics, and yields the runtime
// snapshot the front end shows.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "team/team_economics.h"

namespace ravel::team {

/// Where a run stands.
enum class RuntimePhase : unsigned char {
    Planning,
    Dispatching,
    Executing,
    Quiescing,
    Verifying,
    Integrating,
    QuotaPaused,
    Cancelling,
    Completed,
    Failed
};
std::string_view runtime_phase_text(RuntimePhase phase);

/// How far a cancellation has come.
enum class CancellationState : unsigned char { Active, Requested, AwaitingQuiescence, Quiescent };
std::string_view cancellation_state_text(CancellationState state);

/// Token usage and runtime settings of one member.
struct MemberUsage {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t observed_turns = 0;
    std::optional<bool> fast_mode;
};

/// One usage report from a member's event.
struct UsageObservation {
    std::optional<std::uint64_t> cumulative_input;
    std::optional<std::uint64_t> cumulative_output;
    std::optional<std::uint64_t> cumulative_reasoning;
    std::optional<std::uint64_t> turn_input;
    std::optional<std::uint64_t> turn_output;
    std::optional<std::uint64_t> turn_reasoning;
    std::optional<std::uint64_t> turn_cache_read;
    bool turn_completed = false;
};

/// The usage of a member's "turn_complete" or "usage_update" event that
/// carries a "usage" object; none for any other event.
std::optional<UsageObservation> usage_observation_from_event(Json const& event);

/// A member's stored usage row, restored after a restart.
struct MemberUsageRecord {
    std::string session_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t observed_turns = 0;
    std::optional<bool> fast_mode;
};

/// The cap and the model turns in flight.
struct ConcurrencySnapshot {
    std::uint64_t model_turn_cap = 0;
    std::uint64_t active_root_turns = 0;
    std::uint64_t active_native_children = 0;
    std::uint64_t occupied_slots = 0;
    std::uint64_t available_slots = 0;
    std::uint64_t worker_parallelism_limit = 0;
};

/// One member's usage in a snapshot.
struct MemberUsageSnapshot {
    std::string session_id;
    MemberUsage usage;
};

/// The run's usage totals, account figures, burn rate and forecast.
struct TeamUsageSnapshot {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t observed_turns = 0;
    std::optional<double> account_used_percent;
    std::optional<double> account_credit_balance;
    std::optional<double> burn_tokens_per_minute;
    std::optional<std::uint64_t> forecast_minutes_to_limit;
    std::vector<MemberUsageSnapshot> members;
};

/// The adaptive parallelism and the evidence behind it.
struct AdaptiveSnapshot {
    bool enabled = false;
    std::uint64_t requested_multiplier = 0;
    std::uint64_t recommended_multiplier = 0;
    std::string reason;
    bool quota_pressure = false;
    std::uint64_t evidence_max_multiplier = 0;
    EconomicEvidenceState evidence_state = EconomicEvidenceState::NoPlan;
    bool promotion_eligible = false;
};

/// The run's first-level metrics with its budget flags.
struct TeamObservabilitySnapshot {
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
    bool rework_budget_exceeded = false;
    bool rework_admission_blocked = false;
    bool lock_wait_budget_exceeded = false;
};

/// The runtime half of a team snapshot.
struct RuntimeSnapshot {
    RuntimePhase phase = RuntimePhase::Planning;
    CancellationState cancellation = CancellationState::Active;
    std::uint64_t cancellation_epoch = 0;
    ConcurrencySnapshot concurrency;
    TeamUsageSnapshot usage;
    AdaptiveSnapshot adaptive;
    TeamEconomicsSnapshot economics;
    TeamObservabilitySnapshot observability;
};
Json runtime_snapshot_json(RuntimeSnapshot const& snapshot);

/// The live admission and concurrency controller of one run.
struct TeamRuntimeControl {
    std::string lead_session_id;
    RuntimePhase phase = RuntimePhase::Planning;
    CancellationState cancellation = CancellationState::Active;
    std::uint64_t cancellation_epoch = 0;
    std::uint64_t model_turn_cap = 1;
    std::uint64_t requested_multiplier = 1;
    std::uint64_t evidence_limit = 1;
    std::uint64_t recommended_multiplier = 1;
    std::uint64_t worker_parallelism_limit = 0;
    bool adaptive_enabled = true;
    std::string adaptive_reason;
    std::set<std::string> active_roots;
    std::set<std::pair<std::string, std::string>> active_native_children;
    std::map<std::string, MemberUsage> member_usage;
    std::map<std::string, double> account_windows;
    std::optional<double> account_used_percent;
    std::optional<double> account_credit_balance;
    std::deque<std::pair<std::int64_t, std::uint64_t>> usage_samples;
    std::deque<std::pair<std::int64_t, double>> account_usage_samples;
    TeamEconomicsSnapshot economics;

    static TeamRuntimeControl create(std::string lead_session_id, std::uint64_t global_model_turn_cap,
                                     std::uint64_t requested_multiplier, bool adaptive_enabled);

    /// Root turns plus native children in flight.
    std::uint64_t occupancy() const;
    /// min(cap, requested multiplier, evidence limit).
    std::uint64_t admission_limit() const;

    bool can_admit_root(std::string_view session_id) const;
    bool try_admit_root(std::string_view session_id);
    void mark_root_finished(std::string_view session_id);
    void mark_child_started(std::string_view session_id, std::string_view child_id);
    void mark_child_finished(std::string_view session_id, std::string_view child_id);
    void mark_member_finished(std::string_view session_id);
    void reconcile_proven_idle();
    void configure_limits(std::uint64_t global_model_turn_cap, std::uint64_t requested_multiplier);
    /// The multiplier the run's evidence state allows: the promoted cohort
    /// (3 or 5), 2 under the serial guard, else 3.
    std::uint64_t evidence_cap() const;
    std::uint64_t adapt_parallelism(std::uint64_t ready, std::uint64_t busy, std::uint64_t live);
    std::expected<void, std::string> restore_active_roots(std::vector<std::string> const& session_ids);
    std::vector<std::string> active_turn_ids() const;
    /// Takes a new economic evaluation and lowers the limits to it.
    void apply_economics(TeamEconomicsSnapshot evaluated);

    void observe_usage(std::string_view session_id, UsageObservation const& observation, std::int64_t now_ms);
    void observe_member_runtime(std::string_view session_id, std::optional<std::string> model,
                                std::optional<std::string> effort, std::optional<bool> fast_mode);
    void observe_account_window_usage(std::string_view window, std::int64_t now_ms, double used_percent);
    void restore_member_usage(MemberUsageRecord const& record);
    RuntimeSnapshot snapshot() const;

private:
    void shrink_cap_after_release();
};

}  // namespace ravel::team
