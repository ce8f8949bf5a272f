/*
 * Brings a session's checkout back on its existing branch: a linked checkout still on disk is
 * matched against git's registry and handed back as registered, and otherwise one is made with
 * `git worktree add`. The repository write lock is taken first and held to the end, so the
 * registry answer, the branch tip, the prune and the add form one sequence for holders of that
 * lock. A question git leaves unanswered ends the call with an error and never counts as a no. The
 * tip read before the add is what the rollback receives when the add, or the HEAD read after it,
 * fails.
 */
#include "worktree/worktree_reattach.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_locks.h"
#include "git/repository_check.h"
#include "worktree/add_rollback.h"
#include "worktree/checkout_reads.h"
#include "worktree/disk_headroom.h"
#include "worktree/repository_identity.h"
#include "worktree/shared_provisioning.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

}  // namespace

// The path may not exist yet, so the root test is put to its nearest existing ancestor: for /m/p/s
// with only /m/p on disk, /m/p is tested.
bool lies_under_managed_root(std::filesystem::path const& path) {
    auto resolved = resolve_path_with_missing_tail(path);
    if (!resolved.is_absolute()) return false;
    // The climb below cuts off one name at a time, which gives the true parent only when no ".."
    // is left in the path.
    for (auto const& part : resolved)
        if (part == "..") return false;
    std::filesystem::path existing = resolved;
    std::error_code ec;
    // An entry that cannot be examined counts as missing here, so the climb goes on; the file
    // system root is its own parent, which ends the loop with false.
    while (!std::filesystem::exists(existing, ec)) {
        if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
        existing = existing.parent_path();
    }
    return is_under_any_ravelthorn_root(existing);
}

std::expected<WorktreeInfo, GitOpError> reattach_worktree(std::filesystem::path const& project,
                                                          std::filesystem::path const& checkout,
                                                          std::string const& branch_in) {
    HandoffMutex::Guard write = git::lock_repo_write(project);
    if (auto const check = git::check_work_tree(project); !check.readable()) return git::not_a_work_tree(check);
    // The trimmed name is used throughout, for the comparison with the registry as well as for
    // git; a name of blanks only is refused below.
    std::string branch(trim(branch_in));
    if (branch.empty()) return op_error(GitErrorKind::InvalidName, "No branch to reattach.");

    // Only checkouts in the managed worktree folders are taken over or
    // recreated, never one inside the project: the stored path may come from
    // a session row or the front end, and may name the user's own checkout.
    if (!lies_under_managed_root(checkout) || worktree_root_overlaps_project(checkout, project))
        return op_error(GitErrorKind::Unknown, "Couldn't reattach the isolated workspace.",
                        fmt::format("Refused to reattach {} outside the managed worktree folders.", checkout.string()));

    // Whether a live checkout stands there decides between taking it over
    // and making one: without git's answer, neither.
    auto checkout_inside = read_work_tree(checkout);
    if (!checkout_inside) return unanswered_write(checkout_inside.error());
    // Where no work tree stands, the second question is not asked and false stands in for its
    // answer. False leads on to the add, where prepare_worktree_target has the say over whatever
    // occupies the path.
    auto linked = *checkout_inside ? is_linked_worktree(checkout) : std::expected<bool, std::string>(false);
    if (!linked) return unanswered_write(linked.error());
    if (*linked) {
        auto registry = list_worktrees_checked(project);
        if (!registry) return op_error(GitErrorKind::Unknown, "Couldn't verify the recovered isolated workspace.", registry.error());
        for (auto const& record : *registry) {
            if (!registry_contains_worktree_path({record}, checkout)) continue;
            // Takeover needs an unlocked checkout with a HEAD on exactly the expected branch. A
            // detached one has no branch and is refused, as is one switched from "a" to "b";
            // neither is touched.
            if (record.locked || !record.head_sha || !record.branch || *record.branch != branch)
                return op_error(GitErrorKind::DirtyTree,
                                "The recovered isolated workspace is incomplete or belongs to another branch. Ravelthorn "
                                "kept it unchanged.",
                                fmt::format("path={} locked={} head={} branch={} expectedBranch={}", record.path,
                                       record.locked, optional_debug_form(record.head_sha), optional_debug_form(record.branch),
                                       branch));
            // Provisioning has no say in the answer: the record is returned whether or not there
            // is a dependency path.
            if (auto dependency_path = effective_dependency_worktree_path(project, checkout))
                provision_worktree_shared_state(project, *dependency_path);
            return record;
        }
        // Git calls the checkout linked but this project does not list it, as with a worktree of
        // another repository, so it is neither adopted nor added over.
        return op_error(GitErrorKind::Unknown, "Couldn't verify the recovered isolated workspace.",
                        "The linked checkout is absent from Git's checked worktree registry.");
    }

    // Two layers: an outer error means git gave no answer, an empty inner value means the branch
    // is gone. Only the latter becomes BranchNotFound.
    auto tip = read_branch_tip(project, branch);
    if (!tip)
        return op_error(GitErrorKind::Unknown, "Couldn't verify the session branch before reattaching its workspace.",
                        tip.error().message());
    if (!*tip)
        return op_error(GitErrorKind::BranchNotFound,
                        "The session's branch no longer exists \u2014 starting a fresh isolated workspace.");

    // A registration left behind by a vanished checkout can make git refuse the add for the same
    // path or branch. An unread registry ends the call; another prune refusal is only logged and
    // the add is still tried.
    if (auto pruned = prune_managed_registrations(project); !pruned) {
        if (pruned.error().unread) return std::unexpected(pruned.error().unread->refusal());
        spdlog::info("[worktree] {}", pruned.error().text);
    }
    std::error_code ec;
    std::filesystem::create_directories(checkout.parent_path(), ec);
    if (auto free = prepare_worktree_target(checkout); !free) return std::unexpected(free.error());

    std::string const path_text = utf8_lossy(checkout.native());
    // The branch already exists, so it is named without -b; --end-of-options keeps a name starting
    // with "-" from being read as an option.
    auto added = git::run_git_full_with_timeout(project, {"worktree", "add", "--end-of-options", path_text, branch}, 120);
    if (added.success) {
        // The answer's HEAD is git's: a checkout whose HEAD git would not
        // tell is rolled back.
        auto head = git::read_git_text(checkout, {"rev-parse", "HEAD"});
        if (!head) {
            bool rolled_back = cleanup_failed_worktree_add(project, checkout, branch, FailedAddBranch{false, **tip});
            return op_error(GitErrorKind::Unknown,
                            failed_worktree_add_message("Couldn't reattach the isolated workspace.", std::nullopt,
                                                        rolled_back, checkout, branch, "reattach"),
                            head.error().message());
        }
        if (auto dependency_path = effective_dependency_worktree_path(project, checkout))
            provision_worktree_shared_state(project, *dependency_path);
        WorktreeInfo info;
        info.path = path_text;
        info.branch = branch;
        info.head_sha = *head;
        info.managed = is_under_any_ravelthorn_root(checkout);
        return info;
    }
    spdlog::error("[worktree] `git worktree add` (reattach) failed at {}: {}", path_text, added.stderr_text);
    std::optional<std::string> detail;
    // The disk is measured before the rollback, which may free the very space the add lacked. Only
    // a low-disk refusal becomes the detail; otherwise git's error text is searched for one.
    if (auto headroom = ensure_session_disk_headroom(project, "worktree", path_text, branch);
        !headroom && headroom.error().starts_with("lowDiskSpace:"))
        detail = headroom.error();
    if (!detail) detail = low_disk_detail(added.stderr_text, checkout, checkout);
    bool rolled_back = cleanup_failed_worktree_add(project, checkout, branch, FailedAddBranch{false, **tip});
    return op_error(GitErrorKind::Unknown,
                    failed_worktree_add_message("Couldn't reattach the isolated workspace.", detail, rolled_back, checkout,
                                           branch, "reattach"),
               added.stderr_text);
}

}  // namespace ravel::worktree
