/*
 * Merges one worker commit into the integration branch without running the merge in the worker's
 * or the integration checkout. Control runs straight down: proofs of both checkouts, a merge in a
 * workspace made for it and removed again, a look at the parents of the result, and a fast-forward
 * of the integration checkout. Two commit ids, the integration head and the worker head, are
 * resolved early and carried through the later steps in place of branch names. The repository
 * write mutex is taken only for the last step, so the integration checkout is proven a second time
 * under it.
 */
#include "fleet/fleet_merge.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "core/text.h"
#include "fleet/fleet_fast_forward.h"
#include "fleet/fleet_workspaces.h"
#include "git/git_read.h"
#include "git/repository_locks.h"
#include "git/write_runners.h"
#include "worktree/worktree_registry.h"

namespace ravel::fleet {

namespace {

// The worker's checkout still owns the source branch at the attested commit.
FleetResult<> verify_worker_identity(std::filesystem::path const& project, std::filesystem::path const& worker_path,
                                     std::string const& source, std::string const& source_head) {
    auto worker = worktree::registered_linked_worktree(project, worker_path);
    if (!worker) return refuse(std::move(worker.error()));
    if (worker->branch != source)
        return refuse(fmt::format("Fleet worker checkout no longer owns source branch '{}'.", source));
    auto tip = read_checkout_tip(worker_path, "Fleet worker checkout is detached or unavailable.",
                                 "Could not resolve the Fleet worker HEAD.");
    if (!tip) return refuse(std::move(tip.error()));
    // Two readings have to agree: the head in the worktree registration and the tip read from the
    // checkout itself. A worker that switched branches, or that holds one commit more than the
    // attested one, fails one of the three comparisons.
    if (tip->branch != source || tip->head != source_head || worker->head_sha != source_head)
        return refuse(fmt::format("Fleet worker identity changed before merge (expected {}@{}).", source, source_head));
    return {};
}

}  // namespace

// The placeholders are numbered because names repeat and their order differs from the parameters:
// {2} is the source head, {3} the integration head. For source w1 at aaa and branch int at bbb the
// trailers read w1@aaa, int@bbb and w1 -> int. They need the blank line before them, since git
// reads trailers only from a paragraph of their own at the end.
std::string fleet_merge_message(std::string const& source, std::string const& source_head,
                                std::string const& integration_branch, std::string const& integration_head) {
    return fmt::format(
        "Merge {0} into {1}: Fleet worker integration\n"
        "\n"
        "Integrated automatically by the Ravelthorn Fleet runner. The merge is\n"
        "computed in a disposable checkout and its parents are re-verified against\n"
        "the attested worker and integration commits below before the integration\n"
        "branch is advanced, so a conflict or failing hook can never dirty the\n"
        "shared workspace.\n"
        "\n"
        "Ravelthorn-Fleet-Worker: {0}@{2}\n"
        "Ravelthorn-Fleet-Integration: {1}@{3}\n"
        "Ravelthorn-Merge: {0} -> {1}",
        source, integration_branch, source_head, integration_head);
}

// Everything down to the worker's status check only reads, so a refusal there has made no record,
// branch or checkout that would need undoing.
FleetResult<FleetMergeResult> fleet_merge_branch_guarded_inner(FleetMergeRequest const& r) {
    std::filesystem::path const project = r.project_path;
    std::filesystem::path const integration = r.integration_worktree_path;
    if (auto staging = verify_staging_identity(project, r.expected_branch, r.expected_head, integration); !staging)
        return refuse(std::move(staging.error()));
    if (auto state = assert_fleet_repo_state_inner(integration, r.expected_branch, r.expected_head); !state)
        return refuse(std::move(state.error()));
    // This id serves three times below: as the commit the staged merge starts from, as the first
    // parent the result must have, and as the old value of the fast-forward.
    auto integration_head = exact_project_head(integration, r.expected_head);
    if (!integration_head) return refuse(std::move(integration_head.error()));

    std::string const source(trim(r.source));
    if (source == r.expected_branch) return refuse("Fleet merge source branch equals the integration branch.");
    // A name that begins with '-' can be taken for an option by a git command that gets it bare,
    // and an empty one would leave nothing after refs/heads/.
    if (source.empty() || source.starts_with('-')) return refuse("Fleet merge source branch is invalid.");
    // git answers a name that is no ref name with status 1, without a word.
    auto format = git::read_git(project, {"check-ref-format", "refs/heads/" + source}, {.answers = {{1, {}}}});
    if (!format) return refuse(format.error().message());
    if (format->code != 0) return refuse("Fleet merge source branch name is invalid.");
    auto source_head = exact_commit_sha(project, r.expected_source_head, "Expected Fleet source HEAD");
    if (!source_head) return refuse(std::move(source_head.error()));
    if (auto worker = verify_worker_identity(project, r.worker_worktree_path, source, *source_head); !worker)
        return refuse(std::move(worker.error()));
    // The ref itself is read as well, in the project and not through the worker's checkout. A
    // failed read and an empty answer are kept apart: the second means that the branch does not
    // exist.
    auto branch_tip = git::read_object_id(project, "refs/heads/" + source, "commit");
    if (!branch_tip) return refuse(branch_tip.error().message());
    if (!*branch_tip) return refuse(fmt::format("Fleet merge source branch '{}' does not exist.", source));
    if (**branch_tip != *source_head)
        return refuse(fmt::format("Fleet source branch advanced before merge (expected {}, found {}).", *source_head,
                                  **branch_tip));
    // Untracked files are listed one by one, so an edit, a staged change or a stray file each
    // gives output and refuses the merge. None of them is part of the attested commit, and the
    // merge would silently leave them out.
    auto worker_status =
        git::read_git_text(r.worker_worktree_path, {"status", "--porcelain", "--untracked-files=all"});
    if (!worker_status)
        return refuse(fmt::format("Could not verify that the Fleet worker checkout is clean: {}",
                                  worker_status.error().message()));
    if (!worker_status->empty()) return refuse("Fleet worker checkout has uncommitted or generated changes.");

    // The staging checkout is recorded until it is removed, so a crash in the
    // middle of the merge leaves none behind.
    auto const staging_branch = new_fleet_integration_branch();
    // The record is written before the checkout is made, under the same branch name, so recovery
    // knows what to look for even after a crash in the middle of the creation.
    auto record = record_fleet_workspace(project, staging_branch, *integration_head);
    if (!record) return refuse(fmt::format("Could not stage Fleet merge: {}", record.error()));
    auto staging = create_recorded_fleet_workspace(project, *integration_head, staging_branch);
    if (!staging) return refuse(fmt::format("Could not stage Fleet merge: {}", staging.error()));
    // The merge names the attested commit, not the branch, so a branch that
    // moves from here on does not change what is merged.
    auto message = fleet_merge_message(r.source, *source_head, r.expected_branch, *integration_head);
    // With --no-ff git writes a merge commit even where it could fast-forward, so the message and
    // the second parent exist to be checked below.
    auto merged = git::run_git_full_with_timeout(staging->path,
                                                 {"merge", "--no-ff", "--no-edit", "-m", message, *source_head},
                                                 std::chrono::duration_cast<std::chrono::seconds>(git::kHookDeadline).count());
    std::optional<std::string> merge_commit;
    std::string merge_error;
    // A failure is only noted here and not returned, because the staging checkout must still be
    // removed.
    if (!merged.success) {
        merge_error = fmt::format("Fleet staged merge failed: {}", merged.stderr_text);
    } else {
        auto made = git::read_object_id(staging->path, "HEAD", "commit");
        if (!made) merge_error = fmt::format("Fleet staged merge could not be read back: {}", made.error().message());
        else if (!*made) merge_error = "Fleet staged merge did not produce a commit.";
        else merge_commit = **made;
    }
    // The staging checkout goes in every case, conflicts included; its branch
    // only while it points at what the merge left.
    auto cleanup = remove_owned_fleet_workspace_at(project, staging->branch, staging->path,
                                                   merge_commit.value_or(*integration_head), true);
    // The reason of the failed merge leads the answer, and a cleanup error is added to it rather
    // than replacing it. In this case the cleanup expected the staging branch at the integration
    // head, as no merge commit was read back.
    if (!merge_commit) {
        if (cleanup) return refuse(std::move(merge_error));
        return refuse(fmt::format("{}; staged workspace cleanup failed: {}", merge_error, cleanup.error()));
    }
    if (!cleanup)
        return refuse(fmt::format("Fleet staged merge cleanup failed before integration update: {}", cleanup.error()));
    // Settling comes only after the removal succeeded. A failure to settle is logged and does not
    // stop the merge, whose commit is already made.
    if (auto settled = record->settle(); !settled)
        spdlog::warn("[fleet] {}: {}", settled.error().message, settled.error().raw);

    // Equal ids mean that the integration head already contained the worker's commit, so git made
    // no commit and there are no new parents to compare. Otherwise ^1 is the commit the merge was
    // run on and ^2 the one merged in, and the order counts. Both are readable from the project
    // after the staging checkout is gone, because linked worktrees share one object store.
    if (*merge_commit != *integration_head) {
        auto first = git::read_object_id(project, *merge_commit + "^1", "commit");
        if (!first) return refuse(first.error().message());
        if (!*first) return refuse("Fleet staged merge has no first parent.");
        auto second = git::read_object_id(project, *merge_commit + "^2", "commit");
        if (!second) return refuse(second.error().message());
        if (!*second) return refuse("Fleet staged merge has no second parent.");
        if (**first != *integration_head || **second != *source_head)
            return refuse("Fleet staged merge parents do not match the attested commits.");
    }

    // Held until the function returns. The merge above ran without it, so the integration branch
    // may have moved meanwhile; the proof is repeated here, and nothing that takes this mutex can
    // come between it and the fast-forward.
    auto write = git::lock_repo_write(project);
    if (auto again = verify_staging_identity(project, r.expected_branch, *integration_head, integration); !again)
        return refuse(std::move(again.error()));
    auto moved = exact_branch_fast_forward(integration, r.expected_branch, *integration_head, *merge_commit);
    if (!moved) return refuse(fmt::format("Fleet integration fast-forward failed: {}", moved.error()));
    // A warning does not turn the answer into a refusal: the ref has moved by then, and a refusal
    // would let the caller believe that the old head still stands.
    std::optional<std::string> warning;
    if (moved->warning)
        warning = fmt::format(
            "FATAL_UNSAFE_FLEET_STAGE: the integration ref was updated, but its checkout is not ready for another "
            "wave: {}",
            *moved->warning);
    return FleetMergeResult{*integration_head, std::move(*merge_commit), std::move(*source_head), std::move(warning)};
}

}  // namespace ravel::fleet
