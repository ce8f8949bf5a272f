// The supervised clean-up of an integrated session: against the exact
// identity the front end reviewed (stored row, live receipt, live session)
// and a fresh integration proof, every process the session could have left
// is stopped and proven gone, the row is closed, and the worktree removed.
#pragma once

#include <expected>
#include <string>

#include "session/close_session.h"
#include "worktree/integration_capability.h"

namespace ravel::session {

/// The reviewed identity a clean-up acts on.
struct SessionCleanupRequest {
    worktree::MergeIntegrationMutationCapability capability;
    std::string session_id;
    std::string expected_project_path;
    std::string expected_worktree_path;
    std::string expected_branch;
    std::string expected_base_tree_sha;
    std::string expected_source_tip;
    std::string expected_base_branch;
};

/// The clean-up (the IPC command reconcile_session_cleanup after its
/// ownership guard). Fails with one text only for the lifecycle claim and
/// lock, the storage reads, the ownership read and the proof and worktree
/// tasks; every other stop is a result whose error says why.
std::expected<CloseSessionResult, std::string> reconcile_session_cleanup_with_process_proof(
    CommandContext const& app, AppState& state, LanguageServiceManager& languages, TerminalPool& terminals,
    SessionCleanupRequest const& request);

}  // namespace ravel::session
