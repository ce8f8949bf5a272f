/*
 * Starts one Claude CLI child and returns a handle to it. The launch runs in a fixed order: checks
 * that can refuse, then home directory, command line and environment, then the spawn, and after it
 * containment, registration and the session's tasks. Two early decisions steer the rest: whether
 * the database says the session is managed, and whether both a port and a token exist for the
 * approval gate. Before the spawn a failure simply returns; after it, each failure path must also
 * dispose of the child.
 */
#include "agents/claude_code/session_launch.h"

#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/claude_code/child_environment.h"
#include "agents/claude_code/cli_arguments.h"
#include "agents/claude_code/claude_detection.h"
#include "agents/claude_code/hook_scripts.h"
#include "agents/claude_code/managed_home.h"
#include "agents/claude_code/mcp_config_descriptor.h"
#include "agents/claude_code/process_handle.h"
#include "agents/ledger_registrar.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/app_paths.h"
#include "core/text.h"
#include "platform/shell.h"
#include "process/contained_spawn.h"
#include "process/family_lock.h"
#include "process/login_path.h"
#include "project_context/tools/bridge.h"
#include "storage/orchestration_ownership.h"

namespace ravel::agents::claude_code {

namespace {

using project_context::tools::bridge::redact_capability;

AgentError launch_failed(AppError const& error) { return AgentError::spawn_failed(error.message()); }

// A script path as the settings document names it; a path that is not text
// falls back to its usual place.
std::string hook_path_text(std::filesystem::path const& path, std::string_view fallback) {
    // A file name on Linux is plain bytes, while the JSON settings can carry only text. A home
    // directory containing a lone 0xFF byte fails this test, and the fallback goes into the
    // document instead.
    if (!is_valid_utf8(path.native())) return std::string(fallback);
    return path.native();
}

// The approval server's access token, when the server's state exists.
std::optional<std::string> approval_access_token(AppState& state) {
    if (!state.approval_state || state.approval_state->access_token().empty()) return std::nullopt;
    return state.approval_state->access_token();
}

// The agent variables the CLI gets on top of its base environment.
void set_agent_variables(EnvironmentList& env, std::string const& session_id, bool managed,
                         std::optional<std::uint16_t> port, std::optional<std::string> const& token) {
    set_environment_value(env, "ENABLE_TOOL_SEARCH", "auto:100");
    // The two variables travel as a pair: a port without a token removes both. Removal matters
    // because the list starts as a copy of this process's own environment, which may already hold
    // values for another server.
    if (port && token) {
        set_environment_value(env, "RAVELTHORN_APPROVAL_PORT", std::to_string(*port));
        set_environment_value(env, "RAVELTHORN_APPROVAL_TOKEN", *token);
    } else {
        remove_environment_value(env, "RAVELTHORN_APPROVAL_PORT");
        remove_environment_value(env, "RAVELTHORN_APPROVAL_TOKEN");
    }
    set_environment_value(env, "RAVELTHORN_SESSION_ID", session_id);
    if (managed) set_environment_value(env, "RAVELTHORN_MANAGED_ORCHESTRATION", "1");
}

}  // namespace

LaunchSettings default_launch_settings() {
    LaunchSettings s;
    s.registrar = std::make_shared<LedgerRegistrar>();
    s.read_version = [](std::filesystem::path const& path) { return parsed_binary_version(path); };
    return s;
}

AgentResult<std::unique_ptr<AgentProcessHandle>> launch_claude_session(AppHandle const& app,
                                                                       std::string const& binary_path,
                                                                       std::optional<std::uint16_t> approval_port,
                                                                       SessionConfig config,
                                                                       LaunchSettings const& settings) {
    std::string const& session_id = config.session_id;
    std::filesystem::path const working_dir =
        config.workspace_path ? std::filesystem::path(*config.workspace_path) : std::filesystem::path(config.project_path);

    // Pre-checks: nothing is built before they pass.
    std::optional<std::string> const instructions =
        combine_session_instructions(config.instructions, config.extra_instructions);
    std::shared_ptr<AppState> state = app.shell.state<AppState>();
    if (!state) return std::unexpected(AgentError::spawn_failed("Ravelthorn app state is unavailable"));
    // Three outcomes matter here: managed, not managed and unknown. A failed lookup must end the
    // launch, because reading it as false would start a managed session with the ordinary home,
    // the ordinary arguments and no version check.
    std::expected<bool, std::string> owned =
        state->db ? is_orchestration_managed_session_id(*state->db, session_id)
                  : std::unexpected(std::string("the database is unavailable"));
    if (!owned) {
        return std::unexpected(AgentError::spawn_failed(
            fmt::format("Could not verify orchestration ownership before Claude spawn: {}", owned.error())));
    }
    bool const managed = *owned;
    // Wider than managed: a response-only session also loses the internal MCP servers, but it
    // keeps the ordinary home and environment, which depend on managed alone.
    bool const locked_down = managed || config.response_only;

    // The approval gate needs both the server's port and its access token.
    std::optional<std::string> const token = approval_port ? approval_access_token(*state) : std::nullopt;
    // Code below must test gate_port, not approval_port. With port 4100 and an empty token, token
    // is nullopt and so is gate_port: an ordinary session then runs without hooks, and a managed
    // one is refused.
    std::optional<std::uint16_t> const gate_port = token ? approval_port : std::nullopt;
    if (managed) {
        if (!gate_port)
            return std::unexpected(
                AgentError::spawn_failed("Managed Claude orchestration requires the backend approval server"));
        if (config.resume_cli_session_id)
            return std::unexpected(
                AgentError::spawn_failed("Managed Claude orchestration cannot resume an ambient CLI conversation"));
        // A missing reader and an unreadable version both arrive as an empty optional, and
        // validate_managed_claude_version decides what that means. This comes after the refusals
        // that need no look at the executable.
        std::optional<SemVer> version =
            settings.read_version ? settings.read_version(binary_path) : std::optional<SemVer>();
        if (auto refusal = validate_managed_claude_version(version))
            return std::unexpected(AgentError::spawn_failed(*refusal));
    }

    spdlog::info("Spawning Claude CLI for session {} in {} (resume: {}, approval_port: {}, model: {}, managed: {})",
                 session_id, working_dir.string(), optional_debug_form(config.resume_cli_session_id),
                 optional_debug_form(std::optional<long long>(approval_port)), optional_debug_form(config.model),
                 managed);

    std::optional<TempDirectory> managed_home;
    if (!managed) {
        cleanup_legacy_hook_config(working_dir);
    } else {
        auto user_home = home_dir();
        if (!user_home) {
            return std::unexpected(launch_failed(
                AppError::claude_cli("Cannot determine the Claude authentication home for managed orchestration")));
        }
        auto home = prepare_managed_claude_home(*user_home);
        if (!home) return std::unexpected(launch_failed(home.error()));
        managed_home = std::move(*home);
    }

    // The command line.
    CommandLineParts parts;
    UniqueFd mcp_config_fd;  // ours until the spawn has handed it on
    if (locked_down) {
        if (!config.internal_mcp_servers.empty()) {
            spdlog::warn(
                "[project-context] Ignoring {} internal MCP server(s) for locked-down session {} (response-only and "
                "managed sessions get no capability)",
                config.internal_mcp_servers.size(), session_id);
        }
    } else if (auto document = internal_mcp_config_json(config.internal_mcp_servers)) {
        // The document names the session's capability: it goes to the CLI on
        // a descriptor of its own, never on a command line other users can
        // read. Without one the session starts without the internal tools.
        if (auto fd = sealed_document_fd(*document)) {
            // The descriptor and the flag must be set together: the flag tells the argument
            // builder that the document is on a descriptor, and the inherit entry made further
            // down is what gives the child one.
            mcp_config_fd = std::move(*fd);
            parts.mcp_config_on_descriptor = true;
            for (auto const& server : config.internal_mcp_servers) {
                spdlog::info("[project-context] Injected internal MCP server '{}' at {} for session {}", server.name,
                             redact_capability(server.url), session_id);
            }
        } else {
            spdlog::warn("[project-context] Starting session {} without its internal MCP servers: {}", session_id,
                         fd.error().text());
        }
    }
    // A script that cannot be put in place ends the launch, since the settings would otherwise
    // name hooks that are not there.
    if (gate_port) {
        auto approval_hook = ensure_hook_script();
        if (!approval_hook) return std::unexpected(launch_failed(approval_hook.error()));
        auto title_hook = ensure_title_hook_script();
        if (!title_hook) return std::unexpected(launch_failed(title_hook.error()));
        parts.settings = build_session_settings_json(
            HookScriptPaths{hook_path_text(*approval_hook, "~/.ravelthorn/approval-hook.sh"),
                            hook_path_text(*title_hook, "~/.ravelthorn/title-hook.sh")});
        spdlog::debug("Session settings (with hooks) passed via --settings for port {}", *gate_port);
    } else {
        parts.settings = build_session_settings_json(std::nullopt);
    }
    parts.effort = config.effort;
    parts.model = config.model;
    parts.append_system_prompt = appended_system_prompt(instructions);
    parts.resume_cli_session_id = config.resume_cli_session_id;
    parts.session_name = config.session_name;

    SpawnOptions command;
    command.argv.push_back(binary_path);
    // The argument builder learns only whether there is a gate; the port and token themselves
    // travel in the environment.
    for (std::string& arg : claude_command_arguments(config.response_only, managed, gate_port.has_value(), parts))
        command.argv.push_back(std::move(arg));
    command.cwd = working_dir;
    command.in = Stdio::Pipe;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    command.new_process_group = true;
    // Only the number is stored, so mcp_config_fd must stay open until spawn returns. If ours is
    // 17, the child still finds the document at kMcpConfigChildFd.
    if (mcp_config_fd) command.inherit.push_back({mcp_config_fd.get(), kMcpConfigChildFd});

    // The environment.
    EnvironmentList env = current_environment_list();
    // If this program was itself started from a Claude Code session, these markers would be
    // inherited and the child could take itself for a nested run.
    remove_environment_value(env, "CLAUDECODE");
    remove_environment_value(env, "CLAUDE_CODE_ENTRYPOINT");
    set_agent_variables(env, session_id, managed, gate_port, token);
    std::string const path_value = login_shell_path();
    if (!managed) {
        set_environment_value(env, "PATH", path_value);
    } else {
        auto configured = configure_managed_claude_environment(env, managed_home->dir(), path_value);
        if (!configured) return std::unexpected(launch_failed(configured.error()));
        // configure_managed_claude_environment is free to change the list, so the agent variables
        // are set once more after it. Without this repeat, the port and token would depend on what
        // that call leaves in place.
        set_agent_variables(env, session_id, managed, gate_port, token);
    }
    command.env = std::move(env);
    // Recorded below: it holds this instance's family lock.
    pid_tracker::hand_family_lock(command);

    auto spawned = spawn(command);
    // Closed before the result is looked at, so our copy goes on failure as well as on success.
    mcp_config_fd.reset();
    if (!spawned) {
        spdlog::error("Failed to spawn Claude CLI: {}", spawned.error().text());
        return std::unexpected(
            launch_failed(AppError::claude_cli(fmt::format("Failed to spawn: {}", spawned.error().text()))));
    }
    Child child = std::move(*spawned);
    ChildReaper const reaper(settings.registrar, settings.reap_limits);

    auto tree = attach_owned_process_tree(child);
    // There is no tree to terminate and nothing is registered yet, so this path hands the reaper
    // just the child.
    if (!tree) {
        reaper.cleanup_spawned_child(child, "claude process-tree containment", nullptr);
        return std::unexpected(launch_failed(
            AppError::claude_cli(fmt::format("Could not contain spawned Claude CLI process tree: {}", tree.error()))));
    }
    auto process_tree = std::make_shared<OwnedContainedTree const>(std::move(*tree));

    auto registration = reaper.register_spawned_session_child(child, pid_tracker::OwnedProcessKind::ClaudeSession,
                                                              session_id, working_dir, "claude registration");
    // The tree is contained by now, so terminating it also covers processes the CLI has already
    // started. The result is dropped because the launch is failing anyway and the registration
    // error is the one reported.
    if (!registration) {
        (void)process_tree->terminate();
        return std::unexpected(launch_failed(AppError::claude_cli(
            fmt::format("Could not register spawned Claude CLI for crash recovery: {}", registration.error()))));
    }

    // The pipes leave the child before it moves into the shared slot, so the tasks own them
    // outright and need not reach through the slot to read or write.
    UniqueFd stdout_fd = std::move(child.stdout_pipe());
    UniqueFd stderr_fd = std::move(child.stderr_pipe());
    UniqueFd stdin_fd = std::move(child.stdin_pipe());
    auto child_slot = std::make_shared<ChildSlot>(std::optional<Child>(std::move(child)));
    // The tuples hold pointers, so the descriptors stay where they are. The order decides the
    // message: with both stdout and stdin missing, the caller hears "No stdout".
    for (auto [fd, label, text] : {std::tuple{&stdout_fd, "claude stdout setup", "No stdout"},
                                   std::tuple{&stderr_fd, "claude stderr setup", "No stderr"},
                                   std::tuple{&stdin_fd, "claude stdin setup", "No stdin"}}) {
        if (fd->valid()) continue;
        reaper.start_detached_contained_child_reap(app.pool, child_slot, *registration, process_tree, label).finish();
        return std::unexpected(launch_failed(AppError::claude_cli(text)));
    }

    // The session's tasks; the slot passes to the process record only after
    // the monitor holds it, so the monitor never sees it unowned.
    auto stdin_queue = std::make_shared<StdinQueue>();
    auto settlement = std::make_shared<SettlementLock>();
    StdinSender sender(stdin_queue);
    // Initialised by position, so the order must match the fields of ProcessTaskSet. Managed
    // sessions get no raw stream log. The slot, registration and tree are passed without a move,
    // because ClaudeProcess still needs them below.
    ProcessTaskSet tasks{app,
                         session_id,
                         managed,
                         std::move(stdin_fd),
                         std::move(stdout_fd),
                         std::move(stderr_fd),
                         stdin_queue,
                         managed ? std::nullopt : maybe_open_raw_stream_log(session_id),
                         child_slot,
                         *registration,
                         process_tree,
                         reaper,
                         std::chrono::steady_clock::now(),
                         settings.timing,
                         state->approval_state,
                         settlement};
    start_process_tasks(std::move(tasks));

    // The tasks are already started with the same slot, tree and settlement lock, so the record
    // takes over the local pointers by move. No failure return follows the start of the tasks.
    auto process = std::make_unique<ClaudeProcess>(session_id, std::move(managed_home), std::move(child_slot),
                                                   std::move(sender), std::move(*registration), std::move(process_tree),
                                                   app.pool, reaper, state->approval_state, std::move(settlement));
    return std::make_unique<ClaudeCodeProcessHandle>(std::move(process));
}

}  // namespace ravel::agents::claude_code
