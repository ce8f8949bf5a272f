// What makes a branch and a checkout the fleet's own, and the exact checks on
// commit ids and checkout state every fleet operation shares. Each answers
// nothing (or its value) or one error text.
//
// An owned branch is "zq/fleet-integration-" and 32 lower-case hex digits;
// commits are named by exact full ids. Every check decides only from git runs
// that answered: a read git gave no answer for (killed, out of memory, past
// its deadline) is the step's refusal naming that run, never a branch that
// does not exist, a detached or unclean checkout or a fast-forward that is
// not one; a recovery whose read gave none keeps its record for the next
// pass.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "git/git_runner.h"

namespace ravel::git {
struct GitOpError;
}

namespace ravel::fleet {

/// Every fleet failure is one text.
template <class T = void>
using FleetResult = std::expected<T, std::string>;

/// A fleet refusal with its text.
inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

/// True when every character is a hexadecimal digit of either case.
bool is_hex_text(std::string_view text);

inline constexpr std::string_view kFleetBranchPrefix = "zq/fleet-integration-";

/// The owned-name test: the prefix followed by exactly 32 digits 0-9 or a-f.
bool is_fleet_integration_branch(std::string_view name);
/// A fresh owned branch name (the prefix and a version-4 UUID's 32 digits).
std::string new_fleet_integration_branch();

/// git's full commit id for value when value (trimmed) is complete; errors
/// name label ("{label} must be a full commit SHA.").
FleetResult<std::string> exact_commit_sha(std::filesystem::path const& dir, std::string_view value,
                                          std::string_view label);
/// The checkout's HEAD when it is exactly the full commit id of expected.
FleetResult<std::string> exact_project_head(std::filesystem::path const& checkout, std::string_view expected);
/// The checkout is on expected_branch at expected_head and has no
/// uncommitted, untracked or generated changes.
FleetResult<> assert_fleet_repo_state_inner(std::filesystem::path const& checkout, std::string_view expected_branch,
                                            std::string_view expected_head);
/// The branch a checkout's HEAD names and the commit it is at.
struct CheckoutTip {
    std::string branch;
    std::string head;
};
/// The checkout's branch and HEAD commit as git answers them: refused with
/// detached where HEAD names no branch, with unresolved where it names no
/// commit, and naming the run where git gave no answer.
FleetResult<CheckoutTip> read_checkout_tip(std::filesystem::path const& checkout, std::string_view detached,
                                           std::string_view unresolved);
/// workspace is an owned, managed, clean linked checkout of the project's
/// repository on branch at head (both compared exactly as supplied).
FleetResult<> verify_staging_identity(std::filesystem::path const& project, std::string const& branch,
                                      std::string const& head, std::filesystem::path const& workspace);
/// Deletes an owned branch only while it still points at expected.
FleetResult<> delete_owned_branch_at(std::filesystem::path const& dir, std::string const& branch,
                                     std::string const& expected);
/// "git -c core.hooksPath=/dev/null checkout <first> <second>": no hook runs.
git::GitRun checkout_without_hooks(std::filesystem::path const& checkout, std::string const& first,
                                   std::string const& second);
/// "{context}: {message} — {raw}", or "{context}: {message}" without raw.
std::string git_error_detail(std::string_view context, git::GitOpError const& error);

}  // namespace ravel::fleet
