// The creation of a local branch at an exact, reviewed start commit, with an
// optional switch to it that is rolled back when it fails.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "git/write_intent.h"

namespace ravel::git_write {

/// What the user asked to create.
struct CreateBranchRequest {
    std::string name;
    std::optional<std::string> from_ref;       ///< none: the current HEAD
    bool checkout = false;
    std::optional<bool> from_ref_is_remote;   ///< present when from_ref was picked from the branch list
    std::optional<std::string> expected_start_sha;
};

/// The recovery of a creation with a switch that a crash cut short
/// ("createBranch"): a branch left unswitched in a checkout still where it
/// was is removed again, while it points at its start.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_branch_creation(git::PendingIntent const& intent);

/// Creates the branch; takes the repository write mutex. A creation with a
/// switch is recorded, so a crash between the two leaves no branch behind.
std::expected<git::GitOpResult, git::GitOpError> create_branch(std::filesystem::path const& checkout,
                                                               CreateBranchRequest const& request);

}  // namespace ravel::git_write
