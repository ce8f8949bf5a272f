/*
 * Starts a Team run for a lead session and takes back a start that did not get as far as
 * registration. Starting prepares the lead, switches off its native multi-agent mode, stores a
 * reservation row whose config remembers the lead's earlier state, and returns that row with the
 * session. A failure before the reservation exists needs just the lead put back; once the row
 * exists, the abort path must also clear workers and close the reservation. Both entry points hold
 * a lock keyed by the lead, and the abort adds one keyed by the run, in that order.
 */
#include "team/effects/team_run_start.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/lock_ranks.h"
#include "session/team_worker_resume.h"
#include "shell/command_registry.h"
#include "storage/team_events.h"
#include "storage/team_json.h"
#include "storage/team_start.h"
#include "team/effects/team_run_config.h"
#include "team/team_clock.h"
#include "team/team_registry.h"

namespace ravel::team_effects {

namespace {

// Told to the lead as the task maximum in its instructions.
constexpr std::uint32_t kLeadPlanTaskLimit = 32;

// Gives a fresh start and a repeated start the same reply shape; fallbackReason is an explicit
// null when there is none, so the key is present either way.
Json start_info(storage::TeamRunRow const& row, SessionInfo const& session, TeamRunConfig const& config) {
    Json info = Json::object();
    info["run"] = storage::team_run_json(row);
    info["session"] = json::Writer<SessionInfo>::write(session);
    info["scansOnly"] = config.scans_only;
    info["fallbackReason"] = config.fallback_reason ? Json(*config.fallback_reason) : Json(nullptr);
    return info;
}

// The run's branch: the first 8 hex digits of the run id's UUID.
std::string team_branch_of(std::string const& run_id) { return "zq/team-" + run_id.substr(3, 8); }

// Best effort: the emit result is dropped, so a failed notification cannot undo work already
// stored. The payload is a string holding JSON text, not a nested object.
void announce(CommandContext const& app, std::string const& run_id, std::string const& kind,
              std::optional<std::string> const& actor) {
    Json event = Json::object();
    event["runId"] = run_id;
    event["ts"] = team::now_ms();
    event["kind"] = kind;
    event["actorSessionId"] = actor ? Json(*actor) : Json(nullptr);
    event["payload"] = "{}";
    (void)app.shell.try_emit("team:event", event);
}

// The lead's live record when it is back in its pre-Team workspace after the
// restore got as far as restarting it, away from the Team-created checkout.
std::optional<SessionInfo> lead_back_in_pre_team_workspace(AppState& state, std::string const& lead,
                                                           TeamStartAbortContext const& context) {
    // Without a Team-made checkout there is nothing a sweep could have been forced to keep, so a
    // failed restore stays a failure.
    if (!context.team_created_worktree) return std::nullopt;
    std::optional<SessionInfo> record;
    {
        // The record is copied out so the sessions lock is released before the handles lock is
        // taken further down.
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(lead); it != sessions->end()) record = it->second;
    }
    if (!record || record->status == SessionStatus::Closed) return std::nullopt;
    auto const& before = context.pre_team_lead;
    // Isolation and path must both equal the saved values, and the path must not be the Team
    // checkout; a lead still sitting there has not been moved back.
    if (record->isolation != before.isolation || record->worktree_path != before.worktree_path ||
        record->worktree_path == context.team_created_worktree)
        return std::nullopt;
    bool live = false;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(lead);
        live = it != handles->end() && it->second && it->second->is_running();
    }
    // A lead that was idle before the start is restored without a process.
    if (!live && before.was_connected) return std::nullopt;
    return record;
}

}  // namespace

// Run ids go through the same lock function, so the prefix keeps a lead's start lock apart from a
// run's config lock.
std::string lead_start_key(std::string const& lead_session_id) { return "lead-start:" + lead_session_id; }

// The multiplier counts the lead itself, so 3 announces 2 workers. The subtraction is unsigned and
// would wrap at 0; team_start has checked the 2 to 5 range before calling. Doubled braces are
// format escapes that come out as single ones in the JSON sample.
std::string team_lead_instructions(std::uint32_t multiplier) {
    return fmt::format(
        "TEAM MODE: you lead a Ravelthorn team with {} worker session(s) sharing this exact working tree.\n"
        "When the user's request decomposes into parallelizable parts, include in your reply a fenced block:\n"
        "```{}\n"
        "{{\"tasks\":[{{\"id\":\"T1\",\"title\":\"\u2026\",\"goal\":\"what done means\",\"files\":[\"repo/relative/"
        "globs\"],\"dependsOn\":[]}}],\"notes\":\"optional\"}}\n"
        "```\n"
        "Rules: task files are repo-relative path globs that must NOT overlap between tasks that could run "
        "concurrently; use dependsOn for semantic ordering; keep tasks big enough to be worth a session (no "
        "micro-tasks); {} tasks maximum. The harness parses the block, assigns tasks to workers, and sends you "
        "`[team \u2026]` status digests. Reserve for yourself only work that must stay in your own context. If the "
        "request is NOT decomposable, answer normally without the block.",
        multiplier - 1, "team-plan", kLeadPlanTaskLimit);
}

// Undoes a preparation that has no reservation row yet. The original error comes back in either
// case, with the restore failure appended when there is one, so the first cause is not lost.
std::string rollback_prepared_team_start(CommandContext const& app, std::string error, AppState& state,
                                         std::string const& lead_session_id,
                                         session::TeamLeadPreparation const& preparation) {
    std::optional<std::string> sweep;
    // A sweep path is passed on just for a checkout this start created; a worktree the lead
    // already had is left out of it.
    if (preparation.team_created_worktree) sweep = preparation.session.worktree_path;
    auto restored =
        session::restore_codex_team_lead_after_abort(app, state, lead_session_id, preparation.pre_team_lead, sweep);
    if (restored) return error;
    return fmt::format("{} Team lead rollback also failed: {}", error, restored.error());
}

// Runs in stages: check for an active run, prepare the lead, switch off native multi-agent mode,
// reserve, read the row back. Every failure after the preparation has to go through a rollback,
// because by then the lead has been changed.
std::expected<Json, std::string> team_start(CommandContext const& app, std::string const& lead_session_id,
                                            std::uint32_t multiplier, std::string const& mode) {
    if (multiplier < 2 || multiplier > 5)
        return std::unexpected(fmt::format("multiplier {} out of range 2..=5", multiplier));
    if (mode != "strict" && mode != "advisory") return std::unexpected(fmt::format("unknown ownership mode {}", mode));
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(std::string("Team state is not available"));
    Database& db = *state->db;
    // Declared before the guard, so on return the lock is released first and the rank scope ends
    // after it. The rank comes ahead of TeamConfigMutation, which abort_team_start_inner enters
    // while this one is still held.
    session::LockRankScope start_rank(session::LockRank::TeamLeadStart);
    auto start_guard = teams->lock_config_mutation(lead_start_key(lead_session_id));
    // Looked up under the lead's start lock; otherwise two concurrent starts could both find no
    // run and both prepare the same lead.
    auto active = storage::get_active_team_run_for_lead(db, lead_session_id);
    if (!active) return std::unexpected(active.error().message());
    // Starting again for a lead with an active run returns that run unchanged: the new multiplier
    // and mode are ignored, and the config is decoded from the stored row.
    if (*active) {
        std::optional<SessionInfo> lead;
        {
            auto sessions = state->sessions.lock();
            if (auto it = sessions->find(lead_session_id); it != sessions->end()) lead = it->second;
        }
        if (!lead) return std::unexpected(std::string("The active Team lead is not loaded."));
        return start_info(**active, *lead, decode_run_config((*active)->config_json));
    }
    std::string const run_id = team::new_id("tr");
    std::string const branch = team_branch_of(run_id);
    // Read before the preparation and the switch-off below, so the config records the lead's
    // earlier setting; no entry counts as off.
    bool native_multi_agent = false;
    {
        auto flags = state->codex_multi_agent.lock();
        if (auto it = flags->find(lead_session_id); it != flags->end()) native_multi_agent = it->second;
    }
    auto prepared = session::prepare_codex_team_lead(app, *state, lead_session_id, branch,
                                                     team_lead_instructions(multiplier));
    if (!prepared) return std::unexpected(prepared.error());
    session::TeamLeadPreparation const& preparation = *prepared;
    // For failures before the reservation is committed. It refers to the preparation by reference,
    // so it must not outlive this call.
    auto rollback = [&](std::string error) {
        return std::unexpected(rollback_prepared_team_start(app, std::move(error), *state, lead_session_id, preparation));
    };
    // Holds the switch-off as deferred work: it is built from the handle under the lock and run
    // after the block ends, so the handles map is not locked while the request is carried out.
    std::optional<agents::DetachedWork<void>> switch_off;
    {
        auto handles = state->process_handles.lock();
        auto it = handles->find(lead_session_id);
        if (it == handles->end() || !it->second)
            return rollback("The prepared Team lead has no live Codex process.");
        switch_off = it->second->detached_set_codex_multi_agent(false);
        if (!switch_off) return rollback("The installed Codex adapter cannot update native multi-agent mode.");
    }
    if (auto switched = (*switch_off)(); !switched) return rollback(switched.error().message());
    // This config is what a later abort works from, possibly with nothing else left in memory:
    // pre_team_lead is required there, and team_created_worktree is refused without worktree_path.
    TeamRunConfig config;
    config.scans_only = preparation.scans_only;
    config.fallback_reason = preparation.fallback_reason;
    config.origin_branch = preparation.origin_branch;
    config.team_created_worktree = preparation.team_created_worktree;
    config.worktree_path = preparation.session.worktree_path;
    config.branch = preparation.session.branch;
    config.checkpoint_sha = preparation.session.base_tree_sha;
    config.pre_team_lead = preparation.pre_team_lead;
    config.native_multi_agent_enabled = native_multi_agent;
    config.restrict_workers_to_single_agent = true;
    config.global_model_turn_cap = multiplier;
    config.requested_multiplier = multiplier;
    config.adaptive_scaling_enabled = true;
    config.messaging_port = "injected_turns";
    std::string config_json;
    // The lead is already changed here, so an exception that escaped would skip its rollback; it
    // is turned into an ordinary error instead.
    try {
        config_json = encode_run_config(config);
    } catch (std::exception const& e) {
        return rollback(fmt::format("Could not encode Team run configuration: {}", e.what()));
    }
    storage::TeamReservation reservation;
    reservation.run_id = run_id;
    reservation.member_id = team::new_id("tm");
    reservation.event_id = team::new_id("te");
    reservation.lead_session_id = lead_session_id;
    reservation.project_path = preparation.session.project_path;
    reservation.workspace_path = preparation.session.workspace_path.value_or(preparation.session.project_path);
    // The row is reserved with 2 whatever was asked for. A request for 4 survives in the config as
    // requested_multiplier and global_model_turn_cap.
    reservation.multiplier = 2;
    reservation.mode = mode;
    reservation.config_json = config_json;
    reservation.now = team::now_ms();
    if (auto reserved = storage::reserve_team_run_with_lead(db, reservation); !reserved)
        return rollback(fmt::format("Could not reserve the Team run: {}", reserved.error().message()));
    // The reply is built from the stored row rather than from the reservation. Two failures are
    // told apart: the read itself failing, and the read succeeding without a row.
    auto stored = storage::get_team_run(db, run_id);
    if (!stored || !*stored) {
        std::string const error =
            !stored ? stored.error().message() : std::string("Team reservation vanished after commit.");
        // The reservation has been committed, so restoring the lead alone would leave it open. The
        // full abort runs under the start lock already held, and the caller still gets the
        // original error if it succeeds.
        auto aborted = abort_team_start_inner(app, *state, *teams, run_id);
        if (aborted) return std::unexpected(error);
        return std::unexpected(fmt::format("{} Team lead rollback also failed: {}", error, aborted.error()));
    }
    // Dropped at the end of a successful start; the old value now lives in the run config.
    state->codex_multi_agent.lock()->erase(lead_session_id);
    return start_info(**stored, preparation.session, config);
}

// Tells a fully registered run from a bare reservation by looking through its events, since a
// reservation under way already has the status "running".
std::expected<bool, std::string> team_run_has_registered_marker(Database& db, std::string const& run_id) {
    auto events = storage::list_team_events(db, run_id);
    if (!events) return std::unexpected(events.error().message());
    return std::any_of(events->begin(), events->end(),
                       [](storage::TeamEventRow const& e) { return e.kind == "run_registered"; });
}

// Decides whether a reservation may be aborted and collects what the abort needs. It changes
// nothing, so a refusal here leaves the run as it was.
std::expected<TeamStartAbortContext, std::string> load_team_start_abort_context(Database& db,
                                                                                std::string const& run_id) {
    auto run = storage::get_team_run(db, run_id);
    if (!run) return std::unexpected(run.error().message());
    if (!*run) return std::unexpected(fmt::format("Team reservation {} was not found.", run_id));
    if ((*run)->status != "running")
        return std::unexpected(std::string("Only a running Team start reservation can be aborted."));
    auto registered = team_run_has_registered_marker(db, run_id);
    if (!registered) return std::unexpected(registered.error());
    if (*registered) return std::unexpected(std::string("A registered Team run cannot use start rollback."));
    TeamRunConfig const config = decode_run_config((*run)->config_json);
    if (!config.pre_team_lead)
        return std::unexpected(std::string("This Team reservation predates durable lead rollback metadata."));
    TeamStartAbortContext context{**run, *config.pre_team_lead, {}, std::nullopt};
    // The config holds a flag and a path, the context a single optional path. A worktree path
    // without the flag belongs to the lead's own workspace and is not handed on for sweeping.
    if (config.team_created_worktree) {
        if (!config.worktree_path)
            return std::unexpected(std::string("The Team-created worktree marker has no checkout path."));
        context.team_created_worktree = config.worktree_path;
    }
    auto workers = storage::team_start_worker_sessions(db, run_id);
    if (!workers) return std::unexpected(workers.error().message());
    // One worker in any other state refuses the whole abort: with one closed and one still
    // running, neither is touched.
    for (auto const& [session_id, status] : *workers) {
        if (status != "closed" && status != "errored")
            return std::unexpected(fmt::format(
                "Provisional Team worker {} is still {}; close it before aborting startup.", session_id, status));
        context.workers.push_back(session_id);
    }
    return context;
}

// Checks in two passes: first that no worker has a handle in memory, then a process proof for
// each. The first worker to fail ends it with an error, and an empty list succeeds at once.
std::expected<void, std::string> prove_team_start_workers_stopped(AppState& state, CommandContext const& app,
                                                                  std::vector<std::string> const& workers) {
    {
        // A handle that is present counts as live without being asked whether it is running, which
        // errs towards refusing.
        auto handles = state.process_handles.lock();
        for (auto const& id : workers)
            if (auto it = handles->find(id); it != handles->end() && it->second)
                return std::unexpected(fmt::format("Provisional Team worker {} still has a live process.", id));
    }
    for (auto const& id : workers) {
        // The result has two layers: the outer one fails when the task itself could not finish,
        // the inner one when the proof did not hold. The id is captured by value, so the task owns
        // its copy.
        auto proven = run_on_own_task(app.pool, [id]() { return session::prove_session_process_absent(id); });
        if (!proven) return std::unexpected(fmt::format("Team worker process-proof task failed for {}: {}", id,
                                                        proven.error()));
        if (!*proven)
            return std::unexpected(
                fmt::format("Provisional Team worker {} could not be proven stopped: {}", id, proven->error()));
    }
    return {};
}

// The caller must already hold the lead's start lock, as team_start and team_abort_start do.
// Workers are dealt with first, then the lead, then the reservation is completed, so an early
// error return leaves it uncompleted rather than marking a half-undone start as finished.
std::expected<SessionInfo, std::string> abort_team_start_inner(CommandContext const& app, AppState& state,
                                                               TeamRegistry& teams, std::string const& run_id) {
    Database& db = *state.db;
    session::LockRankScope config_rank(session::LockRank::TeamConfigMutation);
    auto config_guard = teams.lock_config_mutation(run_id);
    // The empty callback makes this a pure presence test: a run with a runtime in the registry is
    // past the point where its start can be rolled back.
    if (teams.with_run(run_id, [](team::RunRuntime&) {}))
        return std::unexpected(std::string("A live Team run cannot use start rollback."));
    auto context = load_team_start_abort_context(db, run_id);
    if (!context) return std::unexpected(context.error());
    std::string const lead = context->run.lead_session_id;
    // Claimed before the first destructive step, so no worker row is deleted and no lead restored
    // unless the claim was stored.
    if (auto claimed = storage::claim_team_start_abort(db, run_id, team::new_id("te"), team::now_ms()); !claimed)
        return std::unexpected(claimed.error().message());
    if (auto stopped = prove_team_start_workers_stopped(state, app, context->workers); !stopped)
        return std::unexpected(stopped.error());
    // Comes after the stop proof, because deleting the row of a worker that still runs would lose
    // track of it. The in-memory entries follow, so a failed delete leaves them in place.
    if (auto deleted = storage::delete_closed_team_start_workers(db, run_id, context->workers); !deleted)
        return std::unexpected(deleted.error().message());
    if (!context->workers.empty()) {
        {
            auto sessions = state.sessions.lock();
            for (auto const& id : context->workers) sessions->erase(id);
        }
        auto modes = state.session_modes.lock();
        auto cli_ids = state.cli_session_ids.lock();
        auto flags = state.codex_multi_agent.lock();
        for (auto const& id : context->workers) {
            modes->erase(id);
            cli_ids->erase(id);
            flags->erase(id);
            state.clear_team_worker_binding(id);
        }
    }
    auto restored = session::restore_codex_team_lead_after_abort(app, state, lead, context->pre_team_lead,
                                                                 context->team_created_worktree);
    if (!restored) {
        // The restore puts the lead back before it sweeps the Team checkout.
        // A checkout the sweep has to keep (an automatic sweep here cannot
        // prove that no process still uses it) stays on disk; with the lead
        // back in its pre-Team workspace that is no reason to leave the
        // reservation open, which would also refuse every later attempt.
        auto back = lead_back_in_pre_team_workspace(state, lead, *context);
        if (!back) return std::unexpected(restored.error());
        // The caller will see success, so this warning carries the sweep error that would
        // otherwise be lost.
        spdlog::warn("[team {}] start rollback kept the Team checkout {}: {}", run_id,
                     context->team_created_worktree.value_or(""), restored.error());
        restored = std::move(*back);
    }
    // Reached once the lead is back, whether or not its checkout could be swept; a restore that
    // failed outright has returned above.
    if (auto completed = storage::complete_aborted_team_start(db, run_id, lead, team::new_id("te"), team::now_ms());
        !completed)
        return std::unexpected(completed.error().message());
    teams.remove_run(run_id);
    announce(app, run_id, "run_start_aborted", lead);
    return std::move(*restored);
}

// The row is read before locking because the lock key needs the lead's id. That early read is not
// relied on for anything else: the inner abort loads and checks the run again under both locks.
std::expected<SessionInfo, std::string> team_abort_start(CommandContext const& app, std::string const& run_id) {
    auto state = app.shell.state<AppState>();
    auto teams = app.shell.state<TeamRegistry>();
    if (!state || !teams || !state->db) return std::unexpected(std::string("Team state is not available"));
    auto run = storage::get_team_run(*state->db, run_id);
    if (!run) return std::unexpected(run.error().message());
    if (!*run) return std::unexpected(fmt::format("Team reservation {} was not found.", run_id));
    session::LockRankScope start_rank(session::LockRank::TeamLeadStart);
    auto start_guard = teams->lock_config_mutation(lead_start_key((*run)->lead_session_id));
    return abort_team_start_inner(app, *state, *teams, run_id);
}

}  // namespace ravel::team_effects
