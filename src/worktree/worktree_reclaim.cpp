/*
 * Lists the managed linked checkouts of projects with what holds each one back, and removes those
 * the user confirmed. classify_project joins git's registry with the session rows and the ids of
 * live sessions, and the listing, the preview and the removal all rest on it. A removal classifies
 * the project afresh for each request, so an older listing never decides, and the removal call
 * then gives its own outcome, which may still be a refusal. The size estimated during
 * classification is also the figure reported as reclaimed.
 */
#include "worktree/worktree_reclaim.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/fs.h"
#include "core/text.h"
#include "git/repository_check.h"
#include "storage/session_queries.h"
#include "worktree/disk_headroom.h"
#include "worktree/removal_recovery.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_sweep.h"

namespace ravel::worktree {

namespace {

constexpr std::string_view kInUse = "A session is still using this checkout.";
constexpr std::string_view kNoLongerRegistered = "This checkout is no longer registered.";

// The reason a removed checkout carries when entries made in it while it was
// being removed were kept.
std::string kept_changes_reason(KeptChanges const& kept) {
    std::string names = join(kept.entries, ", ");
    // The entries may be only part of what was counted: with 5 names and a count of 8 the text
    // ends in "and 3 more". The comparison also keeps the subtraction from going below zero.
    if (kept.count > kept.entries.size()) names += fmt::format(" and {} more", kept.count - kept.entries.size());
    return fmt::format("Removed. What was made or changed in it while it was being removed was kept in {}: {}.",
                       path_text(kept.folder), names);
}

// Two checkout paths name one checkout (resolved, else byte equal).
bool same_worktree_path(std::string const& a, std::string const& b) { return same_checkout_path(a, b); }

}  // namespace

// An empty result means nothing holds the checkout back: classify_project reads it as reclaimable.
// KeptDebris and Skipped share the Blocked state and differ only in their reason.
std::optional<std::pair<ReclaimState, std::string>> state_for_outcome(WorktreeSweepOutcome outcome) {
    switch (outcome) {
    case WorktreeSweepOutcome::Removed: return std::nullopt;
    case WorktreeSweepOutcome::KeptDirty:
        return std::pair{ReclaimState::KeptDirty, std::string("This checkout has uncommitted work \u2014 it is the only copy.")};
    case WorktreeSweepOutcome::KeptUnmerged:
        return std::pair{ReclaimState::KeptUnmerged,
                         std::string("This branch has commits that are not in durable history yet.")};
    case WorktreeSweepOutcome::KeptDebris:
        return std::pair{ReclaimState::Blocked, std::string("This checkout cannot be verified safely, so it is kept.")};
    case WorktreeSweepOutcome::Skipped:
        return std::pair{ReclaimState::Blocked, std::string("This checkout is missing or outside managed storage.")};
    }
    // A new outcome needs its own case above, since falling through to here gives the same empty
    // answer as Removed.
    return std::nullopt;
}

std::expected<std::vector<ReclaimableWorktree>, std::string> classify_project(AppState& state,
                                                                              std::string const& project_path) {
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    // Each map is held only while its ids are copied; never both at once.
    std::set<std::string> live_ids;
    {
        // The two maps are joined because a session may appear in only one of them, and either is
        // enough to keep its checkout.
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions) live_ids.insert(id);
    }
    {
        auto handles = state.process_handles.lock();
        for (auto const& [id, handle] : *handles) live_ids.insert(id);
    }
    // Without git's registry nothing is listed as reclaimable or kept; a
    // repository whose reads are refused is answered with the refusal, never
    // as one without checkouts.
    auto records = read_worktree_records(project_path);
    if (!records) return std::unexpected(unread_registry(records.error()));
    std::vector<ReclaimableWorktree> out;
    for (auto const& record : *records) {
        // The project's main checkout and checkouts outside the managed roots are left out
        // altogether, not listed as blocked.
        if (record.is_main || !record.managed) continue;
        ReclaimableWorktree item;
        item.project_path = project_path;
        item.worktree_path = record.path;
        item.branch = record.branch;
        bool in_use = false;
        bool owner_found = false;
        // Several rows may claim one checkout, so the loop does not stop at the first match. The
        // first names the owner, while each of them can mark it in use: with row A closed and row
        // B running, the item carries A's name and the state InUse.
        for (auto const& row : *rows) {
            if (!row.worktree_path || !same_worktree_path(*row.worktree_path, record.path)) continue;
            if (!owner_found) {
                owner_found = true;
                item.session_id = row.id;
                item.session_name = row.name;
            }
            // A live id counts even when its row already says closed. A status other than the two
            // named here also counts as in use, so an unfamiliar one keeps the checkout.
            if (!in_use && (live_ids.contains(row.id) || (row.status != "closed" && row.status != "errored")))
                in_use = true;
        }
        // A size that cannot be measured becomes 0; it puts the checkout last in the listing but
        // does not change its state.
        item.estimated_bytes = directory_size_without_links(record.path).value_or(0);
        if (in_use) {
            item.state = ReclaimState::InUse;
            item.reason = std::string(kInUse);
        } else {
            // Asked only for checkouts not in use. Here the outcome Removed means that no
            // objection to a removal was found, and the item then carries no reason.
            auto outcome = preflight_redundant_worktree_with_authority(project_path, record.path, record.branch,
                                                                       CleanupAuthority::UserConfirmed);
            if (auto kept = state_for_outcome(outcome)) {
                item.state = kept->first;
                item.reason = kept->second;
            } else {
                item.state = ReclaimState::Reclaimable;
            }
        }
        out.push_back(std::move(item));
    }
    return out;
}

// The set drops duplicates and gives the order. Rows of closed sessions count too, so their
// leftover checkouts are still found.
std::expected<std::vector<std::string>, std::string> known_project_paths(AppState& state) {
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    std::set<std::string> paths;
    for (auto const& row : *rows) paths.insert(row.project_path);
    return std::vector<std::string>(paths.begin(), paths.end());
}

// Without a project path, each project known from the session rows is classified. An error in one
// of them ends the whole listing, so a partial list is never passed off as complete.
std::expected<std::vector<ReclaimableWorktree>, std::string> list_reclaimable_worktrees_inner(
    AppState& state, std::optional<std::string> const& project_path) {
    std::vector<std::string> projects;
    if (project_path) {
        projects.push_back(*project_path);
    } else {
        auto known = known_project_paths(state);
        if (!known) return std::unexpected(known.error());
        projects = std::move(*known);
    }
    std::vector<ReclaimableWorktree> all;
    for (auto const& project : projects) {
        struct stat st {};
        // A project folder that cannot be reached, for instance on an unmounted drive, is passed
        // over so that it does not fail the others. The same holds for a path given by the caller,
        // which then yields an empty list.
        if (::stat(project.c_str(), &st) != 0) continue;
        auto classified = classify_project(state, project);
        if (!classified) return std::unexpected(classified.error());
        std::move(classified->begin(), classified->end(), std::back_inserter(all));
    }
    // Largest first, equal sizes by path: 100 at /c, 300 at /b and 100 at /a come out as /b, /a,
    // /c.
    std::stable_sort(all.begin(), all.end(), [](ReclaimableWorktree const& a, ReclaimableWorktree const& b) {
        if (a.estimated_bytes != b.estimated_bytes) return a.estimated_bytes > b.estimated_bytes;
        return a.worktree_path < b.worktree_path;
    });
    return all;
}

// Tells three answers apart: an error when the project could not be classified, an empty value
// when it lists no such checkout, else the item.
std::expected<std::optional<ReclaimableWorktree>, std::string> preview_worktree_reclaim_inner(
    AppState& state, std::string const& project_path, std::string const& worktree_path) {
    auto classified = classify_project(state, project_path);
    if (!classified) return std::unexpected(classified.error());
    for (auto& item : *classified)
        if (same_worktree_path(item.worktree_path, worktree_path)) return std::optional(std::move(item));
    return std::optional<ReclaimableWorktree>{};
}

// Requests are handled one after another in the order given. An error returned from within the
// loop replaces the summary, while checkouts already removed for earlier requests stay removed.
std::expected<ReclaimSummary, std::string> reclaim_worktrees_inner(AppState& state,
                                                                   std::vector<ReclaimRequest> const& requests) {
    ReclaimSummary summary;
    for (auto const& request : requests) {
        // A removal an earlier run left half-done is settled first: its
        // checkout would otherwise be listed under its quarantine name only.
        settle_interrupted_worktree_removals(request.project_path);
        ReclaimOutcomeItem item{request.worktree_path, false, 0, std::nullopt};
        auto classified = classify_project(state, request.project_path);
        if (!classified) {
            // In a project git refuses (another user's, not in
            // safe.directory) the checkout is kept: git's words say why.
            auto refused = git::check_work_tree(request.project_path).refused;
            // Only a refusal by git is charged to this one request, after which the loop goes on;
            // another classification error ends the call.
            if (!refused) return std::unexpected(classified.error());
            item.reason = std::move(*refused);
            ++summary.kept_count;
            summary.items.push_back(std::move(item));
            continue;
        }
        auto found = std::find_if(classified->begin(), classified->end(), [&](ReclaimableWorktree const& item) {
            return same_worktree_path(item.worktree_path, request.worktree_path);
        });
        if (found == classified->end()) {
            // git lists no such checkout; a check git could not make says
            // why instead.
            auto check = git::check_work_tree(request.project_path);
            auto why = check.refused ? std::move(check.refused) : std::move(check.failed);
            item.reason = why ? std::move(*why) : std::string(kNoLongerRegistered);
        } else if (found->state != ReclaimState::Reclaimable) {
            item.reason = found->reason;
        } else {
            // Classification used the branch git registers; the removal goes by the branch named
            // in the request and falls back to the registered one.
            auto branch = request.branch ? request.branch : found->branch;
            CheckoutRemoval removal;
            try {
                removal = reclaim_worktree_with_user_consent(request.project_path, request.worktree_path, branch);
            } catch (std::exception const& e) {
                return std::unexpected(fmt::format("Reclaim task failed: {}", e.what()));
            }
            // The checkout may have changed since it was classified, so the outcome is looked at
            // again and a refusal supplies the reason. A removed item can carry a reason too, when
            // changes made during the removal were kept.
            if (removal.outcome == WorktreeSweepOutcome::Removed) {
                item.removed = true;
                item.reclaimed_bytes = found->estimated_bytes;
                if (removal.kept) item.reason = kept_changes_reason(*removal.kept);
            } else if (auto kept = state_for_outcome(removal.outcome)) {
                item.reason = kept->second;
            }
        }
        // Each request adds to exactly one of the two counts, here or in the refusal branch above,
        // so in a returned summary they add up to the number of items. The byte total stops at its
        // maximum instead of wrapping round.
        if (item.removed) {
            ++summary.removed_count;
            summary.reclaimed_bytes = saturating_add(summary.reclaimed_bytes, item.reclaimed_bytes);
        } else {
            ++summary.kept_count;
        }
        summary.items.push_back(std::move(item));
    }
    return summary;
}

}  // namespace ravel::worktree
