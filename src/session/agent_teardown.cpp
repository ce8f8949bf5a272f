/*
 * Ends agent processes without running their shutdown on the calling thread's own stack: the work
 * goes to a separate task, and a fault there comes back as an error text. A handle the caller owns
 * is moved into that task and dropped in it. A process still published in the application state
 * goes through teardown, then an absence proof, then removal from the map, and the map's lock is
 * held only at the start and the end. The remaining code parks a handle under a random key for
 * later, and decides from the live and stored records whether a session already counts as strictly
 * closed.
 */
#include "session/agent_teardown.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "core/text.h"
#include "process/absence_proofs.h"
#include "session/checkout_identity.h"
#include "runtime/own_task.h"
#include "storage/session_store.h"

namespace ravel::session {

std::expected<void, std::string> prove_session_process_absent(std::string const& session_id) {
    auto proven = pid_tracker::prove_session_process_absent(session_id);
    if (!proven) return std::unexpected(proven.error().message());
    return {};
}

// Returns with the shutdown pending; the session id travels along only to name the session in
// finish_handle_shutdown's error. A null handle is accepted and gives a task that does nothing.
PendingHandleShutdown start_handle_shutdown(TaskPool& pool, std::string session_id,
                                            std::unique_ptr<agents::AgentProcessHandle> handle) {
    auto done = start_on_own_task(pool, [handle = std::move(handle)]() mutable {
        // The handle is dropped before the task reports its end, also when
        // its shutdown fails by exception.
        struct DropAtEnd {
            std::unique_ptr<agents::AgentProcessHandle>& handle;
            ~DropAtEnd() { handle.reset(); }
        } drop{handle};
        if (handle) std::move(*handle).shutdown();
    });
    return PendingHandleShutdown{std::move(session_id), std::move(done)};
}

std::expected<void, std::string> finish_handle_shutdown(PendingHandleShutdown& pending) {
    auto ended = join_own_task(pending.done);
    if (ended) return {};
    std::string text = fmt::format("Agent teardown task for session {} did not complete cleanly: {}",
                                   pending.session_id, ended.error());
    spdlog::error("[shutdown] {}", text);
    return std::unexpected(std::move(text));
}

std::expected<void, std::string> shutdown_handle_isolated(TaskPool& pool, std::string const& session_id,
                                                          std::unique_ptr<agents::AgentProcessHandle> handle) {
    auto pending = start_handle_shutdown(pool, session_id, std::move(handle));
    return finish_handle_shutdown(pending);
}

std::expected<void, std::string> shutdown_published_process_with_absence_proof(TaskPool& pool, AppState& state,
                                                                               std::string const& session_id,
                                                                               AbsenceProof const& proof) {
    // Taken while the lock is held and compared after the proof, because another thread may
    // publish a replacement under the same session id while the lock is free.
    std::string expected_generation;
    agents::DetachedShutdown teardown;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        // An absent or null entry counts as success, and the proof is not run for it.
        if (it == handles->end() || !it->second) return {};
        expected_generation = it->second->process_registry_generation();
        auto prepared = it->second->prepare_detached_shutdown();
        if (!prepared)
            return std::unexpected(
                fmt::format("Session {} cannot prepare abort-safe shutdown: {}", session_id, prepared.error()));
        // The teardown is carried out of the locked block so that it can run without blocking
        // other users of the map, while the handle itself stays published.
        teardown = std::move(*prepared);
    }

    // The result has two layers: the outer one says whether the task itself ran through, the inner
    // one whether the teardown settled. Both must succeed before the proof is worth running.
    auto settled = run_on_own_task(pool, std::move(teardown));
    if (!settled)
        return std::unexpected(
            fmt::format("Abort-safe teardown task for session {} failed: {}", session_id, settled.error()));
    if (!*settled)
        return std::unexpected(
            fmt::format("Abort-safe teardown for session {} did not settle: {}", session_id, settled->error()));

    // The proof must follow the teardown, since before it the process may still be alive. The task
    // gets its own copies of the proof and the session id.
    auto proven = run_on_own_task(pool, [proof, session_id] { return proof(session_id); });
    if (!proven) return std::unexpected(fmt::format("Session process-absence proof task failed: {}", proven.error()));
    if (!*proven) return std::unexpected(proven->error());

    std::unique_ptr<agents::AgentProcessHandle> removed;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        // Someone else removed the entry in the meantime; absence is already proven, so nothing is
        // left to do.
        if (it == handles->end()) return {};
        // A null entry reads as an empty generation, so it fails the comparison against a
        // non-empty expected one.
        std::string found = it->second ? it->second->process_registry_generation() : std::string();
        if (found != expected_generation)
            return std::unexpected(fmt::format(
                "Session {} process generation changed during shutdown (expected {}, found {}); the replacement "
                "was retained",
                session_id, expected_generation, found));
        // Moved out and erased under the lock but destroyed after it, so the handle's destructor
        // does not run while the map is locked.
        removed = std::move(it->second);
        handles->erase(it);
    }
    removed.reset();
    return {};
}

std::expected<void, std::string> shutdown_published_process_and_prove_absent(TaskPool& pool, AppState& state,
                                                                             std::string const& session_id) {
    return shutdown_published_process_with_absence_proof(pool, state, session_id, prove_session_process_absent);
}

std::string stage_process_for_exact_teardown(AppState& state, std::string const& session_id,
                                             std::unique_ptr<agents::AgentProcessHandle> handle) {
    std::string authority = uuid_v4();
    // Receives whatever the slot held before, normally nothing as the key is new, so that it would
    // be destroyed outside the map's lock.
    std::unique_ptr<agents::AgentProcessHandle> replaced;
    state.recovery_processes.with([&](auto& map) {
        auto& slot = map[authority];
        replaced = std::move(slot.handle);
        slot.session_id = session_id;
        slot.handle = std::move(handle);
    });
    replaced.reset();
    return authority;
}

// Every condition must hold, and a missing stored row is a refusal rather than a pass. Blank text
// counts as absent, so a branch of " " fails.
bool strict_close_absence_is_satisfied(SessionInfo const& live, std::optional<PersistedSession> const& stored,
                                       bool handle_published, bool checkout_exists, bool checkout_listed) {
    auto present = [](std::optional<std::string> const& v) { return v && !trim(*v).empty(); };
    if (live.status != SessionStatus::Closed || live.isolation != "worktree" || !present(live.worktree_path) ||
        !present(live.branch))
        return false;
    if (handle_published || checkout_exists || checkout_listed) return false;
    if (!stored) return false;
    PersistedSession const& row = *stored;
    // Paths are compared by location, not spelling: "/w/a" and "/w/a/" agree even with the
    // checkout gone, as long as "/w" can be resolved. The branch must match exactly.
    return row.id == live.id && row.status == "closed" && present(row.closed_at) &&
           row.project_path == live.project_path && row.agent_id == agents::agent_id_text(live.agent_id) &&
           row.isolation == "worktree" && row.worktree_path &&
           same_worktree_path(*row.worktree_path, *live.worktree_path) && row.branch && *row.branch == *live.branch;
}

}  // namespace ravel::session
