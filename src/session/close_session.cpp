/*
 * Closes a session in a fixed order: admission, an optional strict preflight, stopping the agent,
 * stopping builds and terminals, the database record, the worktree, and finally the runtime state.
 * Each stage relies on the one before, so the close is recorded only once the processes are proven
 * gone, and the checkout is swept only after the record is written. One hold object keeps the
 * session claim, the worktree lock and the terminal shutdown across these stages, so an early
 * return releases them too. A strict close demands that the worktree goes; an ordinary one leaves
 * it in place.
 */
#include "session/close_session.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "core/time_format.h"
#include "language_services/language_service_manager.h"
#include "project_context/session_runtime.h"
#include "project_context/tools/mcp_bridge.h"
#include "project_tools/build_shutdown.h"
#include "runtime/allocator_pools.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/checkout_identity.h"
#include "session/create_session.h"
#include "session/orchestration_guard.h"
#include "session/runtime_state.h"
#include "session/session_lifecycle.h"
#include "shell/command_registry.h"
#include "storage/session_messages.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "terminal/terminal_pool.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"
#include "worktree/worktree_sweep.h"

namespace ravel::session {

namespace {

using Sweep = CloseSessionWorktreeSweep;

// Both tables are indexed by the enum's numeric value, so their order must follow the enumerators,
// and a new enumerator needs an entry in each.
constexpr std::string_view kSweepJson[] = {"removed", "keptDirty", "keptDebris", "keptUnmerged", "skipped", "shared"};
constexpr std::string_view kSweepNames[] = {"Removed", "KeptDirty", "KeptDebris", "KeptUnmerged", "Skipped", "Shared"};

// "Some(KeptDirty)" or "None", as the kept-worktree message writes the value.
std::string optional_sweep_form(std::optional<Sweep> sweep) {
    if (!sweep) return "None";
    return fmt::format("Some({})", close_sweep_variant_name(*sweep));
}

// Stored messages before and after the close, for the close's log line; a
// storage failure counts as none.
bool has_stored_messages(AppState& state, std::string const& session_id) {
    auto has = session_has_messages(*state.db, session_id);
    // The answer only feeds a log line, so a storage error must not stop the close.
    return has && *has;
}

// Whether another open session, live or stored, owns the checkout.
std::expected<bool, std::string> worktree_has_other_open_owner(AppState& state, std::string const& session_id,
                                                               std::string const& worktree_path) {
    // Both sources are asked because an owner may appear in only one of them. A storage error wins
    // even when a live owner was found, so callers must treat an error as ownership unknown, not
    // as free. The session itself is excluded from the stored lookup, and closed rows do not
    // count.
    bool const live = live_session_owns_worktree(state, session_id, worktree_path);
    auto stored = database_worktree_has_owner(*state.db, session_id, worktree_path, true);
    if (!stored) return std::unexpected(stored.error());
    return live || *stored;
}

// The state the command holds from its admission to its reply.
struct CloseHold {
    // Members are destroyed in reverse order, so the terminals and the worktree lock are let go
    // before the session claim, which is held longest.
    SessionLifecycleClaim claim;
    // Optional because it is taken after the claim and given up early, as soon as the worktree
    // step is over.
    std::optional<worktree::WorktreeLifecycleGuard> lifecycle;
    std::optional<SessionTerminalShutdown> terminals;
};

// What a repeated strict close finds on disk and in git's list.
struct PriorCloseEvidence {
    bool checkout_exists = false;
    bool checkout_listed = false;
};

std::expected<PriorCloseEvidence, std::string> inspect_prior_strict_close(std::string const& project_path,
                                                                          std::string const& worktree_path) {
    PriorCloseEvidence evidence;
    std::error_code ec;
    // A missing path is not an error for this overload: it yields false with ec clear, so ec
    // reports only a failed inspection.
    evidence.checkout_exists = std::filesystem::exists(worktree_path, ec);
    if (ec) return std::unexpected(fmt::format("Couldn't inspect the prior worktree path: {}", os_error_text(ec)));
    auto listed = worktree::list_worktrees_checked(project_path);
    if (!listed) return std::unexpected(listed.error());
    // Git may list a checkout whose directory is already gone, which is why the listing is kept
    // apart from the existence check.
    evidence.checkout_listed = std::any_of(listed->begin(), listed->end(), [&](worktree::WorktreeInfo const& info) {
        return same_worktree_path(info.path, worktree_path);
    });
    return evidence;
}

}  // namespace

// The cast is not range checked, so the value must be one of the named enumerators.
std::string_view close_sweep_json_text(CloseSessionWorktreeSweep sweep) {
    return kSweepJson[static_cast<std::size_t>(sweep)];
}

std::string_view close_sweep_variant_name(CloseSessionWorktreeSweep sweep) {
    return kSweepNames[static_cast<std::size_t>(sweep)];
}

// A sweep has no notion of shared ownership, so Shared never results from here; close_session sets
// it itself. The final return covers a value outside the enumerators.
CloseSessionWorktreeSweep close_sweep_from(worktree::WorktreeSweepOutcome outcome) {
    switch (outcome) {
        case worktree::WorktreeSweepOutcome::Removed: return Sweep::Removed;
        case worktree::WorktreeSweepOutcome::KeptDirty: return Sweep::KeptDirty;
        case worktree::WorktreeSweepOutcome::KeptDebris: return Sweep::KeptDebris;
        case worktree::WorktreeSweepOutcome::KeptUnmerged: return Sweep::KeptUnmerged;
        case worktree::WorktreeSweepOutcome::Skipped: return Sweep::Skipped;
    }
    return Sweep::Skipped;
}

CloseSessionResult CloseSessionResult::preflight_failure(std::optional<CloseSessionWorktreeSweep> sweep,
                                                         std::string message) {
    // Both flags are false, so the caller sees neither a stopped process nor a stored close.
    return CloseSessionResult{false, false, sweep, std::move(message)};
}

CloseSessionResult CloseSessionResult::cleanup_failure(bool process_closed, bool session_persisted,
                                                       std::optional<CloseSessionWorktreeSweep> sweep,
                                                       std::string message) {
    return CloseSessionResult{process_closed, session_persisted, sweep, std::move(message)};
}

void emit_session_close_progress(CommandContext const& app, std::string const& session_id, unsigned percent,
                                 std::string_view stage) {
    // Progress is only advisory: a failed emit is logged and the close goes on.
    auto sent = emit_session_progress_event(app, "session-close-progress-", session_id, percent, stage);
    if (!sent) spdlog::warn("[close_session] failed to emit shutdown progress for {}: {}", session_id, sent.error());
}

std::expected<CloseSessionResult, std::string> close_session(CommandContext const& app, AppState& state,
                                                             TerminalPool& terminals, LanguageServiceManager& languages,
                                                             std::string const& session_id,
                                                             CloseSessionOptions options) {
    // Strict changes two things: the worktree must be removable before anything is stopped, and
    // many failures come back as a filled result instead of an error.
    bool const strict = options.require_worktree_removed;

    // Admission.
    if (auto generic = reject_orchestration_owned_session(state, session_id, "closed"); !generic)
        return std::unexpected(generic.error());
    // The claim comes before the state is read and lasts until the function returns.
    auto claim = claim_session_lifecycle(state, session_id);
    if (!claim) return std::unexpected(claim.error());
    CloseHold hold{std::move(*claim), std::nullopt, std::nullopt};
    {
        // Held from before the ownership checks until after the sweep, so that what the preflight
        // found about the worktree still applies when it is removed.
        auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
        if (!lifecycle) return std::unexpected(lifecycle.error());
        hold.lifecycle.emplace(std::move(*lifecycle));
    }
    if (auto supervised = worktree::reject_unsupervised_session_mutation(*state.db, session_id); !supervised)
        return std::unexpected(supervised.error());
    // Shutdown of the terminals begins here, well before they are closed, and the token is needed
    // again when close_all_during_shutdown runs.
    hold.terminals.emplace(terminals.begin_session_shutdown(session_id));

    std::optional<std::string> cli_session_id;
    {
        // Read now because the runtime state is cleared at the end; the inner scope drops the lock
        // at once.
        auto ids = state.cli_session_ids.lock();
        if (auto it = ids->find(session_id); it != ids->end()) cli_session_id = it->second;
    }
    std::optional<SessionInfo> live;
    {
        // A copy, so the lock is not held through the slow steps. Its status stays as it was on
        // entry, even after the shared entry is marked closed further down.
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) live = it->second;
    }
    std::optional<std::string> const project_path = live ? std::optional(live->project_path) : std::nullopt;
    // Empty both for a session that is not live and for a live one without a worktree; the later
    // worktree steps are then skipped.
    std::optional<std::string> const worktree_path = live ? live->worktree_path : std::nullopt;

    // Strict preflight: nothing is stopped unless the worktree can go.
    if (strict) {
        if (!live || !worktree_path)
            return CloseSessionResult::preflight_failure(std::nullopt,
                                                         "Strict cleanup requires an isolated session worktree.");
        auto shared = worktree_has_other_open_owner(state, session_id, *worktree_path);
        if (!shared) return std::unexpected(fmt::format("Couldn't verify worktree ownership: {}", shared.error()));
        if (*shared)
            return CloseSessionResult::preflight_failure(Sweep::Shared,
                                                         "The source worktree is still owned by another open session.");
        // A repeated strict close may find its work already done. Success is then answered without
        // stopping anything, but only if the live entry, the stored row, the process table, the
        // disk and git's list together satisfy the check.
        if (live->status == SessionStatus::Closed) {
            // True while a process handle is still registered, which is evidence against a
            // finished close.
            bool const published = state.process_handles.lock()->contains(session_id);
            auto rows = list_sessions(*state.db);
            if (!rows)
                return std::unexpected(
                    fmt::format("Couldn't verify durable session close: {}", rows.error().message()));
            std::optional<PersistedSession> stored;
            for (auto& row : *rows)
                if (row.id == session_id) stored = std::move(row);
            // The paths are captured by value, so the task owns its copies. The result is nested:
            // the outer error means the task failed, the inner one that the inspection did.
            auto evidence = run_on_own_task(
                app.pool, [p = *project_path, w = *worktree_path] { return inspect_prior_strict_close(p, w); });
            if (!evidence) return std::unexpected(fmt::format("Worktree absence proof failed: {}", evidence.error()));
            // A failed inspection proves nothing either way, so it is logged and the ordinary
            // preflight decides.
            if (!*evidence) {
                spdlog::warn("[close_session] could not prove prior strict close for {}: {}", session_id,
                             evidence->error());
            } else if (strict_close_absence_is_satisfied(*live, stored, published, (*evidence)->checkout_exists,
                                                         (*evidence)->checkout_listed)) {
                return CloseSessionResult{true, true, Sweep::Removed, std::nullopt};
            }
        }
        auto preflight = run_on_own_task(
            app.pool, [p = *project_path, w = *worktree_path] { return worktree::preflight_worktree_sweep(p, w); });
        if (!preflight) return std::unexpected(fmt::format("Worktree cleanup preflight failed: {}", preflight.error()));
        // Only Removed lets a strict close proceed. Debris is refused here too, before the agent
        // is stopped, so a refusal leaves the session running.
        if (*preflight != worktree::WorktreeSweepOutcome::Removed)
            return CloseSessionResult::preflight_failure(
                close_sweep_from(*preflight),
                fmt::format("The source worktree is not safe to remove ({}); it was kept intact.",
                            worktree::outcome_name(*preflight)));
    }

    // From here on processes are stopped, so a later failure can no longer leave the session as it
    // was.
    CloseSessionResult result;

    // Stopping the agent.
    emit_session_close_progress(app, session_id, 68, "Stopping agent");
    if (live) release_harvest_watcher(state, live->project_path);
    // The shared pointer is copied out under the lock and the lock ends with that statement, so
    // revoke runs without it while the copy keeps the bridge alive.
    if (std::shared_ptr<McpBridge> bridge = *state.mcp_bridge.lock()) bridge->revoke(session_id);
    project_context::SessionRuntime* context =
        state.project_context_manager ? state.project_context_manager->session_runtime() : nullptr;
    state.pending_verifications.forget_session(session_id);
    if (context) {
        context->clear_verification_evidence(session_id);
        context->release_session(session_id);
    }
    // The handle is moved out and erased under the lock, then shut down outside it, so a slow stop
    // does not block other users of the table.
    std::unique_ptr<agents::AgentProcessHandle> handle;
    {
        auto handles = state.process_handles.lock();
        if (auto it = handles->find(session_id); it != handles->end()) {
            handle = std::move(it->second);
            handles->erase(it);
        }
    }
    // No handle means there is no agent to stop here; the process ledger is still consulted later,
    // before the close is recorded.
    if (handle) {
        auto stopped = shutdown_handle_isolated(app.pool, session_id, std::move(handle));
        if (!stopped)
            return std::unexpected(fmt::format("Could not prove the session process stopped: {}", stopped.error()));
    }
    result.process_closed = true;
    languages.shutdown_session(session_id);
    clear_codex_session_settings(state, session_id);

    // Closing workspace writers.
    emit_session_close_progress(app, session_id, 76, "Closing workspace writers");
    // Builds are matched by session or by worktree, so the path is passed along even though it may
    // be empty. A failure stops the close before the database is touched.
    if (auto builds = close_builds_for_session_or_worktree(state, session_id, worktree_path); !builds) {
        std::string m = fmt::format(
            "Build process-group cleanup could not be proven: {}. The durable session status and checkout were "
            "retained for attention.",
            builds.error());
        if (strict) return CloseSessionResult::preflight_failure(std::nullopt, std::move(m));
        return std::unexpected(std::move(m));
    }
    Result<void> closed_terminals = terminals.close_all_during_shutdown(*hold.terminals);
    // The second pass also takes the worktree into account and runs only if the first succeeded;
    // otherwise the first error is the one reported.
    if (closed_terminals && worktree_path)
        closed_terminals = terminals.close_all_for_session_and_worktree(session_id, *worktree_path);
    if (!closed_terminals) {
        std::string const e = closed_terminals.error().message();
        std::string m = fmt::format(
            "Integrated terminal cleanup could not be proven: {}. The durable session status and checkout were "
            "retained for attention.",
            e);
        if (strict) return CloseSessionResult::preflight_failure(std::nullopt, std::move(m));
        // This option changes only the wording: the error then says that the agent has stopped
        // while the terminals are unconfirmed.
        if (options.require_terminals_stopped)
            return std::unexpected(
                fmt::format("Session agent stopped, but terminal shutdown is not yet confirmed: {}", e));
        return std::unexpected(std::move(m));
    }
    // Every process the ledger records for the session (the agent's group and
    // its terminals') must be gone before the close is recorded.
    auto absent = run_on_own_task(app.pool, [session_id] { return prove_session_process_absent(session_id); });
    // The outer error means the proof task itself failed, the inner one that the proof did not
    // succeed. Both block the close, since an unproven process might still write to the checkout.
    if (!absent || !*absent) {
        std::string m = fmt::format("Could not prove the session process stopped: {}",
                                    absent ? absent->error() : "proof task failed: " + absent.error());
        if (strict) return CloseSessionResult::preflight_failure(std::nullopt, std::move(m));
        return std::unexpected(std::move(m));
    }

    // Durable close.
    emit_session_close_progress(app, session_id, 84, "Cleaning workspace");
    std::string const closed_at = rfc3339_millis_utc();
    bool const has_messages_before = has_stored_messages(state, session_id);
    // The row is written with this value, so passing an empty one could lose the token needed to
    // resume. With no live value and a stored "abc", "abc" is written back.
    std::optional<std::string> recorded_cli_session_id = cli_session_id;
    Result<void> persisted = ok();
    if (!recorded_cli_session_id) {
        // Without a live value the stored resume token is kept.
        auto stored = get_cli_session_id(*state.db, session_id);
        if (stored) {
            recorded_cli_session_id = std::move(*stored);
        } else {
            // A failed read is carried in persisted, which skips the write below, so an unknown
            // token is never overwritten with nothing.
            persisted = std::unexpected(stored.error());
        }
    }
    if (persisted)
        persisted = close_session_with_details(*state.db, session_id, recorded_cli_session_id,
                                               live ? live->model : std::nullopt, closed_at);
    if (!persisted) {
        std::string m = fmt::format("Failed to persist session close details: {}", persisted.error().message());
        // The processes are already stopped, so the strict result says process closed but not
        // persisted, and the worktree has not been swept.
        if (strict) return CloseSessionResult::cleanup_failure(true, false, std::nullopt, std::move(m));
        return std::unexpected(std::move(m));
    }
    result.session_persisted = true;
    {
        // The live status changes only after the database accepted the close, so memory does not
        // claim a close that storage lacks. The entry is looked up again because the lock was
        // released in between.
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) it->second.status = SessionStatus::Closed;
    }

    // The worktree: kept when shared, swept only by a strict close.
    if (project_path && worktree_path) {
        // For an ordinary close this is the first ownership check. A strict close repeats it,
        // since time has passed and processes were stopped since the preflight.
        auto shared = worktree_has_other_open_owner(state, session_id, *worktree_path);
        if (!shared)
            spdlog::warn("[close_session] could not verify worktree ownership; keeping {}: {}", *worktree_path,
                         shared.error());
        // Unknown ownership counts as shared: keeping a checkout too long can be put right,
        // deleting one that another session uses cannot.
        if (!shared || *shared) {
            spdlog::info("[close_session] keeping shared handover worktree for another open session: {}",
                         *worktree_path);
            result.worktree_sweep = Sweep::Shared;
        } else if (strict) {
            auto swept = run_on_own_task(app.pool, [p = *project_path, w = *worktree_path] {
                // The sweep expects its caller to hold the lifecycle lock, which hold.lifecycle
                // does until the reset below.
                return worktree::sweep_worktree_with_lifecycle_held(p, w);
            });
            if (!swept) {
                // A task that failed midway may have left files behind, so the result is debris,
                // not Removed. The error set here is also kept by the strict check near the end.
                result.worktree_sweep = Sweep::KeptDebris;
                result.error = fmt::format("Worktree cleanup task failed: {}", swept.error());
            } else {
                spdlog::info("[close_session] worktree sweep for {}: {}", session_id, worktree::outcome_name(*swept));
                result.worktree_sweep = close_sweep_from(*swept);
            }
        } else {
            spdlog::info("[close_session] worktree sweep for {}: {}", session_id,
                         worktree::outcome_name(worktree::WorktreeSweepOutcome::Skipped));
            result.worktree_sweep = Sweep::Skipped;
        }
    }
    // Nothing after this touches the checkout, so other worktree work need not wait for the
    // remaining steps.
    hold.lifecycle.reset();

    // Saving and clearing runtime state.
    emit_session_close_progress(app, session_id, 94, "Saving session state");
    // Read again after the close so that the log line shows whether messages were lost on the way.
    bool const has_messages_after = has_stored_messages(state, session_id);
    spdlog::info("[close_session] id={} cli_sid={} model={} has_messages_before={} has_messages_after={}", session_id,
                 optional_debug_form(cli_session_id), optional_debug_form(live ? live->model : std::nullopt),
                 has_messages_before, has_messages_after);
    // Comes after the log line and the last worktree check, because the ownership check reads live
    // state.
    clear_closed_session_runtime_state(state, session_id);
    emit_session_close_progress(app, session_id, 100, "Closed");

    // A strict close that kept the worktree must carry an error even though the session itself is
    // closed. A dirty checkout gives "not removed (Some(KeptDirty))", while a more specific error
    // set earlier is left alone.
    if (strict && result.worktree_sweep != Sweep::Removed && !result.error)
        result.error = fmt::format("The source worktree was not removed ({}); the branch was kept.",
                                   optional_sweep_form(result.worktree_sweep));
    // The shutdown token is released before the session's gate is forgotten, so it does not
    // outlive the gate.
    hold.terminals.reset();
    terminals.forget_session_gate(session_id);
    // What the session's turns and buffers held is free now; without this it
    // stays resident in the allocator's pools.
    return_free_memory();
    // The session claim is still held here and ends with hold on return.
    return result;
}

}  // namespace ravel::session
