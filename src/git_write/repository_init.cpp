#include "git_write/repository_init.h"

#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::op_error;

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
    if (check.inside)
        return git::GitOpResult{"This folder is already a Git repository.", std::nullopt,
                                git::run_git(folder, {"rev-parse", "HEAD"}),
                                git::checked_out_branch(folder)};
    auto init = git::run_git_full(folder, {"init"});
    if (!init.success) return op_error(GitErrorKind::Unknown, "Couldn't initialize Git in this folder.", init.stderr_text);
    return git::GitOpResult{"Git repository initialized. Review the files before creating the first commit.",
                            std::nullopt, std::nullopt, git::checked_out_branch(folder)};
}

}  // namespace ravel::git_write
