#include "app/crash_recovery.h"

#include <fmt/format.h>

#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "handover/artifact_recovery.h"
#include "handover/checkpoint_commit.h"
#include "practice/studio_recovery.h"
#include "storage/database.h"
#include "task_board_sync/attachment_cache.h"
#include "worktree/removal_recovery.h"

namespace ravel {

namespace {

// The recovery of every kind of recorded git write, by the kind's name.
std::map<std::string, git::IntentRecovery, std::less<>> git_write_recoveries() {
    std::map<std::string, git::IntentRecovery, std::less<>> recoveries;
    recoveries.emplace(git::kOwnedLockIntent, git::recover_owned_lock);
    recoveries.emplace(handover::kCheckpointCommitIntent, handover::recover_checkpoint_commit);
    recoveries.emplace(handover::kHandoverNoteWriteKind, handover::recover_interrupted_handover_note);
    recoveries.emplace(worktree::kWorktreeRemovalWriteKind, worktree::recover_interrupted_worktree_removal);
    return recoveries;
}

void recover_git_writes(std::function<void(std::string const&)> const& print) {
    auto report = git::recover_interrupted_writes(git_write_recoveries());
    if (report.settled + report.later + report.failed + report.unknown_kind > 0)
        print(fmt::format("[startup] Interrupted Git writes: {}", report.describe()));
    for (auto const& line : report.lines) print(fmt::format("[startup] Interrupted Git write {}", line));
}

}  // namespace

void run_crash_recovery(Database& db, std::filesystem::path const& data_dir,
                        std::function<void(std::string const&)> const& print) {
    (void)db;
    recover_git_writes(print);
    practice::settle_studio_after_crash(print);
    if (auto swept = task_board_sync::sweep_task_sync_v2_attachment_cache(data_dir); swept > 0)
        print(fmt::format("[startup] Removed {} stranded download(s) from the shared-board attachment cache", swept));
}

}  // namespace ravel
