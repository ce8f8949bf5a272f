/*
 * Winds down a live Team run in one of two ways, stopping its workers or completing it for good.
 * Both paths take the run's configuration lock and then its dispatch lock, and close admission in
 * the database and in the registry's runtime. They then wait for the members to fall quiet and
 * settle the stored turns, and the closing of admission is finished only after that. Stopping
 * interrupts and force-closes workers and leaves the run registered. Completion closes no process,
 * hands the lead its multi-agent setting back and drops the run from the registry.
 */
#include "team/effects/team_run_stop.h"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "session/lock_ranks.h"
#include "session/team_worker_teardown.h"
#include "shell/command_registry.h"
#include "storage/team_control.h"
#include "storage/team_events.h"
#include "storage/team_rows.h"
#include "storage/team_turns.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_control_support.h"
#include "team/effects/team_run_config.h"
#include "team/effects/team_run_idleness.h"
#include "team/effects/team_services.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_registry.h"

namespace ravel::team_effects {

namespace {

// Shared by all interrupts of one stop, not granted to each member.
constexpr auto kInterruptWait = std::chrono::seconds(5);
// Running out of this wait does not fail a stop; the workers are force-closed afterwards either
// way.
constexpr auto kGraceWait = std::chrono::milliseconds(5000);
constexpr auto kLeadIdleWait = std::chrono::milliseconds(2000);
constexpr auto kQuiescenceWait = std::chrono::milliseconds(5000);
constexpr auto kMultiAgentWait = std::chrono::seconds(5);

// The event alone, with the request to publish the run's state.
team::DriveEffects event_effects(std::string kind, Json const& payload) {
    // `changed` is set by hand because an inserted event alone does not mark the effects as
    // changing the run. The event carries no session id.
    team::DriveEffects effects;
    effects.changed = true;
    effects.db_ops.emplace_back(team::InsertEvent{payload.dump(), std::nullopt, std::move(kind)});
    return effects;
}

// Asks every member with a live agent to cancel its turn, all at once, and only logs what goes
// wrong. The caller must not take a return from here as proof that a turn ended; the quiescence
// wait and the forced close after it serve that purpose.
void interrupt_members(AppState& state, TaskPool& pool, std::string const& run_id,
                       std::vector<std::string> const& members) {
    std::vector<std::pair<std::string, OwnTaskFuture<agents::AgentResult<void>>>> running;
    {
        // The lock covers only the collection of the cancel work. Waiting under it would block
        // everyone else who needs the process handles for up to five seconds.
        auto handles = state.process_handles.lock();
        for (auto const& id : members) {
            auto it = handles->find(id);
            if (it == handles->end() || !it->second) continue;
            auto cancel = it->second->detached_cancel_turn();
            if (!cancel) continue;
            // The shared pointer lets the task's lambda own the moved work, which therefore
            // outlives this loop and the handle lock.
            auto work = std::make_shared<agents::DetachedWork<void>>(std::move(*cancel));
            running.emplace_back(id, start_on_own_task(pool, [work]() { return (*work)(); }));
        }
    }
    // One deadline for the whole list: if three members hang, the first uses up the 5 s and the
    // other two are given up at once, so the wait stays near 5 s instead of 15 s.
    auto const deadline = std::chrono::steady_clock::now() + kInterruptWait;
    for (auto& [id, future] : running) {
        if (future.wait_until(deadline) != std::future_status::ready) {
            spdlog::warn("[team {}] interrupt timed out for {}: {}", run_id, id, "deadline has elapsed");
            continue;
        }
        // Two layers of failure: the outer one is the task itself, the inner one the agent's
        // answer. Neither stops the loop.
        auto outcome = join_own_task(future);
        if (!outcome)
            spdlog::debug("[team {}] interrupt skipped for {}: {}", run_id, id, outcome.error());
        else if (!*outcome)
            spdlog::debug("[team {}] interrupt skipped for {}: {}", run_id, id, outcome->error().message());
    }
}

// Switches the lead's native multi-agent mode, waiting at most 5 s; none when
// the lead has no live agent or its kind cannot switch.
std::optional<std::expected<void, DetachedFailure>> switch_lead_multi_agent(AppState& state, TaskPool& pool,
                                                                              std::string const& lead, bool enabled) {
    // Taken out of the handle under the lock and run after it is released, so a slow agent cannot
    // hold up other users of the handles.
    std::optional<agents::DetachedWork<void>> work;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(lead);
        if (it == handles->end() || !it->second) return std::nullopt;
        work = it->second->detached_set_codex_multi_agent(enabled);
    }
    if (!work) return std::nullopt;
    return await_detached(pool, std::move(*work), std::chrono::duration_cast<std::chrono::milliseconds>(kMultiAgentWait));
}

}  // namespace

// Works in a fixed order: close admission, mark the run draining, interrupt, wait, force-close the
// workers, check the lead, then settle the records. An error return leaves the earlier steps in
// place, so admission stays closed once it has been closed.
std::expected<void, std::string> team_stop_all(CommandContext const& app, std::string const& run_id) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(std::string("unknown team run"));
    Database& db = *state->db;
    // Configuration before dispatch, the same order as in completion; taking them the other way
    // round could deadlock the two. Both are held until the end, so whoever needs either lock for
    // this run waits for the whole stop.
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    auto config_guard = teams->lock_config_mutation(run_id);
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    auto dispatch_guard = teams->lock_turn_dispatch(run_id);
    // The callback below returns nothing, so its failure and results travel out through these
    // variables. They mean something only when `live` is true and `failure` is empty.
    std::optional<std::string> failure;
    std::optional<storage::TeamRunControlRow> fence;
    team::DriveEffects effects;
    effects.changed = true;
    std::vector<std::string> workers;
    std::vector<std::string> members;
    std::string lead;
    bool const live = teams->with_run(run_id, [&](team::RunRuntime& runtime) {
        auto closed = close_team_admission_locked_inner(db, run_id, runtime, false);
        if (!closed) {
            failure = closed.error();
            return;
        }
        fence = std::move(*closed);
        // A copy from before the forced stops: the loops below see each member's status as it was
        // when the stop began, while the drive changes the runtime.
        auto const board = runtime.coordinator.snapshot();
        for (auto const& member : board.members) {
            // Members already crashed or closed need no state change here. They still enter the
            // lists below, so their processes are covered by the forced close as well.
            if (member.role != team::MemberRole::Worker || member.status == team::MemberStatus::Crashed ||
                member.status == team::MemberStatus::Closed)
                continue;
            auto stopped = team::drive_force_stop_member(runtime, member.session_id, team::now_ms());
            if (!stopped) {
                failure = stopped.error();
                return;
            }
            effects.merge(std::move(stopped->effects));
        }
        for (auto const& member : board.members) {
            members.push_back(member.session_id);
            if (member.role == team::MemberRole::Worker) workers.push_back(member.session_id);
            // Every member's turn ends with this stop; its late reports of that
            // turn are the stop's, not a turn without admission.
            runtime.stopped_members.insert(member.session_id);
        }
        lead = board.lead_session_id;
    });
    if (!live) return std::unexpected(std::string("unknown team run"));
    if (failure) return std::unexpected(*failure);
    // Stored before any member is interrupted, so a stop that fails further down leaves the run
    // recorded as draining.
    if (auto stored = storage::update_team_run_status(db, run_id, "draining", std::nullopt); !stored)
        return std::unexpected(stored.error().message());
    // Parsed without exceptions: unreadable text yields a discarded value, which becomes an empty
    // list so that the event can still be written.
    Json active = Json::parse(fence->active_turns_json, nullptr, false);
    if (active.is_discarded()) active = Json::array();
    Json stop_payload = Json::object();
    stop_payload["cancellationEpoch"] = fence->cancellation_epoch;
    stop_payload["activeTurns"] = std::move(active);
    // Appended after the members' own operations, so `stop_all` comes last in the list. Its epoch
    // is the one stored when admission closed, and the later events of this stop repeat it.
    effects.db_ops.emplace_back(team::InsertEvent{stop_payload.dump(), std::nullopt, "stop_all"});
    apply_effects(app, run_id, std::move(effects));
    interrupt_members(*state, app.pool, run_id, members);
    // Moves on only from Requested, so a state that something else has changed meanwhile is left
    // alone.
    teams->with_run(run_id, [](team::RunRuntime& runtime) {
        if (runtime.control.cancellation == team::CancellationState::Requested)
            runtime.control.cancellation = team::CancellationState::AwaitingQuiescence;
    });
    bool grace_timed_out = false;
    // A timeout here is recorded and the stop goes on, because the forced close that follows does
    // not depend on a polite end of the turns.
    if (auto quiet = await_team_quiescence(*state, app.pool, members, kGraceWait); !quiet) {
        grace_timed_out = true;
        Json payload = Json::object();
        payload["cancellationEpoch"] = fence->cancellation_epoch;
        payload["error"] = quiet.error();
        apply_effects(app, run_id, event_effects("stop_quiescence_timeout", payload));
    }
    // Without this proof the stop ends here: active turns must not be marked interrupted, nor the
    // closing finished, while a worker process may still be running.
    if (auto proven = session::force_close_team_worker_processes(app.pool, *state, workers); !proven)
        return std::unexpected(proven.error());
    // The lead's process is not closed, so its idleness has to be checked separately. The error
    // text says that the workers are already gone, since only the lead is left in doubt.
    if (auto idle = await_registered_team_member_idle(*state, app.pool, lead, kLeadIdleWait); !idle)
        return std::unexpected(fmt::format(
            "Team workers were stopped with zero owned processes, but the preserved lead did not become idle: {}",
            idle.error()));
    // Comes after both proofs because it settles the runtime's control state on the premise that
    // nothing is running any more.
    if (!teams->with_run(run_id, [](team::RunRuntime& runtime) { runtime.control.reconcile_proven_idle(); }))
        return std::unexpected(std::string("Team run vanished during stop"));
    if (auto interrupted = storage::interrupt_active_team_turns(db, run_id, team::now_ms()); !interrupted)
        return std::unexpected(interrupted.error().message());
    if (auto refreshed = teams->refresh_observability(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    if (auto refreshed = teams->refresh_economics(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    // Finishes what the close at the top began; it must follow the interruption of the stored
    // turns, or admission would count as closed with turns still active.
    if (auto closed = storage::finish_team_admission_close(db, run_id, team::now_ms()); !closed)
        return std::unexpected(closed.error().message());
    // Reached only when the workers are proven closed and the lead idle, which is what the fixed
    // `leadProcessPreserved` rests on. `graceTimedOut` tells whether the polite wait had failed
    // first.
    Json proof = Json::object();
    proof["cancellationEpoch"] = fence->cancellation_epoch;
    proof["workerCount"] = workers.size();
    proof["leadProcessPreserved"] = true;
    proof["graceTimedOut"] = grace_timed_out;
    apply_effects(app, run_id, event_effects("stop_zero_orphan_proven", proof));
    // The dispatch guard goes before the configuration guard.
    dispatch_guard.unlock();
    return {};
}

// Differs from a stop in that it neither interrupts nor kills: the members must come to rest by
// themselves within the wait, otherwise completion fails with admission already closed.
std::expected<void, std::string> team_complete_run(CommandContext const& app, std::string const& run_id) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(std::string("unknown live Team run"));
    Database& db = *state->db;
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    auto config_guard = teams->lock_config_mutation(run_id);
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    auto dispatch_guard = teams->lock_turn_dispatch(run_id);
    auto run = storage::get_team_run(db, run_id);
    if (!run) return std::unexpected(run.error().message());
    if (!*run) return std::unexpected(fmt::format("unknown Team run {}", run_id));
    // Holds the lead's multi-agent preference to be given back, and the pre-Team record that shows
    // whether the run ever took the lead over.
    TeamRunConfig const config = decode_run_config((*run)->config_json);
    bool const enabled = config.native_multi_agent_enabled;
    // A run that never took its lead over (no pre-Team record of it) never
    // switched the lead's multi-agent mode off: there is nothing to give back.
    bool const restore_lead = config.pre_team_lead.has_value();
    std::optional<std::string> failure;
    std::vector<std::string> members;
    // Starts from the stored row and is replaced by the coordinator's lead once the live run is
    // found.
    std::string lead = (*run)->lead_session_id;
    bool const live = teams->with_run(run_id, [&](team::RunRuntime& runtime) {
        if (auto closed = close_team_admission_locked_inner(db, run_id, runtime, false); !closed) {
            failure = closed.error();
            return;
        }
        for (auto const& member : runtime.coordinator.members) members.push_back(member.session_id);
        lead = runtime.coordinator.lead_session_id;
    });
    if (!live) return std::unexpected(std::string("unknown live Team run"));
    if (failure) return std::unexpected(*failure);
    // Unlike in a stop, a timeout is final here, because no forced close follows that could make
    // up for it.
    if (auto quiet = await_team_quiescence(*state, app.pool, members, kQuiescenceWait); !quiet)
        return std::unexpected(quiet.error());
    if (!teams->with_run(run_id, [](team::RunRuntime& runtime) { runtime.control.reconcile_proven_idle(); }))
        return std::unexpected(std::string("Team run vanished during completion"));
    if (auto interrupted = storage::interrupt_active_team_turns(db, run_id, team::now_ms()); !interrupted)
        return std::unexpected(interrupted.error().message());
    if (auto refreshed = teams->refresh_observability(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    if (auto closed = storage::finish_team_admission_close(db, run_id, team::now_ms()); !closed)
        return std::unexpected(closed.error().message());
    if (restore_lead) {
        // No value means there was no live agent, or one that cannot switch, and counts as nothing
        // to do. Only an attempted switch that failed or timed out blocks completion, and it does
        // so before the run is stored as completed.
        if (auto switched = switch_lead_multi_agent(*state, app.pool, lead, enabled); switched && !*switched) {
            if (switched->error().timed_out)
                return std::unexpected(std::string("Timed out restoring the lead's native Multi-Agent preference"));
            return std::unexpected(fmt::format("Could not restore the lead's native Multi-Agent preference: {}",
                                               switched->error().text));
        }
        // The map is brought in line with the agent. A disabled preference is expressed by having
        // no entry, not by storing false.
        auto flags = state->codex_multi_agent.lock();
        if (enabled)
            flags->insert_or_assign(lead, true);
        else
            flags->erase(lead);
    }
    // If the status cannot be stored the run is not completed, so the lead is put back to
    // multi-agent off and its entry removed, undoing the step above as far as possible.
    if (auto stored = storage::update_team_run_status(db, run_id, "completed", team::now_ms()); !stored) {
        if (restore_lead) {
            (void)switch_lead_multi_agent(*state, app.pool, lead, false);
            state->codex_multi_agent.lock()->erase(lead);
        }
        return std::unexpected(stored.error().message());
    }
    // A last look at the runtime: the Completed phase is set only when no cancellation is pending
    // and neither root turns nor native children are listed as active.
    bool const present = teams->with_run(run_id, [&](team::RunRuntime& runtime) {
        auto const& control = runtime.control;
        if (control.cancellation == team::CancellationState::Requested ||
            control.cancellation == team::CancellationState::AwaitingQuiescence) {
            failure = "Team cancellation has not reached quiescence";
            return;
        }
        if (!control.active_roots.empty() || !control.active_native_children.empty()) {
            failure = "Team runtime still has active model work";
            return;
        }
        runtime.control.phase = team::RuntimePhase::Completed;
    });
    if (!present) return std::unexpected(std::string("Team run vanished during completion"));
    if (failure) return std::unexpected(*failure);
    // One timestamp for the stored event and the emitted one, so listeners and the database agree.
    std::int64_t const now = team::now_ms();
    (void)storage::insert_team_event(db, team::new_id("te"), run_id, now, "run_completed", std::nullopt, "{}");
    (void)storage::set_session_team(db, lead, std::nullopt, std::nullopt);
    // From here on the registry no longer finds the run, so this follows the last `with_run`.
    teams->remove_run(run_id);
    Json event = Json::object();
    event["runId"] = run_id;
    event["ts"] = now;
    event["kind"] = "run_completed";
    event["actorSessionId"] = nullptr;
    // The payload is JSON text, as in the stored event, and not a nested object.
    event["payload"] = "{}";
    (void)app.shell.try_emit("team:event", event);
    dispatch_guard.unlock();
    return {};
}

}  // namespace ravel::team_effects
