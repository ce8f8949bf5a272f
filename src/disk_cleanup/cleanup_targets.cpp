/*
 * Turns stored session rows into cleanup targets and holds the rules that keep a checkout from
 * being removed. The first three functions work on rows and registry entries already in memory, so
 * they can weed out most unsuitable sessions cheaply. The last one asks git and the worktree
 * registry about a single target, and returns the first reason it finds against removal.
 */
#include "disk_cleanup/cleanup_targets.h"

#include "core/optional_text.h"
#include "worktree/checkout_reads.h"
#include "worktree/cleanup_rules.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_sweep.h"

namespace ravel::disk_cleanup {

namespace {

bool same_checkout(std::string const& a, std::string const& b) { return worktree::same_checkout_path(a, b); }

// Copies the text into an owned string, so the error does not depend on the view's storage.
std::unexpected<std::string> reason(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// Trimming matters beyond the blank test: the branch is later compared exactly with the registered
// one, so " fix/a " has to be held as "fix/a". A blank path or branch yields no target.
std::optional<CleanupTarget> target_from_session(PersistedSession const& row) {
    if (row.status != "closed" || row.isolation != "worktree" || row.team_role) return std::nullopt;
    auto worktree_path = trimmed_non_blank(row.worktree_path);
    if (!worktree_path) return std::nullopt;
    auto branch = trimmed_non_blank(row.branch);
    if (!branch) return std::nullopt;
    return CleanupTarget{row.id, row.name, row.project_path, std::move(*worktree_path), std::move(*branch)};
}

// Closed rows count as owners too. Two closed sessions that record one directory therefore block
// each other, and neither becomes a candidate.
bool has_other_durable_owner(std::vector<PersistedSession> const& rows, CleanupTarget const& target) {
    for (auto const& row : rows) {
        if (row.id == target.session_id || !row.worktree_path) continue;
        if (same_checkout(*row.worktree_path, target.worktree_path)) return true;
    }
    return false;
}

bool has_other_live_owner(std::vector<PersistedSession> const& rows, LiveSessionMap const& live,
                          CleanupTarget const& target) {
    // Stored rows that errored or closed have given up their claim in this test, unlike in the
    // durable one above.
    for (auto const& row : rows) {
        if (row.id == target.session_id || row.status == "errored" || row.status == "closed" || !row.worktree_path)
            continue;
        if (same_checkout(*row.worktree_path, target.worktree_path)) return true;
    }
    // The registry can know a claim the rows do not show. Only Closed releases it here; an entry
    // in an error state still blocks removal.
    for (auto const& [id, entry] : live) {
        if (id == target.session_id || entry.status == SessionStatus::Closed || !entry.worktree_path) continue;
        if (same_checkout(*entry.worktree_path, target.worktree_path)) return true;
    }
    return false;
}

// Checks run from identity to content: the registered worktree, its root path, its branch, the
// branch tip, integration, and last the sweep's own preflight. Each later step relies on the
// earlier ones having tied path and branch together.
std::expected<void, std::string> candidate_is_still_redundant(CleanupTarget const& target) {
    std::filesystem::path const project(target.project_path);
    auto record = worktree::registered_linked_worktree(project, target.worktree_path);
    if (!record) return std::unexpected(record.error());
    if (record->is_main || !record->managed) return reason("The checkout is not a Ravelthorn-managed linked worktree");
    if (!same_checkout(record->path, target.worktree_path))
        return reason("The recorded path is not the registered worktree root");
    if (!record->branch || *record->branch != target.branch)
        return reason("The checkout branch changed after the cleanup preview");
    // Two layers come back: an error means the tip could not be read, an empty value means the
    // branch is gone. Both must be ruled out before the commit is used.
    auto head = worktree::read_branch_tip(project, target.branch);
    if (!head) return std::unexpected(head.error().message());
    if (!*head) return reason("The recorded branch no longer resolves");
    auto integrated = worktree::commit_is_integrated(project, **head);
    if (!integrated) return std::unexpected(integrated.error());
    if (!*integrated) return reason("The branch now has commits that are not integrated");
    // Removed is the only outcome that passes; every other one becomes a reason to keep the
    // checkout.
    switch (worktree::preflight_redundant_worktree_with_authority(project, target.worktree_path, target.branch,
                                                                  kCleanupAuthority)) {
        case worktree::WorktreeSweepOutcome::Removed: return {};
        case worktree::WorktreeSweepOutcome::KeptDirty: return reason("The checkout now has uncommitted work");
        case worktree::WorktreeSweepOutcome::KeptDebris: return reason("The checkout can no longer be verified safely");
        case worktree::WorktreeSweepOutcome::KeptUnmerged:
            return reason("The checkout now has commits that are not integrated");
        case worktree::WorktreeSweepOutcome::Skipped: return reason("The checkout is missing or outside managed storage");
    }
    // Reached only if the outcome matches no case above, and then the checkout is kept.
    return reason("The checkout can no longer be verified safely");
}

}  // namespace ravel::disk_cleanup
