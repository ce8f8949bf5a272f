/*
 * Checks that a commit is contained in a base branch and, on request, deletes the source branch
 * that pointed at it. The deletion runs the proof first, looks for a checkout holding the branch,
 * removes the ref by compare-and-swap, then repeats the checkout look, the proof and the checkout
 * look once more. No lock is taken here, so safety against other writers rests on reading refs
 * twice and on git's own old-value checks. Once the ref is gone, a failed step goes through one of
 * two helpers that try to recreate it and build the error from what they find. A git run that gave
 * no answer is passed on as an error and never read as "no branch" or "no holder".
 */
#include "handover/branch_integration.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "handover/checkout_readers.h"
#include "handover/merge_guards.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;

// Asks for existence first and reads the tip in a second run, so that a missing branch comes back
// as an empty optional while a failure of either run stays an error.
std::expected<std::optional<std::string>, git::GitOpError> strict_local_branch_tip_optional(
    std::filesystem::path const& project, std::string const& branch) {
    // No such branch: status 1, no word.
    auto run = git::read_git(project, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch},
                             {.answers = {git::kQuietAbsence}});
    if (!run) return git::refuse_unanswered(run.error());
    // Status 1 was declared above as an accepted answer, so it arrives here as a result and not as
    // an error; it is the one outcome taken to mean that the branch does not exist.
    if (run->code == 1) return std::optional<std::string>();
    auto tip = strict_local_branch_tip(project, branch);
    if (!tip) return std::unexpected(tip.error());
    return std::optional<std::string>(std::move(*tip));
}

// The checkout that has the branch checked out: the project itself, or a
// linked worktree (none only where git answered so).
std::expected<std::optional<std::string>, git::GitOpError> source_branch_checkout_holder(
    std::filesystem::path const& project, std::string const& branch) {
    // The project's own checkout is asked first, and its path is the holder when it has the
    // branch; the worktree lookup runs only when it does not.
    auto current = git::read_checked_out_branch(project);
    if (!current) return git::refuse_unanswered(current.error());
    if (*current == branch) return std::optional<std::string>(project.string());
    auto holder = git::read_branch_worktree_holder(project, branch);
    if (!holder) return git::refuse_unanswered(holder.error());
    return std::move(*holder);
}

// The ref's commit for a raw text: the id, none, or why git gave no answer.
std::string live_ref_text(git::GitRead<std::optional<std::string>> const& live) {
    return live ? optional_debug_form(*live) : live.error().message();
}

git::GitRead<std::optional<std::string>> live_ref(std::filesystem::path const& project, std::string const& ref) {
    return read_revision(project, ref);
}

// Recreates ref at commit only while no ref of that name exists; git's error
// output when that fails.
std::expected<void, std::string> restore_ref(std::filesystem::path const& project, std::string const& ref,
                                             std::string const& commit) {
    // An old value of all zeros tells update-ref that the ref must not exist yet, so a branch
    // someone recreated meanwhile is not overwritten. The zeros are as long as the commit id, 40
    // for SHA-1 and 64 for SHA-256, which keeps the call right in either kind of repository.
    auto run = git::run_git_full(project, {"update-ref", ref, commit, std::string(commit.size(), '0')});
    if (!run.success) return std::unexpected(run.stderr_text);
    return {};
}

// Turns a failure found after the deletion into the error to report, trying the restore first.
// Restored, the error keeps its own kind and files. Not restored, the live ref decides: absent or
// unreadable gives Unknown, since the branch may be lost, and present gives BranchMismatch, since
// another writer's ref now stands there and is left alone.
git::GitOpError post_delete_failure_with_restore(std::filesystem::path const& project, std::string const& ref,
                                                 std::string const& commit, git::GitOpError error) {
    // A proof git gave no answer to did not change: it could not be read,
    // and the run is named.
    bool const unread = is_no_answer_refusal(error);
    std::string_view const proof =
        unread ? "The final cleanup proof could not be read" : "The final cleanup proof changed";
    std::string const failure =
        unread ? error.raw : fmt::format("{} ({})", error.message, error.raw);
    auto restored = restore_ref(project, ref, commit);
    if (restored)
        return git::GitOpError{error.kind,
                               fmt::format("{} after ref deletion. The exact feature branch was restored and kept.",
                                           proof),
                               fmt::format("post-delete failure: {}", failure), std::move(error.files)};
    // Read only after the restore failed, because that failure alone does not tell whether the ref
    // is still missing or was taken by someone else.
    auto live = live_ref(project, ref);
    std::string raw = fmt::format("post-delete failure: {}; ref restore failed: {}; live ref: {}", failure,
                                  restored.error(), live_ref_text(live));
    // The order matters: live may hold an error, and only a successful read may be dereferenced to
    // see whether a commit was found.
    if (!live || !*live)
        return git::GitOpError{GitErrorKind::Unknown,
                               fmt::format("{} after ref deletion and the exact feature branch could not be restored "
                                           "automatically. Inspect the repository before continuing.",
                                           proof),
                               std::move(raw), std::move(error.files)};
    return git::GitOpError{GitErrorKind::BranchMismatch,
                           fmt::format("{} and another writer recreated or moved the feature branch. That live ref was "
                                       "preserved.",
                                       proof),
                           std::move(raw), std::move(error.files)};
}

// The counterpart for a checkout that took the branch around the deletion. It makes the same
// three-way choice, but a successful restore is reported as BranchInUse, and the holder's path
// goes into the error's files in each case.
git::GitOpError checked_out_after_guarded_delete_error(std::filesystem::path const& project, std::string const& ref,
                                                       std::string const& commit, std::string const& holder) {
    auto restored = restore_ref(project, ref, commit);
    if (restored)
        return git::GitOpError{GitErrorKind::BranchInUse,
                               "The feature branch became checked out while cleanup was running. Its exact ref was "
                               "restored and kept.",
                               fmt::format("checkout holder: {}", holder), {holder}};
    auto live = live_ref(project, ref);
    std::string raw = fmt::format("checkout holder: {}; ref restore failed: {}; live ref: {}", holder, restored.error(),
                                  live_ref_text(live));
    if (!live || !*live)
        return git::GitOpError{GitErrorKind::Unknown,
                               "The feature branch became checked out while cleanup was running and its ref could not "
                               "be restored automatically. The exact commit remains integrated in the base; inspect "
                               "the checkout before continuing.",
                               std::move(raw), {holder}};
    return git::GitOpError{GitErrorKind::BranchMismatch,
                           "The feature branch was recreated or moved while cleanup was running. The live ref was "
                           "preserved.",
                           std::move(raw), {holder}};
}

}  // namespace

// The reads are nested: source, base, ancestry, base, source. Both branches are therefore known to
// read the same before and after the ancestry check, and a difference ends in BranchMismatch
// instead of a result. A tip that is not contained is no error; it comes back with integrated
// false, and the caller must look at that field.
std::expected<BranchIntegrationProof, git::GitOpError> verify_branch_integration_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& expected_source_tip,
    std::string const& base_branch) {
    if (auto const check = git::check_work_tree(project); !check.readable()) return git::not_a_work_tree(check);
    std::string const source(trim(source_branch));
    std::string const base(trim(base_branch));
    if (source.empty() || base.empty())
        return git::op_error(GitErrorKind::InvalidName, "Both the source and base branch names are required.");
    // The expected tip is resolved to a commit before anything is compared, so the comparisons
    // below use git's id and not the caller's text.
    auto tip = require_existing_git_object(project, "expected source tip", expected_source_tip, "commit");
    if (!tip) return std::unexpected(tip.error());

    auto first_source = strict_local_branch_tip_optional(project, source);
    if (!first_source) return std::unexpected(first_source.error());
    // A missing source branch passes, since the proof is about the commit and not the name. Only a
    // branch that exists at another commit is refused.
    if (*first_source && **first_source != *tip)
        return git::op_error(GitErrorKind::BranchMismatch,
                             "The source branch changed after its integration was reviewed.",
                             fmt::format("expected {}, found {}", *tip, **first_source));
    auto base_head = strict_local_branch_tip(project, base);
    if (!base_head) return std::unexpected(base_head.error());
    // Ancestry is asked of the two ids already read and not of branch names, so a branch moving
    // during the call cannot change which commits are compared.
    auto integrated = git::strict_is_ancestor(project, *tip, *base_head);
    if (!integrated) return std::unexpected(integrated.error());
    auto second_base = strict_local_branch_tip(project, base);
    if (!second_base) return std::unexpected(second_base.error());
    if (*second_base != *base_head)
        return git::op_error(GitErrorKind::BranchMismatch,
                             "The base branch moved while integration was being verified.",
                             fmt::format("{} no longer points at {}", base, *base_head));
    auto second_source = strict_local_branch_tip_optional(project, source);
    if (!second_source) return std::unexpected(second_source.error());
    // The optionals are compared whole: absent and absent are equal, while absent and then present
    // at the expected tip counts as a change, even though the first check would have accepted that
    // tip.
    if (*second_source != *first_source)
        return git::op_error(GitErrorKind::BranchMismatch,
                             "The source branch appeared, disappeared, or moved while integration was being verified.",
                             fmt::format("{} changed from {} to {}", source, optional_debug_form(*first_source),
                                         optional_debug_form(*second_source)));
    return BranchIntegrationProof{source, *tip, second_source->has_value(), base, *base_head, *integrated};
}

std::expected<BranchIntegrationProof, git::GitOpError> delete_integrated_branch_guarded_inner(
    std::filesystem::path const& project, std::string const& source_branch, std::string const& expected_source_tip,
    std::string const& base_branch) {
    // A branch contains its own tip, so with equal names the proof would succeed and the base
    // branch itself would be deleted. Both names are trimmed here because the proof trims them
    // too.
    if (trim(source_branch) == trim(base_branch))
        return git::op_error(GitErrorKind::InvalidName, "The feature branch and base branch must be different.");
    auto first = verify_branch_integration_inner(project, source_branch, expected_source_tip, base_branch);
    if (!first) return first;
    if (!first->integrated)
        return git::op_error(GitErrorKind::UnmergedBranch,
                             "The exact feature commit is not part of the live base branch. The branch was kept.",
                             fmt::format("{} is not an ancestor of {} at {}", first->source_tip, first->base_branch,
                                         first->base_head));
    std::string const source(trim(source_branch));
    // This has to be asked separately because update-ref, unlike git branch -d, deletes a ref even
    // while a checkout stands on it.
    auto const holder = source_branch_checkout_holder(project, source);
    if (!holder) return std::unexpected(holder.error());
    if (*holder)
        return std::unexpected(git::GitOpError{GitErrorKind::BranchInUse,
                                               "The feature branch is checked out in a workspace. It was kept.",
                                               fmt::format("checkout holder: {}", **holder), {**holder}});
    // Nothing is left to delete, so the first proof is the result. This comes after the holder
    // check, so a checkout that still names the missing branch is refused first.
    if (!first->source_branch_exists) return first;

    std::string const ref = "refs/heads/" + source_branch;
    // A reference into first, used by the later restores, so first must stay alive and unmoved
    // until the function returns.
    std::string const& tip = first->source_tip;
    // Passing the tip as the old value makes git delete the ref only while it still holds that
    // commit; a commit added to the branch since the proof makes the deletion fail instead of
    // being dropped.
    auto deleted = git::run_git_full(project, {"update-ref", "-d", ref, tip});
    if (!deleted.success) {
        auto live = live_ref(project, ref);
        bool const still = live && *live == tip;
        // A ref still at the tip, or one that cannot be read, shows no change by others and gives
        // Unknown; a ref read as moved or gone gives BranchMismatch.
        return git::op_error(still || !live ? GitErrorKind::Unknown : GitErrorKind::BranchMismatch,
                             "The feature branch changed or could not be deleted with its exact reviewed identity. It "
                             "was kept.",
                             fmt::format("update-ref CAS failed: {}; expected {}, live {}", deleted.stderr_text, tip,
                                         live_ref_text(live)));
    }
    // From here the branch is deleted: a proof that fails, or that git gave
    // no answer to, puts it back.
    auto const held_after = source_branch_checkout_holder(project, source);
    // A checkout may have taken the branch between the first look and the deletion, which would
    // leave it on a branch without a commit, so the question is asked again.
    if (!held_after)
        return std::unexpected(post_delete_failure_with_restore(project, ref, tip, held_after.error()));
    if (*held_after) return std::unexpected(checked_out_after_guarded_delete_error(project, ref, tip, **held_after));
    auto second = verify_branch_integration_inner(project, source_branch, tip, base_branch);
    if (!second) return std::unexpected(post_delete_failure_with_restore(project, ref, tip, std::move(second.error())));
    // The source can exist here only at the reviewed tip, as another commit would already have
    // failed the proof. The restore then finds the name taken, fails, and the caller gets
    // BranchMismatch with that ref untouched. If instead the base was rewound and integrated is
    // false, the ref is missing and is put back.
    if (second->source_branch_exists || !second->integrated)
        return std::unexpected(post_delete_failure_with_restore(
            project, ref, tip,
            git::GitOpError{GitErrorKind::BranchMismatch, "The feature branch cleanup could not be positively verified.",
                            fmt::format("source exists={}, integrated={}, base head={}", second->source_branch_exists,
                                        second->integrated, second->base_head),
                            {}}));
    // The second proof takes several git runs, during which a checkout could again take the
    // branch, so the holder is asked for once more before success is reported.
    auto const held_last = source_branch_checkout_holder(project, source);
    if (!held_last) return std::unexpected(post_delete_failure_with_restore(project, ref, tip, held_last.error()));
    if (*held_last) return std::unexpected(checked_out_after_guarded_delete_error(project, ref, tip, **held_last));
    // The proof taken after the deletion is returned, so its source_branch_exists is false and its
    // base_head is the newer reading.
    return second;
}

}  // namespace ravel::handover
