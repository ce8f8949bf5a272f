/*
 * Registers the commands for duo runs, loops, self-drive, schedules and observations. Each handler
 * gets its state and arguments as parameters and captures nothing, so registration keeps no
 * pointer to the application. Many handlers build a store on the state's database for the one call
 * and pass its result through worded_reply, which puts the command's own text before a store
 * error. Others hand over to run_modes functions, which do the work behind the command.
 */
#include "run_modes/commands/run_mode_commands.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/time_format.h"
#include "platform/shell.h"
#include "providers/provider_client.h"
#include "run_modes/build_signature.h"
#include "run_modes/loop_snapshot.h"
#include "run_modes/prompt_modules.h"
#include "run_modes/quality_gates.h"
#include "run_modes/scheduled_jobs.h"
#include "run_modes/self_drive_state.h"
#include "run_modes/voz_analyst.h"
#include "run_modes/voz_completion.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"
#include "shell/command.h"
#include "shell/commands/lifecycle_commands.h"
#include "storage/observation_store.h"
#include "storage/scheduled_job_store.h"
#include "storage/self_drive_store.h"
#include "storage/voz_store.h"

namespace ravel {

namespace {

using Done = std::expected<void, std::string>;
template <class T>
using Reply = std::expected<T, std::string>;
using OptText = std::optional<std::string>;

std::string failed(std::string_view prefix, AppError const& error) {
    return fmt::format("{}{}", prefix, error.message());
}

// A store call's value, or its error inside the command's text.
template <class T>
Reply<T> worded_reply(Result<T> r, std::string_view prefix) {
    if (!r) return std::unexpected(failed(prefix, r.error()));
    // A void result has no value to move out, so it needs a branch of its own; otherwise the value
    // is moved, not copied.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

void register_voz_journal(CommandRegistry& r) {
    // The quoted names are the argument names of the command; the lambda's parameters are matched
    // to them by position. All five here are strings, so swapping two still compiles.
    add_command(r, "voz_start_run", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::string>("primarySessionId"),
                     arg<std::string>("vozSessionId"), arg<std::string>("projectPath"), arg<std::string>("configJson")),
                [](AppState& s, std::string const& id, std::string const& primary, std::string const& voz,
                   std::string const& project, std::string const& config) -> Done {
                    // The status is fixed at "running" and the start time is taken here in
                    // milliseconds; the caller chooses neither.
                    return worded_reply(
                        VozStore(*s.db).insert_voz_run(id, primary, voz, project, "running", config, unix_millis()),
                        "Failed to start duo run: ");
                });
    add_command(r, "voz_complete_run", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::string>("status"),
                     arg<OptText>("outcome")),
                [](AppState& s, std::string const& id, std::string const& status, OptText const& outcome) -> Done {
                    // given stays empty when no outcome was sent, which differs from an empty
                    // text. It borrows from outcome, which lives until the handler returns.
                    std::optional<std::string_view> given;
                    if (outcome) given = *outcome;
                    return worded_reply(VozStore(*s.db).update_voz_run_status(id, status, given, unix_millis()),
                                        "Failed to complete duo run: ");
                });
    add_command(r, "voz_get_run", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("id")),
                [](AppState& s, std::string const& id) {
                    // No return type is written: it follows from the store's result through
                    // worded_reply, here and in the other plain reads.
                    return worded_reply(VozStore(*s.db).get_voz_run(id), "Failed to get duo run: ");
                });
    add_command(r, "voz_list_runs", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) {
                    return worded_reply(VozStore(*s.db).list_voz_runs(project), "Failed to list duo runs: ");
                });
    add_command(r, "voz_record_event", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::string>("runId"),
                     arg<std::string>("kind"), arg<std::string>("actor"), arg<std::string>("payloadJson"),
                     arg<OptText>("diffStatsJson")),
                [](AppState& s, std::string const& id, std::string const& run, std::string const& kind,
                   std::string const& actor, std::string const& payload, OptText const& diff) -> Done {
                    // The braces fill the store's row by position: the time stamp goes third,
                    // after the run id, and an absent diffStatsJson stays absent.
                    return worded_reply(
                        VozStore(*s.db).insert_voz_event({id, run, unix_millis(), kind, actor, payload, diff}),
                        "Failed to record duo event: ");
                });
    add_command(r, "voz_list_events", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& s, std::string const& run) {
                    return worded_reply(VozStore(*s.db).list_voz_events(run), "Failed to list duo events: ");
                });
    add_command(r, "voz_record_snapshot", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::string>("runId"),
                     arg<std::string>("narrative"), arg<std::string>("metricsJson"), arg<std::string>("seriesJson")),
                [](AppState& s, std::string const& id, std::string const& run, std::string const& narrative,
                   std::string const& metrics, std::string const& series) -> Done {
                    return worded_reply(
                        VozStore(*s.db).insert_voz_snapshot({id, run, unix_millis(), narrative, metrics, series}),
                        "Failed to record duo snapshot: ");
                });
    add_command(r, "voz_latest_snapshot", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& s, std::string const& run) {
                    return worded_reply(VozStore(*s.db).latest_voz_snapshot(run),
                                        "Failed to get latest duo snapshot: ");
                });
    // Every run still marked running was cut off by the last exit: it is
    // paused, and answered as it was read.
    add_command(r, "voz_recover_interrupted", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) -> Reply<std::vector<VozRunRow>> {
                    VozStore store(*s.db);
                    // Has to be read first, since the loop below takes the listed runs out of the
                    // running state.
                    auto running = store.list_running_voz_runs();
                    if (!running) return std::unexpected(running.error().message());
                    // A failed update is passed over so that the remaining runs still get their
                    // turn; the list is returned either way.
                    for (auto const& run : *running)
                        (void)store.update_voz_run_status(run.id, "paused", "interrupted-by-restart", unix_millis());
                    return std::move(*running);
                });
    add_command(r, "voz_analyze", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId")),
                [](Shell& shell, AppState& s, std::string const& run) -> Reply<run_modes::VozAnalystReport> {
                    // Settings come first because the client's service endpoints are built from
                    // them; a failure ends the command before the analysis starts, with the
                    // settings error unchanged.
                    auto settings = get_settings();
                    if (!settings) return std::unexpected(settings.error());
                    // The client lives only for this call, so each analysis uses the endpoints of
                    // the settings just read.
                    providers::ProviderClient client{providers::ServiceEndpoints::from_settings(*settings)};
                    // Each payload handed to the callback is written as JSON and emitted as
                    // "voz:snapshot", while the report is the command's own answer. The result of
                    // the emit is dropped, so a failed one does not end the analysis. The callback
                    // borrows shell and is therefore good only during this call.
                    return run_modes::run_voz_analysis(*s.db, *settings, client, run,
                                                       [&shell](run_modes::SnapshotPayload const& payload) {
                                                           (void)shell.try_emit("voz:snapshot", json::write(payload));
                                                       });
                });
    add_command(r, "voz_log_completion", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("runId"), arg<std::string>("outcome")),
                [](AppState& s, std::string const& run, std::string const& outcome) {
                    // The answer is passed on as log_voz_completion gives it; no prefix is added.
                    return run_modes::log_voz_completion(*s.db, run, outcome);
                });
}

// Loop handlers leave wording and storage to the run_modes functions, so a change to their error
// texts belongs there.
void register_loop(CommandRegistry& r) {
    add_command(r, "save_loop_run_state", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::string>("projectPath"),
                     arg<std::string>("sessionId"), arg<std::string>("status"), arg<std::string>("dataJson"),
                     arg<std::int64_t>("createdAt"), arg<std::int64_t>("updatedAt")),
                [](AppState& s, std::string const& id, std::string const& project, std::string const& session,
                   std::string const& status, std::string const& data, std::int64_t created, std::int64_t updated) {
                    // Both times come from the caller, unlike in the duo commands. created stands
                    // before updated, and since both are integers a swap would compile.
                    return run_modes::save_loop_run_state_inner(
                        *s.db, LoopRunRow{id, project, session, status, data, created, updated});
                });
    add_command(r, "load_loop_run_state", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("id")),
                [](AppState& s, std::string const& id) { return run_modes::load_loop_run_state_inner(*s.db, id); });
    add_command(r, "list_loop_run_states", CommandMode::Async,
                args(state<AppState>("state"), arg<OptText>("projectPath")), [](AppState& s, OptText const& project) {
                    // Without a projectPath the filter is passed on as absent; an empty text would
                    // still be a filter.
                    std::optional<std::string_view> filter;
                    if (project) filter = *project;
                    return run_modes::list_loop_run_states_inner(*s.db, filter);
                });
    add_command(r, "delete_loop_run_state", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("id")),
                [](AppState& s, std::string const& id) { return run_modes::delete_loop_run_state_inner(*s.db, id); });
    // Needs no AppState: it works from the path alone, as does the signature command below. Both
    // are registered as Sync, while every command here that takes the state is Async.
    add_command(r, "detect_loop_quality_gates", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return run_modes::detect_loop_quality_gates(project); });
    // A path that is not a folder answers with empty text rather than an error, so the caller has
    // to check for it.
    add_command(r, "workspace_build_signature", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return run_modes::workspace_build_signature(project); });
}

// The project path is the key throughout: save, load and delete take no run id.
void register_self_drive(CommandRegistry& r) {
    add_command(r, "save_self_drive_state", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("dataJson")),
                [](AppState& s, std::string const& project, std::string const& data) -> Done {
                    return worded_reply(SelfDriveStore(*s.db).upsert_self_drive_run(project, data),
                                        "Failed to save Vezu-Virov state: ");
                });
    add_command(r, "load_self_drive_state", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")), [](AppState& s, std::string const& p) {
                    return worded_reply(SelfDriveStore(*s.db).get_self_drive_run(p),
                                        "Failed to load Vezu-Virov state: ");
                });
    add_command(r, "list_self_drive_states", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) -> Reply<std::vector<run_modes::SelfDriveStatePayload>> {
                    // worded_reply would return the store's own pairs; here they have to become
                    // payloads, so the error is worded directly with failed.
                    auto rows = SelfDriveStore(*s.db).list_self_drive_runs();
                    if (!rows) return std::unexpected(failed("Failed to list Vezu-Virov states: ", rows.error()));
                    std::vector<run_modes::SelfDriveStatePayload> out;
                    // auto& without const lets both texts be moved out of rows, which is not used
                    // afterwards.
                    for (auto& [project, data] : *rows) out.push_back({std::move(project), std::move(data)});
                    return out;
                });
    add_command(r, "delete_self_drive_state", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) -> Done {
                    // Spelled out rather than returned through worded_reply, since the log line
                    // below may be written only after the delete succeeded.
                    if (auto d = SelfDriveStore(*s.db).delete_self_drive_run(project); !d)
                        return std::unexpected(failed("Failed to delete Vezu-Virov state: ", d.error()));
                    spdlog::info("Deleted Vezu-Virov run state for {}", project);
                    return {};
                });
}

// The schedule commands stamp in seconds, the duo commands in milliseconds; mixing up unix_seconds
// and unix_millis would put times a thousandfold apart.
void register_schedules(CommandRegistry& r) {
    add_command(r, "list_scheduled_jobs", CommandMode::Async, args(state<AppState>("state")), [](AppState& s) {
        return worded_reply(ScheduledJobStore(*s.db).list_scheduled_jobs(), "Failed to list scheduled jobs: ");
    });
    add_command(r, "list_scheduled_job_runs", CommandMode::Async,
                args(state<AppState>("state"), arg<OptText>("jobId")), [](AppState& s, OptText const& job) {
                    // A missing jobId reaches the store as an absent filter, not as an empty text.
                    std::optional<std::string_view> filter;
                    if (job) filter = *job;
                    return worded_reply(ScheduledJobStore(*s.db).list_scheduled_job_runs(filter),
                                        "Failed to list scheduled job runs: ");
                });
    add_command(r, "record_scheduled_job_run", CommandMode::Async,
                args(state<AppState>("state"), arg<ScheduledJobRun>("run")),
                [](AppState& s, ScheduledJobRun const& run) -> Done {
                    // A returned text is the reason for refusal: it goes to the caller without a
                    // prefix, and nothing is stored. No text means the run is accepted.
                    if (auto refused = run_modes::validate_scheduled_job_run(run)) return std::unexpected(*refused);
                    return worded_reply(ScheduledJobStore(*s.db).insert_scheduled_job_run(run),
                                        "Failed to record scheduled job run: ");
                });
    add_command(r, "list_usage_windows", CommandMode::Async, args(state<AppState>("state")), [](AppState& s) {
        return worded_reply(ScheduledJobStore(*s.db).list_usage_windows(), "Failed to list usage windows: ");
    });
    add_command(r, "set_scheduled_job_next_run", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::optional<std::int64_t>>("nextRunAt"),
                     arg<std::optional<std::int64_t>>("lastRunAt"), arg<OptText>("lastStatus")),
                [](AppState& s, std::string const& id, std::optional<std::int64_t> next,
                   std::optional<std::int64_t> last, OptText const& status) -> Done {
                    std::optional<std::string_view> given;
                    if (status) given = *status;
                    // The caller works out both run times; the handler adds only the current time.
                    // An absent value is passed on as absent, not as 0.
                    return worded_reply(
                        ScheduledJobStore(*s.db).set_scheduled_job_next_run(id, next, last, given, unix_seconds()),
                        "Failed to update scheduled job schedule: ");
                });
    add_command(r, "set_scheduled_job_enabled", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<bool>("enabled"),
                     arg<std::optional<std::int64_t>>("nextRunAt")),
                [](AppState& s, std::string const& id, bool enabled, std::optional<std::int64_t> next) -> Done {
                    // Turning a job on does not compute its next run here: nextRunAt is taken as
                    // sent, in the same call as the flag.
                    return worded_reply(
                        ScheduledJobStore(*s.db).set_scheduled_job_enabled(id, enabled, next, unix_seconds()),
                        "Failed to toggle scheduled job: ");
                });
    // The run history goes first; when that fails the job is deleted all the same.
    add_command(r, "delete_scheduled_job", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("id")),
                [](AppState& s, std::string const& id) -> Done {
                    ScheduledJobStore store(*s.db);
                    (void)store.delete_scheduled_job_runs(id);
                    // Only this second delete decides the answer.
                    return worded_reply(store.delete_scheduled_job(id), "Failed to delete scheduled job: ");
                });
    add_command(r, "save_scheduled_job", CommandMode::Async, args(state<AppState>("state"), arg<ScheduledJob>("job")),
                [](AppState& s, ScheduledJob job) -> Reply<ScheduledJob> {
                    // The order matters: validation sees the job as sent, stamping changes only an
                    // accepted one, and the store receives the stamped job.
                    if (auto refused = run_modes::validate_scheduled_job(job)) return std::unexpected(*refused);
                    run_modes::stamp_scheduled_job(job, unix_seconds());
                    if (auto saved = ScheduledJobStore(*s.db).upsert_scheduled_job(job); !saved)
                        return std::unexpected(failed("Failed to save scheduled job: ", saved.error()));
                    // The stamped job goes back, so the caller can take over the fields as they
                    // were handed to the store.
                    return job;
                });
}

void register_super_bro(CommandRegistry& r) {
    add_command(r, "save_observation", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("id"), arg<std::string>("projectPath"),
                     arg<std::string>("text"), arg<std::string>("category"), arg<std::string>("createdAt"),
                     arg<std::string>("lastReferencedAt")),
                [](AppState& s, std::string const& id, std::string const& project, std::string const& text,
                   std::string const& category, std::string const& created, std::string const& referenced) -> Done {
                    // Both times are texts from the caller and go to the store as given; no clock
                    // is read here, unlike for duo events. All six values are strings, so only
                    // their order in the braces tells them apart.
                    return worded_reply(
                        ObservationStore(*s.db).insert_observation({id, project, text, category, created, referenced}),
                        "Failed to save observation: ");
                });
    add_command(r, "load_observations", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")), [](AppState& s, std::string const& p) {
                    return worded_reply(ObservationStore(*s.db).list_observations(p), "Failed to load observations: ");
                });
    add_command(r, "delete_observation", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("id")),
                [](AppState& s, std::string const& id) -> Done {
                    return worded_reply(ObservationStore(*s.db).delete_observation(id),
                                        "Failed to delete observation: ");
                });
    add_command(r, "read_super_bro_module", CommandMode::Sync, args(app("app"), arg<std::string>("moduleName")),
                [](Shell&, std::string const& name) {
                    // The caller names only the module; the folder comes from
                    // application_resource_dir on each call.
                    return run_modes::read_super_bro_module(application_resource_dir(), name);
                });
}

}  // namespace

// The one entry from outside: the group functions above lie in the anonymous namespace, so a new
// group has no effect until it is called here.
void register_run_mode_commands(CommandRegistry& r) {
    register_voz_journal(r);
    register_loop(r);
    register_self_drive(r);
    register_schedules(r);
    register_super_bro(r);
}

}  // namespace ravel
