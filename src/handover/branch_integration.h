// The proof that a reviewed source commit is part of a base branch, taken
// with both branches read twice so that neither moved while it was checked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"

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

}  // namespace ravel::handover
