#include "monitoring/git_check.h"

#include "core/text.h"
#include "git/git_runner.h"

namespace ravel::monitoring {

std::optional<std::string> git_query(std::filesystem::path const& dir, std::vector<std::string> const& args) {
    // Runs in dir, as "git -C dir" would; a hung git counts as one that gave nothing.
    auto out = git::run_git_output(dir, args);
    if (!out || !out->success()) return std::nullopt;
    std::string text(trim(utf8_lossy(out->stdout_bytes)));
    if (text.empty()) return std::nullopt;
    return text;
}

GitCheck git_check_impl(std::filesystem::path const& dir) {
    GitCheck check;
    if (git_query(dir, {"rev-parse", "--is-inside-work-tree"}) != "true") return check;
    check.is_repo = true;
    check.remote_url = git_query(dir, {"remote", "get-url", "origin"});
    if (auto head = git_query(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"})) {
        std::string_view branch = *head;
        while (branch.starts_with("origin/")) branch.remove_prefix(7);
        check.default_branch = std::string(branch);
    }
    check.current_branch = git_query(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    return check;
}

}  // namespace ravel::monitoring
