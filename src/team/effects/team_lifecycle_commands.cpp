/*
 * Binds the command names of a Team run's lifecycle to the functions that do the work. The
 * registration call is made once with a registry and keeps nothing itself. For each command it
 * lists the named arguments to read from the call and a captureless lambda that takes them in the
 * same order and returns what the team function returns. The lambdas add no checks of their own,
 * so refusing bad input is left to the functions behind them.
 */
#include "team/effects/team_lifecycle_commands.h"

#include "app_state/app_state.h"
#include "shell/command.h"
#include "team/effects/team_run_listing.h"
#include "team/effects/team_run_members.h"
#include "team/effects/team_run_resume.h"
#include "team/effects/team_run_start.h"
#include "team/effects/team_run_stop.h"

namespace ravel {

// The names in arg() are the keys callers send, and they bind to the lambda's parameters by
// position. A key and its parameter must therefore move together.
void register_team_lifecycle_commands(CommandRegistry& r) {
    using namespace team_effects;
    auto const async = CommandMode::Async;
    add_command(r, "team_start", async,
                args(app_context("app"), arg<std::string>("leadSessionId"), arg<std::uint32_t>("multiplier"),
                     arg<std::string>("mode")),
                [](CommandContext const& app, std::string const& lead, std::uint32_t multiplier,
                   std::string const& mode) { return team_start(app, lead, multiplier, mode); });
    add_command(r, "team_register_run", async,
                args(app_context("app"), arg<std::optional<std::string>>("runId"), arg<std::string>("leadSessionId"),
                     arg<std::string>("projectPath"), arg<std::string>("workspacePath"),
                     arg<std::uint32_t>("multiplier"), arg<std::string>("mode"),
                     arg<std::vector<TeamMemberSpec>>("members")),
                [](CommandContext const& app, std::optional<std::string> const& run_id, std::string const& lead,
                   std::string const& project, std::string const& workspace, std::uint32_t multiplier,
                   std::string const& mode, std::vector<TeamMemberSpec> const& members) {
                    // The registration is filled by position, and four of its seven values are
                    // strings or optional strings. Swapping the project and the workspace here
                    // would still compile, so the order has to follow the struct's fields.
                    return team_register_run(
                        app, TeamRunRegistration{run_id, lead, project, workspace, multiplier, mode, members});
                });
    // The run id comes before the session id, both plain strings; the compiler would not notice
    // them exchanged.
    add_command(r, "team_register_member", async,
                args(app_context("app"), arg<std::string>("runId"), arg<std::string>("sessionId"),
                     arg<std::uint32_t>("slot"), arg<std::string>("name")),
                [](CommandContext const& app, std::string const& run_id, std::string const& session_id,
                   std::uint32_t slot,
                   std::string const& name) { return team_register_member(app, run_id, session_id, slot, name); });
    add_command(r, "team_member_closed", async,
                args(app_context("app"), arg<std::string>("runId"), arg<std::string>("sessionId")),
                [](CommandContext const& app, std::string const& run_id, std::string const& session_id) {
                    return team_member_closed(app, run_id, session_id);
                });
    // Takes the application state instead of the command context, because the listing needs only
    // the database.
    add_command(r, "team_recover_interrupted", async, args(state<AppState>("state")),
                [](AppState& s) { return recover_interrupted_runs(*s.db); });
    add_command(r, "team_stop_all", async, args(app_context("app"), arg<std::string>("runId")),
                [](CommandContext const& app, std::string const& run_id) { return team_stop_all(app, run_id); });
    add_command(r, "team_complete_run", async, args(app_context("app"), arg<std::string>("runId")),
                [](CommandContext const& app, std::string const& run_id) { return team_complete_run(app, run_id); });
    add_command(r, "team_abort_start", async, args(app_context("app"), arg<std::string>("runId")),
                [](CommandContext const& app, std::string const& run_id) { return team_abort_start(app, run_id); });
    add_command(r, "team_resume", async, args(app_context("app"), arg<std::string>("runId")),
                [](CommandContext const& app, std::string const& run_id) { return team_resume(app, run_id); });
}

}  // namespace ravel
