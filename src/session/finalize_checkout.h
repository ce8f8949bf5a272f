// The Merge Queue's release of an integrated, closed session's checkout:
// proves the session closed and both branch tips exactly as integrated, then
// removes the checkout through the worktree sweep (unless it is gone already
// or another open session records it).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// The reply of a release: checkout_removed when the sweep removed it now,
/// retained_for_other_owner when another open session records it; both
/// false when it was already gone.
struct FinalizeSessionWorktreeResult {
    bool checkout_removed = false;
    bool retained_for_other_owner = false;
    bool operator==(FinalizeSessionWorktreeResult const&) const = default;
};

/// The release (the IPC command's body after its ownership guard).
std::expected<FinalizeSessionWorktreeResult, std::string> finalize_session_worktree_integration_inner(
    TaskPool& pool, AppState& state, std::string const& session_id, std::string const& expected_branch,
    std::string const& expected_source_sha, std::string const& target_branch, std::string const& expected_target_sha);

/// Proves that the source branch still points at the expected source tip,
/// the target branch at the expected target tip, and that the source tip is
/// an ancestor of the target tip. Runs git; call it with the repository's
/// write lock held.
std::expected<void, std::string> verify_integrated_source_locked(std::filesystem::path const& repo,
                                                                 std::string const& source_branch,
                                                                 std::string const& expected_source_tip,
                                                                 std::string const& target_branch,
                                                                 std::string const& expected_target_tip);

}  // namespace ravel::session
