/*
 * Decides whether a branch, commit or checkout is exactly what a fleet operation expects, by
 * asking git and comparing its answer with the caller's values. The checks build on one another: a
 * commit id is first brought to git's own spelling, then held against HEAD, then joined with the
 * branch name and a status read. Reads of a branch or an object have two layers, a failed run
 * outside and an absent value inside, and each layer becomes its own refusal before the value is
 * used. Nothing is cached, so an answer holds only for the moment of its read, and a caller that
 * waits for a lock has to ask again.
 */
#include "fleet/fleet_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/random.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_operation.h"
#include "git/git_read.h"
#include "worktree/worktree_registry.h"

namespace ravel::fleet {

namespace {

// Clean means a status git answered with nothing listed; ignored files do
// not count.
git::GitRead<std::string> porcelain_status(std::filesystem::path const& checkout) {
    // The explicit untracked mode overrides a user's status.showUntrackedFiles setting, which
    // could otherwise hide new files and make a changed checkout look unchanged.
    return git::read_git_text(checkout, {"status", "--porcelain", "--untracked-files=all"});
}

}  // namespace

// Empty text passes, since all_of is true over no characters; exact_commit_sha therefore tests for
// emptiness itself.
bool is_hex_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The prefix has 21 characters, so only a name of 53 gets past the length test and the rest is
// exactly 32 digits. Upper-case digits fail here, unlike in is_hex_text.
bool is_fleet_integration_branch(std::string_view name) {
    if (name.size() != kFleetBranchPrefix.size() + 32 || !name.starts_with(kFleetBranchPrefix)) return false;
    auto digits = name.substr(kFleetBranchPrefix.size());
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_fleet_integration_branch() { return std::string(kFleetBranchPrefix) + uuid_v4_simple(); }

FleetResult<std::string> exact_commit_sha(std::filesystem::path const& dir, std::string_view value,
                                          std::string_view label) {
    auto trimmed = trim(value);
    // Only hex digits reach git, so an option or an expression such as HEAD~1 is refused before it
    // could be resolved.
    if (trimmed.empty() || !is_hex_text(trimmed)) return refuse(fmt::format("{} must be a full commit SHA.", label));
    auto resolved = git::read_object_id(dir, trimmed, "commit");
    if (!resolved) return refuse(resolved.error().message());
    if (!*resolved) return refuse(fmt::format("{} is not a commit in this repository.", label));
    // Git also resolves abbreviations and refs whose names look like hex: "abc1234" has 7
    // characters against 40 in a SHA-1 id and is refused. Comparing with git's answer, not a fixed
    // length, suits SHA-256 repositories too.
    if ((*resolved)->size() != trimmed.size() || to_lower_ascii(**resolved) != to_lower_ascii(trimmed))
        return refuse(fmt::format("{} must be a full commit SHA.", label));
    return std::move(**resolved);
}

FleetResult<std::string> exact_project_head(std::filesystem::path const& checkout, std::string_view expected) {
    auto sha = exact_commit_sha(checkout, expected, "Expected Fleet HEAD");
    if (!sha) return sha;
    auto head = git::read_object_id(checkout, "HEAD", "commit");
    if (!head) return refuse(head.error().message());
    if (!*head) return refuse("Could not resolve the Fleet checkout's current HEAD.");
    // Both sides are ids as git printed them, so an expected id supplied in upper case still
    // matches.
    if (**head != *sha) return refuse(fmt::format("Fleet checkout HEAD changed (expected {}, found {}).", *sha, **head));
    return sha;
}

FleetResult<> assert_fleet_repo_state_inner(std::filesystem::path const& checkout, std::string_view expected_branch,
                                            std::string_view expected_head) {
    // Surrounding blanks are forgiven here, whereas verify_staging_identity compares the branch as
    // it was passed.
    auto branch = trim(expected_branch);
    if (branch.empty()) return refuse("Expected Fleet branch is required.");
    auto current = git::read_checked_out_branch(checkout);
    if (!current) return refuse(current.error().message());
    if (!*current) return refuse("Fleet checkout is detached or its current branch is unavailable.");
    if (**current != branch)
        return refuse(fmt::format("Fleet checkout branch changed (expected {}, found {}).", branch, **current));
    if (auto head = exact_project_head(checkout, expected_head); !head) return refuse(std::move(head.error()));
    auto status = porcelain_status(checkout);
    if (!status)
        return refuse(fmt::format("Could not verify that the Fleet checkout is clean: {}", status.error().message()));
    if (!status->empty()) return refuse("Fleet checkout has uncommitted or generated changes.");
    return {};
}

FleetResult<CheckoutTip> read_checkout_tip(std::filesystem::path const& checkout, std::string_view detached,
                                           std::string_view unresolved) {
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return refuse(branch.error().message());
    if (!*branch) return refuse(std::string(detached));
    auto head = git::read_object_id(checkout, "HEAD", "commit");
    if (!head) return refuse(head.error().message());
    if (!*head) return refuse(std::string(unresolved));
    return CheckoutTip{std::move(**branch), std::move(**head)};
}

// The worktree registry's record and a live read of the workspace must both match, so a switch or
// commit made between the two reads is still refused. The head must be in git's full spelling,
// because it is compared byte for byte.
FleetResult<> verify_staging_identity(std::filesystem::path const& project, std::string const& branch,
                                      std::string const& head, std::filesystem::path const& workspace) {
    if (!is_fleet_integration_branch(branch)) return refuse("Fleet integration source is not an owned staging branch.");
    auto info = worktree::registered_linked_worktree(project, workspace);
    if (!info) return refuse(std::move(info.error()));
    if (info->is_main || !info->managed || info->branch != branch || info->head_sha != head)
        return refuse("Fleet integration source is not the owned disposable staging checkout.");
    auto tip = read_checkout_tip(workspace, "Fleet staging checkout is detached or unavailable.",
                                 "Could not resolve the Fleet staging checkout HEAD.");
    if (!tip) return refuse(std::move(tip.error()));
    if (tip->branch != branch || tip->head != head)
        return refuse("Fleet staging checkout identity changed before integration.");
    auto status = porcelain_status(workspace);
    if (!status)
        return refuse(fmt::format("Fleet staging checkout is not clean before integration: {}", status.error().message()));
    if (!status->empty()) return refuse("Fleet staging checkout is not clean before integration.");
    return {};
}

FleetResult<> delete_owned_branch_at(std::filesystem::path const& dir, std::string const& branch,
                                     std::string const& expected) {
    if (!is_fleet_integration_branch(branch)) return refuse("Refusing to delete a branch not owned by Fleet integration.");
    // Given the old value, update-ref deletes the ref only while it still holds that commit, so
    // work added meanwhile keeps its branch. Unlike "git branch -d", it does not ask whether the
    // branch is merged or checked out.
    auto run = git::run_git_full(dir, {"update-ref", "-d", "refs/heads/" + branch, expected});
    if (!run.success) return refuse(fmt::format("Could not delete Fleet integration branch: {}", run.stderr_text));
    return {};
}

git::GitRun checkout_without_hooks(std::filesystem::path const& checkout, std::string const& first,
                                   std::string const& second) {
    // The -c setting lasts for this one run and leaves the repository's configuration alone. The
    // run comes back unjudged, so the caller has to test its success.
    return git::run_git_full(checkout, {"-c", "core.hooksPath=/dev/null", "checkout", first, second});
}

std::string git_error_detail(std::string_view context, git::GitOpError const& error) {
    // Trimming first makes raw output of only a newline count as none, so no dangling dash is
    // written.
    auto raw = trim(error.raw);
    if (raw.empty()) return fmt::format("{}: {}", context, error.message);
    return fmt::format("{}: {} \u2014 {}", context, error.message, raw);
}

}  // namespace ravel::fleet
