// Whether a managed checkout holds nothing that could be lost: the keep rules
// under a clean-up authority, the permanent clean-up exclusion marker, and the
// proofs (clean status, regenerable ignored content, integration) that every
// sweep and reclaim asks before it removes a checkout.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::worktree {

/// The answer of every preflight and sweep; callers print its name.
enum class WorktreeSweepOutcome { Removed, KeptDirty, KeptDebris, KeptUnmerged, Skipped };
/// Who asks for a removal: the program alone, or the user for a chosen checkout.
enum class CleanupAuthority { Automatic, UserConfirmed };

std::string_view outcome_name(WorktreeSweepOutcome outcome);
std::string_view authority_name(CleanupAuthority authority);

/// Name of the exclusion marker in a checkout's private git directory.
inline constexpr std::string_view kCleanupHazardMarker = "ravelthorn-cleanup-hazard-v1";

/// The effective dependency path of a checkout and its ignored, regenerable
/// entries (checkout-relative, ascending, without duplicates).
struct RegenerableArtifactPlan {
    std::filesystem::path dependency_path;
    std::vector<std::string> artifacts;
};

/// True to keep the checkout (logged with the reason). Automatic keeps all.
bool must_keep_checkout(std::filesystem::path const& checkout, CleanupAuthority authority);
/// The canonical private git administration directory of a managed linked
/// checkout; the primary checkout is refused.
std::expected<std::filesystem::path, std::string> canonical_linked_worktree_git_admin_dir(
    std::filesystem::path const& checkout);
/// Writes the permanent clean-up exclusion of a checkout durably (purpose
/// names the caller in errors); an existing marker is only flushed again.
std::expected<void, std::string> mark_worktree_cleanup_hazard(std::filesystem::path const& checkout,
                                                              std::string_view purpose);
/// True when git status lists nothing but the managed node_modules link.
std::expected<bool, std::string> cleanup_worktree_is_clean(std::filesystem::path const& repo,
                                                           std::filesystem::path const& checkout,
                                                           std::filesystem::path const& dependency_path);
/// Proves that every ignored entry of the checkout is a managed link or a
/// regenerable artifact ("dist", "target", "node_modules") without tracked content.
std::expected<RegenerableArtifactPlan, std::string> regenerable_artifact_plan(std::filesystem::path const& repo,
                                                                              std::filesystem::path const& checkout);
/// Walks the checkout without following links: every symbolic link must be
/// tracked by git or one of the managed links.
std::expected<void, std::string> validate_checkout_reparse_points(std::filesystem::path const& repo,
                                                                  std::filesystem::path const& root,
                                                                  std::filesystem::path const& dependency_path);
/// True when commit is an ancestor of the repository's HEAD or upstream; the
/// error names the git run that gave no answer.
std::expected<bool, std::string> commit_is_integrated(std::filesystem::path const& repo, std::string const& commit);
/// commit_is_integrated of the checkout's HEAD (false with no commits yet).
std::expected<bool, std::string> worktree_is_integrated(std::filesystem::path const& repo,
                                                        std::filesystem::path const& checkout);
/// commit_is_integrated of the branch's tip; true for no branch (none named,
/// or none of that name).
std::expected<bool, std::string> branch_is_integrated(std::filesystem::path const& repo,
                                                      std::optional<std::string> const& branch);
/// The paths git status lists for the workspace, in git's order.
std::expected<std::vector<std::string>, std::string> workspace_dirty_paths(std::filesystem::path const& workspace);
/// True when the directory holds anything but empty directories (or cannot
/// be fully inspected).
bool dir_contains_files(std::filesystem::path const& dir);

}  // namespace ravel::worktree
