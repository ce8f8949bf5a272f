#include "git_write/merge_recovery.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "handover/branch_move.h"
#include "handover/branch_move_files.h"
#include "handover/merge_guards.h"
#include "json/members.h"

namespace ravel::git_write {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> verified(fs::path const& checkout, std::string const& name) {
    return git::run_git(checkout, {"rev-parse", "--verify", "--quiet", name});
}

// HEAD, its parents, MERGE_HEAD and the index's conflict stages, as the
// holder of the checkout's locks reads them.
std::expected<CheckoutMergeFound, std::string> find_merge(fs::path const& checkout, CheckoutMergeRecord const& r) {
    CheckoutMergeFound found;
    found.on_branch = git::run_git(checkout, {"symbolic-ref", "-q", "HEAD"}) == "refs/heads/" + r.branch;
    found.head = verified(checkout, "HEAD");
    if (found.head)
        if (auto parents = git::run_git(checkout, {"show", "-s", "--format=%P", *found.head}))
            for (auto const parent : git::split_fields(*parents, ' '))
                if (!parent.empty()) found.head_parents.emplace_back(parent);
    found.merge_head = verified(checkout, "MERGE_HEAD");
    auto const unmerged = git::run_git_full(checkout, {"ls-files", "-u", "-z"});
    if (!unmerged.success) return std::unexpected(fmt::format("couldn't read the index: {}", unmerged.stderr_text));
    found.unmerged = !unmerged.stdout_text.empty();
    return found;
}

std::string describe(CheckoutMergeFound const& f) {
    return fmt::format("HEAD {} the branch at {} (parents {}), MERGE_HEAD {}{}", f.on_branch ? "names" : "does not name",
                       optional_debug_form(f.head), fmt::join(f.head_parents, " "), optional_debug_form(f.merge_head),
                       f.unmerged ? ", the index holds conflicts" : "");
}

// The tree git's merge wrote to the index and the files: AUTO_MERGE where
// this merge wrote it, else the merge of the reviewed commits as git makes
// it (none where it conflicts).
std::optional<std::string> merged_tree(fs::path const& checkout, CheckoutMergeRecord const& r) {
    auto const auto_merge = verified(checkout, "AUTO_MERGE");
    if (auto_merge && auto_merge != r.auto_merge)
        if (auto tree = verified(checkout, *auto_merge + "^{tree}")) return tree;
    auto const merged = git::to_git_run(git::run_git_output_read_only(
        checkout, {"merge-tree", "--write-tree", "--no-messages", r.head, r.source_sha}));
    if (!merged.success || merged.stdout_text.empty()) return std::nullopt;
    return std::string(merged.stdout_text.substr(0, merged.stdout_text.find('\n')));
}

// Removes the merge state git's merge left (MERGE_HEAD last, so a recovery
// cut short finds it still and goes on); what it removed, or the error.
std::expected<bool, std::string> drop_merge_state(fs::path const& checkout, CheckoutMergeRecord const& r,
                                                  CheckoutMergeFound const& f) {
    auto const git_dir = git::run_git(checkout, {"rev-parse", "--absolute-git-dir"});
    if (!git_dir) return std::unexpected(std::string("couldn't locate the checkout's git folder"));
    std::vector<char const*> names;
    bool const own_merge_head = f.merge_head == r.source_sha;
    if (own_merge_head) names.insert(names.end(), {"MERGE_MSG", "MERGE_MODE"});
    if (auto const auto_merge = verified(checkout, "AUTO_MERGE"); auto_merge && auto_merge != r.auto_merge)
        names.push_back("AUTO_MERGE");
    if (own_merge_head) names.push_back("MERGE_HEAD");
    bool removed = false;
    for (auto const* name : names) {
        fs::path const file = fs::path(*git_dir) / name;
        if (::unlink(file.c_str()) == 0) {
            removed = true;
        } else if (errno != ENOENT) {
            return std::unexpected(fmt::format("couldn't remove {}: {}", path_text(file), os_error_text(errno)));
        }
    }
    return removed;
}

// The index and files back from the merge's tree to the reviewed commit,
// then the merge state; whether anything changed.
std::expected<bool, std::string> restore_reviewed(handover::RecoveryLocks& locks, fs::path const& checkout,
                                                  CheckoutMergeRecord const& r, CheckoutMergeFound const& f) {
    auto const before = handover::read_locked_index(locks.index);
    if (!before) return std::unexpected(before.error());
    auto const merged = merged_tree(checkout, r);
    if (merged) {
        auto const holds = [&]() -> std::optional<std::string> {
            if (handover::checkout_holds(checkout, r.branch, r.head)) return std::nullopt;
            return std::string("the checkout left the reviewed commit during the recovery");
        };
        auto settled = handover::settle_move_files(locks.index, r.head, *merged, handover::MoveSide::From, holds);
        if (!settled)
            return std::unexpected(fmt::format("the index and files of the merge {} could not be brought back to {}: {}",
                                               *merged, r.head, settled.error()));
    } else {
        // Nothing tells which files git's merge wrote: only an index git's
        // merge never reached is settled.
        auto const index = handover::locked_index_tree(locks.index);
        if (!index || *index != r.index_tree)
            return std::unexpected(fmt::format("the merge's tree is unknown and the index holds {}; the index and "
                                               "files are left as they are",
                                               index ? *index : index.error()));
    }
    auto const after = handover::read_locked_index(locks.index);
    auto dropped = drop_merge_state(checkout, r, f);
    if (!dropped) return std::unexpected(dropped.error());
    return *dropped || !after || after->bytes != before->bytes;
}

// After a restore: HEAD's reflog notes the reset as git merge --abort's
// reset does (HEAD compared and left where it is), with the HEAD lock given
// up for git's own update and the index lock kept.
void note_reset(handover::RecoveryLocks& locks, fs::path const& checkout, CheckoutMergeRecord const& r) {
    if (auto released = locks.head.release(); !released) {
        spdlog::warn("[git] the restored merge in {}: {} ({})", path_text(checkout), released.error().message,
                     released.error().raw);
        return;
    }
    auto noted = git::run_git_full(checkout, {"update-ref", "-m", "reset: moving to HEAD", "HEAD", r.head, r.head});
    if (!noted.success)
        spdlog::warn("[git] the restored merge in {}: HEAD's reflog was not noted: {}", path_text(checkout),
                     noted.stderr_text);
}

}  // namespace

Json checkout_merge_details(CheckoutMergeRecord const& r) {
    return Json{{"branch", r.branch},
                {"head", r.head},
                {"indexTree", r.index_tree},
                {"worktreeTree", r.worktree_tree},
                {"source", r.source},
                {"sourceSha", r.source_sha},
                {"autoMerge", git::intent_value(r.auto_merge)},
                {"gitEnded", r.git_ended}};
}

std::optional<CheckoutMergeRecord> checkout_merge_record(Json const& details) {
    auto field = [&](char const* key) { return json::text_member(details, key); };
    auto branch = field("branch"), head = field("head"), index_tree = field("indexTree"),
         worktree_tree = field("worktreeTree"), source = field("source"), source_sha = field("sourceSha");
    if (!branch || !head || !index_tree || !worktree_tree || !source || !source_sha) return std::nullopt;
    return CheckoutMergeRecord{*branch,  *head,       *index_tree,        *worktree_tree,
                               *source,  *source_sha, field("autoMerge"), git::intent_flag(details, "gitEnded")};
}

CheckoutMergeVerdict judge_checkout_merge(CheckoutMergeRecord const& r, CheckoutMergeFound const& f) {
    if (!f.on_branch || !f.head) return CheckoutMergeVerdict::LeaveMoved;
    // A merge of another commit is not this one.
    if (f.merge_head && *f.merge_head != r.source_sha) return CheckoutMergeVerdict::LeaveMoved;
    if (*f.head == r.head) {
        // Conflicts are git's pause (a resolution may have begun), and so is
        // a hook's refusal once git had ended: both left as the call leaves them.
        if (f.unmerged || (f.merge_head && r.git_ended)) return CheckoutMergeVerdict::LeavePaused;
        return CheckoutMergeVerdict::Restore;
    }
    if (f.head_parents == std::vector<std::string>{r.head, r.source_sha}) return CheckoutMergeVerdict::Finish;
    return CheckoutMergeVerdict::LeaveMoved;
}

handover::MergeDestinationSnapshot reviewed_destination(CheckoutMergeRecord const& r) {
    return handover::MergeDestinationSnapshot{r.head, r.index_tree, r.worktree_tree, r.branch};
}

std::expected<git::RecoveryOutcome, std::string> recover_checkout_merge(git::PendingIntent const& intent) {
    auto const record = checkout_merge_record(intent.details);
    if (!record) return std::unexpected(std::string("the record of the merge is incomplete"));
    auto const& checkout = intent.repository;
    if (auto outside = git::recovery_outside_work_tree(checkout)) return *outside;
    // Under the HEAD lock and git's index lock no git of the user's changes
    // the checkout; one of the gone instance's own is recovered by taking it.
    auto taken = handover::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto& locks = **taken;
    auto const settled = [&](std::string problem = {}) -> std::expected<git::RecoveryOutcome, std::string> {
        if (auto released = locks.release(); !released) problem += (problem.empty() ? "" : "; ") + released.error();
        if (!problem.empty()) return std::unexpected(std::move(problem));
        return git::RecoveryOutcome::Settled;
    };
    auto const what = fmt::format("the merge of {} into {} in {}", record->source, record->branch, path_text(checkout));
    auto const read = find_merge(checkout, *record);
    if (!read) return settled(read.error());
    auto const& found = *read;
    switch (judge_checkout_merge(*record, found)) {
        case CheckoutMergeVerdict::LeavePaused:
            spdlog::info("[git] {} stays paused as git left it: {}", what, describe(found));
            return settled();
        case CheckoutMergeVerdict::LeaveMoved:
            spdlog::warn("[git] {} was cut short, and the checkout has moved on since; it is left as it is: {}", what,
                         describe(found));
            return settled();
        case CheckoutMergeVerdict::Finish: {
            auto dropped = drop_merge_state(checkout, *record, found);
            if (dropped)
                spdlog::info("[git] {} was committed by git; its merge state {}", what,
                             *dropped ? "is cleared as git's finished merge clears it" : "was cleared already");
            return settled(dropped ? std::string() : dropped.error());
        }
        case CheckoutMergeVerdict::Restore: break;
    }
    auto restored = restore_reviewed(locks, checkout, *record, found);
    if (!restored) return settled(restored.error());
    if (*restored) {
        note_reset(locks, checkout, *record);
        if (auto released = locks.index.release(); !released) return std::unexpected(released.error());
    } else if (auto released = locks.release(); !released) {
        return std::unexpected(released.error());
    }
    auto const proof = handover::prove_merge_destination_restored(checkout, reviewed_destination(*record));
    if (!*restored && proof)
        spdlog::info("[git] {} was cut short before its commit; the checkout holds nothing of it to undo, so nothing "
                     "was changed",
                     what);
    else if (!*restored)
        spdlog::warn("[git] {} was cut short before its commit; the checkout holds nothing of it to undo, so nothing "
                     "was changed, and it is not the reviewed state either: {}",
                     what, proof.error());
    else if (!proof)
        spdlog::warn("[git] {} was undone where the user had not changed it since; the rest is kept: {}", what,
                     proof.error());
    else
        spdlog::info("[git] {} was cut short before its commit; the checkout is back at {}", what, record->head);
    return git::RecoveryOutcome::Settled;
}

}  // namespace ravel::git_write
