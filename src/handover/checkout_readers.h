// Strict readers of a checkout's state for the guarded handover transactions:
// each runs one (at most two) git commands, accepts only the exits it names,
// and turns everything else into an error, never a default answer: a run
// that gave no answer (killed, cut short, out of memory, past its deadline)
// is a refusal naming that run, never an absence git did not state. With
// them, the proof that a replacement worktree carries the reviewed handover.
//
// Every read of git in this folder goes through git/git_read.h: an exit other
// than 0 is an answer only where the reader names it with git's words
// (GitExitAnswer: no commit yet, no such branch, a detached HEAD, no merge,
// no such path in a commit, markers found by `diff --check`, a `merge-tree`
// without its write mode). A run that gave no answer is never an absence: a
// write refuses naming the run (kind unknown, then "Nothing was changed.";
// is_no_answer_refusal), a view answers the run and why (told_as_view), a
// write that has already moved a ref puts it back by compare-and-swap or says
// what stands (told_after_change), and a recovery of a write cut short waits
// for a later pass with its record kept (git::recovery_waits).
//
// The dirty, untracked and unmerged files the proofs name come from git's
// NUL-separated listings (`-z`): each name as it stands, never quoted or
// trimmed, decoded for display.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git/read_guard.h"
#include "json/record.h"

namespace ravel::handover {

template <class T>
using Strict = std::expected<T, git::GitOpError>;
using Path = std::filesystem::path;

/// Whether e is the refusal of a write whose deciding read gave no answer
/// (git::unanswered: a reason, then "Nothing was changed.").
bool is_no_answer_refusal(git::GitOpError const& e);
/// e as a write that has changed something tells it: where e is such a
/// refusal, its reason then `stands` (what the write left) in place of
/// "Nothing was changed."; any other error as it is.
git::GitOpError told_after_change(git::GitOpError e, std::string_view stands);
/// e as a view tells it: where e refuses because a run gave no answer, that
/// run and why alone (a view changes nothing to tell of); any other error
/// (a repository refused included) as it is.
git::GitOpError told_as_view(git::GitOpError e);
/// A view's answer with its error so told.
template <class T>
Strict<T> told_as_view(Strict<T> answer) {
    if (!answer) return std::unexpected(told_as_view(std::move(answer.error())));
    return answer;
}

/// The ref HEAD names ("refs/heads/main"); none where HEAD is detached
/// ("symbolic-ref --quiet HEAD" exits 1 without a word).
git::GitRead<std::optional<std::string>> read_head_ref(Path const& checkout);
/// The object revision names, lower-cased; none where git says there is none
/// ("rev-parse --verify --quiet" exits 1 without a word).
git::GitRead<std::optional<std::string>> read_revision(Path const& checkout, std::string const& revision);
/// Whether HEAD names branch (none: is detached) and points at commit.
git::GitRead<bool> read_checkout_at(Path const& checkout, std::optional<std::string> const& branch,
                                    std::string const& commit);
/// The NUL-separated paths git lists for args, each decoded for display. A
/// write's own look at its checkout passes ConfiguredPrograms::AsGit.
git::GitRead<std::vector<std::string>> read_nul_paths(
    Path const& dir, std::vector<std::string> const& args,
    git::ConfiguredPrograms programs = git::ConfiguredPrograms::ByCommand,
    git::IndexUse index_use = git::IndexUse::Leave);

/// HEAD's commit, lower-cased.
Strict<std::string> strict_handover_head(Path const& checkout);
/// The branch HEAD points to; a detached HEAD is refused.
Strict<std::string> strict_handover_branch(Path const& checkout);
/// The branch HEAD points to, or none when it is detached.
Strict<std::optional<std::string>> optional_handover_branch(Path const& checkout);
/// The commit refs/heads/{branch} names, lower-cased.
Strict<std::string> strict_local_branch_tip(Path const& checkout, std::string const& branch);
/// Tracked paths that differ from tree plus untracked, unignored paths.
Strict<std::vector<std::string>> dirty_files_against_tree(Path const& checkout, std::string const& tree);
/// The paths whose index entries are not tree's (staged, unmerged, or gone
/// from the index): none while the index holds exactly that tree.
Strict<std::vector<std::string>> staged_files_against_tree(Path const& checkout, std::string const& tree);
/// HEAD points exactly at expected_branch.
Strict<void> ensure_handover_branch(Path const& checkout, std::string const& expected_branch);
/// How a write runs `git diff --check`: git's messages in English, so its
/// report can be read, under the snapshot deadline; status 2 (it found
/// something to report: leftover conflict markers, whitespace errors, listed
/// on standard output) is an answer.
git::GitReadOptions diff_check_options();
/// The files a `git diff --check` run reports with leftover conflict markers,
/// from what it wrote to its standard output and error.
std::vector<std::string> marker_files_from_check(std::string_view out, std::string_view err);
/// The parents in a "rev-list --parents -n 1" line, lower-cased.
std::vector<std::string> parse_parent_list(std::string_view line);
std::string normalize_object_id(std::string_view id);
/// "cat-file -t spec": the type where the object is there (status 0), or
/// git's words that it is not (status 128: no such object, or no such path
/// in the commit).
git::GitRead<git::GitReply> read_object_type(Path const& dir, std::string const& spec);
/// A list of texts as error details print it: ["a", "b"].
std::string debug_list_form(std::vector<std::string> const& items);
/// The blob at relative_path in commit; a path naming no blob is refused with
/// the caller's kind and message.
Strict<std::string> strict_blob_id_at_commit(Path const& checkout, std::string const& commit,
                                             std::string const& relative_path, git::GitErrorKind kind,
                                             std::string const& message);

/// What a verified replacement worktree was proven to carry.
struct HandoverTargetVerification {
    std::string head_sha;
    std::string required_ancestor;
    std::string artifact_commit_sha;
    std::string artifact_relative_path;
    std::string artifact_blob_sha;
};

/// The worktree's HEAD is expected_head, contains required_ancestor, and holds
/// the very blob the artifact commit saved at artifact_relative_path.
Strict<HandoverTargetVerification> verify_handover_target(Path const& worktree, std::string_view expected_head,
                                                          std::string_view required_ancestor,
                                                          std::string_view artifact_commit_sha,
                                                          std::string_view artifact_relative_path);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct RecordSpec<handover::HandoverTargetVerification> {
    using R = handover::HandoverTargetVerification;
    static constexpr std::string_view name = "HandoverTargetVerification";
    static constexpr FieldSpec fields[] = {
        required<&R::head_sha>("headSha"),
        required<&R::required_ancestor>("requiredAncestor"),
        required<&R::artifact_commit_sha>("artifactCommitSha"),
        required<&R::artifact_relative_path>("artifactRelativePath"),
        required<&R::artifact_blob_sha>("artifactBlobSha"),
    };
};
}  // namespace ravel::json
