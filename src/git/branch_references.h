// Read-only questions about branches, which the writers ask before they change
// one and the proofs ask of what they prove: the branch HEAD names (read from
// its ref), the ref a move updates (ref_moving_branch), whether a branch exists
// and whether it is protected (the main checkout's branch, or a remote's
// default branch), the branch a remote's HEAD names, strict ancestry, full
// commit ids, branch targets and tips, and the checkout holding a branch. Each
// is git's answer or why git gave none (git_read.h); an absence (no such
// branch, a detached HEAD, no commit yet, a key not set) is only ever git's
// own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/worktree_records.h"

namespace ravel::git {

/// The refusal of a write (or a preview) whose deciding read gave no answer:
/// the read guard's refusal of the repository in its words where it refused
/// the run, else the run and why git gave no answer ("Nothing was changed.").
GitOpError unanswered(GitNoAnswer const& none);
/// The same as the error side of a result.
std::unexpected<GitOpError> refuse_unanswered(GitNoAnswer const& none);

/// The commit HEAD names; none where HEAD has no commit yet (an unborn
/// branch: "rev-parse --verify --quiet HEAD" exits 1 without a word).
GitRead<std::optional<std::string>> read_head_commit(std::filesystem::path const& checkout);
/// The branch HEAD names, read from its ref; none where HEAD is detached
/// ("symbolic-ref -q HEAD" exits 1 without a word) or names a ref outside
/// refs/heads/.
GitRead<std::optional<std::string>> read_checked_out_branch(std::filesystem::path const& checkout);
/// The upstream of HEAD's branch as git names it ("origin/main"); none where
/// git says there is none (exit_answers.h kNoUpstream: none configured, a
/// detached HEAD, no commit yet, no remote-tracking branch of it).
GitRead<std::optional<std::string>> read_upstream_name(std::filesystem::path const& checkout);
/// Whether HEAD names branch (none: is detached) and points at commit.
GitRead<bool> read_checkout_holds(std::filesystem::path const& checkout, std::optional<std::string> const& branch,
                                  std::string const& commit);
/// The repository's checkouts as "worktree list --porcelain" lists them.
GitRead<std::vector<WorktreeRecord>> read_worktree_list(std::filesystem::path const& checkout,
                                                        ManagedPathTest const& is_managed = {});

/// The full ref of a branch ("main": "refs/heads/main"); none for none (a
/// detached HEAD).
std::optional<std::string> branch_ref(std::optional<std::string> const& branch);
/// The branch a full ref names ("refs/heads/main": "main"); none for none and
/// for a ref outside refs/heads/.
std::optional<std::string> branch_of_ref(std::optional<std::string> const& ref);
/// The ref to update so that the branch moves as a git command that moves
/// HEAD moves it: where HEAD reaches the branch, directly or through symbolic
/// refs (HEAD -> refs/heads/alias -> refs/heads/main), the ref HEAD names
/// itself, so git writes the reflog of HEAD and of every ref on the way;
/// else (and where HEAD could not be read) the branch's own ref, which moves
/// the same commit with fewer reflog entries. The caller holds HEAD's lock
/// while it reads this, or HEAD may name another branch by the time the ref
/// moves.
std::string ref_moving_branch(std::filesystem::path const& checkout, std::string const& branch);

/// Whether refs/heads/{name} resolves (the name exactly as given).
GitRead<bool> branch_exists(std::filesystem::path const& checkout, std::string const& name);

/// A remote's default branch as the remote's HEAD names it.
struct RemoteHead {
    std::string branch;  ///< git's short name of the remote-tracking branch ("origin/main")
    std::string commit;  ///< its commit
};
/// What refs/remotes/{remote}/HEAD names; none where git says there is no
/// such ref: the remote's HEAD is not there or is no symbolic ref, or it
/// names a ref that is not there or no commit (as "fetch --prune" leaves it
/// once the remote's default branch was renamed).
GitRead<std::optional<RemoteHead>> read_remote_head(std::filesystem::path const& checkout, std::string_view remote,
                                                    Duration deadline = kGitDeadline);

/// Whether a remote's HEAD points at a branch of this name (a HEAD naming a
/// ref that is not there points at none: git lists no such ref).
GitRead<bool> read_is_remote_default_branch(std::filesystem::path const& checkout, std::string const& name);

/// Why the branch must not be deleted (a whole message naming it), or none:
/// it is the branch of the repository's main checkout, or a remote's default
/// branch.
GitRead<std::optional<std::string>> read_protected_branch_reason(std::filesystem::path const& checkout,
                                                                 std::string const& name);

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

/// Refuses a name that starts with "-" or that git's check-ref-format rejects
/// (or that it gave no answer for).
std::expected<void, GitOpError> validate_local_branch_name(std::filesystem::path const& checkout,
                                                                std::string const& name);
/// Resolves a local or remote-tracking branch name to its commit; "no longer
/// exists" only where git said so.
std::expected<ResolvedBranchTarget, GitOpError> resolve_branch_target(std::filesystem::path const& checkout,
                                                                           std::string const& name, bool is_remote);
/// The commit refs/heads/{name} names, or none where there is no such branch.
GitRead<std::optional<std::string>> exact_local_branch_sha(std::filesystem::path const& checkout,
                                                           std::string const& name);
/// The branch's configured remote; none when unset ("config --get" exits 1
/// without a word) or ".".
GitRead<std::optional<std::string>> branch_remote(std::filesystem::path const& checkout, std::string const& name);
/// A complete (40 or 64 digit) commit id in lower case.
std::expected<std::string, GitOpError> require_full_commit_id(std::string_view label, std::string_view value);
/// The "changed after you selected it" refusal naming a branch.
GitOpError stale_ref_error(std::string const& name);
/// Nothing when expected is absent or byte-equal to the target's commit.
std::expected<void, GitOpError> verify_expected_sha(ResolvedBranchTarget const& target,
                                                         std::optional<std::string> const& expected);
/// Another checkout of the repository that has the branch checked out.
GitRead<std::optional<std::string>> read_branch_worktree_holder(std::filesystem::path const& checkout,
                                                                std::string const& branch);
/// Whether two paths name one checkout (canonically, else by their text key).
bool same_checkout_path(std::filesystem::path const& a, std::filesystem::path const& b);
/// The path with "\\" as "/" and no trailing "/".
std::string normalized_path_key(std::string_view path);

}  // namespace ravel::git
