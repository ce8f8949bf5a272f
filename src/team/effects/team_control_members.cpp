// Single workers of a live run: drain and force stop, the item-activity
// watchdog's interrupt, task reassignment and the rebuild of a broken worker.
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "agents/codex/rollout.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "session/lock_ranks.h"
#include "session/team_worker_resume.h"
#include "shell/command_registry.h"
#include "storage/team_rows.h"
#include "team/effects/team_control.h"
#include "team/effects/team_control_support.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_listeners.h"
#include "team/effects/team_run_config.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_protocol.h"
#include "team/team_registry.h"

namespace ravel::team_effects {
namespace {

// A stop is refused while fewer than this many workers are active. With two active workers one may
// go; with one left the caller is told to use Stop all.
constexpr std::size_t kFinalWorkerThreshold = 2;
// Serves the refusal text alone; eligibility is decided by the coordinator. The division drops a
// remainder, so a limit of 90,000 ms would read as 1 minute.
constexpr std::int64_t kWatchdogMinutes = team::kWatchdogSilenceMs / 60'000;

// Counts towards the final-worker rule. It is wider than running_worker: a worker in any state but
// Crashed or Closed is active, even if it is not Spawning, Idle or Working.
bool active_worker(team::MemberState const& m) {
    return m.role == team::MemberRole::Worker && m.status != team::MemberStatus::Crashed &&
           m.status != team::MemberStatus::Closed;
}

// Counts towards the run's new turn cap after a stop, so a worker outside these three states no
// longer holds a place in it.
bool running_worker(team::MemberState const& m) {
    return m.role == team::MemberRole::Worker &&
           (m.status == team::MemberStatus::Spawning || m.status == team::MemberStatus::Idle ||
            m.status == team::MemberStatus::Working);
}

// Subtracts without signed overflow, which would be undefined behaviour. An overflow with negative
// b can only go upwards and gives the maximum; with positive b it can only go downwards and gives
// the minimum. For example, maximum minus -1 stays at the maximum, while 1,600,000 minus 1,000,000
// is simply 600,000.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

}  // namespace

// returnedTask is null after a drain, because just the forced branch of stop_team_member fills it.
Json team_stop_member_json(TeamStopMemberInfo const& info) {
    Json out = Json::object();
    out["closeNow"] = info.close_now;
    out["returnedTask"] = info.returned_task ? Json(*info.returned_task) : Json(nullptr);
    return out;
}

// Changes the runtime first, then stores the smaller scale, then applies the effects the drive
// asked for. The configuration lock is taken before the dispatch lock. Each rank scope is declared
// ahead of its guard, so on an early return the guard unlocks before its rank is given up.
std::expected<TeamStopMemberInfo, std::string> stop_team_member(CommandContext const& app, AppState& state,
                                                                 TeamRegistry& teams, std::string const& run_id,
                                                                 std::string const& session_id, bool force) {
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    HandoffMutex::Guard config_guard = teams.lock_config_mutation(run_id);
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    HandoffMutex::Guard dispatch_guard = teams.lock_turn_dispatch(run_id);
    Database& db = *state.db;
    auto stored = storage::get_team_run(db, run_id);
    if (!stored) return std::unexpected(stored.error().message());
    if (!*stored) return std::unexpected(fmt::format("unknown team run {}", run_id));

    // with_run reports just whether the run is live, so the callback leaves a refusal, the effects
    // and the new multiplier in these locals for use after it returns.
    std::optional<std::string> refusal;
    team::DriveEffects effects;
    TeamStopMemberInfo info;
    std::uint32_t multiplier = 1;
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        auto const& members = runtime.coordinator.members;
        // Counted before either drive runs, so a refusal here leaves the runtime untouched. A lead
        // with two workers, one of them crashed, counts 1 and is refused. The count does not look
        // at session_id.
        if (static_cast<std::size_t>(std::count_if(members.begin(), members.end(), active_worker)) <
            kFinalWorkerThreshold) {
            refusal = "use Stop all to remove the final Team worker";
            return;
        }
        std::int64_t const now = team::now_ms();
        // A forced stop reports closing at once and hands back the worker's task. A drain leaves
        // the decision to the drive, which says through close_now whether the worker can close
        // already.
        if (force) {
            auto stopped = team::drive_force_stop_member(runtime, session_id, now);
            if (!stopped) {
                refusal = std::move(stopped.error());
                return;
            }
            effects = std::move(stopped->effects);
            info.close_now = true;
            info.returned_task = stopped->outcome.task;
        } else {
            auto drained = team::drive_member_drain(runtime, session_id, now);
            if (!drained) {
                refusal = std::move(drained.error());
                return;
            }
            effects = std::move(drained->effects);
            info.close_now = drained->outcome.close_now;
        }
        // The snapshot is taken after the drive, so the stopped member counts by its new status.
        // If two workers are still running, the multiplier becomes 3, and both limits are set to
        // it while the runtime is still held.
        auto const snapshot = runtime.coordinator.snapshot();
        auto const running = std::count_if(snapshot.members.begin(), snapshot.members.end(), running_worker);
        multiplier = static_cast<std::uint32_t>(running) + 1;
        runtime.control.configure_limits(multiplier, multiplier);
    });
    if (!live) return std::unexpected(std::string("unknown team run"));
    if (refusal) return std::unexpected(*refusal);

    // The row was read under the configuration lock held since then, so the decoded configuration
    // can be changed and written back without losing a change made by another holder of that lock.
    TeamRunConfig config = decode_run_config((*stored)->config_json);
    config.global_model_turn_cap = multiplier;
    config.requested_multiplier = multiplier;
    if (auto updated = storage::update_team_run_scale(db, run_id, multiplier, encode_run_config(config)); !updated)
        return std::unexpected(updated.error().message());
    // The new scale is stored by now, so turn dispatch may continue before the effects run. The
    // guard goes before its rank, the same order the destructors would follow.
    dispatch_guard.unlock();
    dispatch_rank.release();
    // A wave admission the effects ask for takes this run's configuration
    // lock itself; holding it across would deadlock.
    if (effects.admit_wave || effects.verify_wave) {
        // Released just when a wave is asked for; otherwise this lock stays held through the
        // effects and the cancel wait below, until the function returns.
        config_guard.unlock();
        config_rank.release();
    }
    apply_effects(app, run_id, std::move(effects));
    // A forced stop also cancels the turn in progress. The outcome is discarded: a missing
    // process, a failed cancel or a timeout does not change the answer, as the stop is already
    // stored.
    if (force) {
        if (auto cancel = detached_turn_cancel(state, session_id))
            (void)await_detached(app.pool, std::move(*cancel), kTurnCancelWait);
    }
    return info;
}

// Checks under the runtime, cancels outside it, and records the event after the cancel has
// succeeded. The wait for the cancel therefore does not hold up other users of the run.
std::expected<void, std::string> interrupt_team_member(CommandContext const& app, AppState& state,
                                                       TeamRegistry& teams, std::string const& run_id,
                                                       std::string const& session_id) {
    // One reading of the clock serves both the silence and the eligibility test, so the recorded
    // duration matches the moment of the decision and leaves out the time spent waiting for the
    // cancel.
    std::int64_t const now = team::now_ms();
    std::optional<std::string> refusal;
    std::string name;
    std::int64_t silence = 0;
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        auto const* member = runtime.coordinator.member(session_id);
        if (!member) {
            refusal = "unknown team member";
            return;
        }
        if (member->role == team::MemberRole::Lead) {
            refusal = "only Team workers can be interrupted from the watchdog";
            return;
        }
        silence = saturating_sub(now, member->last_item_activity_ms);
        if (!runtime.coordinator.watchdog_interrupt_eligible(session_id, now)) {
            refusal = fmt::format("{} has not reached the {} minute item-activity watchdog", member->name,
                                  kWatchdogMinutes);
            return;
        }
        // Copied out because the member pointer belongs to the runtime and must not be used after
        // the callback ends.
        name = member->name;
    });
    if (!live) return std::unexpected(std::string("unknown team run"));
    if (refusal) return std::unexpected(*refusal);

    // Between the check and this call the worker may have lost its process, so a missing handle or
    // cancel is reported as no interruptible turn.
    auto cancel = detached_turn_cancel(state, session_id);
    if (!cancel) return std::unexpected(fmt::format("{} has no interruptible active turn", name));
    auto cancelled = await_detached(app.pool, std::move(*cancel), kTurnCancelWait);
    if (!cancelled) {
        if (cancelled.error().timed_out) return std::unexpected(fmt::format("interrupt timed out for {}", name));
        return std::unexpected(fmt::format("interrupt failed for {}: {}", name, cancelled.error().text));
    }
    // No drive produced these effects, so they are put together by hand. A worker last active at
    // 1,000,000 and checked at 1,600,000 is logged with silentMs 600000.
    team::DriveEffects effects;
    effects.db_ops.emplace_back(team::InsertEvent{Json{{"silentMs", silence}}.dump(), session_id, "watchdog_interrupt"});
    effects.changed = true;
    apply_effects(app, run_id, std::move(effects));
    return {};
}

// The drive decides the move and alters the runtime in one callback; its effects are applied after
// that callback has returned. A refusal from the drive is passed on as it is, and no effects are
// applied then.
std::expected<void, std::string> reassign_team_task(CommandContext const& app, TeamRegistry& teams,
                                                    std::string const& run_id, std::string const& task_label,
                                                    std::string const& target_session_id) {
    std::optional<std::string> refusal;
    team::DriveEffects effects;
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        auto moved = team::drive_reassign_task(runtime, task_label, target_session_id, team::now_ms());
        if (!moved) {
            refusal = std::move(moved.error());
            return;
        }
        effects = std::move(moved->effects);
    });
    if (!live) return std::unexpected(std::string("unknown team run"));
    if (refusal) return std::unexpected(*refusal);
    apply_effects(app, run_id, std::move(effects));
    return {};
}

Json team_resumed_worker_json(TeamResumedWorker const& worker) {
    Json out = Json::object();
    out["session"] = json::write(worker.session);
    out["rebuilt"] = worker.rebuilt;
    return out;
}

// Replaces a worker's process while keeping its session id and its place in the run. Checks come
// first, then detach, restart, attach and resume, and last a fresh snapshot for the reply.
std::expected<std::pair<TeamResumedWorker, Json>, std::string> rebuild_team_worker(CommandContext const& app,
                                                                                   AppState& state,
                                                                                   TeamRegistry& teams,
                                                                                   std::string const& run_id,
                                                                                   std::string const& session_id) {
    auto stored = storage::get_team_run(*state.db, run_id);
    if (!stored) return std::unexpected(stored.error().message());
    if (!*stored) return std::unexpected(fmt::format("unknown Team run {}", run_id));
    storage::TeamRunRow const row = std::move(**stored);
    // A run in one of these four stored states may have a worker rebuilt; the refusal for others
    // names the state found.
    if (row.status != "running" && row.status != "draining" && row.status != "quota_paused" &&
        row.status != "interrupted")
        return std::unexpected(fmt::format("Team run {} cannot rebuild a worker while {}", run_id, row.status));
    auto snapshot = teams.snapshot(run_id);
    team::MemberState const* member = nullptr;
    if (snapshot)
        for (auto const& m : snapshot->members)
            if (m.session_id == session_id) member = &m;
    if (!member) return std::unexpected(fmt::format("{} is not a live member of {}", session_id, run_id));
    // A crashed worker passes on purpose of this test, since just Closed is excluded; the lead is
    // refused.
    if (member->role != team::MemberRole::Worker || member->status == team::MemberStatus::Closed)
        return std::unexpected(std::string("Only a non-closed Team worker can be rebuilt."));
    // Just validates the stored mode; the parsed value is not used, and the worker gets the same
    // policy under either mode.
    if (auto mode = parse_ownership_mode(row.mode); !mode) return std::unexpected(std::move(mode.error()));

    session::TeamWorkerResume resume;
    resume.run_id = row.id;
    resume.project_path = row.project_path;
    resume.workspace_path = row.workspace_path;
    resume.worker_instructions = team::worker_contract(member->name, row.workspace_path);
    resume.multi_agent = false;
    resume.policy = kTeamWorkerPolicy;
    resume.rebuild = true;
    // Every refusal above returns before this line, so until here the worker is left as it was.
    // From here on a failure has to be reflected in the runtime.
    teams.detach_member(session_id);
    auto restarted = session::resume_codex_team_worker(
        app, state, session_id, resume,
        [](std::string const& thread) { return agents::codex::rollout::rollout_exists(thread); });
    // The member is detached by now, so a failed restart is entered as a crash. If the run has
    // gone meanwhile the effects stay empty, and the caller still gets the restart error.
    if (!restarted) {
        team::DriveEffects effects;
        teams.with_run(run_id, [&](team::RunRuntime& runtime) {
            effects = team::drive_member_crashed(runtime, session_id, team::now_ms());
        });
        apply_effects(app, run_id, std::move(effects));
        return std::unexpected(std::move(restarted.error()));
    }
    // Attached before the runtime is told of the resume, so the new process is connected when the
    // resume effects are applied.
    attach_member(teams, app, run_id, session_id);
    team::DriveEffects effects;
    if (!teams.with_run(run_id, [&](team::RunRuntime& runtime) {
            effects = team::drive_member_resumed(runtime, session_id, true, team::now_ms());
        }))
        return std::unexpected(std::string("Team runtime vanished during worker rebuild"));
    apply_effects(app, run_id, std::move(effects));
    // The first snapshot dates from before the detach, so the reply takes a new one that includes
    // the resume.
    auto after = teams.snapshot(run_id);
    if (!after) return std::unexpected(std::string("Team runtime vanished after worker rebuild"));
    return std::pair<TeamResumedWorker, Json>{TeamResumedWorker{std::move(restarted->first), true},
                                              team::team_snapshot_json(*after)};
}

}  // namespace ravel::team_effects
