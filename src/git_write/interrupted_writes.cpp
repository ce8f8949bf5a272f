/*
 * Settles two questions after a cut-short write: whether the checkout still stands where the write
 * began, and whether its leftover branch can go. Both pass on a git read that gave no answer as an
 * error, never as a no.
 */
#include "git_write/interrupted_writes.h"

#include <fmt/format.h>

#include "git/branch_references.h"
#include "handover/merge_guards.h"

namespace ravel::git_write {

git::GitRead<bool> checkout_is_at(std::filesystem::path const& checkout, std::optional<std::string> const& prev_branch,
                                  std::string const& prev_head) {
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return std::unexpected(std::move(branch.error()));
    // The commit is not compared here, so a branch that has since gained commits still matches; a
    // detached HEAD does not.
    if (prev_branch) return *branch == prev_branch;
    if (*branch || prev_head.empty()) return false;
    auto head = git::read_head_commit(checkout);
    if (!head) return std::unexpected(std::move(head.error()));
    return *head == prev_head;
}

std::expected<std::optional<std::string>, std::string> remove_branch_left_behind(
    std::filesystem::path const& checkout, std::string const& branch, std::string const& sha) {
    std::optional<std::string> const nothing;
    // Only existence is checked here; the comparison with sha is left to the delete below.
    auto at = git::exact_local_branch_sha(checkout, branch);
    if (!at) return std::unexpected(fmt::format("refs/heads/{} was kept: {}", branch, at.error().message()));
    if (!*at) return nothing;
    auto holder = git::read_branch_worktree_holder(checkout, branch);
    if (!holder) return std::unexpected(fmt::format("refs/heads/{} was kept: {}", branch, holder.error().message()));
    if (*holder) return fmt::format("refs/heads/{} is checked out in {}; it was kept", branch, **holder);
    // A failed delete comes back as the value, a reason for keeping the branch, not as the error.
    if (auto deleted = handover::delete_local_branch_if_exact(checkout, branch, sha); !deleted) return deleted.error();
    return nothing;
}

}  // namespace ravel::git_write
