/*
 * Binds command names to store calls on the one database held by AppState. Each registration lists
 * its argument decoders in the order of the handler's parameters, and the handler passes the
 * store's result or error back. Where a store call appends an event, the handler emits it only
 * after that call has succeeded, so the front end is not told of an event that was not stored.
 * Queries and definition edits emit nothing and therefore take no Shell. The other command
 * families add themselves to the same registry at the end.
 */
#include "orchestration/commands/orchestration_commands.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "json/record.h"
#include "orchestration/inputs.h"
#include "orchestration/store/journal.h"
#include "orchestration/store/runs.h"
#include "shell/command.h"
#include "storage/database.h"

namespace ravel {

namespace commands::orchestration {

namespace orch = ravel::orchestration;

// Returns nothing on purpose of its callers: the event is already stored when it gets here, so a
// failed emission must not turn a completed command into an error. The run id and seq in the
// warning identify the stored event that was not delivered.
void emit_event(Shell& shell, orch::OrchestrationEvent const& event) {
    auto sent = shell.try_emit("orchestration-run-event", json::Writer<orch::OrchestrationEvent>::write(event));
    if (!sent) spdlog::warn("[orchestration {}] emit seq {} failed: {}", event.run_id, event.seq, sent.error());
}

// A failed emission does not stop the loop: with seq 4, 5 and 6, a failure at 5 still lets 6 go
// out. The front end can therefore see a gap in seq.
void emit_events(Shell& shell, std::vector<orch::OrchestrationEvent> const& events) {
    for (orch::OrchestrationEvent const& event : events) emit_event(shell, event);
}

}  // namespace commands::orchestration

// The quoted argument names are the keys the front end sends, so renaming one breaks its callers
// even though the code still compiles. The alias orch is declared again because the one above is
// local to commands::orchestration.
void register_orchestration_commands(CommandRegistry& r) {
    namespace orch = ravel::orchestration;
    using commands::orchestration::emit_event;
    using Runs = std::vector<orch::OrchestrationRun>;

    // A plan's validation and the run's first rows take the time the plan's
    // size asks; they run as a task so that no other command waits for them.
    add_command(r, "orchestration_start_run", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::StartOrchestrationRunInput>("input")),
                [](Shell& shell, AppState& state,
                   orch::StartOrchestrationRunInput input) -> std::expected<orch::OrchestrationRunDetail, AppError> {
                    // The input is taken by value and moved on, so the store call works on data
                    // this task owns.
                    auto started = orch::start_orchestration_run(*state.db, std::move(input));
                    if (!started) return std::unexpected(started.error());
                    // The store returns the run detail paired with its event. The event is emitted
                    // before the handler returns, so it is sent ahead of the command's own answer.
                    emit_event(shell, started->second);
                    // The explicit move is needed to avoid a copy, since a member of a local
                    // object is not moved implicitly on return.
                    return std::move(started->first);
                });
    add_command(r, "orchestration_get_run", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) { return orch::get_orchestration_run(*state.db, run_id); });
    add_command(r, "orchestration_list_runs", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"),
                     arg<std::optional<orch::OrchestrationRunStatus>>("status"),
                     arg<std::optional<std::int64_t>>("limit")),
                [](AppState& state, std::optional<std::string> const& project_path,
                   std::optional<orch::OrchestrationRunStatus> status,
                   std::optional<std::int64_t> limit) -> Result<Runs> {
                    // Absent filters are handed on as empty optionals; no default status or limit
                    // is filled in here.
                    return orch::list_orchestration_runs(*state.db, project_path, status, limit);
                });
    add_command(r, "orchestration_list_nonterminal_runs", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath")),
                [](AppState& state, std::optional<std::string> const& project_path) -> Result<Runs> {
                    return orch::list_nonterminal_orchestration_runs(*state.db, project_path);
                });

    add_command(r, "orchestration_list_events", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("runId"), arg<std::optional<std::int64_t>>("afterSeq"),
                     arg<std::optional<std::int64_t>>("limit")),
                [](AppState& state, std::string const& run_id, std::optional<std::int64_t> after_seq,
                   std::optional<std::int64_t> limit) {
                    // Both bounds go to the store unchanged, so a null, zero or negative value is
                    // for the store to judge and not for this handler.
                    return orch::list_orchestration_events(*state.db, run_id, after_seq, limit);
                });
    add_command(r, "orchestration_append_event", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<orch::AppendOrchestrationEventInput>("input")),
                [](Shell& shell, AppState& state,
                   orch::AppendOrchestrationEventInput const& input) -> Result<orch::OrchestrationEvent> {
                    auto event = orch::append_orchestration_event(*state.db, input);
                    // A failed append skips the emission and falls through to the return, which
                    // then carries the store's error.
                    if (event) emit_event(shell, *event);
                    return event;
                });
    add_command(r, "orchestration_list_artifacts", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) {
                    return orch::list_orchestration_artifacts(*state.db, run_id);
                });
    add_command(r, "orchestration_save_artifact", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<orch::SaveOrchestrationArtifactInput>("input")),
                [](Shell& shell, AppState& state,
                   orch::SaveOrchestrationArtifactInput const& input) -> Result<orch::OrchestrationArtifact> {
                    // The store returns the artifact and the event of its saving together. An
                    // early return on failure keeps the emission from reading a pair that does not
                    // exist.
                    auto saved = orch::save_orchestration_artifact(*state.db, input);
                    if (!saved) return std::unexpected(saved.error());
                    emit_event(shell, saved->second);
                    return std::move(saved->first);
                });

    add_command(r, "orchestration_save_definition", CommandMode::Sync,
                args(state<AppState>("state"), arg<orch::SaveOrchestrationDefinitionInput>("input")),
                [](AppState& state, orch::SaveOrchestrationDefinitionInput const& input) {
                    // No event is emitted for a definition, so the command's answer is the only
                    // notice of the change; another view has to list the definitions again to see
                    // it.
                    return orch::save_orchestration_definition(*state.db, input);
                });
    add_command(r, "orchestration_get_definition", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("id")),
                [](AppState& state, std::string const& id) { return orch::get_orchestration_definition(*state.db, id); });
    add_command(r, "orchestration_list_definitions", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath")),
                [](AppState& state, std::optional<std::string> const& project_path) {
                    return orch::list_orchestration_definitions(*state.db, project_path);
                });
    add_command(r, "orchestration_delete_definition", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("id")),
                [](AppState& state, std::string const& id) { return orch::delete_orchestration_definition(*state.db, id); });

    // Each family receives the same registry, so command names share one namespace across the
    // families. A family whose call is left out here is not added by this function.
    commands::orchestration::register_run_lifecycle_commands(r);
    commands::orchestration::register_step_commands(r);
    commands::orchestration::register_approval_commands(r);
    commands::orchestration::register_merge_commands(r);
    commands::orchestration::register_budget_commands(r);
}

}  // namespace ravel
