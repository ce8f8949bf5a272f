// What the writes of this module that take several git steps share for their
// records in the journal of git writes (git/write_intent.h): judging, after
// a crash, where the checkout stands and removing a branch left behind.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_read.h"

namespace ravel::git_write {

/// Whether the checkout is where a write found it: on prev_branch, or (with
/// none) detached at prev_head; or why git gave no answer.
git::GitRead<bool> checkout_is_at(std::filesystem::path const& checkout, std::optional<std::string> const& prev_branch,
                                  std::string const& prev_head);

/// Removes a branch a write created and could not finish with: only while it
/// still points at sha and no checkout holds it. Nothing when it is gone
/// (already, or now); else why it was kept; the error where git gave no
/// answer for where the branch is or which checkout holds it, so a recovery
/// keeps its record.
std::expected<std::optional<std::string>, std::string> remove_branch_left_behind(
    std::filesystem::path const& checkout, std::string const& branch, std::string const& sha);

}  // namespace ravel::git_write
