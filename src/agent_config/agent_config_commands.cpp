/*
 * Binds the agent configuration functions to named commands that the front end can call. Each
 * registration gives a name, a mode, a list of argument descriptors and a lambda, and the lambda
 * does little more than add what the caller does not send, such as the home folder, the path of
 * the Claude JSON file or the one-shot ledger. The descriptors supply the lambda's parameters by
 * position, so the two lists have to be changed together. Errors travel back to the caller as the
 * result of the called function. The registration is split into three groups, which one public
 * function runs in turn.
 */
#include "agent_config/agent_config_commands.h"

#include <spdlog/spdlog.h>

#include "agent_config/claude_md.h"
#include "agent_config/mcp_config.h"
#include "agent_config/oneshot_supervisor.h"
#include "agent_config/project_analysis.h"
#include "agent_config/project_mcp_servers.h"
#include "agent_config/skill_expansion.h"
#include "agent_config/slash_commands.h"
#include "app_state/app_state.h"
#include "core/app_paths.h"
#include "json/json.h"
#include "shell/command.h"

namespace ravel {

namespace {

namespace ac = agent_config;

// Without a known home folder the result is an empty path and not an error, so a command that also
// looks in the project can still run.
std::filesystem::path home_or_empty() { return home_dir().value_or(std::filesystem::path()); }

// Commands that read a whole project tree; both are asynchronous.
void register_analysis_commands(CommandRegistry& r) {
    // The quoted argument names are the keys the caller sends, so renaming one breaks its callers
    // even though the code still compiles. The lambda spells out its return type because its two
    // return statements have different types.
    add_command(r, "analyze_project_cmd", CommandMode::Async, args(arg<std::string>("projectPath")),
                [](std::string const& path) -> std::expected<Json, std::string> {
                    // Checked here so that a missing folder is reported as an error instead of
                    // being analyzed as a project without content.
                    if (!ac::is_folder(path)) return std::unexpected("Project path does not exist: " + path);
                    spdlog::info("Analyzing project at: {}", path);
                    return ac::project_analysis_json(ac::analyze_project(path));
                });
    // The folder check is left to the called function, which makes it after taking its guard on
    // the repository.
    add_command(r, "generate_claude_md_cmd", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& path) { return ac::generate_claude_md_in_project(s, path); });
}

// Commands that start processes or read command and skill files. The two that start processes also
// take the application context, for its task pool.
void register_oneshot_and_skill_commands(CommandRegistry& r) {
    add_command(r, "run_oneshot_command", CommandMode::Async,
                args(state<AppState>("state"), app_context("app"), arg<std::string>("projectPath"),
                     arg<std::vector<std::string>>("args")),
                [](AppState& s, CommandContext ctx, std::string const& path, std::vector<std::string> const& cli_args) {
                    // The arguments stay a vector all the way, so nothing is joined into one
                    // command line at this level.
                    return ac::run_oneshot_command(s, ctx.pool, ac::system_oneshot_ledger(), path, cli_args);
                });
    // An absent `agentId` is passed on as an empty optional, leaving the choice of agent to the
    // called function.
    add_command(r, "discover_commands", CommandMode::Async,
                args(arg<std::string>("projectPath"), arg<std::optional<std::string>>("agentId")),
                [](std::string const& path, std::optional<std::string> const& agent) {
                    return ac::discover_commands(path, agent, home_or_empty());
                });
    add_command(r, "expand_skill", CommandMode::Async,
                args(state<AppState>("state"), app_context("app"), arg<std::string>("projectPath"),
                     arg<std::string>("sourcePath"), arg<std::string>("arguments"), arg<std::string>("cliSessionId")),
                [](AppState& s, CommandContext ctx, std::string const& project, std::string const& source,
                   std::string const& arguments, std::string const& session) {
                    // Fetched once per expansion and shared by all shell commands that this one
                    // skill runs.
                    auto ledger = ac::system_oneshot_ledger();
                    // The expansion does not start processes itself but calls back with a command
                    // text, which is run with the project as its folder. The callback captures
                    // locals by reference, so it must not be kept after the call returns.
                    return ac::expand_skill(project, source, arguments, session, home_or_empty(),
                                            [&](std::string const& command_text) {
                                                return ac::execute_shell_command(s, ctx.pool, ledger, command_text,
                                                                                 project);
                                            });
                });
}

// The plain lookups are synchronous, while the commands that change a configuration are
// asynchronous and take the application state as well.
void register_mcp_commands(CommandRegistry& r) {
    add_command(r, "get_mcp_servers", CommandMode::Sync, args(arg<std::optional<std::string>>("projectPath")),
                [](std::optional<std::string> const& project) {
                    // The path is asked for on each call and not stored at registration, so a
                    // change of location is picked up.
                    return ac::get_mcp_servers(ac::claude_json_path(), project);
                });
    add_command(r, "get_mcp_config_path", CommandMode::Sync,
                args(arg<std::string>("scope"), arg<std::optional<std::string>>("projectPath")),
                [](std::string const& scope, std::optional<std::string> const& project) {
                    // The scope stays a plain string here; an unknown value is for the called
                    // function to deal with.
                    return ac::get_mcp_config_path(ac::claude_json_path(), scope, project);
                });
    add_command(r, "save_mcp_server", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"),
                     arg<ac::McpServerConfig>("server")),
                [](AppState& s, std::optional<std::string> const& project, ac::McpServerConfig const& server) {
                    // The project is optional because a server need not belong to one; the
                    // server's own configuration arrives already decoded from JSON.
                    return ac::save_mcp_server(s, ac::claude_json_path(), project, server);
                });
    add_command(r, "rename_mcp_server", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"),
                     arg<std::string>("oldName"), arg<std::string>("newName"), arg<std::string>("scope")),
                [](AppState& s, std::optional<std::string> const& project, std::string const& old_name,
                   std::string const& new_name, std::string const& scope) {
                    // Old name, new name and scope are all strings, so the compiler would not
                    // notice if two of them were swapped.
                    return ac::rename_mcp_server(s, ac::claude_json_path(), project, old_name, new_name, scope);
                });
    add_command(r, "delete_mcp_server", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath"), arg<std::string>("name"),
                     arg<std::string>("scope")),
                [](AppState& s, std::optional<std::string> const& project, std::string const& name,
                   std::string const& scope) {
                    return ac::delete_mcp_server(s, ac::claude_json_path(), project, name, scope);
                });
    // Unlike the other server commands, this one requires a project and does not pass the Claude
    // JSON path.
    add_command(r, "list_project_mcp_servers", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return ac::discover_project_servers(project); });
}

}  // namespace

// The groups do not depend on each other, so their order is free.
void register_agent_config_commands(CommandRegistry& registry) {
    register_analysis_commands(registry);
    register_oneshot_and_skill_commands(registry);
    register_mcp_commands(registry);
}

}  // namespace ravel
