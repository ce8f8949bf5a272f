#include "app/crash_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/private_folders.h"
#include "core/temp_folder.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "fleet/fleet_fast_forward.h"
#include "fleet/fleet_workspaces.h"
#include "git/owned_lock.h"
#include "git/reviewed_head_hooks.h"
#include "git/write_intent.h"
#include "git_changes/commit_staged.h"
#include "git_changes/discard.h"
#include "git_expert/remotes.h"
#include "git_expert/stashes.h"
#include "git_write/branch_creation.h"
#include "git_write/branch_switch.h"
#include "git_write/commit.h"
#include "git_write/merge_recovery.h"
#include "git_write/selected_commit.h"
#include "git_write/switch_recovery.h"
#include "git_write/undo.h"
#include "handover/artifact_recovery.h"
#include "handover/branch_move.h"
#include "handover/checkpoint_commit.h"
#include "handover/merge_resolution_recovery.h"
#include "practice/studio_recovery.h"
#include "process/family_lock.h"
#include "process/run_recovery.h"
#include "process/run_records.h"
#include "recall/index/index_recovery.h"
#include "storage/database.h"
#include "task_board_sync/attachment_cache.h"
#include "worktree/removal_recovery.h"

namespace ravel {

namespace {

// What the settlement of the git runs of gone instances leaves the
// recoveries: the run files it holds until they are done, and where it
// stopped when an end of the start was asked for.
struct GitRunSettlement {
    pid_tracker::SettledRunFiles files;
    std::optional<std::string> stopped;
};

// The git runs (and the hooks they started) of instances gone before this
// start end before anything judges what they wrote: each is waited for up to
// its own deadline, then its group is ended. Their files stay held until the
// recoveries are done, so another start waits for those too. From then on
// the runs of this instance are recorded, its own recoveries' included.
GitRunSettlement settle_git_runs(std::function<void(std::string const&)> const& print, GitRunWaitNotice const& notice,
                                 StartStopRequested const& stop) {
    GitRunSettlement out;
    auto context = pid_tracker::TrackerContext::global();
    if (!context) {
        print(fmt::format("[startup] Git runs cannot be recorded: {}", context.error().message()));
        return out;
    }
    pid_tracker::RunRecoveryOptions options;
    options.stop_requested = stop;
    bool waited = false;
    options.on_wait = [&](std::size_t runs, std::chrono::milliseconds longest) {
        print(fmt::format("[startup] Waiting up to {} for {} git run(s) of an earlier run to end",
                          git::format_deadline(longest), runs));
        waited = true;
        if (notice.waiting) notice.waiting(runs, longest);
    };
    auto settlement =
        pid_tracker::settle_and_hold_runs_of_gone_instances(context->paths, context->owner.process, options);
    if (waited && notice.over) notice.over();
    if (!settlement) {
        print(fmt::format("[startup] Git runs of an earlier run could not be settled: {}",
                          settlement.error().message()));
    } else {
        auto const& report = settlement->report;
        if (report.worth_telling())
            print(fmt::format("[startup] Git runs of an earlier run: {}", report.describe()));
        out.files = std::move(settlement->files);
        // This instance runs no git once it stops here: nothing of it is recorded.
        if (report.stopped) {
            out.stopped = report.left_at_stop > 0
                              ? fmt::format("during the wait for {} git run(s) of an earlier run", report.left_at_stop)
                              : std::string("while another start settled the git runs of an earlier run");
            return out;
        }
    }
    auto gate = pid_tracker::start_gate_beside_executable();
    if (!gate) print("[startup] The git start gate ravelthorn-run-gate is missing: git runs are recorded once started");
    // The family lock first, so the run file names it and every git it
    // records holds it (a start that cannot see this instance's pid
    // namespace takes the lock for their end). The ledger's set-up makes it
    // where this fails, and says why none is handed.
    (void)pid_tracker::activate_family_lock(*context);
    if (auto active = pid_tracker::activate_run_records(*context, std::move(gate)); !active)
        print(fmt::format("[startup] Git runs cannot be recorded: {}", active.error().message()));
    return out;
}

// The recovery of every kind of recorded git write, by the kind's name.
std::map<std::string, git::IntentRecovery, std::less<>> git_write_recoveries() {
    std::map<std::string, git::IntentRecovery, std::less<>> recoveries;
    recoveries.emplace(git::kOwnedLockIntent, git::recover_owned_lock);
    recoveries.emplace(handover::kCheckpointCommitIntent, handover::recover_checkpoint_commit);
    recoveries.emplace(handover::kBranchMoveIntent, handover::recover_branch_move);
    recoveries.emplace(git_write::kCheckoutMergeIntent, git_write::recover_checkout_merge);
    recoveries.emplace(handover::kMergeResolutionIntent, handover::recover_merge_resolution);
    recoveries.emplace(handover::kHandoverNoteWriteKind, handover::recover_interrupted_handover_note);
    recoveries.emplace(worktree::kWorktreeRemovalWriteKind, worktree::recover_interrupted_worktree_removal);
    recoveries.emplace("popStash", git_expert::recover_interrupted_stash_pop);
    recoveries.emplace("addRemote", git_expert::recover_interrupted_remote_addition);
    recoveries.emplace("createBranch", git_write::recover_interrupted_branch_creation);
    recoveries.emplace("switchBranch", git_write::recover_interrupted_switch);
    recoveries.emplace("undoCreateBranch", git_write::recover_interrupted_branch_creation_undo);
    recoveries.emplace("rootCommit", git_write::recover_interrupted_root_commit);
    recoveries.emplace("selectedCommit", git_write::recover_interrupted_selected_commit);
    recoveries.emplace("commitStaged", git_changes::recover_interrupted_staged_commit);
    recoveries.emplace("discardPath", git_changes::recover_interrupted_discard);
    recoveries.emplace("fleetFastForward", fleet::recover_interrupted_fast_forward);
    recoveries.emplace("fleetWorkspace", fleet::recover_interrupted_fleet_workspace);
    return recoveries;
}

// Recovers the interrupted git writes; once an end of the start is asked
// for, the records not yet handed to their recovery stay for the next start.
// Where it stopped, if it did.
std::optional<std::string> recover_git_writes(std::function<void(std::string const&)> const& print,
                                              StartStopRequested const& stop) {
    auto recoveries = git_write_recoveries();
    std::size_t left = 0;
    if (stop)
        for (auto& [kind, recovery] : recoveries)
            recovery = [&stop, &left, recover = std::move(recovery)](
                           git::PendingIntent const& intent) -> std::expected<git::RecoveryOutcome, std::string> {
                if (left > 0 || stop()) {
                    ++left;
                    return git::RecoveryOutcome::Later;
                }
                return recover(intent);
            };
    auto report = git::recover_interrupted_writes(recoveries);
    if (report.settled + report.later + report.unfound + report.failed + report.unknown_kind > 0)
        print(fmt::format("[startup] Interrupted Git writes: {}", report.describe()));
    for (auto const& line : report.lines) print(fmt::format("[startup] Interrupted Git write {}", line));
    if (left == 0) return std::nullopt;
    return fmt::format("before {} interrupted Git write(s) were recovered", left);
}

// The folders below the data folder that hold own files written whole or
// copied in place besides its top: the key store's, the wire logs', the log
// folder used where no state folder is known.
constexpr std::string_view kOwnFileFolders[] = {"keychain", "codex-wire-logs", "opencode-wire-logs", "logs"};
// The project-context stores, one folder each below it.
constexpr std::string_view kProjectContextStores = "project-context/v1";

// Sweeps the stranded temporaries of the own files' folders, each once (a
// folder reached twice, the log folder inside the data folder say, is
// swept the first time).
class OwnFileFolderSweep {
public:
    explicit OwnFileFolderSweep(std::function<void(std::string const&)> const& print) : print_(print) {}

    // The folder at path, as the system resolves it.
    void at(std::filesystem::path const& path) {
        if (path.empty()) return;
        auto dir = DirHandle::open(path);
        if (!dir) return missing_or_say(dir.error());
        sweep(*dir);
    }
    // The folder at relative below root, never through a link.
    void below(std::filesystem::path const& root, std::filesystem::path const& relative) {
        auto dir = DirHandle::open_below(root, root / relative, Missing::Fail);
        if (!dir) return missing_or_say(dir.error());
        sweep(*dir);
    }
    // Each folder in the folder at relative below root, never through a link.
    void each_below(std::filesystem::path const& root, std::filesystem::path const& relative) {
        auto dir = DirHandle::open_below(root, root / relative, Missing::Fail);
        if (!dir) return missing_or_say(dir.error());
        auto names = dir->names();
        if (!names) return say(names.error().text());
        for (auto const& name : *names) {
            auto inner = dir->folder(name);
            if (inner) sweep(*inner);
            else missing_or_say(inner.error());
        }
    }
    // The folder name of the home, never through a link.
    void in_home(std::filesystem::path const& home, std::string const& name) {
        auto root = DirHandle::open(home);
        if (!root) return missing_or_say(root.error());
        auto dir = root->folder(name);
        if (!dir) return missing_or_say(dir.error());
        sweep(*dir);
    }

private:
    void say(std::string const& why) const {
        print_(fmt::format("[startup] Could not remove stranded temporary files: {}", why));
    }
    // Nothing there, a link or no folder: nothing of the application's to
    // sweep, and the entry is left as it is.
    void missing_or_say(FsError const& error) const {
        if (!error.is(ENOENT) && !error.is(ENOTDIR) && error.kind != FsError::Kind::Link) say(error.text());
    }
    void sweep(DirHandle const& dir) {
        struct ::stat st {};
        if (::fstat(dir.fd(), &st) == 0) {
            std::pair<dev_t, ino_t> const key{st.st_dev, st.st_ino};
            if (std::find(swept_.begin(), swept_.end(), key) != swept_.end()) return;
            swept_.push_back(key);
        }
        if (auto swept = sweep_stranded_temporaries(dir); !swept) say(swept.error().text());
    }

    std::function<void(std::string const&)> const& print_;
    std::vector<std::pair<dev_t, ino_t>> swept_;
};

// The temporaries that a crashed run left beside the own files it wrote
// whole or copied in place: at the top of the data folder (settings, keys,
// the database and the other files written there), in the folders below it
// that hold such files, in the log folder, the window state's folder and
// the home's ".ravelthorn" (hook scripts, captures).
void sweep_own_file_folders(std::filesystem::path const& data_dir, OwnFileFolders const& folders,
                            std::function<void(std::string const&)> const& print) {
    OwnFileFolderSweep sweep(print);
    sweep.at(data_dir);
    for (auto const name : kOwnFileFolders) sweep.below(data_dir, std::string(name));
    sweep.each_below(data_dir, std::string(kProjectContextStores));
    sweep.at(folders.log_dir);
    sweep.at(folders.window_state_dir);
    if (auto home = home_dir()) sweep.in_home(*home, ".ravelthorn");
}

// The temporaries are swept where they are made: in the temporaries folder
// this start judges right, and in the data folder's private stand-in too,
// where an earlier start that judged the system's folder otherwise made
// them. A system temporary folder other users may rearrange is never swept,
// since a folder of the user's there may be one they renamed to a
// temporary's name.
void sweep_temporaries(std::filesystem::path const& data_dir, std::function<void(std::string const&)> const& print) {
    auto const cannot = [&](std::string const& why) {
        print(fmt::format("[startup] Could not remove stranded temporary files: {}", why));
    };
    struct ::stat swept_first {};
    auto temporaries = open_temporaries_folder();
    // Said once a start: where the system's folder cannot hold what the
    // application makes, its temporaries go to the data folder's own.
    if (auto const why = system_temporaries_unusable(); why && temporaries)
        print(fmt::format("[startup] The system's temporaries folder {} {}; the application keeps its temporaries in {} "
                          "instead",
                          path_text(system_temp_folder()), *why, path_text(temporaries->path())));
    if (!temporaries)
        cannot(temporaries.error().with_path());
    else if (auto swept = sweep_stranded_temporaries(*temporaries); !swept)
        cannot(swept.error().text());
    else if (::fstat(temporaries->fd(), &swept_first) != 0)
        swept_first = {};
    auto root = open_private_root(data_dir, Missing::Fail);
    if (!root) {
        if (!root.error().missing()) cannot(root.error().with_path());
        return;
    }
    auto stand_in = open_private_folder_in(*root, kPrivateTemporariesFolder, Missing::Fail);
    if (!stand_in) {
        if (!stand_in.error().missing()) cannot(stand_in.error().with_path());
        return;
    }
    // Swept above already where it is the temporaries folder this start uses.
    struct ::stat st {};
    if (::fstat(stand_in->fd(), &st) == 0 && st.st_ino == swept_first.st_ino && st.st_dev == swept_first.st_dev) return;
    if (auto swept = sweep_stranded_temporaries(*stand_in); !swept) cannot(swept.error().text());
}

void recover_recall_vaults(Database& db, std::function<void(std::string const&)> const& print) {
    auto const report = recall::index::recover_vault_indexes(db);
    if (report.reindexed > 0)
        print(fmt::format("[startup] Recall index rebuilt after an interrupted write: {} vault(s)", report.reindexed));
    for (auto const& line : report.failures) print(fmt::format("[startup] Recall vault not settled: {}", line));
}

}  // namespace

std::optional<std::string> run_crash_recovery(Database& db, std::filesystem::path const& data_dir,
                                              OwnFileFolders const& folders,
                                              std::function<void(std::string const&)> const& print,
                                              GitRunWaitNotice const& notice, StartStopRequested const& stop) {
    auto runs = settle_git_runs(print, notice, stop);
    // The settled run files are let go once the writes of their instances
    // are recovered, or where the start stops; what could not be removed is
    // said either way.
    std::optional<std::string> stopped = std::move(runs.stopped);
    if (!stopped) stopped = recover_git_writes(print, stop);
    for (auto const& error : runs.files.release())
        print(fmt::format("[startup] Git runs of an earlier run could not be settled: {}", error));
    if (stopped) return stopped;
    practice::settle_studio_after_crash(print);
    if (auto swept = task_board_sync::sweep_task_sync_v2_attachment_cache(data_dir); !swept)
        print(fmt::format("[startup] Could not sweep the shared-board attachment cache: {}", swept.error().text()));
    else if (*swept > 0)
        print(fmt::format("[startup] Removed {} stranded download(s) from the shared-board attachment cache", *swept));
    sweep_own_file_folders(data_dir, folders, print);
    sweep_temporaries(data_dir, print);
    // The hooks folders of git writes cut short, once their runs ended above.
    if (auto swept = git::sweep_stranded_hooks_folders(data_dir); !swept)
        print(fmt::format("[startup] Could not remove the hooks folders of an earlier run: {}", swept.error()));
    recover_recall_vaults(db, print);
    return std::nullopt;
}

}  // namespace ravel
