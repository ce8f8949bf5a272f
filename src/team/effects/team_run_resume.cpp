/*
 * Brings a stored Team run back to work after its processes or its in-memory runtime may have
 * gone. team_resume checks the run's stored state and then takes one of two paths. If the registry
 * still holds the run, it matches stored turns and active roots to the processes that are running,
 * and starts nothing. Otherwise rehydrate_coordinator rebuilds the board from the database, the
 * new runtime goes into the registry, and the workers are resumed one by one. Both paths record
 * recovery turns before they restore active roots in the runtime, and both run under the config
 * lock, taken before the dispatch lock.
 */
#include "team/effects/team_run_resume.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "agents/codex/rollout.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "session/lock_ranks.h"
#include "session/team_worker_resume.h"
#include "shell/command_registry.h"
#include "storage/session_queries.h"
#include "storage/team_control.h"
#include "storage/team_events.h"
#include "storage/team_json.h"
#include "storage/team_metrics.h"
#include "storage/team_tasks.h"
#include "storage/team_turns.h"
#include "team/effects/team_control.h"
#include "team/effects/team_control_support.h"
#include "team/effects/team_effects.h"
#include "team/effects/team_listeners.h"
#include "team/effects/team_probes.h"
#include "team/effects/team_run_config.h"
#include "team/effects/team_run_idleness.h"
#include "team/effects/team_run_members.h"
#include "team/effects/team_run_start.h"
#include "team/effects/team_services.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_protocol.h"
#include "team/team_registry.h"

namespace ravel::team_effects {

namespace {

// Injection cap given to a board rebuilt from the database; a run that is still live keeps the
// board it has.
constexpr std::uint32_t kResumedInjectionCap = 30;

// Compares against max - b, which cannot wrap, instead of testing a sum that could. With a at max
// - 1 and b at 3, a exceeds max - 3 and the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An admission that is not open leaves the runtime closed in memory exactly
// as closing it does.
void apply_closed_admission(team::RunRuntime& runtime, std::uint64_t durable_epoch) {
    auto& control = runtime.control;
    // The epoch must not move backwards: with 4 in memory and 3 stored it stays 4, with 4 and 6 it
    // becomes 6.
    control.cancellation_epoch = std::max(control.cancellation_epoch, durable_epoch);
    // Only an Active runtime steps to Requested. One whose cancellation has already begun keeps
    // its state and phase, so a second call does not set it back.
    if (control.cancellation == team::CancellationState::Active) {
        control.cancellation = team::CancellationState::Requested;
        control.phase = team::RuntimePhase::Cancelling;
    }
    // Pausing and dropping the queue happen whatever the cancellation state was, so automation
    // queued earlier does not survive the closing.
    runtime.coordinator.paused = true;
    runtime.discard_queued_automation();
}

// Creates the control row if needed and then reads it, so a run without one can still be resumed.
// A row that is absent even after that is an error, not taken as open admission.
std::expected<storage::TeamRunControlRow, std::string> read_control(Database& db, std::string const& run_id) {
    if (auto ensured = storage::ensure_team_run_control(db, run_id, team::now_ms()); !ensured)
        return std::unexpected(ensured.error().message());
    auto control = storage::get_team_run_control(db, run_id);
    if (!control) return std::unexpected(control.error().message());
    if (!*control) return std::unexpected(std::string("Team recovery admission fence is missing"));
    return std::move(**control);
}

// Gives one entry per id, with false for an id the map does not hold. The lock ends with this
// function, so it is not held while multi_agent_off applies the change.
std::map<std::string, bool> previous_flags(AppState& state, std::vector<std::string> const& ids) {
    std::map<std::string, bool> out;
    auto flags = state.codex_multi_agent.lock();
    for (auto const& id : ids) {
        auto it = flags->find(id);
        out[id] = it != flags->end() && it->second;
    }
    return out;
}

// Asks for false on every id and passes the present flags along with the request. The flags are
// read just before the call, so they describe the state that the change starts from.
std::expected<void, std::string> multi_agent_off(AppState& state, std::vector<std::string> const& ids) {
    std::vector<std::pair<std::string, bool>> wanted;
    for (auto const& id : ids) wanted.emplace_back(id, false);
    return apply_team_multi_agent_states(state, wanted, previous_flags(state, ids));
}

// Both paths of team_resume answer through here, so callers get the same four keys whether the run
// was live or rebuilt. workers and failures are arrays and may be empty.
Json resume_info(storage::TeamRunRow const& run, team::TeamSnapshot const& snapshot, Json workers, Json failures) {
    Json info = Json::object();
    info["run"] = storage::team_run_json(run);
    info["snapshot"] = team::team_snapshot_json(snapshot);
    info["workers"] = std::move(workers);
    info["failures"] = std::move(failures);
    return info;
}

Json failure_json(std::string const& session_id, std::string const& message) {
    Json failure = Json::object();
    failure["sessionId"] = session_id;
    failure["message"] = message;
    return failure;
}

// rebuilt is false for a worker that was found running; in the cold path it carries the flag
// returned by the worker's resume.
Json worker_json(SessionInfo const& session, bool rebuilt) {
    return team_resumed_worker_json(TeamResumedWorker{session, rebuilt});
}

}  // namespace

// Rebuilds the board from stored tasks, members, claims and events, and returns it with the rows
// of the workers placed on it. The lead is on the board but not among those rows. An invalid task,
// lead or role fails the whole rebuild, while outdated members and claims are skipped. The
// registry is not touched here, so an error leaves no half-built run in it.
std::expected<std::pair<team::TeamCoordinator, std::vector<storage::TeamMemberRow>>, std::string>
rehydrate_coordinator(Database& db, storage::TeamRunRow const& run, std::int64_t now) {
    // Must come before the slot filter below, which casts the multiplier to unsigned: a negative
    // one would become a huge bound and let nearly any slot through.
    if (run.multiplier < 1 || run.multiplier > 5)
        return std::unexpected(fmt::format("persisted Team multiplier {} is outside 1..=5", run.multiplier));
    auto tasks = storage::list_team_tasks(db, run.id);
    if (!tasks) return std::unexpected(tasks.error().message());
    auto members = storage::list_team_members(db, run.id);
    if (!members) return std::unexpected(members.error().message());
    auto sessions = list_sessions(db);
    if (!sessions) return std::unexpected(sessions.error().message());
    std::map<std::string, std::string> names;
    for (auto const& s : *sessions) names[s.id] = s.name;
    std::map<std::uint64_t, storage::TeamMemberRow> slots;
    for (auto const& row : *members) {
        // Slots run from 0 to multiplier - 1, so a multiplier of 3 keeps 0, 1 and 2. A negative
        // slot would turn into a huge number here and be skipped as well.
        auto const slot = static_cast<std::uint64_t>(row.slot);
        if (slot >= static_cast<std::uint64_t>(run.multiplier)) continue;
        // A slot can have several rows when workers followed one another in it; the newest wins.
        // Rows created at 100 and 200 leave the one from 200, in whichever order they are listed.
        // On equal times the later one in the list wins.
        auto it = slots.find(slot);
        if (it == slots.end())
            slots.emplace(slot, row);
        else if (row.created_at >= it->second.created_at)
            it->second = row;
    }
    // Slot 0 belongs to the lead. Its row is copied and then erased from the map, so the loop over
    // slots further down meets workers only.
    auto lead_it = slots.find(0);
    if (lead_it == slots.end()) return std::unexpected(fmt::format("Team run {} has no durable lead member", run.id));
    storage::TeamMemberRow const lead = lead_it->second;
    slots.erase(lead_it);
    // The row must agree with the run on who leads and must carry the lead role; otherwise the
    // board would be built around the wrong session.
    if (lead.session_id != run.lead_session_id || lead.role != "lead")
        return std::unexpected(fmt::format("Team run {} has an invalid durable lead identity", run.id));
    auto strict = parse_ownership_mode(run.mode);
    if (!strict) return std::unexpected(strict.error());
    auto board = team::TeamCoordinator::with_injection_cap(run.id, run.lead_session_id, *strict, kResumedInjectionCap);
    for (auto const& task : *tasks) {
        // A negative index would become a huge wave in the unsigned cast below, so it is refused
        // first.
        if (task.wave_index < 0) return std::unexpected(fmt::format("negative wave index on Team task {}", task.label));
        auto files = decode_task_paths(task.files_json, "files", task.label);
        if (!files) return std::unexpected(files.error());
        auto depends = decode_task_paths(task.depends_on_json, "dependencies", task.label);
        if (!depends) return std::unexpected(depends.error());
        auto status = parse_task_status(task.status);
        if (!status) return std::unexpected(status.error());
        board.restore_task(task.label, task.title, task.goal, std::move(*files), std::move(*depends),
                           static_cast<std::uint64_t>(task.wave_index), *status, task.assigned_session_id,
                           task.result_summary, task.assignment_generation);
    }
    // The lead returns as idle with no current task. Its name comes from the stored session, or is
    // "Lead" when that session is gone or not listed.
    auto const lead_name = names.find(lead.session_id);
    board.restore_member(lead.session_id, lead_name != names.end() ? lead_name->second : std::string("Lead"), 0, false,
                         team::MemberStatus::Idle, std::nullopt, now);
    // Maps a session to the one task it is working on. A member has room for a single current
    // task, so a session with T1 assigned and T2 in progress makes emplace fail and the run is
    // refused, rather than one task being dropped silently.
    std::map<std::string, std::string> active_tasks;
    for (auto const& task : *tasks) {
        if ((task.status != "assigned" && task.status != "in_progress") || !task.assigned_session_id) continue;
        if (!active_tasks.emplace(*task.assigned_session_id, task.label).second)
            return std::unexpected(
                fmt::format("Team worker {} owns multiple active durable tasks", *task.assigned_session_id));
    }
    // In an interrupted run, workers stored as crashed or closed are brought back too; in other
    // runs they stay off the board.
    bool const interrupted = run.status == "interrupted";
    std::vector<storage::TeamMemberRow> restored;
    for (auto const& [slot, row] : slots) {
        if (row.role != "worker") return std::unexpected(fmt::format("Team slot {} is persisted with role {}", slot, row.role));
        if ((row.status == "crashed" || row.status == "closed") && !interrupted) continue;
        std::optional<std::string> current;
        if (auto it = active_tasks.find(row.session_id); it != active_tasks.end()) current = it->second;
        // A draining worker stays only to finish its task, so without one it is left out, even in
        // an interrupted run.
        if (row.status == "draining" && !current) continue;
        // The status follows the task more than the stored text. With no active task the worker is
        // Idle, whatever its row says; with one it is Working, or Draining if the row says so. A
        // crashed row with an active task in an interrupted run thus returns as Working.
        team::MemberStatus status = team::MemberStatus::Working;
        if (!current)
            status = team::MemberStatus::Idle;
        else if (row.status == "draining")
            status = team::MemberStatus::Draining;
        // A worker whose session has no stored name is called after its slot, for example "Team ·
        // W2" for slot 2.
        auto const name = names.find(row.session_id);
        board.restore_member(row.session_id,
                             name != names.end() ? name->second : fmt::format("Team \u00b7 W{}", slot),
                             static_cast<std::uint32_t>(slot), true, status, current, now);
        // The caller resumes a process for each row returned here, so a worker skipped above gets
        // none.
        restored.push_back(row);
    }
    // Built after the lead and the workers are restored, since the claims below are checked
    // against who really made it onto the board.
    std::set<std::string> on_board;
    for (auto const& member : board.members) on_board.insert(member.session_id);
    std::map<std::string, std::uint64_t> generations;
    for (auto const& task : *tasks) generations[task.label] = task.assignment_generation;
    auto claims = storage::list_team_claims(db, run.id, true);
    if (!claims) return std::unexpected(claims.error().message());
    for (auto const& claim : *claims) {
        std::string const label = claim_task_label(run.id, claim.task_id);
        auto generation = generations.find(label);
        // A claim counts only if its holder is on the board and it belongs to the task's present
        // assignment. A claim of generation 2 on a task now at generation 3 comes from an earlier
        // assignment; restoring it would keep paths reserved for work that has moved on.
        if (!on_board.contains(claim.session_id) || generation == generations.end() ||
            generation->second != claim.generation)
            continue;
        board.restore_claim(label, claim.session_id, claim.path_glob);
    }
    auto events = storage::list_team_events(db, run.id);
    if (!events) return std::unexpected(events.error().message());
    // The delivery counters are recomputed from the event log. A delivery with latencyMs 40 and a
    // failure without a latency give 2 attempts, 1 success, 1 failure and a total of 40 ms.
    for (auto const& event : *events) {
        bool const delivered = event.kind == "injection_delivered";
        if (!delivered && event.kind != "injection_failed") continue;
        board.delivery_attempts = add_saturating(board.delivery_attempts, 1);
        if (delivered)
            board.delivery_successes = add_saturating(board.delivery_successes, 1);
        else
            board.delivery_failures = add_saturating(board.delivery_failures, 1);
        // Parsing does not throw here: a broken payload yields a value that is not an object. The
        // event then still counts as an attempt, with latency 0, as it does when latencyMs is
        // missing, negative or not a whole number.
        Json payload = Json::parse(event.payload_json, nullptr, false);
        std::uint64_t latency = 0;
        if (payload.is_object())
            if (auto it = payload.find("latencyMs"); it != payload.end() && it->is_number_unsigned())
                latency = it->get<std::uint64_t>();
        board.delivery_latency_total_ms = add_saturating(board.delivery_latency_total_ms, latency);
    }
    // These two statuses come back paused. A running or interrupted run is left unpaused here;
    // closed admission is applied later by team_resume.
    if (run.status == "draining" || run.status == "quota_paused") board.paused = true;
    return std::pair{std::move(board), std::move(restored)};
}

// Passes storage the sessions that are active now, then makes sure that each of them has an active
// turn row of kind "recovery". An empty list still performs the first step, which lets storage
// settle turns when nothing is running.
std::expected<void, std::string> reconcile_recovered_team_turns(Database& db, team::TeamSnapshot const& snapshot,
                                                                std::vector<std::string> const& active_roots,
                                                                std::uint64_t cancellation_epoch, std::int64_t now) {
    if (auto done = storage::reconcile_active_team_turns(db, snapshot.run_id, active_roots, now); !done)
        return std::unexpected(done.error().message());
    for (auto const& root : active_roots) {
        // An active root has to be a member in the snapshot, because role and task are taken from
        // there. An unknown one is an error, not a turn without an owner.
        auto const member = std::find_if(snapshot.members.begin(), snapshot.members.end(),
                                         [&](team::MemberState const& m) { return m.session_id == root; });
        if (member == snapshot.members.end())
            return std::unexpected(
                fmt::format("Active Team process {} is absent from recovered run {}", root, snapshot.run_id));
        storage::TeamTurnRow row;
        row.id = team::new_id("tt");
        row.run_id = snapshot.run_id;
        row.session_id = root;
        // row.id is new at each call, while run, session and this fixed text stay the same for a
        // given root.
        row.provider_turn_id = "root";
        row.member_role = std::string(team::member_role_text(member->role));
        // The fallback label when no task is found: "worker-control" for a worker, "coordination"
        // for the lead. A current task that exists in the snapshot replaces it and also brings its
        // assignment generation.
        row.task_id = member->role == team::MemberRole::Worker ? "worker-control" : "coordination";
        if (member->current_task) {
            auto const task = std::find_if(snapshot.tasks.begin(), snapshot.tasks.end(),
                                           [&](team::TaskState const& t) { return t.label == *member->current_task; });
            if (task != snapshot.tasks.end()) {
                row.task_id = task->label;
                row.assignment_generation = task->assignment_generation;
            }
        }
        row.turn_kind = "recovery";
        // Stay "unknown" unless the usage record of this session has a value. Each field is
        // replaced on its own, so a record with a model but no effort still yields an effort of
        // "unknown".
        row.model = row.effort = row.mode = "unknown";
        if (snapshot.runtime)
            for (auto const& usage : snapshot.runtime->usage.members) {
                if (usage.session_id != root) continue;
                if (usage.usage.model) row.model = *usage.usage.model;
                if (usage.usage.effort) row.effort = *usage.usage.effort;
                // mode here is the speed of the turn, not the ownership mode that run.mode holds.
                if (usage.usage.fast_mode) row.mode = *usage.usage.fast_mode ? "fast" : "standard";
            }
        row.rework = true;
        row.status = "active";
        // The epoch comes from the control row that the caller read, tying the turn to that state
        // of cancellation.
        row.cancellation_epoch = cancellation_epoch;
        row.started_at = now;
        if (auto ensured = storage::ensure_recovered_team_turn(db, row); !ensured)
            return std::unexpected(ensured.error().message());
    }
    return {};
}

// Returns the run, its snapshot, its workers and its failures. A worker that cannot be resumed is
// listed under failures and does not fail the call; a run-level problem does.
std::expected<Json, std::string> team_resume(CommandContext const& app, std::string const& run_id) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(fmt::format("unknown Team run {}", run_id));
    Database& db = *state->db;
    // Config lock first, dispatch lock second, each after its rank scope. The config lock is held
    // until return, so two resumes of the same run cannot overlap; the dispatch lock is given up
    // early in the cold path.
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    auto config_guard = teams->lock_config_mutation(run_id);
    session::LockRankScope dispatch_rank(session::LockRank::TeamTurnDispatch);
    auto dispatch_guard = teams->lock_turn_dispatch(run_id);
    // A run without the marker is merely reserved and its startup is still open, so it must be
    // finished or aborted there and not be resumed.
    auto registered = team_run_has_registered_marker(db, run_id);
    if (!registered) return std::unexpected(registered.error());
    if (!*registered)
        return std::unexpected(fmt::format(
            "Team run {} is an unregistered start reservation; finish or abort startup before resuming it.", run_id));
    auto stored = storage::get_team_run(db, run_id);
    if (!stored) return std::unexpected(stored.error().message());
    if (!*stored) return std::unexpected(fmt::format("unknown Team run {}", run_id));
    storage::TeamRunRow run = **stored;
    if (run.status != "running" && run.status != "draining" && run.status != "interrupted" &&
        run.status != "quota_paused")
        return std::unexpected(fmt::format("Team run {} cannot resume while {}", run_id, run.status));
    auto control = read_control(db, run_id);
    if (!control) return std::unexpected(control.error());
    // Closed admission is tolerated for a quota-paused run alone. A running or draining run with
    // closed admission is refused here, while a quota-paused one goes on and has its runtime
    // closed in memory below.
    if (control->admission_state != "open" && run.status != "quota_paused")
        return std::unexpected(fmt::format(
            "Team run {} admission is {}; Stop/budget teardown cannot respawn workers", run_id, control->admission_state));
    // A snapshot means that the registry still has the runtime. This branch returns by itself and
    // must not fall through, or the cold path would insert a second runtime and resume workers
    // that may be running.
    if (auto snapshot = teams->snapshot(run_id)) {
        // The live reconciliation.
        auto fence = read_control(db, run_id);
        if (!fence) return std::unexpected(fence.error());
        // Sessions and process handles are copied in separate scopes, so neither lock is held
        // while the other is taken or during the database work that follows.
        std::map<std::string, SessionInfo> sessions;
        {
            auto live_sessions = state->sessions.lock();
            for (auto const& [id, info] : *live_sessions) sessions.emplace(id, info);
        }
        std::set<std::string> running;
        {
            auto handles = state->process_handles.lock();
            for (auto const& [id, handle] : *handles)
                if (handle && handle->is_running()) running.insert(id);
        }
        // Holds the lead as well when its process runs. Crashed and closed members stay out even
        // if a process of theirs is still there.
        std::vector<std::string> live;
        for (auto const& member : snapshot->members)
            if (member.status != team::MemberStatus::Crashed && member.status != team::MemberStatus::Closed &&
                running.contains(member.session_id))
                live.push_back(member.session_id);
        if (auto off = multi_agent_off(*state, live); !off) return std::unexpected(off.error());
        auto roots = authoritative_active_team_roots(*state, app.pool, live);
        if (!roots) return std::unexpected(roots.error());
        // Turns are stored before the runtime's roots change, so a database error returns with the
        // roots in memory as they were.
        if (auto done = reconcile_recovered_team_turns(db, *snapshot, *roots, fence->cancellation_epoch, team::now_ms());
            !done)
            return std::unexpected(done.error());
        if (auto refreshed = teams->refresh_observability(db, run_id); !refreshed)
            return std::unexpected(refreshed.error());
        // The callback cannot return an error to this function, so it leaves it here. A false
        // result from with_run means something else: the run is no longer in the registry.
        std::optional<std::string> refusal;
        bool const present = teams->with_run(run_id, [&](team::RunRuntime& runtime) {
            if (auto restored = runtime.control.restore_active_roots(*roots); !restored) {
                refusal = restored.error();
                return;
            }
            if (fence->admission_state != "open") apply_closed_admission(runtime, fence->cancellation_epoch);
        });
        if (!present) return std::unexpected(std::string("Team runtime vanished during occupancy recovery"));
        if (refusal) return std::unexpected(*refusal);
        if (auto refreshed = teams->refresh_economics(db, run_id); !refreshed) return std::unexpected(refreshed.error());
        // Taken again because the first snapshot predates the restored roots and the refreshed
        // figures.
        auto after = teams->snapshot(run_id);
        if (!after) return std::unexpected(std::string("Team runtime vanished after occupancy recovery"));
        Json workers = Json::array();
        Json failures = Json::array();
        // Sorts the remaining workers for the answer: those with both a session and a running
        // process go to workers, those lacking either to failures. The lead, crashed and closed
        // members appear in neither list.
        for (auto const& member : after->members) {
            if (member.role != team::MemberRole::Worker || member.status == team::MemberStatus::Crashed ||
                member.status == team::MemberStatus::Closed)
                continue;
            auto it = sessions.find(member.session_id);
            if (it != sessions.end() && running.contains(member.session_id))
                workers.push_back(worker_json(it->second, false));
            else
                failures.push_back(
                    failure_json(member.session_id, "The Team registry is live but this worker process is unavailable."));
        }
        return resume_info(run, *after, std::move(workers), std::move(failures));
    }

    // The cold resume. 1-2.
    std::optional<SessionInfo> lead;
    {
        // The lead is copied out under the lock. It must already be open and running: this
        // function resumes workers but does not start a lead.
        auto sessions = state->sessions.lock();
        if (auto it = sessions->find(run.lead_session_id); it != sessions->end()) lead = it->second;
    }
    if (!lead)
        return std::unexpected(
            fmt::format("Restore the visible Team lead {} before resuming its workers", run.lead_session_id));
    // A lead without a workspace path counts as working in its project path, so with project /p it
    // matches a run whose workspace is /p.
    if (lead->agent_id != agents::AgentId::Codex || lead->project_path != run.project_path ||
        lead->workspace_path.value_or(lead->project_path) != run.workspace_path)
        return std::unexpected(std::string("The recovered Team lead no longer matches its durable workspace."));
    {
        auto handles = state->process_handles.lock();
        auto it = handles->find(run.lead_session_id);
        if (it == handles->end() || !it->second || !it->second->is_running())
            return std::unexpected(std::string("The recovered Team lead has no live Codex process."));
    }
    TeamRunConfig const config = decode_run_config(run.config_json);
    // Read again after the checks; this copy supplies the admission state and the cancellation
    // epoch for the rest of the cold path.
    auto fence = read_control(db, run_id);
    if (!fence) return std::unexpected(fence.error());
    if (auto port = active_messaging_port(config); !port) return std::unexpected(port.error());
    if (auto off = multi_agent_off(*state, {run.lead_session_id}); !off) return std::unexpected(off.error());
    std::int64_t const now = team::now_ms();
    auto rebuilt = rehydrate_coordinator(db, run, now);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    // Moves the board out of the pair; the worker rows in its second half stay usable and drive
    // the resume loop below.
    auto runtime = team::RunRuntime::with_runtime_config(std::move(rebuilt->first), team::MessagingPortKind::InjectedTurns,
                                                         config.global_model_turn_cap, config.requested_multiplier,
                                                         config.adaptive_scaling_enabled);
    auto usage = storage::list_team_usage(db, run_id);
    if (!usage) return std::unexpected(usage.error().message());
    // Usage has to be restored before the snapshot is taken, since the recovery turns take model,
    // effort and speed from the usage in that snapshot.
    for (auto const& row : *usage)
        runtime.control.restore_member_usage(team::MemberUsageRecord{row.session_id, row.model, row.effort,
                                                                     row.input_tokens, row.output_tokens,
                                                                     row.reasoning_tokens, row.cached_input_tokens,
                                                                     row.observed_turns, row.fast_mode});
    // Done before the insert, so the registry at no time shows an open runtime for a run whose
    // admission is closed.
    if (fence->admission_state != "open") apply_closed_admission(runtime, fence->cancellation_epoch);
    teams->insert_run(run_id, std::move(runtime));
    if (auto refreshed = teams->refresh_observability(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    if (auto refreshed = teams->refresh_economics(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    auto snapshot = teams->snapshot(run_id);
    if (!snapshot) return std::unexpected(std::string("Team runtime vanished during recovery"));
    // The lead and the workers are attached before any worker is resumed. A worker that then fails
    // is detached again near the end.
    for (auto const& member : snapshot->members) attach_member(*teams, app, run_id, member.session_id);
    std::vector<std::pair<SessionInfo, bool>> resumed;
    std::vector<std::pair<std::string, std::string>> failed;
    // One failing worker does not stop the loop; its message is kept so that the worker can be
    // driven as crashed afterwards.
    for (auto const& row : rebuilt->second) {
        auto const member = std::find_if(snapshot->members.begin(), snapshot->members.end(),
                                         [&](team::MemberState const& m) { return m.session_id == row.session_id; });
        std::string const name = member != snapshot->members.end() ? member->name : row.session_id;
        session::TeamWorkerResume options;
        options.run_id = run_id;
        options.project_path = run.project_path;
        options.workspace_path = run.workspace_path;
        options.worker_instructions = team::worker_contract(name, run.workspace_path);
        options.multi_agent = false;
        options.policy = kTeamWorkerPolicy;
        // What the answer and the drives report as rebuilt is the flag returned with the worker,
        // not this option.
        options.rebuild = false;
        auto worker = session::resume_codex_team_worker(
            app, *state, row.session_id, options,
            [](std::string const& thread) { return agents::codex::rollout::rollout_exists(thread); });
        if (worker)
            resumed.push_back(std::move(*worker));
        else
            failed.emplace_back(row.session_id, worker.error());
    }
    // Workers that failed to resume are left out, so they cannot be counted as active roots.
    std::vector<std::string> candidates{run.lead_session_id};
    for (auto const& [info, was_rebuilt] : resumed) candidates.push_back(info.id);
    auto roots = authoritative_active_team_roots(*state, app.pool, candidates);
    if (!roots) return std::unexpected(roots.error());
    if (auto done = reconcile_recovered_team_turns(db, *snapshot, *roots, fence->cancellation_epoch, team::now_ms());
        !done)
        return std::unexpected(done.error());
    if (auto refreshed = teams->refresh_observability(db, run_id); !refreshed) return std::unexpected(refreshed.error());
    std::optional<std::string> refusal;
    if (!teams->with_run(run_id, [&](team::RunRuntime& live) {
            if (auto restored = live.control.restore_active_roots(*roots); !restored) refusal = restored.error();
        }))
        return std::unexpected(std::string("Team runtime vanished during occupancy reconstruction"));
    if (refusal) return std::unexpected(*refusal);
    // Released before the drives, so apply_effects does not run under the dispatch lock. The lock
    // goes first and its rank second, the reverse of how they were taken.
    dispatch_guard.unlock();
    dispatch_rank.release();
    // Effects are worked out inside with_run and applied after it returns, so they do not run
    // within the registry's callback. Resumed workers are driven before the failed ones.
    for (auto const& [info, was_rebuilt] : resumed) {
        team::DriveEffects effects;
        if (!teams->with_run(run_id, [&](team::RunRuntime& live) {
                effects = team::drive_member_resumed(live, info.id, was_rebuilt, team::now_ms());
            }))
            return std::unexpected(std::string("Team runtime vanished during resume reconciliation"));
        apply_effects(app, run_id, std::move(effects));
    }
    for (auto const& [session_id, message] : failed) {
        team::DriveEffects effects;
        if (!teams->with_run(run_id, [&](team::RunRuntime& live) {
                effects = team::drive_member_crashed(live, session_id, team::now_ms());
            }))
            return std::unexpected(std::string("Team runtime vanished during failure reconciliation"));
        apply_effects(app, run_id, std::move(effects));
        // Detaching comes last, once the effects of the crash have been applied.
        teams->detach_member(session_id);
    }
    // Draining and quota-paused runs keep their status. The local row is changed along with the
    // stored one because it is what the answer shows.
    if (run.status == "interrupted") {
        if (auto updated = storage::update_team_run_status(db, run_id, "running", std::nullopt); !updated)
            return std::unexpected(updated.error().message());
        run.status = "running";
    }
    // Rebuilt workers are a part of the resumed ones: three resumed, one of them rebuilt, and one
    // failed give the counts 3, 1 and 1, not a total of 5 workers.
    std::size_t const rebuilt_count = static_cast<std::size_t>(
        std::count_if(resumed.begin(), resumed.end(), [](auto const& entry) { return entry.second; }));
    // The event and the emitted state are reports only; their results are dropped, so a failure
    // there does not undo a finished resume.
    Json payload = Json::object();
    payload["resumedWorkers"] = resumed.size();
    payload["failedWorkers"] = failed.size();
    payload["rebuiltWorkers"] = rebuilt_count;
    (void)storage::insert_team_event(db, team::new_id("te"), run_id, team::now_ms(), "run_resumed",
                                     std::string_view(run.lead_session_id), payload.dump());
    // The earlier snapshot was taken before the drives, so a fresh one is needed to show the
    // members as they stand now.
    auto final_snapshot = teams->snapshot(run_id);
    if (!final_snapshot) return std::unexpected(std::string("Team runtime vanished after resume"));
    (void)app.shell.try_emit("team:state", team::team_snapshot_json(*final_snapshot));
    Json workers = Json::array();
    for (auto const& [info, was_rebuilt] : resumed) workers.push_back(worker_json(info, was_rebuilt));
    Json failures = Json::array();
    for (auto const& [session_id, message] : failed) failures.push_back(failure_json(session_id, message));
    return resume_info(run, *final_snapshot, std::move(workers), std::move(failures));
}

}  // namespace ravel::team_effects
