#include "app/crash_recovery.h"

#include <fmt/format.h>

#include "fleet/fleet_fast_forward.h"
#include "fleet/fleet_workspaces.h"
#include "git/write_intent.h"
#include "git_changes/commit_staged.h"
#include "git_expert/remotes.h"
#include "git_expert/stashes.h"
#include "git_write/branch_creation.h"
#include "git_write/branch_switch.h"
#include "git_write/commit.h"
#include "git_write/selected_commit.h"
#include "git_write/undo.h"
#include "storage/database.h"

namespace ravel {

namespace {

// The recovery of every kind of recorded git write, by the kind's name.
std::map<std::string, git::IntentRecovery, std::less<>> git_write_recoveries() {
    std::map<std::string, git::IntentRecovery, std::less<>> recoveries;
    recoveries.emplace("popStash", git_expert::recover_interrupted_stash_pop);
    recoveries.emplace("addRemote", git_expert::recover_interrupted_remote_addition);
    recoveries.emplace("createBranch", git_write::recover_interrupted_branch_creation);
    recoveries.emplace("switchBranch", git_write::recover_interrupted_switch);
    recoveries.emplace("undoCreateBranch", git_write::recover_interrupted_branch_creation_undo);
    recoveries.emplace("rootCommit", git_write::recover_interrupted_root_commit);
    recoveries.emplace("selectedCommit", git_write::recover_interrupted_selected_commit);
    recoveries.emplace("commitStaged", git_changes::recover_interrupted_staged_commit);
    recoveries.emplace("fleetFastForward", fleet::recover_interrupted_fast_forward);
    recoveries.emplace("fleetWorkspace", fleet::recover_interrupted_fleet_workspace);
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
    (void)data_dir;
    recover_git_writes(print);
}

}  // namespace ravel
