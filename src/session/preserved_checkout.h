// The Merge Queue's discard of a closed session's preserved work: either the
// branch (the checkout is detached, the branch ref deleted only while it
// still has the reviewed tip, the checkout swept, the branch restored when
// the checkout cannot go) or only the uncommitted work in the checkout.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// Discards the closed session's branch and its checkout after re-proving the
/// reviewed branch tip and the project's reviewed HEAD.
std::expected<void, std::string> discard_preserved_session_branch_inner(TaskPool& pool, AppState& state,
                                                                        std::string const& session_id,
                                                                        std::string const& expected_branch,
                                                                        std::string const& expected_source_sha,
                                                                        std::string const& expected_target_sha);

/// Discards the uncommitted work in the closed session's checkout (tracked
/// files back to the reviewed tip, untracked files removed, ignored ones
/// kept); the branch and the checkout stay.
std::expected<void, std::string> discard_preserved_session_uncommitted_inner(TaskPool& pool, AppState& state,
                                                                             std::string const& session_id,
                                                                             std::string const& expected_branch,
                                                                             std::string const& expected_source_sha);

/// The rollback inside the checkout: re-proves its branch and tip, resets
/// tracked files, removes untracked ones and proves the checkout clean. Runs
/// git; call it with the repository's write lock held.
std::expected<void, std::string> discard_uncommitted_checkout(std::filesystem::path const& checkout,
                                                              std::string const& branch,
                                                              std::string const& expected_source_sha);

}  // namespace ravel::session
