/*
 * Reads the state of a pending merge and turns it into a proof that a later action hands back
 * before it writes. The proof joins the checkout's index and working-tree state, the ids in
 * MERGE_HEAD and the checked-out branch. stable_conflict_state builds it from two readings that
 * must agree, and verify_conflict_proof repeats that reading and compares the result with the
 * caller's proof. These functions take no repository lock themselves, so a caller that writes must
 * hold one from the check to the end of its write.
 */
#include "git_conflict/conflict_proof.h"

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git_changes/git_answers.h"
#include "git_changes/index_files.h"

namespace ravel::git_conflict {

using git::GitErrorKind;

git::GitOpError conflict_error(GitErrorKind kind, std::string message, std::string raw) {
    return git_changes::git_error(kind, std::move(message), std::move(raw));
}

// Git is asked for the place because in a linked worktree .git is a file and MERGE_HEAD lives in a
// directory of that worktree's own.
OpResult<Path> resolve_git_path(Path const& repo, std::string_view name) {
    constexpr std::string_view kInspectFailed = "Couldn't inspect the pending merge.";
    auto named = TRY(git_changes::answered_in(
        repo, git::read_git_text(repo, {"rev-parse", "--git-path", std::string(name)}), kInspectFailed));
    if (named.empty())
        return std::unexpected(conflict_error(GitErrorKind::Unknown, std::string(kInspectFailed),
                                              fmt::format("git named no path for {}", name)));
    Path p(named);
    // Git may answer relative to the folder it ran in, such as ".git/MERGE_HEAD"; opened as it
    // stands, that would be looked up from this process's working directory.
    return p.is_absolute() ? p : repo / p;
}

OpResult<std::optional<std::string>> target_branch(Path const& repo) {
    return git_changes::answered(git_changes::read_checked_out_branch(repo), "Couldn't inspect the pending merge.");
}

OpResult<std::vector<std::string>> merge_head_shas(Path const& repo) {
    auto path = TRY(resolve_git_path(repo, "MERGE_HEAD"));
    auto text = git_changes::read_optional_file(path);
    if (!text) return std::unexpected(conflict_error(GitErrorKind::Unknown, "Couldn't inspect the pending merge.", text.error()));
    // A missing file is the normal "no merge" answer, while a file without ids is an error below,
    // so an empty list has one meaning for callers.
    if (!*text) return std::vector<std::string>{};
    std::vector<std::string> ids;
    // A merge of several branches records one id per line, so two lines give two ids, and their
    // order counts when proofs are compared.
    for (auto line : git::split_lines(**text)) {
        auto t = trim(line);
        if (!t.empty()) ids.emplace_back(t);
    }
    if (ids.empty())
        return std::unexpected(conflict_error(GitErrorKind::StalePreview,
                                              "The pending merge changed. Refresh Git before continuing.",
                                              "MERGE_HEAD exists but contains no commit ids"));
    return ids;
}

OpResult<MergeConflictState> stable_conflict_state(Path const& repo) {
    for (int pass = 0; pass < 3; ++pass) {
        auto heads = TRY(merge_head_shas(repo));
        // The default state carries no proof, which verify_conflict_proof takes to mean that the
        // merge is over.
        if (heads.empty()) return MergeConflictState{};
        auto branch = TRY(target_branch(repo));
        auto first = TRY(git_changes::get_git_changes(repo));
        std::vector<std::string> conflicted;
        // This listing sits between the two proof readings, so their agreement vouches for it as
        // well. With -z, names holding quotes or newlines arrive raw.
        auto listed = TRY(git_changes::answered(git::read_git_output(repo, {"diff", "--name-only", "--diff-filter=U", "-z"}),
                                                "Couldn't list the conflicted files."));
        for (auto p : git::split_nul(listed)) conflicted.emplace_back(p);
        auto second = TRY(git_changes::get_git_changes(repo));
        auto heads_again = TRY(merge_head_shas(repo));
        auto branch_again = TRY(target_branch(repo));
        // Any difference discards the whole pass, including its file list, and the next pass
        // starts again from MERGE_HEAD.
        if (first.proof == second.proof && heads == heads_again && branch == branch_again) {
            MergeConflictState s;
            s.in_progress = true;
            s.kind = "merge";
            s.conflicted_files = std::move(conflicted);
            s.proof = MergeConflictProof{std::move(second.proof), std::move(heads_again), std::move(branch_again)};
            return s;
        }
    }
    return std::unexpected(conflict_error(GitErrorKind::StalePreview,
                                          "The merge kept changing while Git refreshed. Wait for the current writer, "
                                          "then refresh again.",
                                          "merge proof changed during three consecutive reads"));
}

std::string proof_debug_form(MergeConflictProof const& p) {
    std::vector<std::string> heads;
    for (auto const& h : p.merge_head_shas) heads.push_back(debug_quote(h));
    return fmt::format(
        "MergeConflictProof {{ state: GitStateProof {{ head_sha: {}, index_tree_sha: {}, working_tree_sha: {} }}, "
        "merge_head_shas: [{}], target_branch: {} }}",
        optional_debug_form(p.state.head_sha), debug_quote(p.state.index_tree_sha),
        debug_quote(p.state.working_tree_sha), join(heads, ", "), optional_debug_form(p.target_branch));
}

OpResult<MergeConflictState> verify_conflict_proof(Path const& repo, MergeConflictProof const& expected) {
    auto state = TRY(stable_conflict_state(repo));
    if (!state.proof)
        return std::unexpected(conflict_error(GitErrorKind::StalePreview,
                                              "The merge is no longer waiting for resolution. Refresh Git.",
                                              "MERGE_HEAD is no longer present"));
    if (!(*state.proof == expected))
        return std::unexpected(conflict_error(
            GitErrorKind::StalePreview,
            "The pending merge or its resolved files changed after review. Refresh Git and review it again.",
            fmt::format("expected {}\nactual {}", proof_debug_form(expected), proof_debug_form(*state.proof))));
    return state;
}

}  // namespace ravel::git_conflict
