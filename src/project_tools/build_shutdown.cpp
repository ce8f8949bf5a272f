/*
 * Reports on builds and stops them. A cancel or a close picks running runs under the registry lock
 * and copies out what is needed to kill them; shutdown_build_targets then stops each group outside
 * the lock, because that involves sleeping, and takes the lock again to settle the run. A run is
 * marked cancelled only after its group is reported gone. When a stop fails, the run stays running
 * with the error recorded, so the stop can be tried again. The counter stops_under_way, shared
 * with finish_run, keeps the run's own task from settling it meanwhile.
 */
#include "project_tools/build_shutdown.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agents/ledger_registrar.h"
#include "agents/process_registrar.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "platform/shell.h"
#include "project_tools/build_artifacts.h"

namespace ravel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used both as the grace period given to the ledger and as the time slept before the forced kill,
// so the two stay equal.
constexpr auto kBuildGroupGrace = 350ms;
// With 25 ms between attempts this makes 79 pauses, about two seconds (1975 ms) plus the time of
// the calls themselves.
constexpr int kProofAttempts = 80;
constexpr auto kProofPause = 25ms;

// The error-code overload keeps a missing folder from throwing; it comes back as no path.
std::optional<fs::path> canonical_or_none(std::string const& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return c;
}

// The target carries its own registration and containment, so the stop can go on after the lock is
// released. Either may be empty when the run is still starting, and shutdown_build_targets checks
// for that.
BuildShutdownTarget target_of(std::string const& entry_id, BuildRun const& run) {
    return {entry_id, run.registration, run.containment};
}

}  // namespace

std::optional<BuildStatusDto> build_status(AppState& state, std::string const& entry_id) {
    // The whole status is built under the lock, so its fields belong to the same moment, and the
    // log is copied oldest line first.
    return state.build_runs.with([&](BuildRunMap& runs) -> std::optional<BuildStatusDto> {
        auto it = runs.find(entry_id);
        if (it == runs.end() || !it->second) return std::nullopt;
        BuildRun const& run = *it->second;
        return BuildStatusDto{std::string(build_run_status_text(run.status)),
                              run.phase,
                              run.last_line,
                              run.elapsed_ms(),
                              run.exit_code,
                              run.artifact_path,
                              {run.recent_log.begin(), run.recent_log.end()}};
    });
}

std::expected<void, std::string> cancel_build(Shell& app, AppState& state, agents::ProcessRegistrar& ledger,
                                              std::string const& entry_id) {
    auto target = state.build_runs.with([&](BuildRunMap& runs) -> std::optional<BuildShutdownTarget> {
        auto it = runs.find(entry_id);
        if (it == runs.end() || !it->second || it->second->status != BuildRunStatus::Running) return std::nullopt;
        return target_of(entry_id, *it->second);
    });
    // An unknown entry or a run that has already ended counts as a successful cancel, and no event
    // is sent.
    if (!target) return {};
    auto stopped = shutdown_build_targets(state, ledger, {std::move(*target)});
    if (!stopped) return std::unexpected(stopped.error());
    // The list names only runs that this stop settled. If another stop settled the run first, the
    // list is empty and no second event goes out from here.
    for (auto const& [stopped_entry, session_id] : *stopped) {
        if (stopped_entry != entry_id) continue;
        (void)app.try_emit("build-complete",
                           build_complete_payload(session_id, entry_id, false, std::nullopt, std::nullopt));
    }
    return {};
}

// Without a worktree each running build of the session is chosen. With one, the build's folder
// must also be the worktree or lie below it: for /w/a, a build in /w/a/src is chosen and one in
// /w/ab is not, because paths are compared by component.
bool select_builds_for_session_worktree(std::string const& session_id, std::optional<std::string> const& worktree,
                                        BuildRun const& run) {
    if (run.status != BuildRunStatus::Running || run.session_id != session_id) return false;
    if (!worktree) return true;
    auto tree = canonical_or_none(*worktree);
    auto folder = canonical_or_none(run.working_dir);
    if (!tree || !folder) return false;
    return path_is_within(*folder, *tree);
}

// Unlike cancel_build this sends no event: the list of stopped runs is dropped and only success or
// the error is passed on.
std::expected<void, std::string> close_builds_for_session_or_worktree(AppState& state,
                                                                      agents::ProcessRegistrar& ledger,
                                                                      std::string const& session_id,
                                                                      std::optional<std::string> const& worktree) {
    auto targets = state.build_runs.with([&](BuildRunMap& runs) {
        std::vector<BuildShutdownTarget> out;
        for (auto const& [entry_id, run] : runs)
            if (run && select_builds_for_session_worktree(session_id, worktree, *run))
                out.push_back(target_of(entry_id, *run));
        return out;
    });
    // Returning here also covers a session that has no running build.
    if (targets.empty()) return {};
    auto stopped = shutdown_build_targets(state, ledger, targets);
    if (!stopped) return std::unexpected(stopped.error());
    return {};
}

std::expected<void, std::string> close_builds_for_session_or_worktree(AppState& state, std::string const& session_id,
                                                                      std::optional<std::string> const& worktree) {
    agents::LedgerRegistrar ledger;
    return close_builds_for_session_or_worktree(state, ledger, session_id, worktree);
}

// Works through the targets one after another and goes on after a failure, so one stuck build does
// not keep the rest from being stopped. A single failure still makes the whole result an error,
// with one message per line, while the runs already stopped stay settled as cancelled.
std::expected<StoppedBuilds, std::string> shutdown_build_targets(AppState& state, agents::ProcessRegistrar& ledger,
                                                                 std::vector<BuildShutdownTarget> const& targets) {
    std::vector<std::string> messages;
    StoppedBuilds stopped;
    for (auto const& target : targets) {
        if (!target.registration) {
            std::string const message = "Build " + target.entry_id +
                                        " is still starting and has no durable process-group registration yet; "
                                        "retry cleanup.";
            // The missing record id matches only a run without a registration. If the process was
            // attached in the meantime, the message is out of date and is not recorded.
            state.build_runs.with(
                [&](BuildRunMap& runs) { record_shutdown_error(runs, target.entry_id, std::nullopt, message); });
            messages.push_back(message);
            continue;
        }
        std::string const& record_id = target.registration->record_id();
        if (!target.containment) {
            std::string const message = "Build " + target.entry_id +
                                        " has no in-memory process-tree containment authority; cleanup remains "
                                        "blocked.";
            state.build_runs.with(
                [&](BuildRunMap& runs) { record_shutdown_error(runs, target.entry_id, record_id, message); });
            messages.push_back(message);
            continue;
        }
        // While the group is being stopped its run is this stop's to settle:
        // the run's own task, woken by the kill, leaves it alone.
        auto run = state.build_runs.with([&](BuildRunMap& runs) -> std::shared_ptr<BuildRun> {
            auto it = runs.find(target.entry_id);
            if (it == runs.end() || !it->second || !run_belongs_to(*it->second, record_id)) return nullptr;
            // A count and not a flag, because a cancel and a session's close can overlap: it goes
            // 0, 1, 2, 1, 0, and finish_run refuses until it is back at 0.
            ++it->second->stops_under_way;
            // Holding the shared pointer lets the count be taken back on the same record, even if
            // the map entry has changed by then.
            return it->second;
        });
        auto done = shutdown_build_group(ledger, *target.containment, *target.registration);
        auto const stop_ended = [&] {
            if (run) --run->stops_under_way;
        };
        if (done) {
            auto session = state.build_runs.with([&](BuildRunMap& runs) {
                // The count drops in the same locked section that settles the run. With two
                // sections, the run's own task could get in between and finish it as an ordinary
                // failure.
                stop_ended();
                return finish_cancelled_run(runs, target.entry_id, record_id);
            });
            // No session comes back when the run was no longer running, for instance because an
            // overlapping stop settled it first; it is then left out of the list.
            if (session) stopped.emplace_back(target.entry_id, std::move(*session));
        } else {
            std::string const message = "Could not safely stop build " + target.entry_id + ": " + done.error();
            state.build_runs.with([&](BuildRunMap& runs) {
                stop_ended();
                record_shutdown_error(runs, target.entry_id, record_id, message);
            });
            messages.push_back(message);
        }
    }
    if (!messages.empty()) return std::unexpected(join(messages, "\n"));
    return stopped;
}

// Kills the contained tree first, then takes the registered group through the ledger: start the
// shutdown, wait, force if needed, release. Success needs the ledger to report something other
// than StillRunning, either at the release or in the polling that follows.
std::expected<void, std::string> shutdown_build_group(agents::ProcessRegistrar& ledger,
                                                      agents::ContainedProcessTree const& containment,
                                                      pid_tracker::ProcessRegistration const& registration) {
    if (auto killed = containment.terminate(); !killed)
        return std::unexpected("could not terminate contained build process tree: " + killed.error());
    auto permit = ledger.start_group_shutdown(registration, kBuildGroupGrace);
    if (!permit) return std::unexpected("could not start build process-group shutdown: " + permit.error());
    // Read now because finish() below is called on the moved permit; the outcome is needed only
    // for the error text at the end.
    pid_tracker::SignalOutcome const term = (*permit)->term_outcome();
    std::this_thread::sleep_for(kBuildGroupGrace);
    auto kill = (*permit)->force_if_needed();
    if (!kill) return std::unexpected("build process-group KILL failed: " + kill.error());
    auto released = std::move(**permit).finish();
    if (!released) return std::unexpected("build process-group release failed: " + released.error());
    if (*released != pid_tracker::ReleaseOutcome::StillRunning) return {};
    auto proven = prove_registration_absent(ledger, registration);
    if (proven) return {};
    return std::unexpected(proven.error() + "; TERM=" + term.describe() + ", KILL=" + kill->describe());
}

std::expected<void, std::string> prove_registration_absent(agents::ProcessRegistrar& ledger,
                                                           pid_tracker::ProcessRegistration const& registration) {
    // An error from the ledger ends the loop at once; only StillRunning is tried again. There is
    // no pause after the last attempt, since nothing would follow it.
    for (int attempt = 1; attempt <= kProofAttempts; ++attempt) {
        auto outcome = ledger.complete_exit(registration);
        if (!outcome) return std::unexpected("build process-group proof failed: " + outcome.error());
        if (*outcome != pid_tracker::ReleaseOutcome::StillRunning) return {};
        if (attempt < kProofAttempts) std::this_thread::sleep_for(kProofPause);
    }
    return std::unexpected("build process group " + std::to_string(registration.pid()) +
                           " is still running or cannot be verified absent");
}

// Settles a run whose group has stopped and returns its session id, which the caller needs to
// address the event. It does not look at stops_under_way, as finish_run does, so the first of two
// overlapping stops to succeed settles the run.
std::optional<std::string> finish_cancelled_run(BuildRunMap& runs, std::string const& entry_id,
                                                std::string const& record_id) {
    auto it = runs.find(entry_id);
    if (it == runs.end() || !it->second) return std::nullopt;
    BuildRun& run = *it->second;
    if (run.status != BuildRunStatus::Running || !run.registration || run.registration->record_id() != record_id)
        return std::nullopt;
    run.status = BuildRunStatus::Failed;
    // A cancelled run has no exit code, which tells it apart from a build that failed with one.
    run.exit_code.reset();
    run.phase = "Cancelled";
    run.last_line = "Build cancelled after its process group stopped.";
    run.process_group_id.reset();
    run.registration.reset();
    run.containment.reset();
    run.shutdown_error.reset();
    return run.session_id;
}

// The status stays Running and the registration is kept, so begin_run goes on refusing a new start
// and the workspace check still counts the build as a writer until a later stop succeeds.
void record_shutdown_error(BuildRunMap& runs, std::string const& entry_id, std::optional<std::string> const& record_id,
                           std::string const& message) {
    auto it = runs.find(entry_id);
    if (it == runs.end() || !it->second) return;
    BuildRun& run = *it->second;
    if (run.status != BuildRunStatus::Running || !run_belongs_to(run, record_id)) return;
    run.phase = "Shutdown blocked";
    run.last_line = message;
    // This also puts the message into the log tail, where it stays after later output has replaced
    // the last line.
    run.push_line(message);
    run.shutdown_error = message;
}

}  // namespace ravel
