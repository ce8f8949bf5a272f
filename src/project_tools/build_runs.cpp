/*
 * Keeps the run record of a build entry and moves it through its life: begin_run puts it in place
 * as running, attach_process gives it a registration and containment, push_line feeds it output,
 * and finish_run settles it. The functions that take a BuildRunMap do no locking, so the caller
 * must hold the registry lock. The registration's record id ties a caller to one run, so a caller
 * holding another id cannot settle it. The workspace check takes the lock itself and reads the
 * same map.
 */
#include "project_tools/build_runs.h"

#include <algorithm>
#include <filesystem>

#include "agents/process_registrar.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "core/unicode.h"
#include "process/absence_proofs.h"
#include "project_context/session_runtime.h"
#include "project_tools/build_artifacts.h"

namespace ravel {

namespace fs = std::filesystem;

std::string_view build_run_status_text(BuildRunStatus status) {
    switch (status) {
        case BuildRunStatus::Running: return "running";
        case BuildRunStatus::Success: return "success";
        case BuildRunStatus::Failed: return "failed";
    }
    return "failed";
}

namespace {

/// The phase a line announces, if any; the first matching rule wins.
std::optional<std::string_view> phase_for_line(std::string_view line) {
    // Matching runs on the lowered text, so a new needle must be written in lower case or it can
    // never match.
    std::string const lower = unicode_full_lower(line);
    auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (has("error") || has("failed")) return "Error";
    // "bundling" does not contain "bundle", so both needles are needed. Because this rule stands
    // before "finished", a line such as "Finished 1 bundle at:" gives "Bundling" and not
    // "Finalizing".
    if (has("bundling") || has("bundle")) return "Bundling";
    if (has("compiling")) return "Compiling";
    if (has("finished")) return "Finalizing";
    if (has("installing") || has("downloading")) return "Installing deps";
    return std::nullopt;
}

}  // namespace

void BuildRun::push_line(std::string_view line) {
    last_line = std::string(line);
    // A line that matches no rule leaves the phase as it was, so ordinary output does not reset
    // it.
    if (auto phase_text = phase_for_line(line)) phase = std::string(*phase_text);
    recent_log.emplace_back(line);
    while (recent_log.size() > kBuildLogLines) recent_log.pop_front();
    if (auto path = artifact_path_from_line(line)) push_artifact_candidate(artifact_candidates, std::move(*path));
}

// Measured on the steady clock, so a change of the system time cannot bend it; started_at holds
// the wall-clock start.
std::uint64_t BuildRun::elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

bool begin_run(BuildRunMap& runs, std::string const& entry_id, std::string const& session_id,
               std::string const& working_dir) {
    // A finished run or a null pointer under the entry does not block a new start; only a running
    // one does, and then the map stays untouched.
    if (auto it = runs.find(entry_id); it != runs.end() && it->second && it->second->status == BuildRunStatus::Running)
        return false;
    auto run = std::make_shared<BuildRun>();
    run->session_id = session_id;
    run->working_dir = working_dir;
    // The entry gets a new record instead of a reset of the old one, so whoever still holds the
    // old shared pointer keeps seeing the old run.
    runs[entry_id] = std::move(run);
    return true;
}

bool attach_process(BuildRunMap& runs, std::string const& entry_id, pid_tracker::ProcessRegistration registration,
                    std::shared_ptr<agents::ContainedProcessTree> containment) {
    auto it = runs.find(entry_id);
    if (it == runs.end() || !it->second) return false;
    BuildRun& run = *it->second;
    // A registration already present means the group was published before; replacing it would lose
    // the record id that the first holder needs to settle the run.
    if (run.status != BuildRunStatus::Running || run.registration) return false;
    // The pid must be read before the next line moves the registration away.
    run.process_group_id = registration.pid();
    run.registration = std::move(registration);
    run.containment = std::move(containment);
    // A stop that came before the registration existed may have left an error here, and it no
    // longer applies once the group can be stopped.
    run.shutdown_error.reset();
    return true;
}

// Without a record id only a run that has no registration yet matches, which covers a start that
// ended before attach_process. Once registered, the ids must be equal.
bool run_belongs_to(BuildRun const& run, std::optional<std::string> const& record_id) {
    if (run.registration) return record_id && run.registration->record_id() == *record_id;
    return !record_id;
}

bool finish_run(BuildRunMap& runs, std::string const& entry_id, std::optional<std::string> const& record_id,
                std::optional<int> exit_code, std::optional<std::string> artifact_path) {
    auto it = runs.find(entry_id);
    if (it == runs.end() || !it->second) return false;
    BuildRun& run = *it->second;
    if (run.status != BuildRunStatus::Running || !run_belongs_to(run, record_id)) return false;
    // The group ended because a stop killed it: the stop finishes the run
    // as cancelled (and a session's close stays silent).
    if (run.stops_under_way > 0) return false;
    // Exit code 0 is a success; any other code fails, and so does a missing one.
    run.status = exit_code && *exit_code == 0 ? BuildRunStatus::Success : BuildRunStatus::Failed;
    run.exit_code = exit_code;
    run.artifact_path = std::move(artifact_path);
    run.process_group_id.reset();
    run.registration.reset();
    run.containment.reset();
    run.shutdown_error.reset();
    return true;
}

Json build_progress_payload(std::string const& entry_id, BuildRun const& run) {
    Json payload = Json::object();
    payload["sessionId"] = run.session_id;
    payload["entryId"] = entry_id;
    payload["phase"] = run.phase;
    payload["lastLine"] = run.last_line;
    payload["elapsedMs"] = run.elapsed_ms();
    return payload;
}

Json build_complete_payload(std::string const& session_id, std::string const& entry_id, bool success,
                            std::optional<int> exit_code, std::optional<std::string> const& artifact_path) {
    Json payload = Json::object();
    payload["sessionId"] = session_id;
    payload["entryId"] = entry_id;
    payload["success"] = success;
    // Absent values are sent as null, so both keys are present in each payload.
    payload["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
    payload["artifactPath"] = artifact_path ? Json(*artifact_path) : Json(nullptr);
    return payload;
}

void note_build_activity(AppState& state, std::string_view signal) {
    if (!state.project_context_manager) return;
    if (auto* runtime = state.project_context_manager->session_runtime())
        runtime->note_activity_at(signal, std::chrono::steady_clock::now());
}

std::expected<void, std::string> reject_workspace_build_writers(AppState& state, std::string const& session_id,
                                                                std::string const& checkout_path) {
    // Resolved before the lock is taken; without a resolved checkout nothing can be compared, so
    // the check refuses.
    auto checkout = pid_tracker::workspace_path_for_proof(checkout_path);
    if (!checkout) return std::unexpected("Could not resolve build cleanup scope: " + checkout.error().message());
    std::vector<std::string> writers;
    std::optional<std::string> failure;
    state.build_runs.with([&](BuildRunMap& runs) {
        for (auto const& [entry_id, run] : runs) {
            if (!run || run->status != BuildRunStatus::Running) continue;
            auto folder = pid_tracker::workspace_path_for_proof(run->working_dir);
            if (!folder) {
                failure = "Could not verify running build " + entry_id + " workspace " + run->working_dir + ": " +
                          folder.error().message();
                // This leaves only the lambda, so the failure is carried out through the captured
                // variable and takes precedence over writers already found.
                return;
            }
            // For a checkout /w/a, a build in /w/a/src counts and so does one in /w, since either
            // can write below /w/a. A build of the same session counts wherever it runs.
            bool const writer = run->session_id == session_id || *folder == *checkout || path_is_within(*folder, *checkout) ||
                                path_is_within(*checkout, *folder);
            if (writer)
                writers.push_back(entry_id + " (session " + run->session_id + ", cwd " + run->working_dir + ")");
        }
    });
    if (failure) return std::unexpected(*failure);
    if (writers.empty()) return {};
    // The map has no fixed order, so sorting keeps the message the same for the same set of
    // builds.
    std::sort(writers.begin(), writers.end());
    return std::unexpected("A running build can still write this checkout: " + join(writers, ", "));
}

}  // namespace ravel
