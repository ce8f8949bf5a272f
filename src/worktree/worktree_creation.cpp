/*
 * Makes a new branch with a linked checkout and stops with a typed error at the first step it
 * cannot confirm. Two entry points feed one internal function that judges the project, the
 * reviewed values and the branch name, picks a path, asks for admission, prepares the disk, runs
 * the add and verifies the result. A refusal before the add has no new branch or checkout to undo;
 * a failure from the add onwards runs the rollback first. The reviewed source is compared both
 * before and after the add, and provisioning waits until the checkout is accepted.
 */
#include "worktree/worktree_creation.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/source_changes.h"
#include "worktree/add_rollback.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"
#include "worktree/shared_provisioning.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

// Leads the message of the errors about a missing or changed review, but stands alone as the
// detail when the reviewed values are incomplete.
constexpr std::string_view kStale = "WORKTREE_SOURCE_STALE";

// Blank text becomes an empty string, not an absent value. The difference matters below: a source
// state of "  " counts as given and is refused as incomplete, while an absent one may mean that no
// review was sent.
std::optional<std::string> trimmed(std::optional<std::string> const& v) {
    if (!v) return std::nullopt;
    return std::string(trim(*v));
}

// With admission_form false, the arguments precondition_required, pre and admission are ignored,
// so the plain form can pass empty ones.
std::expected<WorktreeInfo, GitOpError> create(std::filesystem::path const& project, std::string const& branch_in,
                                               std::optional<std::string> const& base, bool admission_form,
                                               bool precondition_required, SourcePrecondition const& pre,
                                               AdmissionCheck const& admission) {
    using Kind = WorktreeReadiness::Kind;
    // Readiness of the project at the base (or HEAD).
    auto readiness = worktree_readiness(project, base);
    switch (readiness.kind) {
    // A repository git refuses answers with git's own words and remedy.
    case Kind::NotAWorkTree: return git::not_a_work_tree(project);
    case Kind::RevisionUnresolved:
        // When only the given base fails to resolve and the project is ready at HEAD, advice to
        // save a first checkpoint would mislead. Leaving the switch lets the start commit lookup
        // further down report the bad base by name.
        if (base && worktree_readiness(project, std::nullopt).kind == Kind::Ready) break;
        return op_error(GitErrorKind::NoCommits, "Save a first checkpoint before creating an isolated workspace.",
                        fmt::format("Git revision \"{}\" does not resolve to a tree.", base.value_or("HEAD")));
    // The opened project can be a subfolder of its repository. If that folder is not in the
    // revision's tree, a checkout of the revision would not contain it, even though the revision
    // itself resolves.
    case Kind::ProjectPathMissing:
        return op_error(GitErrorKind::NoCommits,
                        "Save the opened project in a Git commit before creating an isolated workspace.",
                        fmt::format("Git revision \"{}\" does not contain project path \"{}\".", base.value_or("HEAD"),
                               readiness.detail));
    case Kind::PrefixUnavailable:
        return op_error(GitErrorKind::Unknown, "Couldn't verify the opened project for worktree isolation.", readiness.detail);
    case Kind::Unanswered: return unanswered_write(readiness.detail);
    case Kind::Ready: break;
    }

    // The source precondition (admission form).
    std::optional<SourcePrecondition> precondition;
    if (admission_form) {
        auto head = trimmed(pre.expected_head), snap = trimmed(pre.expected_snapshot),
             state = trimmed(pre.expected_source_state);
        auto incomplete = [] {
            return op_error(GitErrorKind::InvalidName,
                            "The isolated-workspace source review is incomplete. Review the project again.",
                            std::string(kStale));
        };
        // The three reviewed values count only as a set. A head without a state is incomplete;
        // none of the three is an error only if precondition_required is set, and otherwise
        // creation goes on with no source comparison at all.
        if (!state) {
            if (head || snap) return incomplete();
            if (precondition_required)
                return op_error(GitErrorKind::DirtyTree,
                                fmt::format("{}: Review the current project before creating this isolated workspace.", kStale),
                                "A committed source checkout requires the complete HEAD, snapshot, and source-state "
                                "precondition tuple.");
        } else {
            if (!head || !snap || head->empty() || snap->empty() || state->empty()) return incomplete();
            precondition = SourcePrecondition{head, snap, state};
        }
    }

    // The branch name.
    std::string branch(trim(branch_in));
    if (branch.empty()) return op_error(GitErrorKind::InvalidName, "Give the isolated workspace a branch name.");
    // A name that begins with "-" would be read by git as an option.
    auto const bad_name = [&](std::string raw) {
        return op_error(GitErrorKind::InvalidName,
                        "That branch name won't work \u2014 avoid spaces and symbols like ~ ^ : ? *.", std::move(raw));
    };
    // The bare name has to be tested: the ref check that follows puts refs/heads/ in front, which
    // hides a leading dash, whereas the add passes the name bare after -b.
    if (git::looks_like_option(branch)) return bad_name({});
    // check-ref-format says a name is no ref name by status 1, without words.
    auto format = git::read_git(project, {"check-ref-format", "refs/heads/" + branch},
                                {.answers = {git::GitExitAnswer{1, {}}}});
    if (!format) return std::unexpected(format.error().refusal());
    if (format->code != 0) return bad_name(std::string(trim(format->err)));
    // The rollback of a failed add deletes the branch it made: a branch
    // whose absence git did not say may be the user's.
    auto existing = read_branch_tip(project, branch);
    if (!existing) return std::unexpected(existing.error().refusal());
    if (*existing)
        return op_error(GitErrorKind::BranchExists, fmt::format("A branch called \"{}\" already exists.", branch));

    // Root and path.
    auto root = worktrees_root_for();
    // Refused before create_directories runs, so an overlapping root does not get a new folder
    // inside the project.
    if (worktree_root_overlaps_project(root, project))
        return op_error(GitErrorKind::Unknown, "The isolated workspace location overlaps the project.",
                        "Choose a dedicated folder in Settings that neither contains nor is inside the project.");
    auto path = worktree_path_under_root(root, project.string(), branch);
    std::string const path_text = utf8_lossy(path.native());

    // Admission.
    if (admission_form && admission) {
        // Asked before the parent directory is made and the add starts, so a refusal costs no disk
        // work here. The check's own text becomes the error message, and the same check may be
        // called a second time if the add fails.
        auto admitted = admission();
        if (!admitted) return op_error(GitErrorKind::Unknown, admitted.error());
    }

    // Parent directory, stale registrations, a free target.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return op_error(GitErrorKind::Unknown, "Couldn't prepare the worktree location.", os_error_text(ec));
    // Pruning comes before the add because git refuses a path that is still registered to a
    // missing worktree. Only a failure carrying an unread git answer ends the creation; another
    // prune failure is logged and the work goes on.
    if (auto pruned = prune_managed_registrations(project); !pruned) {
        if (pruned.error().unread) return std::unexpected(pruned.error().unread->refusal());
        spdlog::info("[worktree] {}", pruned.error().text);
    }
    if (auto free = prepare_worktree_target(path); !free) return std::unexpected(free.error());

    // The project is still what was reviewed.
    auto matches = [&](git::WorktreeSourceChanges const& c) {
        // Dereferences precondition, so it may be called only where one is set. An id missing from
        // the collected changes counts as a mismatch.
        return c.head_sha && c.source_snapshot_sha && c.source_state_sha && *c.head_sha == *precondition->expected_head &&
               *c.source_snapshot_sha == *precondition->expected_snapshot &&
               *c.source_state_sha == *precondition->expected_source_state;
    };
    // Comparing here, after the preparations and just before the add, keeps a stale review from
    // producing a checkout that must be removed again. A source that cannot be collected is
    // treated like a changed one.
    if (precondition) {
        auto collected = git::collect_worktree_source_changes(project);
        if (!collected)
            return op_error(GitErrorKind::DirtyTree,
                            fmt::format("{}: The project changed while the isolated workspace was being prepared. Review the "
                                   "current files and try again.",
                                   kStale),
                       collected.error());
        if (!matches(*collected))
            return op_error(GitErrorKind::DirtyTree,
                            fmt::format("{}: The project changed after you reviewed it. Review the current files before "
                                   "creating the isolated workspace.",
                                   kStale),
                       fmt::format("expected HEAD {}, snapshot {}, and source state {}; found HEAD {}, snapshot {}, and "
                                   "source state {}",
                                   *precondition->expected_head, *precondition->expected_snapshot,
                                   *precondition->expected_source_state, optional_debug_form(collected->head_sha),
                                   optional_debug_form(collected->source_snapshot_sha),
                                   optional_debug_form(collected->source_state_sha)));
    }

    // The start commit, resolved before it reaches git as an argument.
    std::optional<std::string> start = base ? base : (precondition ? precondition->expected_head : std::nullopt);
    // An explicit base wins over the reviewed HEAD, and plain HEAD is the fallback. Peeling to a
    // commit turns an annotated tag into the commit it points to, so the id can be compared with a
    // checkout's HEAD and handed to the rollback.
    auto start_commit = read_peeled_id(project, start.value_or("HEAD"), "commit");
    if (!start_commit) return std::unexpected(start_commit.error().refusal());
    std::optional<std::string> const expected_tip = *start_commit;
    if (start && !expected_tip)
        return op_error(GitErrorKind::Unknown, "Couldn't create the isolated workspace.",
                        fmt::format("Git revision \"{}\" does not resolve to a commit.", *start));

    // The add.
    std::vector<std::string> add = {"worktree", "add", "-b", branch, "--end-of-options", path_text};
    // Git gets the resolved id and not the name, so a base branch that moves after the lookup
    // cannot shift the start commit.
    if (start) add.push_back(*expected_tip);
    auto added = git::run_git_full_with_timeout(project, add, 120);
    if (!added.success) {
        spdlog::error("[worktree] `git worktree add -b {}` failed at {}: {}", branch, path_text, added.stderr_text);
        std::optional<std::string> detail;
        // The disk may have filled up during the add, so admission is asked again. Only a
        // "lowDiskSpace:" answer is used, since another refusal would not explain git's failure;
        // without one, git's error text is examined for a space problem.
        if (admission_form && admission) {
            auto again = admission();
            if (!again && again.error().starts_with("lowDiskSpace:")) detail = again.error();
        }
        if (!detail) detail = low_disk_detail(added.stderr_text, path, std::nullopt);
        // Runs before the error is built because the message depends on whether the cleanup
        // worked. Git's own error text stays the detail either way.
        bool rolled_back = cleanup_failed_worktree_add(project, path, branch, FailedAddBranch{true, expected_tip});
        return op_error(GitErrorKind::Unknown,
                        failed_worktree_add_message("Couldn't create the isolated workspace.", detail, rolled_back, path,
                                               branch, "create"),
                   added.stderr_text);
    }

    // What the add made: the new checkout's HEAD is the answer's, and a
    // checkout whose HEAD git would not tell is rolled back.
    auto created = git::read_git_text(path, {"rev-parse", "HEAD"});
    if (!created) {
        bool rolled_back = cleanup_failed_worktree_add(project, path, branch, FailedAddBranch{true, expected_tip});
        return op_error(GitErrorKind::Unknown,
                        failed_worktree_add_message("Couldn't create the isolated workspace.", std::nullopt,
                                                    rolled_back, path, branch, "create"),
                        created.error().message());
    }
    std::optional<std::string> const created_head = *created;

    // The project did not change during the add.
    if (precondition) {
        auto collected = git::collect_worktree_source_changes(project);
        // The new HEAD is compared as well as the project. If the review names commit A but base
        // resolves to B, the checkout starts at B and is rolled back even though the project has
        // not changed.
        bool stands = *created_head == *precondition->expected_head && collected && matches(*collected);
        if (!stands) {
            std::string live = collected ? fmt::format("HEAD {}, snapshot {}, source state {}",
                                                       optional_debug_form(collected->head_sha),
                                                       optional_debug_form(collected->source_snapshot_sha),
                                                       optional_debug_form(collected->source_state_sha))
                                         : collected.error();
            bool rolled_back = cleanup_failed_worktree_add(project, path, branch, FailedAddBranch{true, expected_tip});
            // If the cleanup failed, that is reported instead of the stale review: the advice to
            // try again would not fit while a leftover branch or folder could block the next
            // attempt.
            if (!rolled_back)
                return op_error(GitErrorKind::Unknown,
                                failed_worktree_add_message("", std::nullopt, false, path, branch, "sourceRevalidation"), live);
            return op_error(GitErrorKind::DirtyTree,
                            fmt::format("{}: The project changed while the isolated workspace was being created. Review the "
                                   "current files and try again.",
                                   kStale),
                       fmt::format("expected created/source HEAD {}, snapshot {}, and source state {}; created HEAD {}; "
                                   "live source {}",
                                   *precondition->expected_head, *precondition->expected_snapshot,
                                   *precondition->expected_source_state, optional_debug_form(created_head), live));
        }
    }

    // The project's installed dependencies and environment files.
    if (auto dependency_path = effective_dependency_worktree_path(project, path))
        provision_worktree_shared_state(project, *dependency_path);
    else
        spdlog::warn("[worktree-deps] could not resolve nested dependency workspace: {}", dependency_path.error());

    // The answer.
    WorktreeInfo info;
    // An unresolved dependency path has only been logged by now, so the caller still gets a usable
    // answer for a checkout without shared dependencies.
    info.path = path_text;
    info.branch = branch;
    // The id read back from the new checkout, not the one requested for the add.
    info.head_sha = created_head;
    info.managed = is_under_any_ravelthorn_root(path);
    return info;
}

}  // namespace

// No precondition is built on this route, so both source comparisons are skipped and uncommitted
// project changes do not stop the creation through them.
std::expected<WorktreeInfo, GitOpError> create_worktree(std::filesystem::path const& project, std::string const& branch,
                                                        std::optional<std::string> const& base) {
    return create(project, branch, base, false, false, {}, {});
}

// An empty admission function is accepted and skips that check. A partly filled precondition is
// refused even when precondition_required is false.
std::expected<WorktreeInfo, GitOpError> create_worktree_checked_with_admission(
    std::filesystem::path const& project, std::string const& branch, std::optional<std::string> const& base,
    bool precondition_required, SourcePrecondition const& precondition, AdmissionCheck const& admission) {
    return create(project, branch, base, true, precondition_required, precondition, admission);
}

}  // namespace ravel::worktree
