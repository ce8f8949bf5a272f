#include "git_write/repository_init.h"

#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::op_error;

namespace {

// The answer for a folder that is a repository: its HEAD and branch, each
// left out where git gave no answer for it (raw then says why).
git::GitOpResult answer(std::filesystem::path const& folder, std::string message,
                        git::GitRead<std::optional<std::string>> const& head) {
    git::GitOpResult result{std::move(message), std::nullopt, head.value_or(std::nullopt), std::nullopt};
    auto branch = git::read_checked_out_branch(folder);
    result.branch = branch.value_or(std::nullopt);
    if (!head) result.raw = head.error().message();
    else if (!branch) result.raw = branch.error().message();
    return result;
}

}  // namespace

std::expected<git::GitOpResult, git::GitOpError> git_init_repository(std::filesystem::path const& folder) {
    auto locked = git::lock_repository_mutation(folder);
    if (!locked)
        return op_error(GitErrorKind::Unknown, "Couldn't safely reserve this folder for Git initialization.",
                        locked.error());
    auto const check = git::check_work_tree(folder);
    // A repository git refuses (another user's) is one: initialising it again
    // would rewrite files of the user who owns it.
    if (check.refused) return std::unexpected(git::refused_repository_error(*check.refused));
    // Where git could not tell, the folder may be one as well.
    if (check.failed) return git::not_a_work_tree(check);
    if (check.inside) {
        auto head = git::read_head_commit(folder);
        return answer(folder, "This folder is already a Git repository.", head);
    }
    auto init = git::run_git_full(folder, {"init"});
    if (!init.success) return op_error(GitErrorKind::Unknown, "Couldn't initialize Git in this folder.", init.stderr_text);
    return answer(folder, "Git repository initialized. Review the files before creating the first commit.",
                  std::optional<std::string>());
}

}  // namespace ravel::git_write
