#include "monitoring/git_check.h"

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"

namespace ravel::monitoring {

namespace {

// git's answer of no such remote.
constexpr git::GitExitAnswer kNoSuchRemote{2, "No such remote"};

}  // namespace

GitQuery git_query(std::filesystem::path const& dir, std::vector<std::string> const& args,
                   std::vector<git::GitExitAnswer> const& absent) {
    // Runs in dir, as "git -C dir" would.
    auto out = git::read_git(dir, args, {.answers = absent});
    if (!out) return std::unexpected(out.error().message());
    if (out->code != 0) return std::nullopt;
    std::string text = out->text();
    if (text.empty()) return std::nullopt;
    return text;
}

std::expected<GitCheck, std::string> git_check_impl(std::filesystem::path const& dir) {
    GitCheck check;
    auto const work_tree = git::check_work_tree(dir);
    if (work_tree.failed) return std::unexpected(*work_tree.failed);
    if (work_tree.refused) return std::unexpected(*work_tree.refused);
    if (!work_tree.inside) return check;
    check.is_repo = true;
    auto remote_url = git_query(dir, {"remote", "get-url", "origin"}, {kNoSuchRemote});
    if (!remote_url) return std::unexpected(std::move(remote_url.error()));
    check.remote_url = std::move(*remote_url);
    // No origin/HEAD, or one naming a branch the remote no longer has, names
    // no default branch.
    auto head = git::read_remote_head(dir, "origin");
    if (!head) return std::unexpected(head.error().message());
    if (*head) {
        std::string_view branch = (*head)->branch;
        while (branch.starts_with("origin/")) branch.remove_prefix(7);
        check.default_branch = std::string(branch);
    }
    // Before the first commit git names no branch here.
    auto current = git_query(dir, {"rev-parse", "--abbrev-ref", "HEAD"}, {git::kUnknownRevision});
    if (!current) return std::unexpected(std::move(current.error()));
    check.current_branch = std::move(*current);
    return check;
}

}  // namespace ravel::monitoring
