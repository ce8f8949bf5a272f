#include "git/log_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git/repository_check.h"

namespace ravel::git {

std::vector<GitCommit> parse_commit_lines(std::string_view text) {
    std::vector<GitCommit> out;
    for (auto line : split_lines(text)) {
        auto f = split_fields(line, '\0', 4);
        if (f.size() != 4) continue;
        out.push_back(GitCommit{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
    }
    return out;
}

std::expected<std::vector<GitCommit>, std::string> read_commit_lines(std::filesystem::path const& project,
                                                                      std::vector<std::string> const& args,
                                                                      std::vector<GitExitAnswer> answers) {
    auto log = read_git(project, args, {.answers = std::move(answers)});
    if (!log) {
        // A folder that is not there has no commits to show; a repository
        // whose reads are refused is answered with the refusal (git's words
        // or the read guard's reason), never as a repository without
        // commits; any other run is the view's error.
        if (!enterable_folder(project)) return {};
        if (auto refused = refused_repository(log.error())) return std::unexpected(std::move(*refused));
        return std::unexpected(log.error().message());
    }
    if (log->code != 0) return {};
    return parse_commit_lines(log->text());
}

std::expected<std::vector<GitCommit>, std::string> get_git_log(std::filesystem::path const& project,
                                                                std::uint32_t max_commits) {
    std::uint32_t limit = std::clamp<std::uint32_t>(max_commits, 1, 50);
    // git's answers of no log: no repository there, or no commit yet.
    return read_commit_lines(project, {"log", fmt::format("--max-count={}", limit), "--format=%h%x00%s%x00%an%x00%cI"},
                             {kNotARepository, kNoCommitsYet});
}

}  // namespace ravel::git
