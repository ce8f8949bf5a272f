/*
 * Gathers the commits that lie between a base branch and a source branch, read through git. One
 * path serves a merge handover: it checks the worktree and its branch, resolves both ends to full
 * hashes, then logs the range between those hashes, stopping at the first failure with a text for
 * the caller. The other lists a range by branch names alone, without those checks. Neither keeps
 * state between calls.
 */
#include "git/handover_evidence.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git/repository_check.h"

namespace ravel::git {

// The result is all or nothing: a failure at any step discards what was gathered before it.
std::expected<MergeHandoverGitEvidence, std::string> get_merge_handover_git_evidence(
    std::filesystem::path const& worktree, std::string const& expected_source_branch, std::string const& base_branch,
    std::uint32_t max_commits) {
    auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    // A repository whose reads are refused is still one: its refusal is the
    // answer.
    auto const check = check_work_tree(worktree);
    if (auto why = check.unreadable()) return fail(std::move(*why));
    if (!check.inside) return fail("The source worktree is no longer a Git repository");
    // A run that gave no answer says nothing of the branch.
    auto const read_branch = read_checked_out_branch(worktree);
    if (!read_branch) return fail(read_branch.error().message());
    auto const& branch = *read_branch;
    // An empty optional here means HEAD names no branch, so this test has to come before the
    // dereference in the comparison below.
    if (!branch) return fail("The source worktree is detached from its session branch");
    if (*branch != expected_source_branch)
        return fail(fmt::format("The source worktree moved from {} to {}", debug_quote(expected_source_branch),
                                debug_quote(*branch)));
    MergeHandoverGitEvidence ev;
    // Two layers of answer: the outer error is a run that failed, while an empty inner value is
    // git answering that HEAD names no single revision. Each gets its own text.
    auto source = read_git_lookup(worktree, {"rev-parse", "--verify", "HEAD"}, kNoSingleRevision);
    if (!source) return fail(source.error().message());
    if (!*source || (*source)->empty()) return fail("The source HEAD cannot be resolved");
    ev.source_head_sha = **source;
    // The base is only ever a local branch: the argument starts with
    // "refs/heads/", so it can never be read as an option.
    auto base = read_git_lookup(worktree,
                                {"rev-parse", "--verify", "--end-of-options",
                                 fmt::format("refs/heads/{}^{{commit}}", base_branch)},
                                kNoSingleRevision);
    if (!base) return fail(base.error().message());
    if (!*base || (*base)->empty())
        return fail(fmt::format("The base branch {} cannot be resolved", debug_quote(base_branch)));
    ev.base_head_sha = **base;

    // Zero becomes 1 and 1000 becomes 500, so limit + 1 below cannot overflow.
    std::uint32_t limit = std::clamp<std::uint32_t>(max_commits, 1, 500);
    // The range is built from the hashes just stored, so a branch that moves meanwhile cannot make
    // the list disagree with the reported heads. One commit beyond the limit is requested to learn
    // whether more exist.
    auto log = read_git_output(worktree, {"log", fmt::format("--max-count={}", limit + 1),
                                          "--format=%H%x00%s%x00%an%x00%cI", "--end-of-options",
                                          fmt::format("{}..{}", ev.base_head_sha, ev.source_head_sha), "--"});
    if (!log) return fail("Git could not read the exact base-to-source commit range: " + log.error().message());
    std::string const text = utf8_lossy(*log);
    for (auto line : split_lines(text)) {
        if (line.empty()) continue;
        // NUL separates the fields because a subject or author name can hold any printable
        // separator.
        auto f = split_fields(line, '\0', 4);
        if (f.size() < 4) return fail("Git returned malformed handover commit evidence");
        ev.commits.push_back(GitCommit{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
    }
    // With a limit of 50, git is asked for 51: 51 commits set the flag and the last, oldest in log
    // order, is dropped; exactly 50 leave it unset.
    if (ev.commits.size() > limit) {
        ev.commits_truncated = true;
        ev.commits.resize(limit);
    }
    return ev;
}

// Unlike the handover evidence, this leaves out merge commits, gives abbreviated hashes and does
// not tell the caller when the limit cut the list.
std::expected<std::vector<GitCommit>, std::string> get_merge_commit_range(std::filesystem::path const& project,
                                                                          std::string const& base_branch,
                                                                          std::string const& source_branch,
                                                                          std::uint32_t max_commits) {
    std::uint32_t limit = std::clamp<std::uint32_t>(max_commits, 1, 200);
    // git's answers of no range: a branch that is not there ("bad
    // revision"), or no repository at all.
    return read_commit_lines(
        project,
        {"log", fmt::format("--max-count={}", limit), "--no-merges", "--format=%h%x00%s%x00%an%x00%cI",
         fmt::format("refs/heads/{}..refs/heads/{}", base_branch, source_branch), "--"},
        {kBadRevision, kNotARepository});
}

}  // namespace ravel::git
