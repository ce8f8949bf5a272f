// Strict readers of a checkout's state for the guarded handover transactions:
// each runs one (at most two) git commands, accepts only the exits it names,
// and turns everything else into an error, never a default answer. With them,
// the proof that a replacement worktree carries the reviewed handover.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "json/record.h"

namespace ravel::git {
struct GitRun;
}

namespace ravel::handover {

template <class T>
using Strict = std::expected<T, git::GitOpError>;
using Path = std::filesystem::path;

/// HEAD's commit, lower-cased.
Strict<std::string> strict_handover_head(Path const& checkout);
/// The branch HEAD points to; a detached HEAD is refused.
Strict<std::string> strict_handover_branch(Path const& checkout);
/// The branch HEAD points to, or none when it is detached.
Strict<std::optional<std::string>> optional_handover_branch(Path const& checkout);
/// The commit refs/heads/{branch} names, lower-cased.
Strict<std::string> strict_local_branch_tip(Path const& checkout, std::string const& branch);
/// The paths with unmerged index entries, sorted, once each.
Strict<std::vector<std::string>> unmerged_index_files(Path const& checkout);
/// Tracked paths that differ from tree plus untracked, unignored paths.
Strict<std::vector<std::string>> dirty_files_against_tree(Path const& checkout, std::string const& tree);
/// The paths whose index entries are not tree's (staged, unmerged, or gone
/// from the index): none while the index holds exactly that tree.
Strict<std::vector<std::string>> staged_files_against_tree(Path const& checkout, std::string const& tree);
/// HEAD points exactly at expected_branch.
Strict<void> ensure_handover_branch(Path const& checkout, std::string const& expected_branch);
/// The files a `git diff --check` run reports with leftover conflict markers.
std::vector<std::string> marker_files_from_check(git::GitRun const& run);
/// The parents in a "rev-list --parents -n 1" line, lower-cased.
std::vector<std::string> parse_parent_list(std::string_view line);
std::string normalize_object_id(std::string_view id);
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
