/*
 * Deletes stored sessions and reclaims the worktrees and branches they leave behind. Both
 * deletions take the worktree lifecycle guard first, then ask the integration guard about each id,
 * and change rows only after that. The bulk path plans the clean-up from the rows as they stood
 * before the deletion, deletes them, reads the rows again to hold back what an open session uses,
 * and only then runs git in a pool task that takes the guard with it. Worktrees and branches that
 * cannot be reclaimed are reported in the result and do not fail the call.
 */
#include "session/delete_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git_write/branch_deletion.h"
#include "runtime/own_task.h"
#include "session/checkout_identity.h"
#include "settings/project_context_hook.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_removal.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

namespace {

// Only these two statuses count as ended, so an unknown or newly added status protects its session
// from deletion.
bool is_open_status(std::string const& status) { return status != "closed" && status != "errored"; }

bool contains_id(std::vector<std::string> const& ids, std::string const& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Follows symbolic links, and a failure of stat for whatever reason gives false. The caller then
// passes over the worktree removal and goes straight on to the branch.
bool checkout_metadata_present(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<void, std::string> delete_persisted_session_inner(AppState& state, std::string const& session_id) {
    // Held as a local until the return, so the status check and the deletion below run under the
    // same guard.
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle) return std::unexpected(lifecycle.error());
    if (auto refused = worktree::reject_unsupervised_session_mutation(*state.db, session_id); !refused)
        return std::unexpected(refused.error());
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    // An id without a row passes this loop, which leaves the answer for it to delete_session.
    for (auto const& row : *rows)
        if (row.id == session_id && is_open_status(row.status))
            return std::unexpected(fmt::format("Cannot delete live session {}; close it first", session_id));
    if (auto deleted = delete_session(*state.db, session_id); !deleted)
        return std::unexpected(deleted.error().message());
    return {};
}

std::expected<SessionDeletionPlan, std::string> plan_and_delete_sessions(Database& db,
                                                                         std::set<std::string> const& open_ids,
                                                                         std::vector<std::string> const& requested) {
    auto rows = list_sessions(db);
    if (!rows) return std::unexpected(rows.error().message());

    SessionDeletionPlan plan;
    std::vector<std::string> deletion;
    // With a closed and stored, b open and x unknown, the request {a, a, b, b, x} gives the
    // deletion list {a} and skipped_open 2: a repeated open id counts at each mention, while an
    // unknown id is dropped without a count.
    for (auto const& id : requested) {
        if (open_ids.contains(id)) {
            ++plan.skipped_open;
            continue;
        }
        bool const stored =
            std::any_of(rows->begin(), rows->end(), [&](PersistedSession const& r) { return r.id == id; });
        if (stored && !contains_id(deletion, id)) deletion.push_back(id);
    }

    std::vector<std::string> shared;
    // The first deleted row that names a worktree or branch puts it into a target; later rows find
    // it planned and leave it out, so no worktree or branch is reclaimed twice.
    for (auto const& row : *rows) {
        if (!contains_id(deletion, row.id)) continue;
        std::optional<std::string> worktree_part;
        if (row.worktree_path) {
            // A row that stays keeps the worktree whatever its status, so a closed survivor is
            // enough.
            bool const kept_by_survivor = std::any_of(rows->begin(), rows->end(), [&](PersistedSession const& r) {
                return !contains_id(deletion, r.id) && r.worktree_path &&
                       same_worktree_path(*r.worktree_path, *row.worktree_path);
            });
            if (kept_by_survivor) {
                // Paths are counted, not rows: two deleted sessions on /w with one survivor on /w
                // add 1 to shared_worktrees.
                bool const listed = std::any_of(shared.begin(), shared.end(), [&](std::string const& p) {
                    return same_worktree_path(p, *row.worktree_path);
                });
                if (!listed) shared.push_back(*row.worktree_path);
            } else {
                bool const planned =
                    std::any_of(plan.targets.begin(), plan.targets.end(), [&](SessionCleanupTarget const& t) {
                        return t.worktree_path && same_worktree_path(*t.worktree_path, *row.worktree_path);
                    });
                if (!planned) worktree_part = row.worktree_path;
            }
        }
        // Branch names mean something only within one repository, so both tests compare the
        // project path too. The branch is decided apart from the worktree: when a survivor uses
        // the worktree but another branch, the target carries the branch alone.
        std::optional<std::string> branch_part;
        if (row.branch) {
            bool const kept_by_survivor = std::any_of(rows->begin(), rows->end(), [&](PersistedSession const& r) {
                return !contains_id(deletion, r.id) && same_worktree_path(r.project_path, row.project_path) &&
                       r.branch && *r.branch == *row.branch;
            });
            bool const planned =
                std::any_of(plan.targets.begin(), plan.targets.end(), [&](SessionCleanupTarget const& t) {
                    return same_worktree_path(t.project_path, row.project_path) && t.branch && *t.branch == *row.branch;
                });
            if (!kept_by_survivor && !planned) branch_part = row.branch;
        }
        if (worktree_part || branch_part)
            plan.targets.push_back(
                SessionCleanupTarget{row.project_path, std::move(worktree_part), std::move(branch_part)});
    }

    // When this fails the plan is dropped with its targets, so the caller never cleans up the disk
    // for rows that still exist.
    auto deleted = delete_sessions(db, deletion);
    if (!deleted) return std::unexpected(deleted.error().message());
    plan.deleted = *deleted;
    plan.shared_worktrees = shared.size();
    return plan;
}

std::pair<std::vector<SessionCleanupTarget>, std::size_t> partition_cleanup_targets_by_live_owner(
    std::vector<SessionCleanupTarget> targets, std::vector<PersistedSession> const& remaining) {
    std::vector<SessionCleanupTarget> reclaimable;
    std::size_t held_back = 0;
    for (auto& target : targets) {
        // One match holds back the whole target: with worktree /w and branch f, an open isolated
        // session that uses only f in the same project also keeps /w. Closed and errored rows do
        // not count here.
        bool const owned = std::any_of(remaining.begin(), remaining.end(), [&](PersistedSession const& r) {
            if (r.isolation != "worktree" || !is_open_status(r.status)) return false;
            if (target.worktree_path && r.worktree_path && same_worktree_path(*target.worktree_path, *r.worktree_path))
                return true;
            return target.branch && r.branch && same_worktree_path(r.project_path, target.project_path) &&
                   *target.branch == *r.branch;
        });
        if (!owned) {
            reclaimable.push_back(std::move(target));
            continue;
        }
        spdlog::warn("[delete_persisted_sessions] kept worktree artifacts still owned by a live session: {}",
                     target.worktree_path.value_or(target.project_path));
        // The count ends up in worktrees_kept, so a held-back target with only a branch is left
        // out of it.
        if (target.worktree_path) ++held_back;
    }
    return {std::move(reclaimable), held_back};
}

ReclaimOutcome reclaim_worktrees_and_branches(std::vector<SessionCleanupTarget> const& targets) {
    ReclaimOutcome out;
    for (auto const& target : targets) {
        // The worktree goes before its branch because git refuses to delete a branch that is still
        // checked out. A worktree already gone counts neither as removed nor as kept, and its
        // branch is still tried.
        if (target.worktree_path && checkout_metadata_present(*target.worktree_path)) {
            auto removed = worktree::remove_worktree(target.project_path, *target.worktree_path, false);
            if (!removed) {
                spdlog::warn("[delete_persisted_sessions] kept worktree with unsaved changes: {}",
                             *target.worktree_path);
                ++out.worktrees_kept;
                // The branch of a kept worktree is left alone and is not listed in
                // branches_not_deleted.
                continue;
            }
            ++out.worktrees_removed;
        }
        if (!target.branch || trim(*target.branch).empty()) continue;
        std::string const& branch = *target.branch;
        auto preview = git_write::delete_branch_preview(target.project_path, branch);
        // A failed preview is treated like an unmerged branch: the name is reported and the loop
        // moves on to the next target.
        if (!preview || preview->is_current || !preview->is_merged) {
            out.branches_not_deleted.push_back(branch);
            continue;
        }
        // The two commit ids read by the preview are passed along, tying the deletion to the state
        // in which the branch was found merged.
        auto deleted =
            git_write::delete_branch(target.project_path, branch, false, preview->branch_sha, preview->target_sha);
        if (deleted)
            ++out.branches_deleted;
        else
            out.branches_not_deleted.push_back(branch);
    }
    return out;
}

std::expected<BulkSessionDeleteResult, std::string> delete_persisted_sessions_inner(
    TaskPool& pool, AppState& state, std::vector<std::string> const& session_ids) {
    if (session_ids.empty()) return BulkSessionDeleteResult{};
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle) return std::unexpected(lifecycle.error());
    // One refused id turns down the whole request while no row has been deleted yet.
    for (auto const& id : session_ids)
        if (auto refused = worktree::reject_unsupervised_session_mutation(*state.db, id); !refused)
            return std::unexpected(refused.error());
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    for (auto const& row : *rows) {
        if (!contains_id(session_ids, row.id)) continue;
        if (auto refused = worktree::reject_unsupervised_git_mutation(*state.db, row.project_path); !refused)
            return std::unexpected(refused.error());
        if (row.worktree_path)
            if (auto refused = worktree::reject_unsupervised_git_mutation(*state.db, *row.worktree_path); !refused)
                return std::unexpected(refused.error());
    }
    // A session is open if either source says so: a row stored as closed whose id is still in the
    // live table is skipped as well.
    std::set<std::string> open_ids;
    for (auto const& row : *rows)
        if (is_open_status(row.status)) open_ids.insert(row.id);
    {
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions) open_ids.insert(id);
    }

    auto plan = plan_and_delete_sessions(*state.db, open_ids, session_ids);
    if (!plan) return std::unexpected(plan.error());
    // Read anew because the first list predates the deletion; the ownership test needs the rows as
    // they are now.
    auto remaining = list_sessions(*state.db);
    if (!remaining) return std::unexpected(remaining.error().message());
    auto [reclaimable, held_back] = partition_cleanup_targets_by_live_owner(std::move(plan->targets), *remaining);
    // Collected before the targets move into the task. The set gives each repository one notice,
    // however many of its worktrees go.
    std::set<std::string> repositories;
    for (auto const& target : reclaimable)
        if (target.worktree_path) repositories.insert(target.project_path);

    // The guard moves into the task, so it lasts as long as the git work; the inner block lets it
    // go before the outcome is handed back.
    auto reclaimed = run_on_own_task(pool, [targets = std::move(reclaimable), held = std::move(*lifecycle)]() mutable {
        ReclaimOutcome out = reclaim_worktrees_and_branches(targets);
        { auto released = std::move(held); }
        return out;
    });
    if (!reclaimed) return std::unexpected(reclaimed.error());

    if (reclaimed->worktrees_removed > 0 && state.project_context_manager)
        for (auto const& repository : repositories)
            state.project_context_manager->note_repository_event(RepositoryEventKind::WorktreeChange, repository);

    BulkSessionDeleteResult result;
    result.deleted = plan->deleted;
    result.skipped_open = plan->skipped_open;
    result.worktrees_removed = reclaimed->worktrees_removed;
    // Adds up three separate reasons: one failed removal, one path shared with a survivor and one
    // held back for an open session give 3.
    result.worktrees_kept = reclaimed->worktrees_kept + plan->shared_worktrees + held_back;
    result.branches_deleted = reclaimed->branches_deleted;
    // Besides unmerged branches this lists current ones and those whose preview or deletion
    // failed.
    result.branches_kept_unmerged = std::move(reclaimed->branches_not_deleted);
    return result;
}

}  // namespace ravel::session
