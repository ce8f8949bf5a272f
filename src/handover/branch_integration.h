// The proof that a reviewed source commit is part of a base branch, taken
// with both branches read twice so that neither moved while it was checked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "json/record.h"

namespace ravel::handover {

/// What the integration proof found.
struct BranchIntegrationProof {
    std::string source_branch;  ///< trimmed
    std::string source_tip;     ///< the reviewed commit as git resolved it
    bool source_branch_exists = false;
    std::string base_branch;  ///< trimmed
    std::string base_head;    ///< the base branch's commit, equal at both readings
    bool integrated = false;  ///< the source tip is an ancestor of (or equal to) the base head
};

/// Proves whether expected_source_tip is contained in the base branch. The
/// source branch may be gone, but must not point elsewhere or move; the base
/// branch must not move while the proof runs. Never writes.
std::expected<BranchIntegrationProof, git::GitOpError> verify_branch_integration_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& expected_source_tip,
    std::string const& base_branch);

/// Deletes the source branch only at the exact reviewed tip once that tip is
/// proven part of the live base branch and no checkout holds it; proves the
/// result again and puts the ref back when that proof fails. The proof after
/// the deletion, or the first one when the branch was already gone.
std::expected<BranchIntegrationProof, git::GitOpError> delete_integrated_branch_guarded_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& expected_source_tip,
    std::string const& base_branch);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct RecordSpec<handover::BranchIntegrationProof> {
    using R = handover::BranchIntegrationProof;
    static constexpr std::string_view name = "BranchIntegrationProof";
    static constexpr FieldSpec fields[] = {
        required<&R::source_branch>("sourceBranch"),
        required<&R::source_tip>("sourceTip"),
        required<&R::source_branch_exists>("sourceBranchExists"),
        required<&R::base_branch>("baseBranch"),
        required<&R::base_head>("baseHead"),
        required<&R::integrated>("integrated"),
    };
};
}  // namespace ravel::json
