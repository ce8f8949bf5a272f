/*
 * Undoes a failed "git worktree add" without deleting anything that may hold a user's work, and
 * words the resulting errors. The rollback goes from the checkout to the registry to the branch,
 * and each stage must be confirmed before the next: the branch is judged only once the directory
 * is gone and git no longer lists it. An unreadable state counts as a reason to keep things, not
 * as absence. clear_empty_worktree_debris is the shared primitive, used both before an add,
 * through prepare_worktree_target, and during the rollback.
 */
#include "worktree/add_rollback.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "json/json.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

using git::GitErrorKind;
using git::GitOpError;

std::string_view debris_outcome_name(WorktreeDebrisOutcome o) {
    switch (o) {
    case WorktreeDebrisOutcome::Missing: return "Missing";
    case WorktreeDebrisOutcome::RemovedEmpty: return "RemovedEmpty";
    case WorktreeDebrisOutcome::PreservedOccupied: return "PreservedOccupied";
    case WorktreeDebrisOutcome::PreservedLiveWorktree: return "PreservedLiveWorktree";
    case WorktreeDebrisOutcome::PreservedOutsideManagedRoot: return "PreservedOutsideManagedRoot";
    }
    return "";
}

// Removes path only if it is a real, empty directory under a managed root and not a linked
// worktree. The checks run from cheap to costly, and each early return leaves the disk unchanged.
// The error case means the state could not be determined, which callers treat as "keep".
std::expected<WorktreeDebrisOutcome, std::string> clear_empty_worktree_debris(std::filesystem::path const& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to an empty directory counts as occupied and
    // is left alone. Only ENOENT proves absence; another error, such as denied access, must not be
    // read as Missing.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return WorktreeDebrisOutcome::Missing;
        return std::unexpected(os_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return WorktreeDebrisOutcome::PreservedOccupied;
    if (!is_under_any_ravelthorn_root(path)) return WorktreeDebrisOutcome::PreservedOutsideManagedRoot;
    auto inside = read_work_tree(path);
    if (!inside) return std::unexpected(inside.error());
    // Being in a work tree does not preserve the directory by itself; only a linked worktree does.
    // Otherwise the emptiness check decides.
    if (*inside) {
        auto linked = is_linked_worktree(path);
        if (!linked) return std::unexpected(linked.error());
        if (*linked) return WorktreeDebrisOutcome::PreservedLiveWorktree;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    if (it != std::filesystem::directory_iterator()) return WorktreeDebrisOutcome::PreservedOccupied;
    // rmdir removes only an empty directory: anything written into it since
    // the listing keeps it in place.
    if (::rmdir(path.c_str()) != 0) {
        // POSIX lets rmdir report a non-empty directory with either code.
        if (errno == ENOTEMPTY || errno == EEXIST) return WorktreeDebrisOutcome::PreservedOccupied;
        return std::unexpected(os_error_text(errno));
    }
    return WorktreeDebrisOutcome::RemovedEmpty;
}

std::expected<void, GitOpError> prepare_worktree_target(std::filesystem::path const& target) {
    auto outcome = clear_empty_worktree_debris(target);
    if (!outcome)
        return std::unexpected(GitOpError::make(GitErrorKind::Unknown,
                                                "Couldn't safely inspect a leftover workspace directory. Nothing was deleted.",
                                                outcome.error()));
    // Both outcomes mean that the path is free for git to create. The rest become a DirtyTree
    // error whose detail names the outcome, as in "Preserved /a/b (PreservedOccupied)".
    if (*outcome == WorktreeDebrisOutcome::Missing || *outcome == WorktreeDebrisOutcome::RemovedEmpty) return {};
    return std::unexpected(GitOpError::make(GitErrorKind::DirtyTree,
                                            "The isolated workspace location already exists. Ravelthorn kept it unchanged.",
                                            fmt::format("Preserved {} ({})", target.string(), debris_outcome_name(*outcome))));
}

namespace {

// The branch's commit id, nothing when git says it does not exist, or the
// text naming the run that gave no answer.
std::expected<std::optional<std::string>, std::string> branch_tip_checked(std::filesystem::path const& repo,
                                                                          std::string const& branch) {
    auto tip = read_branch_tip(repo, branch);
    if (!tip) return std::unexpected(tip.error().message());
    return *tip;
}

}  // namespace

// True only when the checkout is gone, the registry does not list it, and the branch is as it
// should be: a fresh one absent, a reattached one still at its expected tip. On false something
// was kept or could not be confirmed, and failed_worktree_add_message then reports an incomplete
// rollback.
bool cleanup_failed_worktree_add(std::filesystem::path const& repo, std::filesystem::path const& checkout,
                                 std::string const& branch, FailedAddBranch const& branch_case) {
    std::string const path = checkout.string();
    struct stat st {};
    // st is filled only when this stays false, so every use of st below must be guarded by it.
    bool missing = false;
    if (::lstat(checkout.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            spdlog::warn("[worktree] kept failed-add branch {} because {} could not be inspected: {}", branch, path,
                         os_error_text(errno));
            return false;
        }
        missing = true;
    }
    // Read before anything is removed, because registration picks the way: a registered checkout
    // goes through git, an unregistered directory only through the empty-directory check.
    auto registry = list_worktrees_checked(repo);
    if (!registry) {
        spdlog::warn("[worktree] kept failed-add evidence at {} because the worktree registry could not be inspected: {}",
                     path, registry.error());
        return false;
    }
    if (registry_contains_worktree_path(*registry, checkout)) {
        // A registered checkout with no directory has no files to lose, so it skips the checks and
        // only its registration is removed.
        bool remove = missing;
        if (!missing) {
            if (!S_ISDIR(st.st_mode)) {
                spdlog::warn("[worktree] kept failed-add checkout and branch {} because {} is not a real directory", branch,
                             path);
                return false;
            }
            // A failed status counts like a dirty one: only a successful run with empty output
            // allows the removal. Listing all untracked files keeps the checkout when a new file
            // is the only content.
            auto status = git::read_git_text(checkout, {"status", "--porcelain=v1", "--untracked-files=all"});
            if (!status || !status->empty()) {
                spdlog::warn("[worktree] kept failed-add checkout and branch {} because surviving data could not be proven "
                             "absent at {}: {}",
                             branch, path, status ? *status : status.error().message());
                return false;
            }
            remove = true;
        }
        // git refuses to remove a locked worktree without force, so it is unlocked first. That
        // result is ignored because unlocking fails when there was no lock. The removal runs
        // without --force, so git still refuses if changes appeared since the status. Its failure
        // does not end the rollback; the second registry read decides.
        if (remove) {
            (void)git::run_git_full_with_timeout(repo, {"worktree", "unlock", path}, 120);
            auto removed = git::run_git_full_with_timeout(repo, {"worktree", "remove", path}, 120);
            if (!removed.success)
                spdlog::warn("[worktree] failed to roll back partial checkout at {}: {}", path, removed.stderr_text);
        }
    } else if (!missing) {
        auto outcome = clear_empty_worktree_debris(checkout);
        if (!outcome) {
            spdlog::warn("[worktree] kept unregistered failed-add debris and branch {} at {} because it could not be "
                         "inspected: {}",
                         branch, path, outcome.error());
            return false;
        }
        // Missing is possible although lstat found something, if the directory vanished in
        // between. It is as good as a removal.
        if (*outcome != WorktreeDebrisOutcome::Missing && *outcome != WorktreeDebrisOutcome::RemovedEmpty) {
            spdlog::warn("[worktree] kept unregistered failed-add debris and branch {} at {} ({})", branch, path,
                         debris_outcome_name(*outcome));
            return false;
        }
    }
    // A failed prune is only logged, since a registration left behind shows up in the registry
    // read below.
    if (auto pruned = prune_managed_registrations(repo); !pruned)
        spdlog::warn("[worktree] failed-add rollback at {} pruned no registration: {}", path, pruned.error().text);
    // A flag rather than a return, so the registry is still read and its own failure logged before
    // the function gives up.
    bool residue_cleared = true;
    // Runs on every path that gets this far and confirms the result: Missing after a complete
    // removal, RemovedEmpty if an empty directory was left.
    auto residue = clear_empty_worktree_debris(checkout);
    if (!residue) {
        spdlog::warn("[worktree] kept failed-add branch {} because residual cleanup at {} could not be verified: {}", branch,
                     path, residue.error());
        residue_cleared = false;
    } else if (*residue != WorktreeDebrisOutcome::Missing && *residue != WorktreeDebrisOutcome::RemovedEmpty) {
        spdlog::warn("[worktree] kept failed-add residual and branch {} at {} ({})", branch, path,
                     debris_outcome_name(*residue));
        residue_cleared = false;
    }
    auto after = list_worktrees_checked(repo);
    if (!after) {
        spdlog::warn("[worktree] failed-add rollback at {} is unverifiable because the registry read failed: {}", path,
                     after.error());
        return false;
    }
    // The branch is not touched while a checkout may still exist, as it could be the only name for
    // that work.
    if (!residue_cleared || registry_contains_worktree_path(*after, checkout)) return false;

    auto tip = branch_tip_checked(repo, branch);
    if (branch_case.fresh) {
        if (!tip) {
            spdlog::warn("[worktree] failed-add rollback could not inspect fresh branch {}: {}", branch, tip.error());
            return false;
        }
        // The add failed before it created the branch, so there is nothing to delete.
        if (!*tip) return true;
        // Without the expected commit there is no way to tell whether someone has moved the branch
        // since.
        if (!branch_case.tip) {
            spdlog::warn("[worktree] preserved fresh branch {} because its expected tip was unavailable", branch);
            return false;
        }
        bool checked_out = false;
        // Uses the registry as read after the rollback, so a match is another worktree that has
        // this branch checked out. update-ref does not check for that itself.
        for (auto const& w : *after)
            if (w.branch && *w.branch == branch) checked_out = true;
        if (**tip != *branch_case.tip || checked_out) {
            spdlog::warn("[worktree] preserved fresh branch {} because its tip or checkout ownership changed", branch);
            return false;
        }
        // Passing the old commit makes git delete the ref only if it still points there. A commit
        // made after the tip was read above thus makes the deletion fail instead of being lost.
        auto del = git::run_git_full(repo, {"update-ref", "-d", "refs/heads/" + branch, *branch_case.tip});
        if (!del.success) {
            spdlog::warn("[worktree] failed to roll back fresh branch {} with compare-and-swap: {}", branch, del.stderr_text);
            return false;
        }
        // Success needs a read that worked and found no branch; a failed read gives false.
        auto again = branch_tip_checked(repo, branch);
        return again && !*again;
    }
    // From here on the branch existed before the add, so it is never deleted, only checked: it
    // must still exist and point to the expected commit.
    if (!tip) {
        spdlog::warn("[worktree] pre-existing reattach branch {} could not be verified after rollback: {}", branch,
                     tip.error());
        return false;
    }
    if (!*tip) {
        spdlog::warn("[worktree] pre-existing reattach branch {} disappeared during rollback", branch);
        return false;
    }
    if (!branch_case.tip || **tip != *branch_case.tip) {
        spdlog::warn("[worktree] reattach branch {} changed while its failed checkout was rolled back", branch);
        return false;
    }
    return true;
}

// After a complete rollback the message is the detail, or the default text when there is none.
// Otherwise both are dropped for a fixed prefix followed by JSON, so the prefix must stay
// unchanged for whoever parses it.
std::string failed_worktree_add_message(std::string const& default_message, std::optional<std::string> const& detail,
                                        bool rolled_back, std::filesystem::path const& checkout,
                                        std::string const& branch, std::string const& operation) {
    if (rolled_back) return detail.value_or(default_message);
    Json j = Json::object();
    j["operation"] = operation;
    j["worktreePath"] = utf8_lossy(checkout.native());
    j["branch"] = branch;
    j["retryable"] = false;
    return "worktreeAddRollbackIncomplete:" + dump_json(j);
}

bool git_error_reports_full_disk(std::string_view text) {
    // The text is lowered once, so the needles must be written in lower case to match at all.
    std::string lower = to_lower_ascii(text);
    for (std::string_view needle :
         {"no space left on device", "not enough space on the disk", "there is not enough space on the disk",
          "insufficient disk space", "disk is full", "disk full", "enospc", "errno 28", "os error 28", "error 112",
          "os error 112"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

std::optional<std::string> low_disk_detail(std::string const& git_error, std::filesystem::path const& checkout,
                                           std::optional<std::filesystem::path> const& reattach_path) {
    if (!git_error_reports_full_disk(git_error)) return std::nullopt;
    // Free space is measured after the failure, and part of it may have been released by then. An
    // unreadable value counts as 0.
    std::uint64_t available = available_bytes_at(checkout).value_or(0);
    // Keeps required above available, so the message cannot claim that enough space was free: with
    // 500 bytes more than the headroom available, required becomes available + 1. At the maximum
    // the addition is skipped, as it would wrap to 0.
    std::uint64_t plus_one = available == UINT64_MAX ? available : available + 1;
    std::uint64_t required = std::max<std::uint64_t>(plus_one, kMinimumSessionHeadroom);
    return low_disk_space_error(checkout, "worktree", available, required, reattach_path);
}

}  // namespace ravel::worktree
