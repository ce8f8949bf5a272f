/*
 * Reserves and completes handover runs on top of the store and writes their records as JSON. A
 * reservation first reduces the source workspace to a canonical key. A completion loads the run,
 * then holds the process table locked while it checks that the target has no process and lets the
 * store finish the run.
 */
#include "session/handover_runs.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::session {

// The path must exist, as canonical resolves links and dots on disk. If /work/link leads to
// /work/a, then /work/link and /work/a/. both give the key /work/a.
std::expected<std::string, std::string> handover_workspace_key(std::string const& workspace_path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(workspace_path), ec);
    if (ec)
        return std::unexpected(
            fmt::format("The handover workspace cannot be resolved exactly: {}", os_error_text(ec)));
    return utf8_lossy(canonical.native());
}

// Takes the reservation by value and overwrites its key, so a key set by the caller has no effect.
// An unresolvable path is reported before a missing database.
std::expected<HandoverRunRecord, std::string> reserve_handover_run(AppState& state, HandoverReservation run) {
    auto key = handover_workspace_key(run.source_workspace_path);
    if (!key) return std::unexpected(std::move(key.error()));
    run.source_workspace_key = std::move(*key);
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto reserved = reserve_handover_run_with_workspace_key(*state.db, run);
    if (!reserved) return std::unexpected(reserved.error().message());
    return std::move(*reserved);
}

std::expected<HandoverRunRecord, std::string> complete_interactive_handover_run(AppState& state,
                                                                                std::string const& run_id) {
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto run = load_handover_run(*state.db, run_id);
    if (!run) return std::unexpected(run.error().message());
    // A failed load and an unknown id are told apart: the first passes on the store's message, the
    // second names the id.
    if (!*run) return std::unexpected(fmt::format("Handover run not found: {}", run_id));
    if (!(*run)->target_session_id)
        return std::unexpected(std::string("Interactive handover target session is missing"));
    // The table stays locked until the store has completed the run, so no
    // agent of the target can be registered in between.
    auto handles = state.process_handles.lock();
    // An entry for the target is enough to refuse; whether its process still runs is not examined
    // here.
    if (handles->contains(*(*run)->target_session_id))
        return std::unexpected(
            std::string("Interactive handover ownership cannot be released while the target process is running"));
    // The qualifier names the store's function, which shares its name with this one.
    auto completed = ravel::complete_interactive_handover_run(*state.db, run_id);
    if (!completed) return std::unexpected(completed.error().message());
    return std::move(*completed);
}

}  // namespace ravel::session

namespace ravel::json {

// Each field gets its key, the optional ones too: those go through json::write instead of being
// left out when empty.
Json Writer<HandoverRunRecord>::write(HandoverRunRecord const& v) {
    Json out = Json::object();
    out["runId"] = v.run_id;
    out["sourceSessionId"] = v.source_session_id;
    out["targetSessionId"] = json::write(v.target_session_id);
    out["sourceWorkspacePath"] = v.source_workspace_path;
    out["sourceWorkspaceKey"] = v.source_workspace_key;
    out["sourceBranch"] = json::write(v.source_branch);
    out["targetProvider"] = v.target_provider;
    out["phase"] = v.phase;
    out["status"] = v.status;
    out["recoverySnapshot"] = json::write(v.recovery_snapshot);
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    return out;
}

// The source model is the one field here that goes through json::write; the others are set
// directly.
Json Writer<HandoverLineage>::write(HandoverLineage const& v) {
    Json out = Json::object();
    out["targetSessionId"] = v.target_session_id;
    out["sourceSessionId"] = v.source_session_id;
    out["sourceProvider"] = v.source_provider;
    out["sourceModel"] = json::write(v.source_model);
    out["checkpointContent"] = v.checkpoint_content;
    out["createdAt"] = v.created_at;
    return out;
}

}  // namespace ravel::json
