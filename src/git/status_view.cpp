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

namespace {

std::optional<std::string> untracked_listing(std::filesystem::path const& project) {
    return run_git_capture(project, {"ls-files", "--others", "--exclude-standard", "-z", "--"});
}

std::optional<std::string> tracked_listing(std::filesystem::path const& project, bool has_head) {
    return has_head ? run_git_capture(project, {"diff", "--name-only", "-z", "HEAD", "--"})
                    : run_git_capture(project, {"diff", "--cached", "--name-only", "-z", "--"});
}

std::uint32_t count_paths(std::optional<std::string> const& tracked, std::optional<std::string> const& others) {
    std::unordered_set<std::string_view> paths;
    if (tracked)
        for (auto p : split_nul(*tracked)) paths.insert(p);
    if (others)
        for (auto p : split_nul(*others)) paths.insert(p);
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(paths.size(), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::uint32_t content_changed_file_count(std::filesystem::path const& project, bool has_head) {
    // The two listings are independent; run them side by side.
    auto untracked = std::async(std::launch::async, [&] { return untracked_listing(project); });
    auto tracked = tracked_listing(project, has_head);
    return count_paths(tracked, untracked.get());
}

GitStatusInfo get_git_status_blocking(std::filesystem::path const& project) {
    // Every read runs side by side with the repository check; their answers
    // are used only when the check passes. The tracked listing against HEAD
    // is started before HEAD is known and replaced when there is none.
    auto a = std::launch::async;
    auto inside = std::async(a, [&] { return inside_work_tree(project); });
    auto branch = std::async(a, [&] { return current_branch(project); });
    auto untracked = std::async(a, [&] { return untracked_listing(project); });
    auto against_head = std::async(a, [&] { return tracked_listing(project, true); });
    auto times = std::async(a, [&] {
        std::pair<std::optional<std::string>, std::optional<std::string>> t;
        t.first = run_git(project, {"log", "-1", "--format=%cI"});
        if (auto upstream = run_git(project, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}))
            t.second = run_git(project, {"log", "-1", "--format=%cI", "--end-of-options", *upstream});
        return t;
    });
    bool has_head = run_git(project, {"rev-parse", "--verify", "HEAD"}).has_value();

    GitStatusInfo info;
    info.path_exists = true;
    if (!inside.get()) return info;
    info.is_git_repo = true;
    auto tracked = has_head ? against_head.get() : tracked_listing(project, false);
    info.uncommitted_changes = count_paths(tracked, untracked.get());
    info.branch = branch.get();
    auto [last_commit, last_push] = times.get();
    info.last_commit_time = std::move(last_commit);
    info.last_push_time = std::move(last_push);
    return info;
}

}  // namespace ravel::git
