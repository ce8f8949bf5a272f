/*
 * Turns the events of a member session into ledger writes, run state changes and board drives. A
 * listener reads an event's type, copies what it needs and posts a task to the member's queue; the
 * task resolves the services again and calls one handler. A handler writes the turn ledger,
 * changes the run inside with_run, and applies the resulting effects after that callback has
 * returned. Handlers that judge whether a turn was admitted hold the run's turn dispatch lock
 * until the run state is updated. They let go of it before cancelling a turn or applying effects,
 * both of which can take seconds.
 */
#include "team/effects/team_listeners.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "agents/emission/session_event_listeners.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "runtime/own_task.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/team_rows.h"
#include "storage/team_turns.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_services.h"
#include "team/team_claims.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_registry.h"

namespace ravel::team_effects {

namespace {

// Upper bound on how long a handler waits for a member's turn to be cancelled; the member's later
// events stay queued meanwhile.
constexpr auto kCancelWait = std::chrono::seconds(5);

// What every handler works with: the application, its run and its member.
struct Member {
    // Held by value, with shared ownership of the two services, so a handler can run to its end on
    // the pool whatever happens to the listener that queued it.
    CommandContext app;
    std::string run_id;
    std::string session_id;
    std::shared_ptr<AppState> state;
    std::shared_ptr<TeamRegistry> teams;

    Database& db() const { return *state->db; }
    // Runs fn on the run's live state. The handlers read a false result as the run no longer being
    // live and then skip its effects.
    bool live(std::function<void(team::RunRuntime&)> const& fn) const { return teams->with_run(run_id, fn); }
};

// Resolved when a task starts, not when its event arrives. Requiring a database here is what lets
// db() dereference the pointer without a check.
std::optional<Member> member_of(CommandContext const& app, std::string const& run_id, std::string const& session_id) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::nullopt;
    return Member{app, run_id, session_id, std::move(state), std::move(teams)};
}

// A missing key and a value of another kind both read as none, so a malformed event does not throw
// here.
std::optional<std::string> text_of(Json const& event, char const* key) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-negative integer, whether the JSON value holds it signed or not.
std::optional<std::uint64_t> count_of(Json const& event, char const* key) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_number_integer()) return std::nullopt;
    // A signed -1 is turned away here; converted to the unsigned type it would become
    // 18446744073709551615.
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The first key when present (its value only when of the right kind), else the second.
template <class T, class Check>
std::optional<T> preferred(Json const& event, char const* first, char const* second, Check is_kind) {
    // The second key is tried only when the first is absent. With "fast_mode" holding a string and
    // "fastMode" holding true, the result is none, not true.
    auto it = event.find(first);
    if (it == event.end()) it = event.find(second);
    if (it == event.end() || !is_kind(*it)) return std::nullopt;
    return it->get<T>();
}

// The usage stored and the state announced come from the same snapshot, so the two agree. Without
// a live run there is no snapshot, and nothing is written or sent.
void publish_runtime_state(Member const& m) {
    auto snapshot = m.teams->snapshot(m.run_id);
    if (!snapshot) return;
    persist_runtime_usage(m.db(), m.run_id, *snapshot, team::now_ms());
    (void)m.app.shell.try_emit("team:state", team::team_snapshot_json(*snapshot));
}

// Must be called without the dispatch lock, since it takes the live handles and may then wait for
// up to kCancelWait.
void cancel_member_turn(Member const& m) {
    std::optional<agents::DetachedWork<void>> cancel;
    {
        // Both Team locks are released before the live handles are taken.
        session::LockRankScope handles_rank(session::LockRank::LiveHandles);
        auto handles = m.state->process_handles.lock();
        if (auto it = handles->find(m.session_id); it != handles->end() && it->second)
            cancel = it->second->detached_cancel_turn();
    }
    // By now the handles are unlocked again: only the detached work was taken out of them, so
    // waiting for the cancel does not block other users of the handles. A member without a live
    // handle has nothing to cancel.
    if (!cancel) return;
    // The outcome is ignored and a timeout is not told apart from success; the caller goes on to
    // apply its effects either way.
    auto future = start_on_own_task(m.app.pool, [work = std::move(*cancel)]() mutable { (void)work(); });
    (void)future.wait_for(kCancelWait);
}

// Gives two answers from one look at the run. False with live set means the run exists but this
// member has no admitted turn, while false with live unset means there is no run left to judge.
bool is_active_root(Member const& m, bool& live) {
    bool active = false;
    live = m.live([&](team::RunRuntime& runtime) { active = runtime.control.active_roots.contains(m.session_id); });
    return active;
}

// A member outside an admitted turn that is either proven idle or was ended by
// a Stop that took its process down: what it still streams is a remnant of a
// turn that is over, not a new turn.
bool is_quiet_member(Member const& m) {
    if (prove_team_worker_idle(*m.state, m.session_id)) return true;
    bool stopped = false;
    m.live([&](team::RunRuntime& runtime) { stopped = runtime.stopped_members.contains(m.session_id); });
    // A member that is neither idle nor stopped counts as working, which is what leads the callers
    // to fence the run.
    if (!stopped) return false;
    session::LockRankScope handles_rank(session::LockRank::LiveHandles);
    auto handles = m.state->process_handles.lock();
    auto it = handles->find(m.session_id);
    // A missing entry and an empty handle both mean the process is down. If a stopped member has a
    // live handle again, its output is no longer taken for a remnant.
    return it == handles->end() || !it->second;
}

// Only stores the text under the member for the drive that follows its turn's end, so it has to
// run before on_turn_complete. The shared queue keeps that order.
void on_text_complete(Member const& m, std::string text) {
    m.live([&](team::RunRuntime& runtime) { runtime.on_text_complete(m.session_id, std::move(text)); });
}

// Closes the ledger turn first and then lets its outcome steer the run. A finished row means a
// normal end, an empty result means no admitted turn was open, and an error means the turn could
// not be attributed. The dispatch lock spans the ledger write and the state change, so another
// handler that takes it does not see one without the other.
void on_turn_complete(Member const& m, std::optional<team::UsageObservation> usage, std::string const& status) {
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    auto dispatch = m.teams->lock_turn_dispatch(m.run_id);
    std::int64_t const now0 = team::now_ms();
    auto ledger = finish_member_turn_ledger(*m.teams, m.db(), m.run_id, m.session_id, status, usage, now0);
    bool const idle = prove_team_worker_idle(*m.state, m.session_id).has_value();
    // An idle member can have no child still working, so child turns left open in the ledger are
    // closed as interrupted. A failure here is only logged, and the end of the turn is still
    // driven.
    if (idle) {
        if (auto done = storage::interrupt_active_team_member_turns(m.db(), m.run_id, m.session_id, now0); !done)
            spdlog::warn("[team {}] could not reconcile terminal child turns for {}: {}", m.run_id, m.session_id,
                         done.error().message());
        (void)m.teams->refresh_observability(m.db(), m.run_id);
    }
    team::DriveEffects effects;
    bool stopped = false;
    bool const live = m.live([&](team::RunRuntime& runtime) {
        std::int64_t const now = team::now_ms();
        // Comes before the check for a Stop, so tokens reported with a stopped turn's end still
        // count towards the run's usage.
        if (usage) runtime.control.observe_usage(m.session_id, *usage, now);
        // The end of a turn a Stop already ended and recorded: it belongs to
        // the Stop, so it neither drives the board nor fences the run.
        stopped = ledger && !*ledger && runtime.stopped_members.contains(m.session_id);
        if (stopped) {
            // The recorded text is dropped because this turn end drives nothing; left in place, it
            // could be taken for the text of a later turn.
            runtime.last_text.erase(m.session_id);
            if (idle) runtime.control.mark_member_finished(m.session_id);
            return;
        }
        effects = team::drive_turn_complete(runtime, m.session_id, now);
        if (idle) runtime.control.mark_member_finished(m.session_id);
        if (!ledger) {
            spdlog::error("[team {}] could not finish turn attribution for {}: {}", m.run_id, m.session_id,
                          ledger.error());
            // The latch goes on inside the same callback as the drive, so no other user of the run
            // state gets between the two. The drive's effects are still applied afterwards.
            apply_cancellation_latch(runtime);
        } else if (!*ledger) {
            // Reached when the ledger call succeeded but found no active turn and no Stop explains
            // it. The fence's epoch goes into the violation effects, which are merged with those
            // of the drive.
            if (auto fence = close_team_admission_locked_inner(m.db(), m.run_id, runtime, false))
                effects.merge(runtime_safety_violation_effects(m.session_id, "terminal_turn_without_attribution",
                                                               fence->cancellation_epoch));
        }
    });
    // The lock goes before its rank, the same order in which the two would be destroyed. Applying
    // effects can include sending prompts to members, which should not hold up other members'
    // handlers waiting for this lock.
    dispatch.unlock();
    dispatch_rank.release();
    if (stopped) {
        spdlog::debug("[team {}] turn end of {} belongs to the Stop that ended it", m.run_id, m.session_id);
        return;
    }
    if (live) apply_effects(m.app, m.run_id, std::move(effects));
}

// Economics are refreshed and the state is published even when the event carried no usable usage
// figures.
void on_usage(Member const& m, std::optional<team::UsageObservation> usage) {
    if (usage)
        m.live([&](team::RunRuntime& runtime) { runtime.control.observe_usage(m.session_id, *usage, team::now_ms()); });
    (void)m.teams->refresh_economics(m.db(), m.run_id);
    publish_runtime_state(m);
}

// A field the event does not carry is passed on as none, to the run state as well as to the
// ledger. An event with only a model thus reaches both with no effort and no mode.
void on_member_runtime(Member const& m, Json const& event) {
    auto model = text_of(event, "model");
    auto is_text = [](Json const& v) { return v.is_string(); };
    auto effort = preferred<std::string>(event, "thinking_effort", "effort", is_text);
    auto fast = preferred<bool>(event, "fast_mode", "fastMode", [](Json const& v) { return v.is_boolean(); });
    m.live([&](team::RunRuntime& runtime) { runtime.control.observe_member_runtime(m.session_id, model, effort, fast); });
    std::optional<std::string_view> mode;
    if (fast) mode = *fast ? "fast" : "standard";
    // The views point into model and effort, which outlive the ledger call below; the mode views
    // point to literals.
    std::optional<std::string_view> model_view;
    if (model) model_view = *model;
    std::optional<std::string_view> effort_view;
    if (effort) effort_view = *effort;
    if (auto done = storage::enrich_active_team_turns(m.db(), m.run_id, m.session_id, model_view, effort_view, mode);
        !done)
        spdlog::warn("[team {}] could not enrich active turn for {}: {}", m.run_id, m.session_id,
                     done.error().message());
    (void)m.teams->refresh_observability(m.db(), m.run_id);
    publish_runtime_state(m);
}

void on_account_window(Member const& m, Json const& event) {
    std::optional<double> used;
    // A percentage is used as it stands, and a fraction is scaled to one: a utilization of 0.5
    // becomes 50. Unlike preferred, this falls back to the second key also when the first holds
    // something other than a number.
    if (auto it = event.find("used_percent"); it != event.end() && it->is_number())
        used = it->get<double>();
    else if (auto u = event.find("utilization"); u != event.end() && u->is_number())
        used = u->get<double>() * 100.0;
    auto scope = text_of(event, "scope_id").value_or("unscoped");
    auto kind = text_of(event, "rate_limit_type").value_or("usage");
    std::string minutes = "unknown";
    if (auto mins = count_of(event, "window_duration_mins")) minutes = std::to_string(*mins);
    // The key that keeps usage windows apart. An event that names none of the parts gives
    // "unscoped:usage:unknown", and one with only a duration of 300 gives "unscoped:usage:300".
    std::string const window = fmt::format("{}:{}:{}", scope, kind, minutes);
    auto balance = provider_credit_balance(event);
    m.live([&](team::RunRuntime& runtime) {
        if (used) runtime.control.observe_account_window_usage(window, team::now_ms(), *used);
        // Not-a-number, infinite and negative balances leave the previous value in place. Negative
        // zero passes the test, and adding 0.0 turns it into plain zero.
        if (balance && std::isfinite(*balance) && *balance >= 0) runtime.control.account_credit_balance = *balance + 0.0;
    });
    (void)m.teams->refresh_economics(m.db(), m.run_id);
    publish_runtime_state(m);
}

// Streamed text is expected only from a member with an admitted turn. Such a member returns at
// once, as does a quiet one or one whose run is gone; otherwise admission is closed and the
// member's turn is cancelled.
void on_stream_activity(Member const& m) {
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    auto dispatch = m.teams->lock_turn_dispatch(m.run_id);
    bool live = false;
    if (!is_active_root(m, live)) {
        if (!live) return;
        if (is_quiet_member(m)) return;
    } else {
        return;
    }
    std::optional<team::DriveEffects> effects;
    m.live([&](team::RunRuntime& runtime) {
        // Checked again because the first look ended its hold on the run state before the idle
        // test. A member that has become an active root since then must not fence the run.
        if (runtime.control.active_roots.contains(m.session_id)) return;
        auto fence = close_team_admission_locked_inner(m.db(), m.run_id, runtime, false);
        if (!fence) {
            spdlog::error("[team {}] could not fence unadmitted root: {}", m.run_id, fence.error());
            apply_cancellation_latch(runtime);
            return;
        }
        effects = runtime_safety_violation_effects(m.session_id, "unadmitted_root_turn", fence->cancellation_epoch);
    });
    dispatch.unlock();
    dispatch_rank.release();
    // Still empty when the run went away, the member turned out to be admitted or the fence could
    // not be stored; the turn is cancelled only after a stored fence.
    if (!effects) return;
    cancel_member_turn(m);
    apply_effects(m.app, m.run_id, std::move(*effects));
}

// Ledger rows are closed before the run is looked up, so the turns of a dead process are ended
// even when the run is no longer live.
void on_process_exited(Member const& m) {
    if (auto done = storage::interrupt_active_team_member_turns(m.db(), m.run_id, m.session_id, team::now_ms()); !done)
        spdlog::warn("[team {}] could not terminalize crashed turns for {}: {}", m.run_id, m.session_id,
                     done.error().message());
    (void)m.teams->refresh_observability(m.db(), m.run_id);
    team::DriveEffects effects;
    if (!m.live([&](team::RunRuntime& runtime) {
            effects = team::drive_member_crashed(runtime, m.session_id, team::now_ms());
        }))
        return;
    apply_effects(m.app, m.run_id, std::move(effects));
}

void on_quota_exhausted(Member const& m) {
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    auto dispatch = m.teams->lock_turn_dispatch(m.run_id);
    std::optional<team::DriveEffects> effects;
    m.live([&](team::RunRuntime& runtime) {
        auto drive = team::drive_quota_exhausted(runtime, m.session_id);
        auto fence = close_team_admission_locked_inner(m.db(), m.run_id, runtime, true);
        if (!fence) {
            apply_cancellation_latch(runtime);
            spdlog::error("[team {}] could not persist quota fence: {}", m.run_id, fence.error());
            return;
        }
        // Parsing without exceptions: unreadable text becomes an empty array, so the event is
        // still recorded with its epoch.
        Json active = Json::parse(fence->active_turns_json, nullptr, false);
        if (active.is_discarded()) active = Json::array();
        Json payload = Json::object();
        payload["cancellationEpoch"] = fence->cancellation_epoch;
        payload["activeTurns"] = std::move(active);
        // Added to the drive's own writes, so the record of the closed admission travels with the
        // effects of the same drive.
        drive.db_ops.emplace_back(team::InsertEvent{payload.dump(), m.session_id, "budget_admission_closed"});
        effects = std::move(drive);
    });
    dispatch.unlock();
    dispatch_rank.release();
    if (effects) apply_effects(m.app, m.run_id, std::move(*effects));
}

// The activity handler's inputs read off one event.
struct Activity {
    std::string type;
    std::optional<std::string> child_id;
    std::optional<std::string> model;
    std::optional<std::uint64_t> token_count;
    std::optional<std::string> terminal_status;
    std::vector<std::string> written;
};

// Works in three steps under the dispatch lock: bring the ledger up to date for a native child,
// drop remnants of a finished turn, then update the run and fence it if needed. Cancelling and
// applying effects follow once the lock is released.
void on_activity(Member const& m, Activity const& a) {
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    auto dispatch = m.teams->lock_turn_dispatch(m.run_id);
    bool const child_event =
        a.type == "subagent_started" || a.type == "subagent_progress" || a.type == "subagent_complete";
    bool const root_event = a.type == "tool_progress" || a.type == "tool_use_start";
    // Both flags start from the worst case. A child event without an id, or one the ledger could
    // not take in, therefore stays unexpected and fences the run.
    bool unexpected = child_event;
    bool child_active = child_event;
    std::optional<std::string_view> model;
    if (a.model) model = *a.model;
    // The native child in the ledger.
    if (child_event && a.child_id) {
        std::string const& child = *a.child_id;
        auto observed = storage::observe_native_child_turn(m.db(), team::new_id("tt"), m.run_id, m.session_id, child,
                                                           model, team::now_ms());
        if (observed) {
            // Only the event that first creates the child's row counts as unexpected. A start that
            // inserts the row fences the run; a later progress event for the same child finds the
            // row and does not fence again.
            unexpected = observed->inserted;
            child_active = observed->active;
        } else {
            spdlog::error("[team {}] could not attribute native child {}: {}", m.run_id, child,
                          observed.error().message());
        }
        if (a.type == "subagent_progress" && child_active) {
            if (auto done = storage::update_native_child_turn(m.db(), m.run_id, m.session_id, child, model,
                                                              a.token_count);
                !done)
                spdlog::warn("[team {}] could not update native child {}: {}", m.run_id, child,
                             done.error().message());
        }
        if (a.terminal_status) {
            if (child_active) {
                if (auto done = storage::finish_native_child_turn(m.db(), m.run_id, m.session_id, child,
                                                                  *a.terminal_status, model, a.token_count,
                                                                  team::now_ms());
                    !done)
                    spdlog::warn("[team {}] could not finish native child {}: {}", m.run_id, child,
                                 done.error().message());
            }
            // Cleared even when the finish could not be written, so that the rest of the handler
            // treats the child as over.
            child_active = false;
        } else if (child_active && prove_team_worker_idle(*m.state, m.session_id)) {
            // The child's events arrived after its parent turn ended.
            if (auto done = storage::finish_native_child_turn(m.db(), m.run_id, m.session_id, child, "interrupted",
                                                              model, a.token_count, team::now_ms());
                !done)
                spdlog::warn("[team {}] could not reconcile buffered native child {}: {}", m.run_id, child,
                             done.error().message());
            // Keeps the step below from marking the child as started on a member that has already
            // gone idle.
            child_active = false;
        }
    }
    // Written paths, relative to the workspace.
    std::vector<std::string> paths;
    // The run row is read only for events that wrote files, which spares the lookup for the
    // others.
    if (!a.written.empty()) {
        std::string workspace;
        if (auto run = storage::get_team_run(m.db(), m.run_id); run && *run) workspace = (*run)->workspace_path;
        for (auto const& path : a.written) paths.push_back(team::normalize_observed_path(workspace, path));
    }
    // A root event of a member without an admitted turn that is idle is a late remnant.
    if (root_event) {
        bool live = false;
        if (!is_active_root(m, live)) {
            if (!live) return;
            // A remnant leaves before the state update, so it neither refreshes the member's
            // activity time nor reports file changes. Both locks are released by their
            // destructors.
            if (is_quiet_member(m)) return;
        }
    }
    std::optional<std::string> fence_name;
    team::DriveEffects effects;
    bool const live = m.live([&](team::RunRuntime& runtime) {
        std::int64_t const now = team::now_ms();
        if (child_event && unexpected)
            fence_name = "unexpected_native_child";
        else if (root_event && !runtime.control.active_roots.contains(m.session_id))
            fence_name = "unadmitted_root_turn";
        // Any activity event may carry a tool use id, so the type is tested as well. A start is
        // marked only for a newly seen child that is still active; a completion is marked each
        // time.
        if (a.child_id) {
            if (a.type == "subagent_complete")
                runtime.control.mark_child_finished(m.session_id, *a.child_id);
            else if ((a.type == "subagent_started" || a.type == "subagent_progress") && unexpected && child_active)
                runtime.control.mark_child_started(m.session_id, *a.child_id);
        }
        // The member may be unknown to the coordinator. When it is found, the new times alone are
        // enough to flag the effects as a change.
        if (auto* member = runtime.coordinator.member_mut(m.session_id)) {
            member->last_activity_ms = now;
            member->last_item_activity_ms = now;
            effects.changed = true;
        }
        for (auto const& path : paths) effects.merge(team::drive_file_changed(runtime, m.session_id, path, now));
        if (fence_name) {
            auto fence = close_team_admission_locked_inner(m.db(), m.run_id, runtime, false);
            if (!fence) {
                spdlog::error("[team {}] could not persist {} fence: {}", m.run_id, *fence_name, fence.error());
                apply_cancellation_latch(runtime);
            } else {
                effects.merge(
                    runtime_safety_violation_effects(m.session_id, *fence_name, fence->cancellation_epoch));
            }
        }
    });
    dispatch.unlock();
    dispatch_rank.release();
    if (!live) return;
    if (child_event) (void)m.teams->refresh_observability(m.db(), m.run_id);
    // Tests the name and not the stored fence, so the member's turn is cancelled even when storing
    // the fence failed and the latch was used instead.
    if (fence_name) cancel_member_turn(m);
    apply_effects(m.app, m.run_id, std::move(effects));
}

}  // namespace

// One member's handlers, in the order its events were heard: a turn's text
// is recorded before its end is driven, though each runs on the pool.
class MemberTaskQueue : public std::enable_shared_from_this<MemberTaskQueue> {
public:
    // Starts a drain only when none is running, which keeps a member to one pool task at a time.
    // The queue must be owned by a shared_ptr, because the task holds a reference to it until the
    // drain ends.
    void post(TaskPool& pool, std::function<void()> handler) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(handler));
            if (draining_) return;
            draining_ = true;
        }
        pool.spawn([self = shared_from_this()]() { self->drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex_);
                // The flag is cleared under the same lock as the emptiness check. A handler posted
                // at that moment is either seen here or starts a new drain, so it cannot be
                // stranded.
                if (pending_.empty()) {
                    draining_ = false;
                    return;
                }
                next = std::move(pending_.front());
                pending_.pop_front();
            }
            // A handler's exception must not leave the loop: draining_ would stay set and later
            // posts would no longer start a drain. The handler runs without the mutex, so events
            // can be queued meanwhile.
            try {
                next();
            } catch (std::exception const& e) {
                spdlog::error("[team] member event task failed: {}", e.what());
            }
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool draining_ = false;
};

std::expected<std::optional<storage::TeamTurnRow>, std::string> finish_member_turn_ledger(
    TeamRegistry& teams, Database& db, std::string const& run_id, std::string const& session_id,
    std::string const& status, std::optional<team::UsageObservation> const& usage, std::int64_t now) {
    // Without a usage observation the token fields keep their defaults, and the turn is still
    // finished.
    storage::TeamTurnUsage tokens;
    if (usage) {
        tokens.input_tokens = usage->turn_input;
        tokens.output_tokens = usage->turn_output;
        tokens.reasoning_tokens = usage->turn_reasoning;
        tokens.cached_input_tokens = usage->turn_cache_read;
    }
    auto finished = storage::finish_active_team_turn(db, run_id, session_id, status, tokens, std::nullopt, now);
    // Figures are refreshed even when the finish failed, and a refresh error is reported first.
    // The caller can thus get an error although the row was finished.
    if (auto refreshed = teams.refresh_observability(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    if (!finished) return std::unexpected(finished.error().message());
    return std::move(*finished);
}

std::uint64_t attach_member_listener(CommandContext const& app, std::string const& run_id,
                                     std::string const& session_id, std::shared_ptr<MemberTaskQueue> queue) {
    auto bus = app.shell.state<agents::SessionEventListeners>();
    // Zero stands for no listener when the event bus is not available.
    if (!bus) return 0;
    if (!queue) queue = std::make_shared<MemberTaskQueue>();
    return bus->listen(fmt::format("codex-chat-{}", session_id), [app, run_id, session_id, queue](Json const& event) {
        auto type = event.is_object() ? text_of(event, "type") : std::nullopt;
        if (!type) return;
        std::string const& t = *type;
        bool const known = t == "text_complete" || t == "turn_complete" || t == "usage_update" ||
                           t == "session_init" || t == "model_changed" || t == "effort_changed" ||
                           t == "rate_limit_warning" || t == "text_delta" || t == "thinking_delta" ||
                           t == "process_exited" || t == "quota_exhausted";
        // Filtering here keeps other events from costing a task. The chain below ends in a plain
        // else for "quota_exhausted", so a type added to this list needs its own branch there or
        // it would be handled as an exhausted quota.
        if (!known) return;
        // The type and the event are copied into the task, since the event passed to the listener
        // is only a reference and the task runs later.
        queue->post(app.pool, [app, run_id, session_id, t, event]() {
            auto m = member_of(app, run_id, session_id);
            if (!m) return;
            if (t == "text_complete")
                on_text_complete(*m, text_of(event, "full_text").value_or(""));
            else if (t == "turn_complete")
                on_turn_complete(*m, team::usage_observation_from_event(event), terminal_team_turn_status(event));
            else if (t == "usage_update")
                on_usage(*m, team::usage_observation_from_event(event));
            else if (t == "session_init" || t == "model_changed" || t == "effort_changed")
                on_member_runtime(*m, event);
            else if (t == "rate_limit_warning")
                on_account_window(*m, event);
            else if (t == "text_delta" || t == "thinking_delta")
                on_stream_activity(*m);
            else if (t == "process_exited")
                on_process_exited(*m);
            else
                on_quota_exhausted(*m);
        });
    });
}

std::uint64_t attach_member_activity_listener(CommandContext const& app, std::string const& run_id,
                                              std::string const& session_id, std::shared_ptr<MemberTaskQueue> queue) {
    auto bus = app.shell.state<agents::SessionEventListeners>();
    if (!bus) return 0;
    if (!queue) queue = std::make_shared<MemberTaskQueue>();
    return bus->listen(fmt::format("codex-activity-{}", session_id), [app, run_id, session_id, queue](Json const& event) {
        auto type = event.is_object() ? text_of(event, "type") : std::nullopt;
        if (!type) return;
        // The event is reduced to the needed fields before queueing, so the task does not carry
        // the whole JSON. Types are not filtered, because any activity refreshes the member's
        // times and may report written files.
        Activity activity;
        activity.type = *type;
        activity.child_id = text_of(event, "tool_use_id");
        activity.model = text_of(event, "model");
        activity.token_count = count_of(event, "token_count");
        if (activity.type == "subagent_complete") activity.terminal_status = terminal_native_child_status(event);
        activity.written = observed_write_paths_from_activity(event);
        queue->post(app.pool, [app, run_id, session_id, activity = std::move(activity)]() {
            if (auto m = member_of(app, run_id, session_id)) on_activity(*m, activity);
        });
    });
}

void attach_member(TeamRegistry& teams, CommandContext const& app, std::string const& run_id,
                   std::string const& session_id) {
    // Shared by both listeners; with a queue each, chat and activity events of one member could be
    // handled at the same time or out of order.
    auto queue = std::make_shared<MemberTaskQueue>();
    std::vector<std::uint64_t> ids{attach_member_listener(app, run_id, session_id, queue),
                                   attach_member_activity_listener(app, run_id, session_id, queue)};
    // A weak reference, so the recorded callback does not keep the event bus alive; once the bus
    // is gone, there is nothing left to detach from.
    std::weak_ptr<agents::SessionEventListeners> bus = app.shell.state<agents::SessionEventListeners>();
    teams.record_member(run_id, session_id, std::move(ids), [bus](std::uint64_t id) {
        if (auto listeners = bus.lock()) listeners->unlisten(id);
    });
}

}  // namespace ravel::team_effects
