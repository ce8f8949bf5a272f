// TeamCoordinator: the board of one team run. Members and what each does,
// tasks in waves with their states, the claims of assigned tasks, the hourly
// injection budget and the lines waiting for the lead's next digest. A plain
// value: no input or output, the current time is always an argument.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "team/team_blocks.h"
#include "team/team_claims.h"
#include "team/team_runtime.h"

namespace ravel::team {

/// The state of a task on the board.
enum class TaskStatus : unsigned char { Todo, Assigned, InProgress, AwaitingVerification, Done, Blocked, Stalled, Failed };
/// The state of a member on the board.
enum class MemberStatus : unsigned char { Spawning, Idle, Working, Draining, Crashed, Closed };
/// Lead or worker.
enum class MemberRole : unsigned char { Lead, Worker };

/// "todo", "in_progress", ... as the snapshot writes it.
std::string_view task_status_json(TaskStatus status);
/// "Todo", "InProgress", ... the display name.
std::string_view task_status_display(TaskStatus status);
std::optional<TaskStatus> task_status_from_json(std::string_view text);
std::string_view member_status_text(MemberStatus status);
std::optional<MemberStatus> member_status_from_text(std::string_view text);
std::string_view member_role_text(MemberRole role);

/// Text equality under ASCII case folding (task labels).
bool same_label(std::string_view a, std::string_view b);

/// One member of the run.
struct MemberState {
    std::string session_id;
    std::string name;
    std::optional<std::string> current_task;
    std::int64_t last_activity_ms = 0;
    std::int64_t last_item_activity_ms = 0;
    std::uint32_t slot = 0;
    std::uint32_t violations_on_current = 0;
    MemberRole role = MemberRole::Worker;
    bool uncoordinated = false;
    bool report_reask_sent = false;
    MemberStatus status = MemberStatus::Spawning;
};

/// One task of the run.
struct TaskState {
    std::string label;
    std::string title;
    std::string goal;
    std::vector<std::string> files;
    std::vector<std::string> depends_on;
    std::optional<std::string> assigned;
    std::optional<std::string> summary;
    std::uint64_t wave_index = 0;
    std::uint64_t assignment_generation = 0;
    std::int64_t nudge_window_start_ms = 0;
    std::uint32_t nudges_in_window = 0;
    TaskStatus status = TaskStatus::Todo;
};

/// The hourly cap on automated prompts with its breaker.
struct InjectionBudget {
    std::deque<std::int64_t> sent_at_ms;
    std::uint32_t cap_per_hour = 0;
    bool breaker_tripped = false;

    /// Takes one slot at now; a refusal trips the breaker for good.
    bool try_consume(std::int64_t now_ms);
};

inline constexpr std::int64_t kBudgetWindowMs = 3'600'000;
inline constexpr std::int64_t kNudgeQuietMs = 180'000;
inline constexpr std::int64_t kNudgeWindowMs = 900'000;
inline constexpr std::uint32_t kNudgesBeforeStall = 2;
inline constexpr std::int64_t kWatchdogSilenceMs = 600'000;

/// A copy of one claim in a snapshot.
struct SnapshotClaim {
    std::string task_id;
    std::string session_id;
    std::string glob;
};

/// The budget and delivery figures of a snapshot.
struct InjectionSnapshot {
    std::uint32_t used_last_hour = 0;
    std::uint32_t cap_per_hour = 0;
    bool breaker_tripped = false;
    std::uint64_t delivery_attempts = 0;
    std::uint64_t delivery_successes = 0;
    std::uint64_t delivery_failures = 0;
    std::uint64_t average_delivery_latency_ms = 0;
    std::uint32_t suggested_cap_per_hour = 0;
};

/// The "team:state" payload.
struct TeamSnapshot {
    std::optional<RuntimeSnapshot> runtime;
    std::string run_id;
    std::string lead_session_id;
    bool strict = false;
    bool paused = false;
    bool degraded = false;
    std::vector<MemberState> members;
    std::vector<TaskState> tasks;
    std::vector<SnapshotClaim> claims;
    InjectionSnapshot injection;
};

/// The snapshot's JSON, keys in their fixed order ("runtime" left out when absent).
Json team_snapshot_json(TeamSnapshot const& snapshot);
/// The compact text of team_snapshot_json.
std::string team_snapshot_text(TeamSnapshot const& snapshot);

/// One assignment to deliver.
struct Assignment {
    std::string session_id;
    std::string task;
    std::string text;
    std::uint64_t seq = 0;
    std::uint64_t generation = 0;
};

/// What a nudge pass does for one quiet worker.
struct NudgeAction {
    enum class Kind : unsigned char { Nudge, Stalled };
    Kind kind = Kind::Nudge;
    std::string session_id;  ///< Nudge only
    std::string task;
    std::string text;  ///< Nudge only
};

/// What a lead's text did to the board.
struct PlanOutcome {
    enum class Kind : unsigned char { Ingested, Reask, Degraded, NoPlan };
    Kind kind = Kind::NoPlan;
    std::uint64_t tasks = 0;  ///< Ingested
    std::uint64_t waves = 0;  ///< Ingested
    std::string text;         ///< the re-ask prompt or the degradation reason
};

/// What a handled report changed.
struct ReportEffect {
    std::vector<ActiveClaim> released;
    std::optional<std::string> task;
    bool notify_lead = false;
    std::optional<TaskStatus> new_status;
};

/// What a worker's text did to the board.
struct ReportOutcome {
    enum class Kind : unsigned char { Handled, Reask, Uncoordinated, Ignored };
    Kind kind = Kind::Ignored;
    ReportEffect effect;  ///< Handled
    std::string text;     ///< Reask
};

/// The result of an ownership strike.
struct ViolationOutcome {
    std::vector<ActiveClaim> released;
    std::optional<std::string> task;
    std::uint32_t strikes = 0;
    bool drained = false;
};

/// A task moved to another worker: its new assignment and what it gave up.
struct ReassignOutcome {
    Assignment assignment;
    std::vector<ActiveClaim> released;
    std::optional<std::string> previous;
};

/// What a stopped or crashed member released and returned to the board.
struct StopOutcome {
    std::vector<ActiveClaim> released;
    std::optional<std::string> task;
};

/// The task a draining member still finishes, or that it may close now.
struct DrainOutcome {
    std::optional<std::string> task;
    bool close_now = false;
};

/// The board of one team run.
struct TeamCoordinator {
    std::string run_id;
    std::string lead_session_id;
    std::vector<MemberState> members;
    std::vector<TaskState> tasks;
    ClaimsLedger claims;
    InjectionBudget budget;
    std::vector<std::string> digest_queue;
    std::map<std::string, std::vector<std::string>> affinity;
    std::uint64_t delivery_attempts = 0;
    std::uint64_t delivery_successes = 0;
    std::uint64_t delivery_failures = 0;
    std::uint64_t delivery_latency_total_ms = 0;
    std::uint64_t message_seq = 0;
    std::uint64_t max_parallel_workers = std::numeric_limits<std::uint64_t>::max();
    bool strict = false;
    bool paused = false;
    bool degraded = false;
    bool plan_reask_sent = false;

    // Construction and rehydration.
    static TeamCoordinator with_injection_cap(std::string run_id, std::string lead_session_id, bool strict,
                                              std::uint32_t cap_per_hour);
    void add_member(std::string_view session_id, std::string_view name, std::uint32_t slot, bool worker,
                    std::int64_t now_ms);
    void restore_member(std::string_view session_id, std::string_view name, std::uint32_t slot, bool worker,
                        MemberStatus status, std::optional<std::string> current_task, std::int64_t now_ms);
    void restore_task(std::string label, std::string title, std::string goal, std::vector<std::string> files,
                      std::vector<std::string> depends_on, std::uint64_t wave_index, TaskStatus status,
                      std::optional<std::string> assigned, std::optional<std::string> summary,
                      std::uint64_t assignment_generation);
    void restore_claim(std::string_view task_label, std::string_view session_id, std::string const& glob);

    // Lookups.
    MemberState const* member(std::string_view session_id) const;
    MemberState* member_mut(std::string_view session_id);
    TaskState const* task(std::string_view label) const;
    TaskState* task_mut(std::string_view label);
    void set_member_status(std::string_view session_id, MemberStatus status);
    TeamSnapshot snapshot() const;

    // Scheduling, budget and nudges.
    /// The smallest wave with a task that is not done.
    std::optional<std::uint64_t> current_wave() const;
    std::vector<Assignment> next_assignments(std::int64_t now_ms);
    std::uint64_t affinity_score(std::string_view session_id, std::vector<std::string> const& files) const;
    bool try_budget(std::int64_t now_ms) { return budget.try_consume(now_ms); }
    void free_member(std::string_view session_id);
    std::vector<ActiveClaim> rollback_failed_assignment(std::string_view task_label, std::string_view session_id);
    void queue_digest(std::string line);
    std::vector<NudgeAction> nudge_tick(std::int64_t now_ms);
    bool watchdog_interrupt_eligible(std::string_view session_id, std::int64_t now_ms) const;
    std::optional<std::uint64_t> wave_ready_for_verification() const;

    // Plan intake, reports and verdicts.
    PlanOutcome on_lead_turn_text(std::string_view text, std::int64_t now_ms);
    PlanOutcome plan_failure(ParseFailure const& failure, std::int64_t now_ms);
    ReportOutcome on_worker_report(std::string_view session_id, BlockResult<TeamReport> const& report,
                                   std::int64_t now_ms);
    ViolationOutcome record_violation(std::string_view session_id, std::string_view path);
    std::expected<void, std::string> apply_verification(std::uint64_t wave, std::vector<std::string> const& failed_ids,
                                                        std::string_view note);
    std::vector<TaskState> verification_tasks(std::uint64_t wave) const;

    // Member lifecycle.
    std::expected<ReassignOutcome, std::string> reassign_task(std::string_view label, std::string_view target,
                                                              std::int64_t now_ms);
    std::expected<StopOutcome, std::string> force_stop_member(std::string_view session_id);
    StopOutcome on_member_crashed(std::string_view session_id);
    std::expected<DrainOutcome, std::string> request_member_drain(std::string_view session_id);
    std::expected<MemberState, std::string> remove_closed_member(std::string_view session_id);

private:
    PlanOutcome ingest_plan(TeamPlan const& plan, std::int64_t now_ms);
    Assignment assign(TaskState& task, MemberState& member, std::int64_t now_ms);
};

}  // namespace ravel::team
