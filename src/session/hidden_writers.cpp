/*
 * Clears away or refuses on agents listed in hidden_session_workspaces, which maps a session id to
 * the directory it writes. Both entry points work on a copy of that registry, take handles out of
 * the process table under its lock, shut them down after unlocking, and then ask for proof that
 * the processes are gone. Entries are forgotten last, so an early error return keeps them
 * registered and a later call examines the same writers again.
 */
#include "session/hidden_writers.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "core/fs.h"
#include "core/text.h"
#include "process/absence_proofs.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/checkout_identity.h"

namespace ravel::session {

namespace {

using WriterEntries = std::vector<std::pair<std::string, std::filesystem::path>>;

// The copy lets the registry lock go before any slow work starts. A writer registered after this
// point is not seen by the running call.
WriterEntries copy_hidden_writers(AppState& state) {
    auto registry = state.hidden_session_workspaces.lock();
    return WriterEntries(registry->begin(), registry->end());
}

void forget_hidden_writers(AppState& state, std::vector<std::string> const& session_ids) {
    auto registry = state.hidden_session_workspaces.lock();
    for (auto const& id : session_ids) registry->erase(id);
}

// Proves on the pool that none of the writer's processes is left: nothing,
// the worded failure of the task, or (second) the proof's own text.
struct HiddenWriterProofFailure {
    // True when the proof could not be run and text is a finished message; false when the proof
    // ran and refused, in which case each caller puts its own sentence around text.
    bool task_failed = false;
    std::string text;
};

std::expected<void, HiddenWriterProofFailure> prove_hidden_writer_absent(TaskPool& pool,
                                                                         std::string const& session_id) {
    // Two results are nested: the outer one tells whether the task ran, the inner one what the
    // proof found. The lambda holds its own copy of the id, so the task does not depend on the
    // caller's string.
    auto proven = run_on_own_task(pool, [session_id] { return prove_session_process_absent(session_id); });
    if (!proven)
        return std::unexpected(HiddenWriterProofFailure{
            true, fmt::format("Hidden writer absence proof task failed for {}: {}", session_id, proven.error())});
    if (!*proven) return std::unexpected(HiddenWriterProofFailure{false, proven->error()});
    return {};
}

}  // namespace

std::expected<void, std::string> reject_repository_scoped_hidden_writers(TaskPool& pool, AppState& state,
                                                                         std::vector<std::string> const& paths) {
    std::vector<std::filesystem::path> scopes;
    for (auto const& path : paths) {
        // If every path is blank, scopes stays empty: no running writer can block, but ended
        // writers are still cleared below.
        if (trim(path).empty()) continue;
        auto scope = writer_scope_comparison_path(path);
        // A path that cannot be compared returns here, before any handle or registry entry is
        // touched.
        if (!scope) return std::unexpected(scope.error());
        scopes.push_back(std::move(*scope));
    }

    WriterEntries const writers = copy_hidden_writers(state);
    std::vector<std::string> blocking;
    std::vector<std::string> stale;
    std::vector<std::pair<std::string, std::unique_ptr<agents::AgentProcessHandle>>> to_shut_down;
    {
        auto handles = state.process_handles.lock();
        for (auto const& [session_id, directory] : writers) {
            auto it = handles->find(session_id);
            if (it != handles->end() && it->second && it->second->is_running()) {
                for (auto const& scope : scopes) {
                    if (paths_share_repository_or_scope(directory, scope)) {
                        blocking.push_back(fmt::format("{} ({})", session_id, path_text(directory)));
                        // One shared scope is enough; going on would list the same writer twice
                        // when two paths match it.
                        break;
                    }
                }
                // A running writer is left alone even when it shares no scope, so it must not
                // reach the stale list.
                continue;
            }
            if (it != handles->end()) {
                to_shut_down.emplace_back(session_id, std::move(it->second));
                handles->erase(it);
            }
            // A writer with no table entry counts as stale too: a missing handle does not show
            // that its processes have ended, so it still has to pass the proof.
            stale.push_back(session_id);
        }
    }

    for (auto& [session_id, handle] : to_shut_down)
        if (auto stopped = shutdown_handle_isolated(pool, session_id, std::move(handle)); !stopped)
            return std::unexpected(stopped.error());
    for (auto const& session_id : stale) {
        auto proven = prove_hidden_writer_absent(pool, session_id);
        if (!proven && proven.error().task_failed) return std::unexpected(proven.error().text);
        if (!proven)
            return std::unexpected(fmt::format(
                "A stale hidden writer could not be proven absent, so integration admission remains blocked: {}",
                proven.error().text));
    }
    // Runs only after every stale writer passed. With two stale writers, a failed proof for the
    // second also keeps the first registered.
    forget_hidden_writers(state, stale);

    // Comes last so that cleanup happens even when the call refuses. With writer A running in
    // scope and writer B ended, B is forgotten first and then the refusal names A.
    if (!blocking.empty())
        return std::unexpected(fmt::format(
            "Cannot start supervised integration while a hidden repository writer is active: {}. Close it and retry.",
            join(blocking, ", ")));
    return {};
}

std::expected<void, std::string> quiesce_hidden_writers_for_checkout(TaskPool& pool, AppState& state,
                                                                     std::filesystem::path const& checkout) {
    WriterEntries const writers = copy_hidden_writers(state);
    if (writers.empty()) return {};
    // Resolved once, so that all directories are compared with the same form of the checkout path.
    auto resolved = pid_tracker::workspace_path_for_proof(checkout);
    if (!resolved)
        return std::unexpected(
            fmt::format("Could not resolve source checkout identity: {}", resolved.error().message()));

    std::vector<std::string> selected;
    // Only the directory counts here, not whether the agent runs; running writers are stopped as
    // well.
    for (auto const& [session_id, directory] : writers)
        if (path_is_within_exact_checkout(directory, *resolved)) selected.push_back(session_id);
    if (selected.empty()) return {};

    std::vector<std::pair<std::string, std::unique_ptr<agents::AgentProcessHandle>>> taken;
    {
        auto handles = state.process_handles.lock();
        for (auto const& session_id : selected) {
            auto it = handles->find(session_id);
            // A writer without a handle has nothing to shut down but stays in selected, so its
            // absence is proven all the same.
            if (it == handles->end()) continue;
            taken.emplace_back(session_id, std::move(it->second));
            handles->erase(it);
        }
    }
    for (auto& [session_id, handle] : taken)
        if (auto stopped = shutdown_handle_isolated(pool, session_id, std::move(handle)); !stopped)
            return std::unexpected(stopped.error());
    for (auto const& session_id : selected) {
        auto proven = prove_hidden_writer_absent(pool, session_id);
        if (!proven && proven.error().task_failed) return std::unexpected(proven.error().text);
        if (!proven)
            return std::unexpected(
                fmt::format("Hidden writer {} could not be proven absent: {}", session_id, proven.error().text));
    }
    // Any failure above returns before this, which leaves all selected writers registered for
    // another attempt.
    forget_hidden_writers(state, selected);
    return {};
}

}  // namespace ravel::session
