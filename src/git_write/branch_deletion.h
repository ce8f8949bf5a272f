// The deletion of a local branch in two steps: a preview of what it would
// mean (current, protected, merged, the exact commits), then the deletion,
// which proves that neither the branch nor the checkout moved since.
//
// A deletion that finds the branch moved since its checks (git's report names
// the commit it deleted) puts it back where git found it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"

namespace ravel::git_write {

/// What deleting a branch would mean.
struct DeletePreview {
    bool is_current = false;    ///< the branch is checked out in this checkout
    bool is_protected = false;  ///< protection_reason is present
    std::optional<std::string> protection_reason;
    bool is_merged = false;  ///< unmerged_commits is 0
    std::uint32_t unmerged_commits = 0;
    std::string branch_sha;  ///< the branch's commit
    std::string target_sha;  ///< HEAD's commit in this checkout
    std::optional<std::string> target_branch;
    std::string checkout_path;
};

/// The preview; takes the repository write mutex.
std::expected<DeletePreview, git::GitOpError> delete_branch_preview(std::filesystem::path const& checkout,
                                                                    std::string const& name);

/// Deletes the branch when it still exists, is not checked out here, is not
/// protected, still has expected_tip and HEAD still has expected_target (each
/// when given); without force git's safe deletion refuses unmerged commits.
/// Takes the repository write mutex.
std::expected<git::GitOpResult, git::GitOpError> delete_branch(std::filesystem::path const& checkout,
                                                               std::string const& name, bool force,
                                                               std::optional<std::string> const& expected_tip,
                                                               std::optional<std::string> const& expected_target);

}  // namespace ravel::git_write

namespace ravel::json {
template <>
struct RecordSpec<git_write::DeletePreview> {
    static constexpr std::string_view name = "DeletePreview";
    static constexpr FieldSpec fields[] = {
        required<&git_write::DeletePreview::is_current>("isCurrent"),
        required<&git_write::DeletePreview::is_protected>("isProtected"),
        optional<&git_write::DeletePreview::protection_reason>("protectionReason"),
        required<&git_write::DeletePreview::is_merged>("isMerged"),
        required<&git_write::DeletePreview::unmerged_commits>("unmergedCommits"),
        required<&git_write::DeletePreview::branch_sha>("branchSha"),
        required<&git_write::DeletePreview::target_sha>("targetSha"),
        optional<&git_write::DeletePreview::target_branch>("targetBranch"),
        required<&git_write::DeletePreview::checkout_path>("checkoutPath"),
    };
};
}  // namespace ravel::json
