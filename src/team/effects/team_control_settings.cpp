// A live run's settings that reach the member processes: the workers'
// single-agent restriction, the run's native multi-agent setting and the
// ownership mode. Members are switched one after the other through their
// handles' detached operations; when one fails, what was switched before it
// is switched back, last first.
#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/json.h"
#include "platform/shell.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/team_rows.h"
#include "team/effects/team_control.h"
#include "team/effects/team_control_support.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_prompt_guards.h"
#include "team/effects/team_run_config.h"
#include "team/effects/team_services.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_registry.h"

namespace ravel::team_effects {
namespace {

// Covers the lead as well as workers; callers that want workers alone test the role separately.
bool live_member(team::MemberState const& m) {
    return m.status != team::MemberStatus::Crashed && m.status != team::MemberStatus::Closed;
}

// The live members of the run's board in board order (workers only when
// asked); none when the run is not live.
std::optional<std::vector<std::string>> live_member_ids(TeamRegistry& teams, std::string const& run_id,
                                                        bool workers_only) {
    // The ids are copied out, so callers can switch processes without holding the runtime. A live
    // run with no matching member gives an empty list, which differs from the none returned for a
    // run that is not live.
    std::vector<std::string> ids;
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        for (auto const& m : runtime.coordinator.snapshot().members)
            if (live_member(m) && (!workers_only || m.role == team::MemberRole::Worker)) ids.push_back(m.session_id);
    });
    if (!live) return std::nullopt;
    return ids;
}

// Holds the handle table just long enough to fetch the work; the caller runs it after the lock is
// gone, so a slow member does not block the table. has_handle separates two causes of an empty
// result: false means no process, true means the process offers no such operation.
std::optional<agents::DetachedWork<void>> detached_multi_agent(AppState& state, std::string const& session_id,
                                                               bool enabled, bool& has_handle) {
    session::LockRankScope rank(session::LockRank::LiveHandles);
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    // A null entry counts as no process, which also keeps the call below from dereferencing it.
    has_handle = it != handles->end() && it->second;
    if (!has_handle) return std::nullopt;
    return it->second->detached_set_codex_multi_agent(enabled);
}

// Same contract as detached_multi_agent, for the policy: has_handle is written on each path, so
// callers can read it whatever comes back.
std::optional<agents::DetachedWork<void>> detached_policy(AppState& state, std::string const& session_id,
                                                          agents::CodexSessionPolicy policy, bool& has_handle) {
    session::LockRankScope rank(session::LockRank::LiveHandles);
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    has_handle = it != handles->end() && it->second;
    if (!has_handle) return std::nullopt;
    return it->second->detached_set_codex_policy(policy);
}

// Runs a detached setting to its end (settings take no session lock and
// always finish); the agent error's text.
std::expected<void, std::string> finish_setting(agents::DetachedWork<void> work) {
    // Runs on the calling thread and blocks it until the member has answered, so members are
    // switched strictly one at a time.
    auto done = work();
    if (!done) return std::unexpected(done.error().message());
    return {};
}

// Drops the members' entries whatever they held; erasing an id that has none does nothing. An
// absent entry is also how apply_team_multi_agent_states records a member that is off.
void forget_multi_agent(AppState& state, std::vector<std::string> const& session_ids) {
    session::LockRankScope rank(session::LockRank::CodexRecords);
    auto records = state.codex_multi_agent.lock();
    for (auto const& id : session_ids) records->erase(id);
}

// Switches the workers in list order and stops at the first failure. With A, B and C, a failure at
// B sets back B and then A, while C is not touched. The policies map must hold an entry for each
// worker, or its rollback is reported as failed. An empty list succeeds.
std::expected<void, std::string> apply_team_worker_policies(
    AppState& state, std::vector<std::pair<std::string, agents::CodexSessionPolicy>> const& workers,
    std::map<std::string, agents::CodexSessionPolicy> const& policies) {
    std::vector<std::string> switched;
    for (auto const& [session_id, policy] : workers) {
        bool has_handle = false;
        auto work = detached_policy(state, session_id, policy, has_handle);
        // The three causes are tried in this order because the work may be run only when it
        // exists, and has_handle tells why it does not.
        std::optional<std::string> failure;
        if (!has_handle)
            failure = fmt::format("no live process for Team worker {}", session_id);
        else if (!work)
            failure = fmt::format("Team worker {} cannot update its Codex policy", session_id);
        else if (auto done = finish_setting(std::move(*work)); !done)
            failure = std::move(done.error());
        if (!failure) {
            switched.push_back(session_id);
            continue;
        }
        switched.push_back(session_id);  // the failing worker is set back too
        auto const rollback = rollback_team_worker_policies(state, switched, policies);
        // A clean rollback leaves the first failure as the whole error; otherwise the workers that
        // could not be set back are named too.
        if (rollback.empty()) return std::unexpected(fmt::format("Team ownership-policy update failed: {}", *failure));
        return std::unexpected(fmt::format("Team ownership-policy update failed: {}; process rollback failed for {}",
                                           *failure, join(rollback, ", ")));
    }
    return {};
}

// The switch list and previous-state map of every given member, all off.
std::pair<std::vector<std::pair<std::string, bool>>, std::map<std::string, bool>> all_off(
    std::vector<std::string> const& ids) {
    // A vector keeps board order for switching, while the map serves lookups by id during a
    // rollback. For ids b and a the list is b, a, both false, and the map holds false for each.
    std::vector<std::pair<std::string, bool>> switches;
    std::map<std::string, bool> previous;
    for (auto const& id : ids) {
        switches.emplace_back(id, false);
        previous.emplace(id, false);
    }
    return {std::move(switches), std::move(previous)};
}

// After a storage failure: the previous states become the switch list and
// the switch list the previous states; the error text of that second pass.
std::optional<std::string> roll_processes_back(AppState& state,
                                               std::vector<std::pair<std::string, bool>> const& switches,
                                               std::map<std::string, bool> const& previous) {
    // Walking the map gives id order, so this pass may visit members in another order than the
    // first: a list b, a comes back as a, b. If this pass fails midway,
    // apply_team_multi_agent_states returns the members it had changed to the states in before.
    std::vector<std::pair<std::string, bool>> back(previous.begin(), previous.end());
    std::map<std::string, bool> before(switches.begin(), switches.end());
    auto done = apply_team_multi_agent_states(state, back, before);
    if (!done) return std::move(done.error());
    return std::nullopt;
}

// The parts of a run row that the setting functions need: the lead for the event, and the decoded
// configuration, in which they change one field and write the whole back.
struct StoredRun {
    std::string lead_session_id;
    TeamRunConfig config;
};

// Call it with the run's configuration lock held and keep that lock until store_config is done;
// otherwise two changes could read the same configuration and the later write would drop the
// earlier one. A storage failure and a missing row give different errors.
std::expected<StoredRun, std::string> stored_run(Database& db, std::string const& run_id) {
    auto stored = storage::get_team_run(db, run_id);
    if (!stored) return std::unexpected(stored.error().message());
    if (!*stored) return std::unexpected(fmt::format("unknown team run {}", run_id));
    return StoredRun{(*stored)->lead_session_id, decode_run_config((*stored)->config_json)};
}

// Stores the configuration; on a failure the members are switched back and
// the storage error (with the rollback's) is the answer.
std::expected<void, std::string> store_config(AppState& state, std::string const& run_id, TeamRunConfig const& config,
                                              std::vector<std::pair<std::string, bool>> const& switches,
                                              std::map<std::string, bool> const& previous) {
    // Comes after the processes have been switched, so a failed write still has both lists at hand
    // to undo the switch.
    auto stored = storage::update_team_run_config(*state.db, run_id, encode_run_config(config));
    if (stored) return {};
    // Taken before the rollback so that the storage error leads the answer, with the rollback's
    // own error added behind it.
    std::string const error = stored.error().message();
    if (auto rollback = roll_processes_back(state, switches, previous))
        return std::unexpected(fmt::format("{}; Team process rollback also failed: {}", error, *rollback));
    return std::unexpected(error);
}

}  // namespace

// Fetches the cancel under the handle lock without running it. None covers both a missing process
// and one with nothing to cancel; a forced stop ignores that, while the watchdog interrupt reports
// it.
std::optional<agents::DetachedWork<void>> detached_turn_cancel(AppState& state, std::string const& session_id) {
    session::LockRankScope rank(session::LockRank::LiveHandles);
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    if (it == handles->end() || !it->second) return std::nullopt;
    return it->second->detached_cancel_turn();
}

// Switches members in list order and updates the shared records after all have succeeded, so a
// failure leaves the records as they were. With A, B and C, a failure at C restores B and then A;
// unlike the policy version, the failing member itself is not set back.
std::expected<void, std::string> apply_team_multi_agent_states(AppState& state,
                                                               std::vector<std::pair<std::string, bool>> const& switches,
                                                               std::map<std::string, bool> const& previous) {
    std::vector<std::string> switched;
    for (auto const& [session_id, enabled] : switches) {
        bool has_handle = false;
        auto work = detached_multi_agent(state, session_id, enabled, has_handle);
        std::optional<std::string> failure;
        if (!has_handle)
            failure = fmt::format("no live process for Team member {}", session_id);
        else if (!work)
            failure = fmt::format("Team member {} cannot update native multi-agent mode", session_id);
        else if (auto done = finish_setting(std::move(*work)); !done)
            failure = std::move(done.error());
        if (!failure) {
            switched.push_back(session_id);
            continue;
        }
        // Restoring goes on after an error and collects one line per member that could not be
        // restored, so one lost process does not keep the others from being set back.
        std::vector<std::string> rollback;
        for (auto it = switched.rbegin(); it != switched.rend(); ++it) {
            auto const flag = previous.find(*it);
            bool restore_handle = false;
            // A member without an entry in previous is restored to off.
            auto restore = detached_multi_agent(state, *it, flag != previous.end() && flag->second, restore_handle);
            if (!restore_handle)
                rollback.push_back(fmt::format("{}: process disappeared", *it));
            else if (!restore)
                rollback.push_back(fmt::format("{}: adapter cannot restore native multi-agent mode", *it));
            else if (auto done = finish_setting(std::move(*restore)); !done)
                rollback.push_back(fmt::format("{}: {}", *it, done.error()));
        }
        if (rollback.empty()) return std::unexpected(fmt::format("Team native multi-agent update failed: {}", *failure));
        return std::unexpected(fmt::format("Team native multi-agent update failed: {}; process rollback failed for {}",
                                           *failure, join(rollback, ", ")));
    }
    // Reached when each switch has succeeded. An enabled member is stored as true and a disabled
    // one is erased, so this function does not write false entries.
    session::LockRankScope rank(session::LockRank::CodexRecords);
    auto records = state.codex_multi_agent.lock();
    for (auto const& [session_id, enabled] : switches) {
        if (enabled)
            records->insert_or_assign(session_id, true);
        else
            records->erase(session_id);
    }
    return {};
}

// Sets back the targets last first and returns a text for each that failed; an empty result means
// all were set back. It does not stop at a failure, so the caller can name all the members
// concerned.
std::vector<std::string> rollback_team_worker_policies(AppState& state, std::vector<std::string> const& targets,
                                                       std::map<std::string, agents::CodexSessionPolicy> const& policies) {
    std::vector<std::string> failures;
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        auto const policy = policies.find(*it);
        // Without a known earlier policy there is nothing to send, so the member is reported and
        // left as it is.
        if (policy == policies.end()) {
            failures.push_back(fmt::format("{}: previous policy unavailable", *it));
            continue;
        }
        bool has_handle = false;
        auto work = detached_policy(state, *it, policy->second, has_handle);
        // An empty result is enough here: a missing process and an adapter without the operation
        // share one message, so has_handle is not consulted.
        if (!work) {
            failures.push_back(fmt::format("{}: process or adapter unavailable", *it));
            continue;
        }
        if (auto done = finish_setting(std::move(*work)); !done)
            failures.push_back(fmt::format("{}: {}", *it, done.error()));
    }
    return failures;
}

// Accepts true alone, so in effect it confirms the restriction and can be repeated. Processes are
// switched off first, then the flag is stored, then the event is sent.
std::expected<void, std::string> set_team_worker_agent_restriction(CommandContext const& app, AppState& state,
                                                                   TeamRegistry& teams, std::string const& run_id,
                                                                   bool restricted) {
    // Answered before a lock is taken or the database is read. In the message, \xC3\x97 is the
    // multiplication sign in UTF-8, and the escape ends there because N is not a hexadecimal
    // digit.
    if (!restricted)
        return std::unexpected(std::string(
            "Team Runtime v2 keeps native agents disabled for workers so \xC3\x97N remains a global model-turn cap. "
            "Complete the Team before enabling native Multi-Agent."));
    {
        // The lock covers reading, switching and storing as one step, and ends with the block,
        // before the event is written.
        session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
        HandoffMutex::Guard config_guard = teams.lock_config_mutation(run_id);
        auto stored = stored_run(*state.db, run_id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto workers = live_member_ids(teams, run_id, true);
        if (!workers) return std::unexpected(std::string("unknown live team run"));
        // The previous states are taken as off, not read from the processes, so an undo sends off
        // once more.
        auto const [switches, previous] = all_off(*workers);
        if (auto applied = apply_team_multi_agent_states(state, switches, previous); !applied) return applied;
        stored->config.restrict_workers_to_single_agent = true;
        if (auto saved = store_config(state, run_id, stored->config, switches, previous); !saved) return saved;
    }
    // The payload can be a constant because a false flag has returned at the top. No session is
    // named, as the change concerns the workers as a group.
    write_and_emit_team_event(app, *state.db, run_id, team::now_ms(), "worker_agent_restriction_changed",
                              std::nullopt, R"({"restricted":true})");
    return {};
}

// Stores the run's native multi-agent flag. Whatever the flag says, the live members, lead
// included, are switched off here; the value of enabled reaches the configuration and the event
// but no process.
std::expected<void, std::string> set_team_native_multi_agent(CommandContext const& app, AppState& state,
                                                             TeamRegistry& teams, std::string const& run_id,
                                                             bool enabled) {
    std::string lead;
    {
        session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
        HandoffMutex::Guard config_guard = teams.lock_config_mutation(run_id);
        auto stored = stored_run(*state.db, run_id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto members = live_member_ids(teams, run_id, false);
        if (!members) return std::unexpected(std::string("unknown live team run"));
        auto const [switches, previous] = all_off(*members);
        if (auto applied = apply_team_multi_agent_states(state, switches, previous); !applied) {
            // A failed switch returns before apply_team_multi_agent_states reaches its records, so
            // the members' entries are dropped here explicitly.
            forget_multi_agent(state, *members);
            return applied;
        }
        stored->config.native_multi_agent_enabled = enabled;
        // The result is checked after the records are dropped, so they are cleared whether or not
        // the write succeeded.
        auto saved = store_config(state, run_id, stored->config, switches, previous);
        forget_multi_agent(state, *members);
        if (!saved) return saved;
        // Copied out because stored ends with the block, while the event below names the lead's
        // session.
        lead = stored->lead_session_id;
    }
    write_and_emit_team_event(app, *state.db, run_id, team::now_ms(), "native_multi_agent_changed", lead,
                              Json{{"enabled", enabled}}.dump());
    return {};
}

// Changes the mode in three places, in the order processes, database, runtime, and undoes the
// earlier ones when a later one fails. The whole change happens under the configuration lock, with
// the prompt guards held from before the first switch.
std::expected<void, std::string> set_team_mode(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                               std::string const& run_id, std::string const& mode) {
    if (mode != "strict" && mode != "advisory") return std::unexpected(fmt::format("unknown ownership mode {}", mode));
    bool const strict = mode == "strict";
    {
        session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
        HandoffMutex::Guard config_guard = teams.lock_config_mutation(run_id);
        Database& db = *state.db;
        auto stored = storage::get_team_run(db, run_id);
        if (!stored) return std::unexpected(stored.error().message());
        if (!*stored) return std::unexpected(fmt::format("unknown team run {}", run_id));
        // The stored mode has to be valid, because previous_mode is what gets written back if the
        // runtime disappears. The parsed value itself is not used further.
        auto const previous_strict = parse_ownership_mode((*stored)->mode);
        if (!previous_strict) return std::unexpected(previous_strict.error());
        std::string const previous_mode = (*stored)->mode;
        std::optional<team::TeamSnapshot> snapshot;
        // The result of with_run is not needed: a run that is not live leaves the snapshot empty,
        // and the next line answers for that.
        teams.with_run(run_id, [&](team::RunRuntime& runtime) { snapshot = runtime.coordinator.snapshot(); });
        if (!snapshot) return std::unexpected(std::string("unknown team run"));
        std::vector<std::string> members;
        std::vector<std::string> workers;
        // The two lists differ by the lead: prompts are guarded for all live members, but policies
        // are sent to workers alone.
        for (auto const& m : snapshot->members) {
            if (!live_member(m)) continue;
            members.push_back(m.session_id);
            if (m.role == team::MemberRole::Worker) workers.push_back(m.session_id);
        }
        // The rank is entered before the guards and both last to the end of the block, so the
        // guards are given up first.
        session::LockRankScope message_rank(session::LockRank::MessageLock);
        auto guards = acquire_team_prompt_guards(state, members);
        if (!guards) return std::unexpected(std::move(guards.error()));
        // Idleness is tested with the guards already held. Tested earlier, a member found idle
        // could have started a turn by the time its policy is switched.
        if (auto idle = prove_team_members_idle(state, app.pool, *snapshot); !idle) return idle;
        std::vector<std::pair<std::string, agents::CodexSessionPolicy>> targets;
        std::map<std::string, agents::CodexSessionPolicy> policies;
        // Both modes send the same worker policy, so target and rollback value are equal. What
        // sets strict and advisory apart is the stored mode and the coordinator's strict flag.
        for (auto const& id : workers) {
            targets.emplace_back(id, kTeamWorkerPolicy);
            policies.emplace(id, kTeamWorkerPolicy);
        }
        if (auto applied = apply_team_worker_policies(state, targets, policies); !applied) return applied;
        // Written after the workers have accepted the policy, so a refusal by a process leaves the
        // stored mode unchanged.
        if (auto written = storage::update_team_run_mode(db, run_id, mode); !written) {
            auto const rollback = rollback_team_worker_policies(state, workers, policies);
            if (rollback.empty()) return std::unexpected(written.error().message());
            return std::unexpected(fmt::format("{}; Team process rollback also failed for {}",
                                               written.error().message(), join(rollback, ", ")));
        }
        // Last of the three steps, as it can fail just by the run being gone. The database is then
        // set back to previous_mode and the workers after it; both are attempted even if the first
        // fails, and their errors are listed together.
        if (!teams.with_run(run_id, [&](team::RunRuntime& runtime) { runtime.coordinator.strict = strict; })) {
            std::vector<std::string> failures;
            if (auto restored = storage::update_team_run_mode(db, run_id, previous_mode); !restored)
                failures.push_back(fmt::format("database: {}", restored.error().message()));
            for (auto& failure : rollback_team_worker_policies(state, workers, policies))
                failures.push_back(std::move(failure));
            if (failures.empty()) return std::unexpected(std::string("Team runtime vanished during ownership-mode update"));
            return std::unexpected(fmt::format("Team runtime vanished during ownership-mode update; rollback failed for {}",
                                               join(failures, ", ")));
        }
    }
    // Sent after the locks are released, from a new snapshot that carries the new flag. If the run
    // has ended by now nothing is sent, and a failed emit is ignored, since the mode is already
    // changed.
    if (auto snapshot = teams.snapshot(run_id))
        (void)app.shell.try_emit("team:state", team::team_snapshot_json(*snapshot));
    return {};
}

}  // namespace ravel::team_effects
