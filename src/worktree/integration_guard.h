// The guards against unsupervised writes: while supervised git integration is
// switched on, an active integration receipt owns the repository it
// integrates into, its source checkout and the session that drives it, and
// every other writer is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worktree/worktree_roots.h"

namespace ravel {
class AppState;
class Database;
}  // namespace ravel

namespace ravel::worktree {

/// The canonical shared git directory of the checkout holding path (or its
/// nearest existing ancestor); none outside git, an error where git gave no
/// answer.
std::expected<std::optional<std::filesystem::path>, std::string> canonical_repository_identity(
    std::filesystem::path const& path);
/// True when both texts are equal, or both name one existing directory.
bool paths_refer_to_same_directory(std::filesystem::path const& a, std::filesystem::path const& b);
/// True when path is root or lies inside it (lexically, else canonically).
bool path_is_same_or_descendant(std::filesystem::path const& path, std::filesystem::path const& root);

/// True when path is the top level of a checkout git still recognises (false
/// for a folder that is not there or in no repository); the error names the
/// git run that gave no answer.
std::expected<bool, std::string> path_is_live_git_checkout_root(std::filesystem::path const& path);

/// Nothing when a git write to path may proceed, else the refusal text. An
/// unreadable settings file leaves the switch unknown: every write is refused.
std::expected<void, std::string> reject_unsupervised_git_mutation(Database& db, std::string const& path);
/// Nothing when the session may be changed, else the refusal text.
std::expected<void, std::string> reject_unsupervised_session_mutation(Database& db, std::string const& session_id);
/// Takes the worktree lifecycle lock, then asks the git guard about every
/// non-blank path; the lock guard, or the first refusal (lock released).
/// Blocking: call it from a pool task.
std::expected<WorktreeLifecycleGuard, std::string> acquire_unsupervised_repository_mutation_guard(
    AppState& state, std::vector<std::string> const& paths);

}  // namespace ravel::worktree
