// Read-only questions about local branches that the git write operations ask
// before they change a branch: whether it exists and whether it is protected
// (the main checkout's branch, or a remote's default branch).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_operation.h"
#include "git/git_runner.h"

namespace ravel::git {

/// The full ref of a branch ("main": "refs/heads/main"); none for none (a
/// detached HEAD).
std::optional<std::string> branch_ref(std::optional<std::string> const& branch);
/// The branch a full ref names ("refs/heads/main": "main"); none for none and
/// for a ref outside refs/heads/.
std::optional<std::string> branch_of_ref(std::optional<std::string> const& ref);
/// The branch HEAD names, read from its ref rather than git's shortened form
/// (which turns "main" into "heads/main" beside a tag "main"); none when HEAD
/// is detached or names a ref outside refs/heads/.
std::optional<std::string> checked_out_branch(std::filesystem::path const& checkout);
/// The same, or the runner's error where git gave no answer.
GitAnswer checked_out_branch_answer(std::filesystem::path const& checkout);
/// The ref to update so that the branch moves as a git command that moves
/// HEAD moves it: where HEAD reaches the branch, directly or through symbolic
/// refs (HEAD -> refs/heads/alias -> refs/heads/main), the ref HEAD names
/// itself, so git writes the reflog of HEAD and of every ref on the way;
/// else the branch's own ref. The caller holds HEAD's lock while it reads
/// this, or HEAD may name another branch by the time the ref moves.
std::string ref_moving_branch(std::filesystem::path const& checkout, std::string const& branch);

/// Whether refs/heads/{name} resolves (the name exactly as given).
bool branch_exists(std::filesystem::path const& checkout, std::string const& name);

/// Whether a remote's HEAD points at a branch of this name.
bool is_remote_default_branch(std::filesystem::path const& checkout, std::string const& name);

/// Why the branch must not be deleted (a whole message naming it), or none:
/// it is the branch of the repository's main checkout, or a remote's default
/// branch.
std::optional<std::string> protected_branch_reason(std::filesystem::path const& checkout, std::string const& name);

/// Whether ancestor is an ancestor of (or equal to) descendant; any answer of
/// git other than yes or no is an error ("Git could not verify the required
/// commit ancestry."), never a no.
std::expected<bool, GitOpError> strict_is_ancestor(std::filesystem::path const& checkout,
                                                        std::string const& ancestor, std::string const& descendant);

/// "This folder is not a Git repository." (notARepo).
std::unexpected<GitOpError> not_a_repo();
/// "Branch "{}" no longer exists." (branchNotFound).
std::unexpected<GitOpError> branch_gone(std::string const& name);
/// An unsigned 32-bit decimal count: digits with an optional leading "+".
std::optional<std::uint32_t> parse_u32_count(std::string_view text);

/// A branch the user picked, resolved to a commit.
struct ResolvedBranchTarget {
    std::string name;        ///< the trimmed requested name
    std::string full_ref;    ///< refs/heads/{name} or refs/remotes/{name}
    std::string sha;         ///< the commit the ref names
    std::string local_name;  ///< the name, or the text after a remote's first "/"
    bool is_remote = false;
};

/// Refuses a name that starts with "-" or that git's check-ref-format rejects.
std::expected<void, GitOpError> validate_local_branch_name(std::filesystem::path const& checkout,
                                                                std::string const& name);
/// Resolves a local or remote-tracking branch name to its commit.
std::expected<ResolvedBranchTarget, GitOpError> resolve_branch_target(std::filesystem::path const& checkout,
                                                                           std::string const& name, bool is_remote);
/// The commit refs/heads/{name} names, or none.
std::optional<std::string> exact_local_branch_sha(std::filesystem::path const& checkout, std::string const& name);
/// The branch's configured remote; none when unset or ".".
std::optional<std::string> branch_remote(std::filesystem::path const& checkout, std::string const& name);
/// A complete (40 or 64 digit) commit id in lower case.
std::expected<std::string, GitOpError> require_full_commit_id(std::string_view label, std::string_view value);
/// The "changed after you selected it" refusal naming a branch.
GitOpError stale_ref_error(std::string const& name);
/// Nothing when expected is absent or byte-equal to the target's commit.
std::expected<void, GitOpError> verify_expected_sha(ResolvedBranchTarget const& target,
                                                         std::optional<std::string> const& expected);
/// Another checkout of the repository that has the branch checked out.
std::optional<std::string> branch_worktree_holder(std::filesystem::path const& checkout, std::string const& branch);
/// Whether two paths name one checkout (canonically, else by their text key).
bool same_checkout_path(std::filesystem::path const& a, std::filesystem::path const& b);
/// The path with "\\" as "/" and no trailing "/".
std::string normalized_path_key(std::string_view path);

}  // namespace ravel::git
