/*
 * Runs the enabled jobs of the cabinet the settings name on a timer, and turns a run's callbacks
 * into front-end events. A timer pass reads the settings afresh and resolves them to a cabinet
 * root; the tick then claims the state's running flag, loads the jobs file and calls run_jobs once
 * per enabled job. Failures go to the log, since a timer pass has no caller to report to.
 */
#include "practice/jobs_scheduler.h"

#include <atomic>

#include <spdlog/spdlog.h>

#include "json/json.h"
#include "practice/cabinet.h"
#include "practice/studio_state.h"
#include "runtime/timer_service.h"
#include "settings/settings_store.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> cabinet_root_from(std::optional<std::string> const& profile,
                                             std::optional<std::string> const& cabinet_path,
                                             std::optional<std::string> const& cabinet_name) {
    if (!profile || (*profile != "lawyer" && *profile != "other")) return std::nullopt;
    if (!cabinet_path || cabinet_path->empty() || !cabinet_name || cabinet_name->empty()) return std::nullopt;
    stdfs::path root = stdfs::path(*cabinet_path) / *cabinet_name;
    if (!path_found(root / "cabinet.json")) return std::nullopt;
    return root;
}

std::optional<stdfs::path> cabinet_root_from_settings() {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    return cabinet_root_from(settings->studio_profile, settings->cabinet_path, settings->cabinet_name);
}

ProgressSink progress_emitter(StudioEmitter emit) {
    return [emit = std::move(emit)](JobProgressEvent const& e) { emit("studio://job-progress", json::write(e)); };
}

FinishedSink finished_emitter(StudioEmitter emit) {
    return [emit = std::move(emit)](JobFinishedEvent const& e) { emit("studio://job-finished", json::write(e)); };
}

void run_scheduled_tick(StudioJobsState& state, stdfs::path const& root, StudioEmitter const& emit, bool catch_up) {
    // The catch-up test comes before the claim, so a skipped pass leaves no flag to release. The
    // release object is built after a successful claim; built earlier, it would clear the flag of
    // another run.
    if (catch_up && state.should_skip_catchup()) return;
    if (!state.try_start_run()) return;
    RunningFlagRelease release(state);
    state.mark_scheduled();
    // The lock ends with the lambda: run_jobs gets the same state and takes the cabinet lock
    // itself.
    Outcome<JobsFile> file = [&] {
        auto guard = state.lock_cabinet(root);
        return load_jobs_file(root);
    }();
    if (!file) {
        spdlog::warn("[studio-jobs] failed to load jobs.json: {}", file.error());
        return;
    }
    auto progress = progress_emitter(emit);
    auto finished = finished_emitter(emit);
    for (auto const& job : file->jobs) {
        if (!job.enabled) continue;
        // One request per job, so an error or exception in one is logged and the loop goes on.
        RunJobsRequest request{"job", job.id, std::nullopt, std::nullopt};
        try {
            auto result = run_jobs(root, request, nullptr, progress, finished, &state);
            if (!result) spdlog::warn("[studio-jobs] scheduled run failed: {}", result.error());
        } catch (std::exception const& e) {
            spdlog::warn("[studio-jobs] scheduled join failed: {}", e.what());
        }
    }
}

void spawn_scheduler(TimerService& timers, std::shared_ptr<StudioJobsState> state, StudioEmitter emit) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    timers.every(std::chrono::seconds(15), std::chrono::seconds(3600),
                 [state = std::move(state), emit = std::move(emit), first] {
                     auto root = cabinet_root_from_settings();
                     // Cleared before the root check: a first pass without a cabinet still uses up
                     // the catch-up rule.
                     bool catch_up = !first->exchange(false);
                     if (!root) return;
                     run_scheduled_tick(*state, *root, emit, catch_up);
                 });
}

}  // namespace ravel::practice
