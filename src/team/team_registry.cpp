/*
 * Keeps the live state of team runs in memory and decides whether a member session may start a
 * model turn. insert_run and record_member fill the maps, admit_member_turn reads them together
 * with the stored identity and ledger, and remove_run empties them again. An admitted turn holds a
 * slot in the run's control state and a ledger row; release_member_turn_reservation undoes both
 * when the prompt could not be sent. Storage is read and written between short holds of the map
 * mutexes, so a run can vanish between two steps and is looked up again after each gap. The
 * refresh methods turn stored metrics into the figures that snapshot hands out and into the limits
 * that later admissions obey.
 */
#include "team/team_registry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "storage/team_control.h"
#include "storage/team_metrics.h"
#include "storage/team_store.h"
#include "storage/team_turns.h"
#include "team/team_clock.h"
#include "team/team_drives.h"

namespace ravel {

namespace {

// Compared with >=, so a share of exactly 15.0 already counts as exhausted, both in the figures
// and at admission.
constexpr double kReworkBudgetPercent = 15.0;
// Sets the flag in the observability figures; the waiting itself is bounded by the arithmetic in
// lock_team_resource.
constexpr double kLockWaitBudgetPercent = 5.0;

// Turns an elapsed time into whole milliseconds, rounding down, so a wait of 0.9 ms is recorded as
// 0. The negative case is caught before the cast, which would otherwise wrap to a huge count.
std::uint64_t saturating_ms(std::chrono::steady_clock::duration elapsed) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A turn is rework when its task has been assigned more than once or when its kind is a repeat by
// nature. Generation 1 with kind "verification" is not rework, generation 2 is whatever the kind,
// and generation 0 (no task) depends on the kind alone.
bool is_rework_turn(std::uint64_t generation, std::string_view kind) {
    return generation > 1 || kind == "reask" || kind == "recovery" || kind == "verification_reask" ||
           kind == "ownership_correction";
}

// Lets the identity errors name a missing run or role as "none".
std::string shown(std::optional<std::string> const& value) { return value ? *value : std::string("none"); }

// What admission reads of the live run under the runs map.
struct LiveTurnFacts {
    std::string role;
    std::string task_id;
    // Stays 0 when the member has no current task, which keeps is_rework_turn from judging by
    // generation.
    std::uint64_t generation = 0;
    // These three go into the ledger row as they stand, so a turn whose settings were not yet
    // observed is stored with the text "unknown" instead of an empty field.
    std::string model = "unknown";
    std::string effort = "unknown";
    std::string mode = "unknown";
};

}  // namespace

// The constructor and destructor are defined here because the header only forward-declares
// RunRuntime and TeamObservabilitySnapshot, and unique_ptr needs the complete types to delete
// them.
TeamRegistry::TeamRegistry() = default;
TeamRegistry::~TeamRegistry() = default;

// A second insert under the same id replaces and destroys the earlier runtime, so no reference to
// it may be kept outside with_run.
void TeamRegistry::insert_run(std::string const& run_id, team::RunRuntime runtime) {
    std::lock_guard lock(runs_mutex_);
    runs_.insert_or_assign(run_id, std::make_unique<team::RunRuntime>(std::move(runtime)));
}

// fn runs while runs_mutex_ is held. That mutex is not recursive: calling with_run, find_runs,
// snapshot, refresh_economics or remove_run from inside fn would deadlock. The reference passed to
// fn must not outlive the call, since remove_run can destroy the runtime as soon as the mutex is
// free.
bool TeamRegistry::with_run(std::string const& run_id, std::function<void(team::RunRuntime&)> const& fn) {
    std::lock_guard lock(runs_mutex_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return false;
    fn(*it->second);
    return true;
}

// The result is a list of copied ids, not of pinned runs. A run may be gone by the time the caller
// uses its id, so the false result of with_run still has to be handled. pred is under the same ban
// on calling back into the registry as fn in with_run.
std::vector<std::string> TeamRegistry::find_runs(std::function<bool(team::RunRuntime const&)> const& pred) {
    std::vector<std::string> ids;
    std::lock_guard lock(runs_mutex_);
    for (auto const& [id, runtime] : runs_)
        if (pred(*runtime)) ids.push_back(id);
    return ids;
}

std::optional<std::string> TeamRegistry::run_id_for_member(std::string const& session_id) {
    std::lock_guard lock(member_runs_mutex_);
    auto it = member_runs_.find(session_id);
    if (it == member_runs_.end()) return std::nullopt;
    return it->second;
}

// Finds or creates the lock for a key and returns a shared reference to it. The map's mutex is
// held for the lookup alone; callers wait on the returned lock after it is released, so a long
// wait on one key does not block lookups of others. The shared reference keeps the lock alive even
// if remove_run erases its map entry meanwhile.
TeamRegistry::SharedLock TeamRegistry::lock_of(std::mutex& mutex, std::map<std::string, SharedLock, std::less<>>& locks,
                                               std::string const& key) {
    std::lock_guard lock(mutex);
    auto& entry = locks[key];
    if (!entry) entry = std::make_shared<HandoffMutex>();
    return entry;
}

// The guard is built from a shared pointer to the lock, which is how it can outlive the run's
// entry in dispatch_locks_. admit_member_turn does not take this lock itself, so a caller that
// needs admission and delivery in order has to hold it around both.
HandoffMutex::Guard TeamRegistry::lock_turn_dispatch(std::string const& run_id) {
    return HandoffMutex::lock_owned(lock_of(dispatch_locks_mutex_, dispatch_locks_, run_id));
}

HandoffMutex::Guard TeamRegistry::lock_config_mutation(std::string const& run_id) {
    return HandoffMutex::lock_owned(lock_of(config_locks_mutex_, config_locks_, run_id));
}

// First works out how long this run may still wait, then tries the lock without waiting, and waits
// only if that failed and some budget is left. A free lock is therefore granted even when the
// budget is used up, while a held one then fails at once. The outcome is recorded in both cases
// before the result is returned.
std::expected<HandoffMutex::Guard, std::string> TeamRegistry::lock_team_resource(Database& db,
                                                                                 std::string const& run_id,
                                                                                 std::string const& key,
                                                                                 std::chrono::milliseconds max_wait) {
    auto metrics = storage::team_p1_metrics(db, run_id, team::now_ms());
    if (!metrics) return std::unexpected(metrics.error().message());
    // Lock waits stay below a twentieth of the run's wall-clock time.
    std::uint64_t const q = metrics->wall_clock_ms / 20;
    // One millisecond is taken off so that the total stays strictly under the twentieth. With
    // 60000 ms of wall clock, q is 3000 and the allowance 2999; if 1000 ms were already spent
    // waiting, 1999 remain. A run younger than 40 ms gets no waiting time at all.
    std::uint64_t const allowance = q > 0 ? q - 1 : 0;
    std::uint64_t const budget = allowance > metrics->lock_wait_ms ? allowance - metrics->lock_wait_ms : 0;

    SharedLock mutex = lock_of(resource_locks_mutex_, resource_locks_, key);
    HandoffMutex::Guard guard = HandoffMutex::try_lock_owned(mutex);
    std::uint64_t waited = 0;
    if (!guard && budget > 0) {
        // A negative max_wait counts as 0 before the cast to unsigned, where it would turn into an
        // enormous wait. The smaller of the caller's limit and the run's budget applies.
        auto const wait_ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(max_wait.count(), 0)),
                                                     budget);
        auto const started = std::chrono::steady_clock::now();
        guard = HandoffMutex::lock_owned_until(mutex, started + std::chrono::milliseconds(wait_ms));
        // The time really spent is measured, not the time allowed, since the lock may come free
        // early.
        waited = saturating_ms(std::chrono::steady_clock::now() - started);
    }
    bool const acquired = guard.owns_lock();
    // Timeouts are recorded too, because the time they cost counts against the run's budget for
    // later calls. If the recording or the refresh fails, the caller gets the error and no guard,
    // even though the lock had been obtained.
    if (auto recorded = storage::record_team_lock_wait(db, run_id, waited, acquired, team::now_ms()); !recorded)
        return std::unexpected(recorded.error().message());
    if (auto refreshed = refresh_observability(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    if (!acquired) return std::unexpected(fmt::format("Timed out waiting for Team resource `{}`", key));
    return guard;
}

// Copies the board and the control state under one hold of the runs map, so those two agree with
// each other. The observability figures come from their own map afterwards, without nesting the
// two mutexes, and can be from a slightly different moment. If no refresh has stored figures for
// the run, those in the runtime part stay as the control snapshot left them.
std::optional<team::TeamSnapshot> TeamRegistry::snapshot(std::string const& run_id) {
    std::optional<team::TeamSnapshot> snap;
    {
        std::lock_guard lock(runs_mutex_);
        auto it = runs_.find(run_id);
        if (it == runs_.end()) return std::nullopt;
        snap = it->second->coordinator.snapshot();
        snap->runtime = it->second->control.snapshot();
    }
    std::lock_guard lock(observability_mutex_);
    if (auto it = observability_.find(run_id); it != observability_.end() && snap->runtime)
        snap->runtime->observability = *it->second;
    return snap;
}

// Copies the stored metrics field by field and derives three flags from them. The database is read
// before observability_mutex_ is taken, so snapshot is not held up by storage. On a read error the
// previously stored figures remain in place.
std::expected<team::TeamObservabilitySnapshot, std::string> TeamRegistry::refresh_observability(
    Database& db, std::string const& run_id) {
    auto row = storage::team_p1_metrics(db, run_id, team::now_ms());
    if (!row) return std::unexpected(row.error().message());
    team::TeamObservabilitySnapshot figures;
    figures.total_turns = row->total_turns;
    figures.attributed_turns = row->attributed_turns;
    figures.unknown_identity_turns = row->unknown_identity_turns;
    figures.unknown_usage_turns = row->unknown_usage_turns;
    figures.known_tokens = row->known_tokens;
    figures.provider_reported_tokens = row->provider_reported_tokens;
    figures.rework_tokens = row->rework_tokens;
    figures.rework_percent = row->rework_percent;
    figures.lock_wait_ms = row->lock_wait_ms;
    figures.wall_clock_ms = row->wall_clock_ms;
    figures.lock_wait_percent = row->lock_wait_percent;
    figures.lock_acquisitions = row->lock_acquisitions;
    figures.lock_timeouts = row->lock_timeouts;
    figures.verification_runs = row->verification_runs;
    figures.verification_cache_hits = row->verification_cache_hits;
    figures.duplicate_verifications_prevented = row->duplicate_verifications_prevented;
    // An absent percentage does not count as exceeded; a present one of 15.0 does.
    figures.rework_budget_exceeded = row->rework_percent && *row->rework_percent >= kReworkBudgetPercent;
    // Turns of unknown usage block rework as well, because the true share cannot be known while
    // tokens are missing. admit_member_turn applies the same two tests to freshly read metrics
    // instead of trusting this flag.
    figures.rework_admission_blocked = row->unknown_usage_turns > 0 || figures.rework_budget_exceeded;
    figures.lock_wait_budget_exceeded = row->lock_wait_percent && *row->lock_wait_percent >= kLockWaitBudgetPercent;
    std::lock_guard lock(observability_mutex_);
    observability_.insert_or_assign(run_id, std::make_unique<team::TeamObservabilitySnapshot>(figures));
    return figures;
}

// Works in three stages: copy the tasks and usage under the runs map, do the storage work and the
// evaluation without it, then take the map again to apply the result. The limits of the run change
// only in the last stage, so an earlier failure leaves them as they were.
std::expected<team::TeamEconomicsSnapshot, std::string> TeamRegistry::refresh_economics(Database& db,
                                                                                       std::string const& run_id) {
    team::WorkloadProfile profile;
    std::optional<double> credit_balance;
    std::optional<double> used_percent;
    std::uint32_t requested_multiplier = 0;
    {
        std::lock_guard lock(runs_mutex_);
        auto it = runs_.find(run_id);
        if (it == runs_.end()) return std::unexpected(fmt::format("Team run {} has no live economic controller", run_id));
        std::vector<std::pair<team::EconomicTaskDescriptor, bool>> tasks;
        for (auto const& task : it->second->coordinator.tasks)
            tasks.emplace_back(team::EconomicTaskDescriptor{task.label, task.title, task.goal, task.files,
                                                            task.depends_on, task.wave_index},
                               task.status == team::TaskStatus::Done);
        // The profile is built from copies of the task data, each paired with whether the task is
        // done, so it stays usable after the mutex is released.
        profile = team::workload_profile(std::move(tasks));
        auto const runtime = it->second->control.snapshot();
        credit_balance = runtime.usage.account_credit_balance;
        used_percent = runtime.usage.account_used_percent;
        // Clamped before narrowing from 64 to 32 bits; a plain cast would turn 2^32 + 1 into 1.
        requested_multiplier = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(runtime.adaptive.requested_multiplier, std::numeric_limits<std::uint32_t>::max()));
    }
    // A view into the string owned by profile, which therefore has to stay unmoved until the
    // storage call below has returned.
    std::optional<std::string_view> fingerprint;
    if (profile.fingerprint) fingerprint = *profile.fingerprint;
    if (auto observed = storage::observe_team_economic_state(db, run_id, fingerprint, profile.shape, credit_balance,
                                                             used_percent, team::now_ms());
        !observed)
        return std::unexpected(observed.error().message());
    auto p2 = storage::team_p2_metrics(db, run_id, team::now_ms());
    if (!p2) return std::unexpected(p2.error().message());
    // Stays empty for a workload without a fingerprint, since benchmarks are looked up by it; the
    // gate is then evaluated without samples.
    std::vector<team::EconomicBenchmarkSample> samples;
    if (profile.fingerprint) {
        auto listed = storage::list_team_economic_benchmarks(db, *profile.fingerprint);
        if (!listed) return std::unexpected(listed.error().message());
        samples = std::move(*listed);
    }
    auto gate = team::evaluate_economic_gate(requested_multiplier, profile, samples);
    // The benchmark verdict is passed through a second check against the run's own accepted
    // criteria and elapsed time, so the snapshot below reports the result of both steps.
    gate = team::enforce_live_five_x_retention(std::move(gate), p2->accepted_criteria, p2->elapsed_ms);

    team::TeamEconomicsSnapshot snap;
    snap.accepted_criteria = p2->accepted_criteria;
    snap.total_criteria = p2->total_criteria;
    snap.elapsed_ms = p2->elapsed_ms;
    snap.credits_spent = p2->credits_spent;
    snap.quota_percent_spent = p2->quota_percent_spent;
    auto const accepted = static_cast<double>(p2->accepted_criteria);
    // The rates are left unset when a divisor would be zero or nothing has been accepted yet.
    // Three criteria in 90000 ms give 60000 * 3 / 90000 = 2 per minute.
    if (p2->accepted_criteria > 0 && p2->elapsed_ms > 0)
        snap.criteria_per_minute = 60000.0 * accepted / static_cast<double>(p2->elapsed_ms);
    // Spent credits must be present, finite and above zero; a zero would otherwise yield an
    // infinite rate.
    if (p2->accepted_criteria > 0 && p2->credits_spent && std::isfinite(*p2->credits_spent) && *p2->credits_spent > 0)
        snap.criteria_per_credit = accepted / *p2->credits_spent;
    // One turn of unknown usage is enough to leave this out, as the known tokens would understate
    // the cost. With complete usage, 90000 tokens over 3 criteria give 30000.
    if (p2->accepted_criteria > 0 && p2->known_tokens > 0 && p2->unknown_usage_turns == 0)
        snap.known_tokens_per_criterion = static_cast<double>(p2->known_tokens) / accepted;
    snap.workload_fingerprint = profile.fingerprint;
    if (profile.shape != team::WorkloadShape::Unknown) snap.workload_shape = profile.shape;
    snap.evidence_state = gate.evidence_state;
    snap.evidence_max_multiplier = gate.evidence_max_multiplier;
    snap.promotion_eligible = gate.promotion_eligible;
    snap.reason = gate.reason;
    snap.benchmark_cohort_id = gate.benchmark_cohort_id;
    snap.quota_basis = gate.quota_basis;
    snap.marginal_speedup_percent = gate.marginal_speedup_percent;
    snap.marginal_quota_burn_percent = gate.marginal_quota_burn_percent;
    snap.serial_usage_overhead_percent = gate.serial_usage_overhead_percent;
    snap.serial_usage_within_budget = gate.serial_usage_within_budget;
    snap.one_x = gate.one_x;
    snap.three_x = gate.three_x;
    snap.five_x = gate.five_x;

    std::lock_guard lock(runs_mutex_);
    // Looked up afresh because the run may have been removed while the mutex was free; the
    // iterator from the first stage must not be reused.
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return std::unexpected(fmt::format("Team run {} vanished during economic refresh", run_id));
    it->second->control.apply_economics(snap);
    return snap;
}

// Fills two maps one after the other, so for a moment the session is indexed under its run without
// its listeners. Recording the same session again overwrites both entries.
void TeamRegistry::record_member(std::string const& run_id, std::string const& session_id,
                                 std::vector<std::uint64_t> listener_ids, TeamUnlisten unlisten) {
    {
        std::lock_guard lock(member_runs_mutex_);
        member_runs_.insert_or_assign(session_id, run_id);
    }
    std::lock_guard lock(member_listeners_mutex_);
    member_listeners_[run_id].insert_or_assign(session_id, Listeners{std::move(listener_ids), std::move(unlisten)});
}

// Takes the member out of both maps first and calls unlisten last, with no registry mutex held, so
// the callback may itself use the registry. An unknown session passes through without effect.
void TeamRegistry::detach_member(std::string const& session_id) {
    std::optional<std::string> run_id;
    {
        std::lock_guard lock(member_runs_mutex_);
        if (auto it = member_runs_.find(session_id); it != member_runs_.end()) {
            run_id = it->second;
            member_runs_.erase(it);
        }
    }
    std::optional<Listeners> removed;
    {
        std::lock_guard lock(member_listeners_mutex_);
        for (auto& [run, members] : member_listeners_) {
            // With a known run only its listeners are searched. Without one, the loop goes through
            // the runs until it finds the session, so listeners are still removed when the index
            // entry is already gone.
            if (run_id && run != *run_id) continue;
            if (auto it = members.find(session_id); it != members.end()) {
                removed = std::move(it->second);
                members.erase(it);
                break;
            }
        }
    }
    if (removed && removed->unlisten)
        for (auto id : removed->ids) removed->unlisten(id);
}

// Takes the run apart in order: listeners first, so that their removal comes before the state they
// could reach disappears, then the member index, the runtime, the figures and the locks. From the
// point where the runtime leaves the map, with_run returns false. The mutexes are taken one at a
// time, so another thread can see the run partly removed.
void TeamRegistry::remove_run(std::string const& run_id) {
    std::map<std::string, Listeners> listeners;
    {
        std::lock_guard lock(member_listeners_mutex_);
        if (auto it = member_listeners_.find(run_id); it != member_listeners_.end()) {
            listeners = std::move(it->second);
            member_listeners_.erase(it);
        }
    }
    for (auto& [session, entry] : listeners)
        if (entry.unlisten)
            for (auto id : entry.ids) entry.unlisten(id);
    {
        std::lock_guard lock(member_runs_mutex_);
        std::erase_if(member_runs_, [&](auto const& entry) { return entry.second == run_id; });
    }
    // Declared outside the locked block so that the runtime is destroyed at the end of the method,
    // after the mutexes are released, and a costly destruction does not hold up other runs.
    std::unique_ptr<team::RunRuntime> dropped;
    {
        std::lock_guard lock(runs_mutex_);
        if (auto it = runs_.find(run_id); it != runs_.end()) {
            dropped = std::move(it->second);
            runs_.erase(it);
        }
    }
    {
        std::lock_guard lock(observability_mutex_);
        observability_.erase(run_id);
    }
    {
        std::lock_guard lock(config_locks_mutex_);
        config_locks_.erase(run_id);
    }
    // A lock some guard or waiter still references stays in the map; the
    // guard keeps its own reference either way.
    auto unheld = [](SharedLock const& mutex) { return mutex.use_count() == 1 && !mutex->is_locked(); };
    {
        std::lock_guard lock(dispatch_locks_mutex_);
        if (auto it = dispatch_locks_.find(run_id); it != dispatch_locks_.end() && unheld(it->second))
            dispatch_locks_.erase(it);
    }
    std::lock_guard lock(resource_locks_mutex_);
    // Resource locks are keyed by resource and not by run, so this sweep drops the unreferenced
    // ones whichever run created them. Doing so is harmless: lock_of makes a new one on the next
    // use.
    std::erase_if(resource_locks_, [&](auto const& entry) { return unheld(entry.second); });
}

// Checks run from identity to budget to slot, and nothing is reserved until the last of them has
// passed. An empty optional means an ordinary session, an error means a refused member. The
// member's slot is taken before its ledger row is opened, and given back if the row cannot be
// written.
std::expected<std::optional<TeamTurnAdmission>, std::string> TeamRegistry::admit_member_turn(
    Database& db, std::string const& session_id, std::string_view turn_kind) {
    std::optional<std::string> live = run_id_for_member(session_id);
    auto stored = session_team_info(db, session_id);
    if (!stored) return std::unexpected(stored.error().message());
    std::optional<std::string> durable_run;
    std::optional<std::string> durable_role;
    if (*stored) {
        durable_run = (*stored)->team_run_id;
        durable_role = (*stored)->team_role;
    }
    // A stored run and a stored role must come together, and the role must be "worker" or "lead".
    // A run without a role, or a role without a run, is refused here, ahead of the comparison with
    // the live binding.
    if (durable_run || durable_role) {
        bool const whole = durable_run && durable_role && (*durable_role == "worker" || *durable_role == "lead");
        if (!whole)
            return std::unexpected(fmt::format("Session {} has inconsistent durable Team identity: run={}, role={}",
                                               session_id, shown(durable_run), shown(durable_role)));
    }
    // Past this point both sides must exist and name the same run. Live without stored, stored
    // without live and two different runs are each refused with their own text.
    if (!live && !durable_run) return std::optional<TeamTurnAdmission>{};
    if (!live)
        return std::unexpected(fmt::format("Session {} belongs to Team run {} but has no live admission binding",
                                           session_id, *durable_run));
    if (!durable_run)
        return std::unexpected(
            fmt::format("Session {} is indexed in Team run {} without durable ownership", session_id, *live));
    if (*live != *durable_run)
        return std::unexpected(fmt::format("Session {} Team binding mismatch: live={}, durable={}", session_id, *live,
                                           *durable_run));
    std::string const& run_id = *live;

    std::optional<std::string> refusal;
    LiveTurnFacts facts;
    // Copies what the ledger row needs while the runs map is held, so that no pointer into the
    // runtime is used afterwards. A refusal is passed out through the captured variable, because
    // the return value of with_run tells only whether the run is live.
    bool const live_run = with_run(run_id, [&](team::RunRuntime& runtime) {
        auto const* member = runtime.coordinator.member(session_id);
        if (!member) {
            refusal = fmt::format("Session {} is not in Team run {}", session_id, run_id);
            return;
        }
        facts.role = std::string(team::member_role_text(member->role));
        if (facts.role != *durable_role) {
            refusal = fmt::format("Session {} Team role mismatch: live={}, durable={}", session_id, facts.role,
                                  *durable_role);
            return;
        }
        // Idle and Working are the two states that may start a turn; a state added later is
        // refused unless it is listed here.
        if (member->status != team::MemberStatus::Idle && member->status != team::MemberStatus::Working) {
            refusal = fmt::format("Team member {} is {}; no new model turn may start", session_id,
                                  team::member_status_text(member->status));
            return;
        }
        if (auto usage = runtime.control.member_usage.find(session_id); usage != runtime.control.member_usage.end()) {
            if (usage->second.model) facts.model = *usage->second.model;
            if (usage->second.effort) facts.effort = *usage->second.effort;
            if (usage->second.fast_mode) facts.mode = *usage->second.fast_mode ? "fast" : "standard";
        }
        // The lookup can come back empty even when the member names a task. The turn is then
        // labelled like one without a task, and the generation stays 0.
        team::TaskState const* task = member->current_task ? runtime.coordinator.task(*member->current_task) : nullptr;
        if (task) {
            facts.task_id = *member->current_task;
            facts.generation = task->assignment_generation;
        } else if (member->role == team::MemberRole::Worker) {
            facts.task_id = "worker-control";
        } else if (turn_kind == "verification" || turn_kind == "verification_reask") {
            auto const& pending = runtime.pending_verification;
            // Waves count from 0 inside and from 1 in the label, so wave 0 becomes
            // "verification:wave-1". The largest value is printed unchanged, as adding 1 would
            // wrap it to 0.
            facts.task_id = pending ? fmt::format("verification:wave-{}",
                                                  pending->wave == std::numeric_limits<std::uint64_t>::max()
                                                      ? pending->wave
                                                      : pending->wave + 1)
                                    : std::string("verification:wave-unknown");
        } else {
            facts.task_id = "coordination";
        }
    });
    if (!live_run) return std::unexpected(fmt::format("Team run {} has no live admission controller", run_id));
    if (refusal) return std::unexpected(*refusal);

    // One reading of the clock serves the fence, the rework metrics and the start time in the row,
    // so they all refer to the same moment.
    std::int64_t const now = team::now_ms();
    // The control row is ensured first and then read back. An admission state other than "open"
    // stops the turn here, before a slot is taken.
    if (auto ensured = storage::ensure_team_run_control(db, run_id, now); !ensured)
        return std::unexpected(ensured.error().message());
    auto control = storage::get_team_run_control(db, run_id);
    if (!control) return std::unexpected(control.error().message());
    if (!*control) return std::unexpected(fmt::format("Team run {} has no durable admission fence", run_id));
    if ((*control)->admission_state != "open")
        return std::unexpected(fmt::format("Team run {} admission is {}; no new model turn may start", run_id,
                                           (*control)->admission_state));

    bool const rework = is_rework_turn(facts.generation, turn_kind);
    if (rework) {
        // Read from storage again, since the stored figures of refresh_observability may be older
        // than the last finished turn.
        auto metrics = storage::team_p1_metrics(db, run_id, now);
        if (!metrics) return std::unexpected(metrics.error().message());
        if (metrics->unknown_usage_turns > 0)
            return std::unexpected(
                fmt::format("Team run {} rework usage is unknown; no additional rework turn may start", run_id));
        if (metrics->rework_percent && *metrics->rework_percent >= kReworkBudgetPercent)
            return std::unexpected(
                fmt::format("Team run {} rework budget is exhausted; no additional rework turn may start", run_id));
    }

    bool admitted = false;
    // The runs map was released for the storage calls, so the run is looked up again. The cap
    // check and the reservation happen in one hold, which keeps two concurrent admissions from
    // taking the same last slot.
    if (!with_run(run_id, [&](team::RunRuntime& runtime) {
            admitted = runtime.control.try_admit_root(session_id);
            if (admitted) runtime.stopped_members.erase(session_id);
        }))
        return std::unexpected(fmt::format("Team run {} has no live admission controller", run_id));
    if (!admitted)
        return std::unexpected(
            fmt::format("Team global model-turn cap rejected {}; the lead reserve is protected", session_id));

    storage::TeamTurnRow row;
    row.id = team::new_id("tt");
    row.run_id = run_id;
    row.session_id = session_id;
    row.member_role = facts.role;
    row.task_id = facts.task_id;
    row.assignment_generation = facts.generation;
    row.turn_kind = std::string(turn_kind);
    row.model = facts.model;
    row.effort = facts.effort;
    row.mode = facts.mode;
    row.rework = rework;
    row.status = "active";
    // Ties the row to the cancellation epoch that was read together with the open state.
    row.cancellation_epoch = (*control)->cancellation_epoch;
    row.started_at = now;
    if (auto begun = storage::begin_team_turn(db, row); !begun) {
        // Without this the session would stay in active_roots with no turn behind it, and its next
        // admission would be rejected as a duplicate.
        with_run(run_id, [&](team::RunRuntime& runtime) { runtime.control.mark_root_finished(session_id); });
        return std::unexpected(begun.error().message());
    }
    (void)refresh_observability(db, run_id);
    return std::optional<TeamTurnAdmission>(TeamTurnAdmission{row.id, run_id, session_id});
}

// Closes the ledger row first and frees the slot second. If storage fails or a different row comes
// back, the method returns early and the slot stays taken.
std::expected<void, std::string> TeamRegistry::release_member_turn_reservation(Database& db,
                                                                               TeamTurnAdmission const& admission,
                                                                               std::string const& session_id) {
    // The session recorded in the admission wins; the parameter serves when that field is empty.
    std::string const& member = admission.session_id.empty() ? session_id : admission.session_id;
    auto finished = storage::finish_active_team_turn(db, admission.run_id, member, "dispatch_failed", {}, std::nullopt,
                                                     team::now_ms());
    if (!finished) return std::unexpected(finished.error().message());
    // The slot is freed only for the very row this admission opened.
    if (!*finished || (*finished)->id != admission.turn_id)
        return std::unexpected(fmt::format("Team dispatch rollback lost attribution row {}", admission.turn_id));
    // The result is ignored on purpose: a run removed in the meantime has no slot left to free.
    with_run(admission.run_id, [&](team::RunRuntime& runtime) { runtime.control.mark_root_finished(member); });
    if (auto refreshed = refresh_observability(db, admission.run_id); !refreshed)
        return std::unexpected(refreshed.error());
    return {};
}

}  // namespace ravel
