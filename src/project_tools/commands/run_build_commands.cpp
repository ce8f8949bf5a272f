/*
 * Exposes the run-and-build functions as named commands and describes how their results are
 * written as JSON. The record descriptions pair struct members with the keys of the wire format,
 * and the registrations pair named arguments with the parameters of a small lambda that forwards
 * them. The lambdas hold no logic of their own beyond choosing the ledger that a start or a
 * cancellation uses.
 */
#include "project_tools/commands/run_build_commands.h"

#include "agents/ledger_registrar.h"
#include "app_state/app_state.h"
#include "json/record.h"
#include "project_tools/build_artifacts.h"
#include "project_tools/build_shutdown.h"
#include "project_tools/build_start.h"
#include "project_tools/run_build_detection.h"
#include "shell/command.h"

namespace ravel::json {

// A specialisation has to be declared before the first code that would instantiate it, so these
// stand ahead of the registrations.
template <>
struct RecordSpec<RunBuildSuggestion> {
    using S = RunBuildSuggestion;
    static constexpr std::string_view name = "RunBuildSuggestion";
    static constexpr FieldSpec fields[] = {
        required<&S::command>("command"),
        required<&S::reasons>("reasons"),
    };
};

template <>
struct RecordSpec<RunBuildDetection> {
    using S = RunBuildDetection;
    static constexpr std::string_view name = "RunBuildDetection";
    static constexpr FieldSpec fields[] = {
        required<&S::stack>("stack"),
        required<&S::run>("run"),
        required<&S::build>("build"),
    };
};

// Keys are spelled in camel case, unlike the members: elapsed_ms goes out as "elapsedMs". Renaming
// a member leaves the key alone, while changing a key changes what the caller sees.
template <>
struct RecordSpec<BuildStatusDto> {
    using S = BuildStatusDto;
    static constexpr std::string_view name = "BuildStatusDto";
    static constexpr FieldSpec fields[] = {
        required<&S::status>("status"),
        required<&S::phase>("phase"),
        required<&S::last_line>("lastLine"),
        required<&S::elapsed_ms>("elapsedMs"),
        required<&S::exit_code>("exitCode"),
        required<&S::artifact_path>("artifactPath"),
        required<&S::recent_log>("recentLog"),
    };
};

}  // namespace ravel::json

namespace ravel {

void register_run_build_commands(CommandRegistry& r) {
    add_command(r, "detect_run_build_commands", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project_path) { return detect_run_build_commands(project_path); });

    // All three arguments are strings, so the compiler would not notice a swap: the order of the
    // names must match the lambda's parameters.
    add_command(r, "resolve_run_build_working_dir", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("configuredWorkingDir"),
                     arg<std::string>("checkoutPath")),
                [](std::string const& project, std::string const& configured, std::string const& checkout) {
                    return resolve_run_build_working_dir(project, configured, checkout);
                });

    add_command(r, "git_build_signature", CommandMode::Sync, args(arg<std::string>("dir")),
                [](std::string const& dir) { return git_build_signature(dir); });

    add_command(r, "find_latest_build_artifact", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project_path) { return find_latest_build_artifact(project_path); });

    // An unknown entry is no error here; the optional result is simply empty.
    add_command(r, "build_status", CommandMode::Sync, args(state<AppState>("state"), arg<std::string>("entryId")),
                [](AppState& state, std::string const& entry_id) { return build_status(state, entry_id); });

    add_command(r, "cancel_build", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("entryId")),
                [](Shell& app, AppState& state, std::string const& entry_id) {
                    // A ledger on the stack is enough, because cancel_build takes it by reference
                    // and has finished with it on return.
                    agents::LedgerRegistrar ledger;
                    return cancel_build(app, state, ledger, entry_id);
                });

    // The command context is asked for instead of the shell alone, because the run task needs the
    // pool as well.
    add_command(r, "start_build", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::string>("entryId"), arg<std::string>("command"), arg<std::string>("workingDir")),
                [](CommandContext const& app, AppState& state, std::string const& session_id,
                   std::string const& entry_id, std::string const& command, std::string const& working_dir) {
                    // The null ledger makes start_build create a shared one, which the run task
                    // keeps after this call has returned. The request is filled by position, so
                    // its four strings must follow the order of the struct's fields.
                    return start_build(app.shell, app.pool, state, nullptr,
                                       BuildStartRequest{session_id, entry_id, command, working_dir});
                });
}

}  // namespace ravel
