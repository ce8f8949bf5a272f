// The reviewed handover note committed on the session branch as one extra
// commit, built without touching the checkout until the branch has moved by
// compare-and-swap; and the read of a checkout's branch and HEAD.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "json/record.h"

namespace ravel::handover {

/// Where the note was committed.
struct HandoverArtifactResult {
    std::string relative_path;
    std::string commit_sha;
};

/// A checkout's branch and HEAD commit (lower case).
struct HandoverCheckoutIdentity {
    std::string branch;
    std::string head_sha;
};

/// Commits the Markdown note on expected_branch after proving the reviewed
/// HEAD and working tree again. Blocking; the caller holds the lifecycle lock.
std::expected<HandoverArtifactResult, git::GitOpError> commit_handover_artifact_unlocked(
    std::filesystem::path const& worktree, std::string const& expected_branch, std::string const& expected_head,
    std::string const& expected_worktree_tree, std::string const& markdown);

/// The checkout's branch and HEAD through the strict readers. Blocking.
std::expected<HandoverCheckoutIdentity, git::GitOpError> handover_checkout_identity_blocking(
    std::filesystem::path const& checkout);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct RecordSpec<handover::HandoverArtifactResult> {
    using R = handover::HandoverArtifactResult;
    static constexpr std::string_view name = "HandoverArtifactResult";
    static constexpr FieldSpec fields[] = {
        required<&R::relative_path>("relativePath"),
        required<&R::commit_sha>("commitSha"),
    };
};
template <>
struct RecordSpec<handover::HandoverCheckoutIdentity> {
    using R = handover::HandoverCheckoutIdentity;
    static constexpr std::string_view name = "HandoverCheckoutIdentity";
    static constexpr FieldSpec fields[] = {
        required<&R::branch>("branch"),
        required<&R::head_sha>("headSha"),
    };
};
}  // namespace ravel::json
