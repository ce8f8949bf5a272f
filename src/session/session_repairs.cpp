#include "session/session_repairs.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "agents/child_reaping.h"
#include "agents/ledger_registrar.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "git/repository_locks.h"
#include "json/record.h"
#include "process/absence_proofs.h"
#include "process/group_shutdown.h"
#include "session/session_diagnostics.h"
#include "storage/handover_store.h"
#include "storage/merge_integration_ledger.h"

namespace ravel::json {

template <>
struct EnumSpec<session::RepairKind> {
    static constexpr std::string_view name = "RepairKind";
    static constexpr std::string_view names[] = {"restartSessionProcess",    "resetCodexThread",
                                                 "releaseHandoverOwnership", "clearRepositoryAttention",
                                                 "clearGitIndexLock",        "killOrphanCliProcesses"};
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::session::RepairKind)

namespace ravel::session {

namespace {

constexpr std::string_view kRepairLogNames[] = {"RestartSessionProcess",    "ResetCodexThread",
                                                "ReleaseHandoverOwnership", "ClearRepositoryAttention",
                                                "ClearGitIndexLock",        "KillOrphanCliProcesses"};

using RepairResult = std::expected<RepairOutcome, std::string>;

// A lock file younger than this may still belong to a running git command.
constexpr std::chrono::seconds kFreshIndexLockAge{5};

RepairOutcome applied(RepairKind repair, std::string detail) { return RepairOutcome{repair, true, std::move(detail)}; }
RepairOutcome refused(RepairKind repair, std::string detail) { return RepairOutcome{repair, false, std::move(detail)}; }

// Whether the live-handle table holds a running handle for the session.
bool session_handle_running(AppState& state, std::string const& session_id) {
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    return it != handles->end() && it->second && it->second->is_running();
}

RepairResult interrupt_turn(AppState& state, std::string const& session_id) {
    auto const kind = RepairKind::RestartSessionProcess;
    agents::AgentResult<void> cancelled;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        if (it == handles->end() || !it->second)
            return refused(kind, "This session has no CLI process registered, so there is nothing to interrupt. "
                                 "Reopening the session will start a fresh one.");
        if (!it->second->is_running())
            return refused(kind, "This session's CLI process has already exited. Reopening the session will start "
                                 "a fresh one.");
        // A handle that can interrupt detached is not waited on under the
        // table's lock, so a wedged agent holds up no other session command.
        auto detached = it->second->detached_cancel_turn();
        if (detached) {
            handles.unlock();
            cancelled = (*detached)();
        } else {
            cancelled = it->second->cancel_turn();
        }
    }
    if (!cancelled)
        return refused(kind, fmt::format("The CLI refused the interrupt ({}). Try force-stopping the session from "
                                         "its composer instead.",
                                         cancelled.error().message()));
    return applied(kind, "Asked the CLI to abandon the in-flight turn. The session should return to idle within a "
                         "few seconds.");
}

RepairResult reset_codex_thread(AppState& state, std::string const& session_id) {
    auto const kind = RepairKind::ResetCodexThread;
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    if (it == handles->end() || !it->second) return refused(kind, "This session has no live CLI process.");
    if (!it->second->is_running()) return refused(kind, "This session's CLI process has already exited.");
    if (it->second->agent_id() != agents::AgentId::Codex)
        return refused(kind, "Only Codex sessions have a resettable thread. This session runs a different agent.");
    if (auto reset = it->second->reset_thread(); !reset)
        return refused(kind, fmt::format("Codex refused the thread reset ({}).", reset.error().message()));
    return applied(kind, "Started a fresh Codex thread. The previous conversation stays in the transcript; the "
                         "wedged turn is gone.");
}

RepairResult release_handover_ownership(AppState& state, std::string const& checkout) {
    auto const kind = RepairKind::ReleaseHandoverOwnership;
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto runs = load_active_handover_runs(*state.db);
    if (!runs) return std::unexpected(runs.error().message());
    std::vector<HandoverRunRecord> kept;
    for (auto& run : *runs)
        if (paths_equivalent(run.source_workspace_path, checkout)) kept.push_back(std::move(run));
    if (kept.empty()) return refused(kind, "No handover run currently owns this workspace — nothing to release.");
    {
        auto handles = state.process_handles.lock();
        for (auto const& run : kept) {
            auto it = handles->find(run.source_session_id);
            if (it != handles->end() && it->second && it->second->is_running())
                return refused(kind, "The handover run's source session still has a live CLI process. Stop that "
                                     "session first — releasing ownership under a running process is unsafe.");
        }
    }
    std::vector<std::string> ids;
    for (auto const& run : kept) {
        if (auto done = complete_interactive_handover_run(*state.db, run.run_id); !done)
            return std::unexpected(done.error().message());
        ids.push_back(run.run_id);
    }
    return applied(kind, fmt::format("Released handover ownership of this workspace ({}). Git operations should "
                                     "work again.",
                                     join(ids, ", ")));
}

RepairResult clear_repository_attention(AppState& state, std::string const& checkout) {
    auto const kind = RepairKind::ClearRepositoryAttention;
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto records = list_merge_integration_runs(*state.db, false);
    if (!records) return std::unexpected(records.error().message());
    std::unordered_set<std::string> open_ids;
    {
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions) open_ids.insert(id);
    }
    std::vector<MergeIntegrationLedgerRecord> stranded;
    for (auto const& record : *records) {
        auto const& run = record.run;
        bool const here = paths_equivalent(run.worktree_path, checkout) || paths_equivalent(run.project_path, checkout);
        if (here && run.status == "attention" && !open_ids.contains(run.session_id)) stranded.push_back(record);
    }
    if (stranded.empty())
        return refused(kind, "No stranded merge-integration row is holding this workspace. (A row whose session is "
                             "still open is left alone — close that session first.)");
    std::vector<std::string> ids;
    for (auto const& record : stranded) {
        if (auto cleared = clear_stranded_merge_integration_run(*state.db, record.run.id, record.revision);
            !cleared)
            return std::unexpected(cleared.error().message());
        ids.push_back(record.run.id);
    }
    return applied(kind, fmt::format("Cleared {} stranded merge-integration row(s) ({}). The workspace is no longer "
                                     "held by a run that finished.",
                                     ids.size(), join(ids, ", ")));
}

// Whether another open session whose CLI runs works in the same checkout.
bool other_live_session_in_checkout(AppState& state, std::string const& session_id, std::string const& checkout) {
    std::vector<std::string> others;
    {
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions)
            if (id != session_id && paths_equivalent(inspected_checkout(info), checkout)) others.push_back(id);
    }
    if (others.empty()) return false;
    auto handles = state.process_handles.lock();
    for (auto const& id : others) {
        auto it = handles->find(id);
        if (it != handles->end() && it->second && it->second->is_running()) return true;
    }
    return false;
}

// Whether the lock file was written so recently that a git command may still
// hold it (a time stamp from a clock set ahead counts the same).
bool index_lock_is_fresh(std::filesystem::path const& lock_file) {
    std::error_code ec;
    auto const written = std::filesystem::last_write_time(lock_file, ec);
    if (ec) return false;
    auto const age = std::filesystem::file_time_type::clock::now() - written;
    return age < kFreshIndexLockAge && age > -kFreshIndexLockAge;
}

RepairResult clear_git_index_lock(AppState& state, std::string const& session_id, std::string const& checkout) {
    auto const kind = RepairKind::ClearGitIndexLock;
    auto git_dir = git_dir_for(checkout);
    std::error_code ec;
    if (!git_dir || !std::filesystem::is_directory(checkout, ec))
        return refused(kind, "This session's checkout is not a Git repository (or no longer exists).");
    auto const lock_file = *git_dir / "index.lock";
    if (!std::filesystem::exists(lock_file, ec)) return refused(kind, "There is no index.lock in this checkout.");
    if (session_handle_running(state, session_id))
        return refused(kind, "This session still has a live CLI process that may be mid-write. Stop the session "
                             "first, then clear the lock.");
    if (other_live_session_in_checkout(state, session_id, checkout))
        return refused(kind, "Another session with a live CLI process works in this checkout and may be mid-write. "
                             "Stop that session first, then clear the lock.");
    // No git write of this application runs while the lock is judged and removed.
    auto write_guard = git::lock_repo_write(checkout);
    if (index_lock_is_fresh(lock_file))
        return refused(kind, "The index.lock was written moments ago, so a Git command may still be using it. Try "
                             "again in a few seconds.");
    if (!std::filesystem::remove(lock_file, ec) && ec)
        return std::unexpected(fmt::format("Couldn't remove {}: {}", lock_file.string(), os_error_text(ec)));
    return applied(kind, "Removed the stale .git/index.lock. Git operations in this checkout should work again.");
}

// Ends what one ledger record of the session still runs and settles the
// record: a process group through the ledger's verified group shutdown
// (TERM, grace, KILL, proof of absence, removal), so the CLI's own children
// go too. A record this instance cannot claim, or a single-process record,
// gets SIGKILL to its verified process. True when the record was settled.
bool settle_orphan_record(pid_tracker::PersistedProcessRecord const& record) {
    constexpr std::string_view kLabel = "session_recovery";
    agents::ChildReaper const reaper(std::make_shared<agents::LedgerRegistrar>());
    pid_tracker::ProcessRegistration const registration(record);
    if (pid_tracker::is_group_kind(record.kind) && reaper.shutdown_and_reap_owned_group(kLabel, nullptr, registration))
        return true;
    if (pid_tracker::owned_target_state(record) == pid_tracker::OwnedTargetState::Running) {
        pid_tracker::kill_pid_forced(record.child);
        pid_tracker::wait_for_target_exit(record);
    }
    return reaper.settle_reaped_process_registration(registration, kLabel);
}

RepairResult kill_orphan_cli_processes(AppState& state, std::string const& session_id) {
    auto const kind = RepairKind::KillOrphanCliProcesses;
    auto records = pid_tracker::session_process_records(session_id);
    if (!records) return std::unexpected(records.error().message());
    if (session_handle_running(state, session_id))
        return refused(kind, "This session's CLI process is still attached and healthy — it is not an orphan. Use "
                             "Stop in the session's composer instead.");
    if (records->empty()) return refused(kind, "No leftover CLI process is registered for this session.");
    std::vector<std::string> pids;
    std::size_t unsettled = 0;
    for (auto const& record : *records) {
        auto pid = std::to_string(record.child.pid);
        if (pids.empty() || pids.back() != pid) pids.push_back(std::move(pid));
        if (!settle_orphan_record(record)) ++unsettled;
    }
    auto detail = fmt::format("Killed {} leftover CLI process(es) ({}) that outlived this session.", pids.size(),
                              join(pids, ", "));
    if (unsettled > 0)
        detail += fmt::format(" {} of them could not be proven gone; the process ledger keeps tracking them.",
                              unsettled);
    return applied(kind, std::move(detail));
}

}  // namespace

std::expected<RepairOutcome, std::string> apply_session_repair(AppState& state, std::string const& session_id,
                                                               RepairKind repair) {
    SessionInfo info;
    {
        auto sessions = state.sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end())
            return std::unexpected(fmt::format("No session is registered with id {}", session_id));
        info = it->second;
    }
    auto const log_name = kRepairLogNames[static_cast<std::size_t>(repair)];
    spdlog::info("[session_recovery] repair={} session_id={}", log_name, session_id);
    auto const checkout = inspected_checkout(info);
    RepairResult outcome;
    switch (repair) {
    case RepairKind::RestartSessionProcess: outcome = interrupt_turn(state, session_id); break;
    case RepairKind::ResetCodexThread: outcome = reset_codex_thread(state, session_id); break;
    case RepairKind::ReleaseHandoverOwnership: outcome = release_handover_ownership(state, checkout); break;
    case RepairKind::ClearRepositoryAttention: outcome = clear_repository_attention(state, checkout); break;
    case RepairKind::ClearGitIndexLock: outcome = clear_git_index_lock(state, session_id, checkout); break;
    case RepairKind::KillOrphanCliProcesses: outcome = kill_orphan_cli_processes(state, session_id); break;
    }
    if (outcome)
        spdlog::info("[session_recovery] repair={} applied={} detail={}", log_name, outcome->applied,
                     outcome->detail);
    return outcome;
}

}  // namespace ravel::session

namespace ravel::json {

Json Writer<session::RepairOutcome>::write(session::RepairOutcome const& v) {
    Json out = Json::object();
    out["repair"] = json::write(v.repair);
    out["applied"] = v.applied;
    out["detail"] = v.detail;
    return out;
}

}  // namespace ravel::json
