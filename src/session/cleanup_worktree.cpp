/*
 * Takes away the checkout of an integrated branch and reports it removed only after finding it
 * gone from both disk and git's list. Control runs through one function: the integration proof, a
 * look at path and registry, then a sweep, a quarantine or a prune, and a last look at both
 * places. The registry inspection is repeated along the way because these steps can change what
 * git lists. Something that cannot be proven comes back as an error, while a checkout that is kept
 * comes back as an ordinary outcome.
 */
#include "session/cleanup_worktree.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "handover/branch_integration.h"
#include "session/checkout_identity.h"
#include "worktree/worktree_gc.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_sweep.h"

namespace ravel::session {

namespace {

// Whether the path exists (following links); an error other than absence
// is reported with the caller's wording.
std::expected<bool, std::string> cleanup_path_exists(std::filesystem::path const& path, std::string_view failure_form) {
    struct stat st {};
    // A link whose target is gone counts as absent, because stat follows links. ENOTDIR means a
    // parent component is not a directory, so nothing can exist below it. Other failures, such as
    // a denied permission, stay errors: read as absence, they would let the caller report a
    // removal nobody saw.
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    // The wording is a parameter, so fmt cannot check it at compile time; a caller's text needs a
    // {} for the system error.
    return std::unexpected(fmt::format(fmt::runtime(failure_form), os_error_text(errno)));
}

std::string optional_branch_form(std::optional<std::string> const& branch) {
    if (!branch) return "None";
    return fmt::format("Some({})", debug_quote(*branch));
}

}  // namespace

std::expected<bool, std::string> inspect_cleanup_registry(std::filesystem::path const& project,
                                                          std::filesystem::path const& worktree,
                                                          std::string const& branch) {
    auto entries = worktree::list_worktrees_checked(project);
    if (!entries) return std::unexpected(entries.error());
    std::vector<worktree::WorktreeInfo const*> kept;
    // Paths are compared in canonical form, so a checkout listed through a link still matches. The
    // pointers stay valid because entries is not changed before the return.
    for (auto const& entry : *entries)
        if (same_worktree_path(entry.path, worktree)) kept.push_back(&entry);
    if (kept.size() > 1) return std::unexpected(std::string("Git reports the cleanup worktree path more than once."));
    // An entry with no branch compares unequal to every branch name, so a detached checkout is
    // refused like one on a foreign branch.
    if (kept.size() == 1 && (kept.front()->is_main || kept.front()->branch != branch))
        return std::unexpected(fmt::format(
            "Git associates the cleanup path with branch {} (main={}), not the expected isolated branch {}.",
            optional_branch_form(kept.front()->branch), kept.front()->is_main, debug_quote(branch)));
    // This runs even when the path itself is not registered; otherwise a branch checked out
    // elsewhere would pass as simply absent.
    for (auto const& entry : *entries)
        if (entry.branch == branch && !same_worktree_path(entry.path, worktree))
            return std::unexpected(
                std::string("The expected source branch is checked out at a different worktree path."));
    return kept.size() == 1;
}

std::expected<CleanupWorktreeOutcome, std::string> reconcile_cleanup_worktree(std::filesystem::path const& project,
                                                                              std::filesystem::path const& worktree,
                                                                              std::string const& branch,
                                                                              std::string const& source_tip,
                                                                              std::string const& base_branch) {
    auto proof = handover::verify_branch_integration_inner(project, branch, source_tip, base_branch);
    if (!proof)
        return std::unexpected(fmt::format("The exact source/base integration proof failed before cleanup: {} ({})",
                                           proof.error().message, proof.error().raw));
    // A positive answer counts only if it repeats the branch, tip and base that were asked about.
    if (!proof->integrated || proof->source_branch != branch || proof->source_tip != source_tip ||
        proof->base_branch != base_branch)
        return std::unexpected(
            std::string("The exact source commit is not positively proven in the expected base branch."));

    auto exists = cleanup_path_exists(worktree, "Couldn't inspect the cleanup worktree path: {}");
    if (!exists) return std::unexpected(exists.error());
    auto registered = inspect_cleanup_registry(project, worktree, branch);
    if (!registered) return std::unexpected(registered.error());

    std::optional<std::string> note;
    if (*exists) {
        // Debris found by the preflight still goes to the sweep, which may finish an interrupted
        // removal; the other outcomes leave the checkout untouched.
        auto outcome = worktree::preflight_worktree_sweep(project, worktree);
        if (outcome == worktree::WorktreeSweepOutcome::Removed || outcome == worktree::WorktreeSweepOutcome::KeptDebris)
            outcome = worktree::sweep_worktree_with_lifecycle_held(project, worktree);
        if (outcome == worktree::WorktreeSweepOutcome::KeptDebris) {
            auto moved = worktree::quarantine_debris(project, worktree);
            if (!moved) {
                spdlog::warn("[session-cleanup] couldn't quarantine debris {}: {}", path_text(worktree), moved.error());
                // The path is still occupied, so the result is a kept checkout with the reason in
                // the note, not an error.
                return CleanupWorktreeOutcome{
                    CloseSessionWorktreeSweep::KeptDebris,
                    fmt::format("Quarantine into the managed .trash area also failed: {}", moved.error())};
            }
            note = fmt::format(
                "Leftover files from the interrupted worktree removal were moved to {} and will be cleared "
                "automatically after 7 days.",
                path_text(*moved));
            // Moving the files does not by itself unregister the checkout, so git is asked again
            // and pruned only if it still lists the path.
            auto still = inspect_cleanup_registry(project, worktree, branch);
            if (!still) return std::unexpected(still.error());
            if (*still) {
                // Only registrations under the managed roots go, and only
                // from a registry git answered.
                auto pruned = worktree::prune_managed_registrations(project);
                if (!pruned)
                    return std::unexpected(fmt::format(
                        "The debris was quarantined, but its stale Git registration could not be pruned: {}",
                        pruned.error().text));
            }
        } else if (outcome != worktree::WorktreeSweepOutcome::Removed) {
            return CleanupWorktreeOutcome{close_sweep_from(outcome), std::nullopt};
        }
    } else if (*registered) {
        // With no directory left there is nothing to sweep, only a registration to drop.
        auto pruned = worktree::prune_managed_registrations(project);
        if (!pruned)
            return std::unexpected(
                fmt::format("The worktree path is gone, but its stale Git registration could not be pruned: {}",
                            pruned.error().text));
    }

    auto gone = cleanup_path_exists(worktree, "Couldn't verify worktree removal: {}");
    if (!gone) return std::unexpected(gone.error());
    auto listed = inspect_cleanup_registry(project, worktree, branch);
    if (!listed) return std::unexpected(listed.error());
    // Either trace is enough to refuse: a path that is gone but still listed gives "path
    // exists=false, Git registered=true".
    if (*gone || *listed)
        return std::unexpected(
            fmt::format("Cleanup did not prove exact absence (path exists={}, Git registered={}).", *gone, *listed));
    return CleanupWorktreeOutcome{CloseSessionWorktreeSweep::Removed, std::move(note)};
}

}  // namespace ravel::session
