#include "git/conflict_state.h"

#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "git/write_runners.h"

namespace ravel::git {

std::expected<ConflictState, std::string> get_conflict_state(std::filesystem::path const& project) {
    ConflictState s;
    // Without a merge the lookup fails quietly; in a repository whose reads
    // are refused it fails with the reason.
    auto merge_head = run_git_output(project, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    if (auto why = unanswered_read(project, merge_head)) return std::unexpected(std::move(*why));
    if (!merge_head || !merge_head->success() || trim(merge_head->stdout_bytes).empty()) {
        s.refused = refusal_after_failed_read(project, merge_head);
        return s;
    }
    s.in_progress = true;
    s.kind = "merge";
    s.conflicted_files = git_nul_paths(project, {"diff", "--name-only", "-z", "--diff-filter=U"});
    return s;
}

std::expected<UpstreamStatus, std::string> get_upstream_status(std::filesystem::path const& project) {
    UpstreamStatus s;
    auto remotes = run_git_output(project, {"remote"});
    if (auto why = unanswered_read(project, remotes)) return std::unexpected(std::move(*why));
    if (auto refused = refusal_after_failed_read(project, remotes)) {
        s.refused = std::move(refused);
        return s;
    }
    s.remote_exists = remotes->success() && !trim(utf8_lossy(remotes->stdout_bytes)).empty();
    auto upstream = run_git(project, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
    if (!upstream) return s;
    s.has_upstream = true;
    s.upstream_name = std::move(upstream);
    if (auto counts = run_git(project, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"})) {
        std::vector<std::string_view> tokens;
        std::string_view t = *counts;
        std::size_t i = 0;
        while (i < t.size()) {
            while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
            std::size_t start = i;
            while (i < t.size() && !(t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
            if (i > start) tokens.push_back(t.substr(start, i - start));
        }
        if (tokens.size() > 0) s.ahead = parse_u32(tokens[0]).value_or(0);
        if (tokens.size() > 1) s.behind = parse_u32(tokens[1]).value_or(0);
    }
    return s;
}

}  // namespace ravel::git
