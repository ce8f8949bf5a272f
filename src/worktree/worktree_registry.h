// The checkouts registered with a repository, as the system and the front end
// see them.
//
// Re-attachment and `worktree prune` touch only checkouts under the managed
// roots. The prune decides from git's registry (prune_managed_registrations):
// beside a prunable registration outside the managed roots (the user's
// checkout on a drive not mounted just then) it prunes nothing, and where
// `git worktree list` gave no answer it prunes nothing either
// (PruneRefusal::unread): the creation and re-attachment then refuse with the
// run named ("... gave no answer: ... Nothing was changed."), the collection,
// the removal's end and a failed add's rollback log it, and the settling of
// an interrupted removal keeps its record for a later pass.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/worktree_records.h"
#include "json/record.h"

namespace ravel::worktree {

/// One checkout: its path, branch, HEAD and flags.
struct WorktreeInfo {
    std::string path;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    bool is_main = false;
    bool locked = false;
    bool managed = false;
};

WorktreeInfo to_info(git::WorktreeRecord const& r);

/// The registry with the managed flag from the managed roots (empty for a
/// folder git says is no repository), or why git gave no answer.
git::GitRead<std::vector<git::WorktreeRecord>> read_worktree_records(std::filesystem::path const& repo);
/// The strict reader: an unreadable registry is an error.
std::expected<std::vector<WorktreeInfo>, std::string> list_worktrees_checked(std::filesystem::path const& repo);
/// How a view names a registry git gave no answer for: the refusal alone
/// where the repository's reads are refused (git's words, or the read
/// guard's reason), else the run and why.
std::string unread_registry(git::GitNoAnswer const& none);
/// The listing command: the registry (empty outside a repository), or
/// unread_registry of the run that gave none.
std::expected<std::vector<WorktreeInfo>, std::string> list_worktrees(std::filesystem::path const& repo);
/// True when dir lies in a linked checkout rather than the primary one (false
/// outside a repository), or the error naming the run that gave no answer.
std::expected<bool, std::string> is_linked_worktree(std::filesystem::path const& dir);
/// The proof that candidate is a live linked checkout of repo.
std::expected<WorktreeInfo, std::string> registered_linked_worktree(std::filesystem::path const& repo,
                                                                    std::filesystem::path const& candidate);
/// Why prune_managed_registrations pruned nothing.
struct PruneRefusal {
    /// The registry read that gave no answer, where that is why: nothing is
    /// known of the registrations, so none is pruned.
    std::optional<git::GitNoAnswer> unread;
    /// "skipped prune: ..." or git's error text.
    std::string text;
};

/// Runs "worktree prune" (with extra arguments) in repo only when every
/// prunable registration lies under a managed root (its directory is gone, so
/// the test resolves the part that still exists), so that a user's own
/// checkout whose directory is briefly missing keeps its registration. A
/// registry git gave no answer for prunes nothing. Answers git's error text,
/// or why the prune was skipped.
std::expected<void, PruneRefusal> prune_managed_registrations(std::filesystem::path const& repo,
                                                              std::vector<std::string> const& extra_args = {},
                                                              std::uint64_t deadline_seconds = 10);
/// True when some entry has the same comparable path.
bool registry_contains_worktree_path(std::vector<WorktreeInfo> const& entries, std::filesystem::path const& path);

}  // namespace ravel::worktree

namespace ravel::json {
template <>
struct RecordSpec<worktree::WorktreeInfo> {
    static constexpr std::string_view name = "WorktreeInfo";
    static constexpr FieldSpec fields[] = {
        required<&worktree::WorktreeInfo::path>("path"),
        optional<&worktree::WorktreeInfo::branch>("branch"),
        optional<&worktree::WorktreeInfo::head_sha>("headSha"),
        required<&worktree::WorktreeInfo::is_main>("isMain"),
        required<&worktree::WorktreeInfo::locked>("locked"),
        required<&worktree::WorktreeInfo::managed>("managed"),
    };
};
}  // namespace ravel::json
