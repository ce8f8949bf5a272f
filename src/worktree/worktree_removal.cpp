/*
 * Deletes one isolated checkout through `git worktree remove`, holding the repository write mutex
 * throughout. The repository and path checks come first, then the shared node_modules link and the
 * shared environment files are unlinked from the checkout, and only then does git run. A failing
 * step ends the call with an error that pairs a sentence for the user with the detail. After a
 * successful removal, the per-repository directory above the checkout goes too if it is now empty.
 */
#include "worktree/worktree_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_runner.h"
#include "git/repository_locks.h"
#include "git/repository_check.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"
#include "worktree/shared_provisioning.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

}  // namespace

void drop_empty_repo_parent(std::filesystem::path const& checkout) {
    auto parent = checkout.parent_path();
    if (parent.empty() || !is_under_any_ravelthorn_root(parent)) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(parent, ec);
    // A failed open also yields an iterator equal to end, so ec has to be tested as well. Any
    // entry, even a hidden one, keeps the directory, and rmdir refuses a non-empty one, so an
    // entry created after this test survives.
    if (ec || it != std::filesystem::directory_iterator()) return;
    ::rmdir(parent.c_str());
}

std::expected<git::GitOpResult, GitOpError> remove_worktree(std::filesystem::path const& repo,
                                                            std::filesystem::path const& checkout, bool force) {
    HandoffMutex::Guard write = git::lock_repo_write(repo);
    if (auto const check = git::check_work_tree(repo); !check.readable()) return git::not_a_work_tree(check);
    // Only checkouts in the managed worktree folders are removed here: a path
    // from a session row must never make git delete a checkout of the user's.
    if (!is_under_any_ravelthorn_root(checkout))
        return op_error(GitErrorKind::Unknown, "Couldn't remove the workspace.",
                        fmt::format("{} is not inside the managed worktree folders.", checkout.string()));
    auto dependency_path = effective_dependency_worktree_path(repo, checkout);
    if (!dependency_path)
        return op_error(GitErrorKind::Unknown, "Couldn't resolve the workspace's shared dependencies safely.",
                        dependency_path.error());
    // Which links are the project's decides what is detached before git
    // removes the checkout: nothing is detached or removed without git's
    // answer.
    auto env_files = discover_primary_env_files(repo);
    if (!env_files) return unanswered_write(env_files.error());
    // unlink takes away the link itself and does not follow it, so the primary checkout's
    // node_modules stays. It fails on a real directory, which ends the removal before git runs.
    if (has_shared_dependencies(repo, *dependency_path) && ::unlink((*dependency_path / "node_modules").c_str()) != 0)
        return op_error(GitErrorKind::Unknown, "Couldn't detach the workspace's shared dependencies safely.",
                        os_error_text(errno));
    for (auto const& name : *env_files) {
        auto entry = *dependency_path / name;
        // An entry that is not the same file as the primary's, such as the checkout's own copy, is
        // left for git to judge.
        if (!same_file(repo / name, entry)) continue;
        if (::unlink(entry.c_str()) != 0)
            return op_error(GitErrorKind::Unknown, "Couldn't detach the workspace's shared environment files safely.",
                            fmt::format("Could not detach managed environment link {}: {}", entry.string(),
                                   os_error_text(errno)));
    }
    std::vector<std::string> args = {"worktree", "remove"};
    if (force) args.push_back("--force");
    // Keeps git from reading a path that begins with a dash as an option.
    args.push_back("--end-of-options");
    args.push_back(checkout.string());
    auto removed = git::run_git_full(repo, args);
    if (removed.success) {
        drop_empty_repo_parent(checkout);
        return git::GitOpResult{"Removed the isolated workspace.", std::nullopt, std::nullopt, std::nullopt};
    }
    // The kind of failure is told from git's message: "contains modified or untracked files, use
    // --force to delete it" matches and becomes DirtyTree, while other text falls through to
    // Unknown.
    std::string lower = to_lower_ascii(removed.stderr_text);
    for (std::string_view phrase : {"dirty", "contains modified", "untracked", "use --force"})
        if (lower.find(phrase) != std::string::npos)
            return op_error(GitErrorKind::DirtyTree,
                            "The workspace has uncommitted changes \u2014 commit or discard them, or remove with force.",
                            removed.stderr_text);
    return op_error(GitErrorKind::Unknown, "Couldn't remove the workspace.", removed.stderr_text);
}

}  // namespace ravel::worktree
