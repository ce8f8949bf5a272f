#include "git_write/interrupted_writes.h"

#include <fmt/format.h>

#include "git/branch_references.h"
#include "git/git_runner.h"
#include "handover/merge_guards.h"

namespace ravel::git_write {

bool checkout_is_at(std::filesystem::path const& checkout, std::optional<std::string> const& prev_branch,
                    std::string const& prev_head) {
    auto branch = git::checked_out_branch(checkout);
    if (prev_branch) return branch == prev_branch;
    return !branch && !prev_head.empty() && git::run_git(checkout, {"rev-parse", "HEAD"}) == prev_head;
}

std::optional<std::string> remove_branch_left_behind(std::filesystem::path const& checkout, std::string const& branch,
                                                     std::string const& sha) {
    if (!git::exact_local_branch_sha(checkout, branch)) return std::nullopt;
    if (auto holder = git::branch_worktree_holder(checkout, branch))
        return fmt::format("refs/heads/{} is checked out in {}; it was kept", branch, *holder);
    if (auto deleted = handover::delete_local_branch_if_exact(checkout, branch, sha); !deleted) return deleted.error();
    return std::nullopt;
}

}  // namespace ravel::git_write
