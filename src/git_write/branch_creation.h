// The creation of a local branch at an exact, reviewed start commit, with an
// optional switch to it that is rolled back when it fails.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"

namespace ravel::git_write {

/// What the user asked to create.
struct CreateBranchRequest {
    std::string name;
    std::optional<std::string> from_ref;       ///< none: the current HEAD
    bool checkout = false;
    std::optional<bool> from_ref_is_remote;   ///< present when from_ref was picked from the branch list
    std::optional<std::string> expected_start_sha;
};

/// Creates the branch; takes the repository write mutex.
std::expected<git::GitOpResult, git::GitOpError> create_branch(std::filesystem::path const& checkout,
                                                               CreateBranchRequest const& request);

}  // namespace ravel::git_write
