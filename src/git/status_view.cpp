#include "git/status_view.h"

#include <future>
#include <limits>
#include <unordered_set>

#include "git/git_runner.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

bool inside_work_tree(std::filesystem::path const& project) {
    auto inside = run_git(project, {"rev-parse", "--is-inside-work-tree"});
    return inside && *inside == "true";
}

std::optional<std::string> current_branch(std::filesystem::path const& project) {
    if (auto b = run_git(project, {"symbolic-ref", "-q", "--short", "HEAD"})) return b;
    return run_git(project, {"rev-parse", "--abbrev-ref", "HEAD"});
}

}  // namespace

GitBranchInfo get_git_branch_blocking(std::filesystem::path const& project) {
    if (!inside_work_tree(project)) return {};
    return GitBranchInfo{true, current_branch(project)};
}

std::uint32_t content_changed_file_count(std::filesystem::path const& project, bool has_head) {
    // The two listings are independent; run them side by side.
    auto untracked = std::async(std::launch::async, [&] {
        return run_git_capture(project, {"ls-files", "--others", "--exclude-standard", "-z", "--"});
    });
    auto tracked = has_head ? run_git_capture(project, {"diff", "--name-only", "-z", "HEAD", "--"})
                            : run_git_capture(project, {"diff", "--cached", "--name-only", "-z", "--"});
    auto others = untracked.get();
    std::unordered_set<std::string_view> paths;
    if (tracked)
        for (auto p : split_nul(*tracked)) paths.insert(p);
    if (others)
        for (auto p : split_nul(*others)) paths.insert(p);
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(paths.size(), std::numeric_limits<std::uint32_t>::max()));
}

GitStatusInfo get_git_status_blocking(std::filesystem::path const& project) {
    GitStatusInfo info;
    info.path_exists = true;
    if (!inside_work_tree(project)) return info;
    info.is_git_repo = true;
    // The upstream and the last commit are independent of the change count.
    auto times = std::async(std::launch::async, [&] {
        std::pair<std::optional<std::string>, std::optional<std::string>> t;
        t.first = run_git(project, {"log", "-1", "--format=%cI"});
        if (auto upstream = run_git(project, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}))
            t.second = run_git(project, {"log", "-1", "--format=%cI", "--end-of-options", *upstream});
        return t;
    });
    info.branch = current_branch(project);
    bool has_head = run_git(project, {"rev-parse", "--verify", "HEAD"}).has_value();
    info.uncommitted_changes = content_changed_file_count(project, has_head);
    auto [last_commit, last_push] = times.get();
    info.last_commit_time = std::move(last_commit);
    info.last_push_time = std::move(last_push);
    return info;
}

}  // namespace ravel::git
