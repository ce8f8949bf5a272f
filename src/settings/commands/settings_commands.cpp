/*
 * Binds command names to the functions that carry them out, for settings, remote access, private
 * links and loop metrics. Each registration pairs an args list with a lambda: the list says where
 * a value comes from (the shell, the application state or a named argument of the call) and the
 * lambda takes the values in that same order, so the two must change together. The lambdas hold no
 * logic of their own: they pick the needed members out of AppState and return the callee's result
 * as it is.
 */
#include "settings/commands/settings_commands.h"

#include "app_state/app_state.h"
#include "remote/private_links.h"
#include "remote/remote_host.h"
#include "settings/approved_tools.h"
#include "settings/loop_metrics.h"
#include "settings/project_context_hook.h"
#include "settings/remote_access.h"
#include "shell/command.h"
#include "storage/database.h"

namespace ravel {

// Commands reach the remote host, the project-context manager and the
// database through the application state.
void register_settings_commands(CommandRegistry& r) {
    // Settings.
    add_command(r, "get_settings", CommandMode::Sync, args(), [] { return get_settings(); });
    // The settings come in as a mutable reference so that they can be moved on to the callee; the
    // lambda must not read them after that call.
    add_command(r, "update_settings", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<AppSettings>("settings")),
                [](Shell& shell, AppState& state, AppSettings& settings) {
                    return update_settings(&shell, *state.project_context_manager, std::move(settings));
                });
    // The project and the mutation are the whole input: unlike update_settings, this command is
    // given neither the shell nor the context manager to pass on.
    add_command(r, "mutate_project_approved_tools", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<ProjectApprovedToolsMutation>("mutation")),
                [](std::string const& project, ProjectApprovedToolsMutation const& mutation) {
                    return mutate_project_approved_tools(project, mutation);
                });

    // Remote-access settings and the remote-access flag.
    add_command(r, "get_remote_settings", CommandMode::Sync, args(), [] { return get_remote_settings(); });
    // Hands over the remote host as well as the context manager, the same pair that
    // set_remote_enabled passes, so both ways of changing remote access reach the same objects.
    add_command(r, "update_remote_settings", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<RemoteSettings>("remote")),
                [](Shell& shell, AppState& state, RemoteSettings& remote) {
                    return update_remote_settings(&shell, *state.project_context_manager, *state.remote_host,
                                                  std::move(remote));
                });
    add_command(r, "set_remote_enabled", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<bool>("enabled")),
                [](Shell& shell, AppState& state, bool enabled) {
                    return set_remote_enabled(&shell, *state.project_context_manager, *state.remote_host, enabled);
                });
    // Asks the remote host itself, not the settings that get_remote_settings returns.
    add_command(r, "remote_is_enabled", CommandMode::Sync, args(state<AppState>("state")),
                [](AppState& state) { return state.remote_host->remote_enabled(); });

    // Private links and remote audit counts.
    add_command(r, "list_private_links", CommandMode::Sync, args(state<AppState>("state")),
                [](AppState& state) { return list_private_links(*state.db); });
    // The time of the revocation is the caller's: no clock is read here and the number is passed
    // on as it came.
    add_command(r, "revoke_private_link", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("linkId"), arg<std::int64_t>("now")),
                [](AppState& state, std::string const& link_id, std::int64_t now) {
                    return revoke_private_link(*state.db, link_id, now);
                });
    add_command(r, "count_remote_audit_events", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("deviceId")),
                [](AppState& state, std::string const& device_id) {
                    return count_remote_audit_events(*state.db, device_id);
                });

    // Loop metrics.
    add_command(r, "record_loop_event", CommandMode::Sync,
                args(state<AppState>("state"), arg<LoopEventName>("event"),
                     arg<std::optional<std::string>>("projectPath"), arg<std::optional<std::string>>("shell"),
                     arg<std::optional<std::int64_t>>("durationS"), arg<std::optional<std::string>>("kind")),
                [](AppState& state, LoopEventName event, std::optional<std::string>& project_path,
                   std::optional<std::string>& shell, std::optional<std::int64_t> duration_s,
                   std::optional<std::string>& kind) {
                    // The braces fill LoopEventInput by position: event, project path, shell,
                    // duration, kind. Shell and kind have the same type, so swapping them would
                    // still compile and would put each value in the other's column.
                    return record_loop_event(*state.db, LoopEventInput{event, std::move(project_path),
                                                                       std::move(shell), duration_s, std::move(kind)});
                });
    add_command(r, "list_loop_events", CommandMode::Sync, args(state<AppState>("state")),
                [](AppState& state) { return list_loop_events(*state.db); });
    add_command(r, "export_loop_events", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("destPath")),
                [](AppState& state, std::string const& dest) { return export_loop_events(*state.db, dest); });
}

}  // namespace ravel
