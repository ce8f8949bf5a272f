/*
 * Turns an agent profile and a session configuration into a running child with an open ACP
 * session. The ownership checks come first and start nothing; the facts they return steer the
 * runtime preparation and the handshake. The prepared runtime supplies the model, the effort and
 * the environment injection from which the command line and the child's environment are built.
 * start_acp_session launches the child, and run_acp_handshake then opens the session on the
 * returned handle. Once the runtime exists, every failure leaves through fail_after_runtime, so
 * that the instructions file is released.
 */
#include "agents/acp/session_spawn.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/runtime_prep.h"
#include "agents/acp/session_start.h"
#include "agents/acp/wire_log.h"
#include "agents/ledger_registrar.h"
#include "agents/opencode/managed_config.h"
#include "agents/opencode/managed_runtime.h"
#include "agents/opencode/opencode_detection.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/private_review_context.h"
#include "platform/shell.h"
#include "process/child_environment.h"
#include "process/login_path.h"
#include "shell/command_registry.h"
#include "storage/orchestration_managed_marker.h"
#include "storage/orchestration_ownership.h"

namespace ravel::agents::acp {

namespace {

namespace fs = std::filesystem;

AgentError spawn_refusal(std::string text) { return AgentError::spawn_failed(std::move(text)); }

// The ownership facts established before anything starts.
struct SpawnOwnership {
    // True when the database holds a marker for the session or, without one, recognises its id. It
    // switches on the version and policy gates and forbids resuming.
    bool managed = false;
    // Comes from the marker alone, so it stays empty for a session recognised only by its id.
    std::optional<std::string> purpose;
    bool settled = false;
    bool private_review = false;
    std::optional<PrivateReviewContext> review;
    // The snapshot root as bind_private_review_root returned it for the working directory; set
    // together with private_review.
    std::optional<fs::path> review_root;
};

// Collects the facts in order: review context, database marker or id lookup, review root, then the
// gates for managed sessions. A lookup that fails refuses the start instead of counting as "not
// managed", since that would skip the gates.
AgentResult<SpawnOwnership> spawn_ownership(AppHandle const& app, AppState& state, SessionConfig const& config,
                                            fs::path const& cwd, std::string const& executable,
                                            AcpSpawnSettings const& settings) {
    SpawnOwnership out;
    std::string const& session_id = config.session_id;
    // With no source registered, review stays empty and the review step below is skipped. A source
    // that reports an error refuses the start.
    if (auto source = app.shell.state<PrivateReviewContextSource>()) {
        auto context = source->cleanup_context(session_id);
        if (!context) return std::unexpected(spawn_refusal(fmt::format("Could not verify private review policy: {}", context.error())));
        out.review = std::move(*context);
    }
    // This refuses ordinary sessions too: without the database nobody can tell whether the session
    // is managed.
    if (!state.db)
        return std::unexpected(spawn_refusal(
            "Could not load orchestration ownership before OpenCode spawn: the database is unavailable"));
    // Two levels of result: the outer one says whether the lookup worked, the inner one whether a
    // marker exists.
    auto marker = get_orchestration_managed_session_marker(*state.db, session_id);
    if (!marker)
        return std::unexpected(
            spawn_refusal(fmt::format("Could not load orchestration ownership before OpenCode spawn: {}", marker.error())));
    if (*marker) {
        out.managed = true;
        out.purpose = (*marker)->purpose;
        out.settled = (*marker)->settled;
    } else {
        // No marker does not yet mean unmanaged, so the id is checked as well. A session found
        // this way keeps an empty purpose and settled false.
        auto managed = is_orchestration_managed_session_id(*state.db, session_id);
        if (!managed)
            return std::unexpected(spawn_refusal(
                fmt::format("Could not verify orchestration ownership before OpenCode spawn: {}", managed.error())));
        out.managed = *managed;
    }
    // A private review must also be a managed session, so this step has to follow the marker and
    // id lookups that set managed.
    if (out.review) {
        auto root = bind_private_review_root(fs::path(out.review->snapshot_root), cwd);
        if (!root) return std::unexpected(root.error());
        out.review_root = *root;
        out.private_review = true;
        if (!out.managed)
            return std::unexpected(spawn_refusal("Live private review ownership has no durable managed-session marker"));
    }
    if (out.managed) {
        // Checked ahead of the gates, so a resume request is refused before the executable is
        // examined.
        if (config.resume_cli_session_id)
            return std::unexpected(spawn_refusal("Managed OpenCode sessions cannot resume an ambient ACP session"));
        // A gate given in the settings replaces the built-in check entirely; the two are not
        // combined.
        auto version = settings.managed_binary_gate ? settings.managed_binary_gate(executable)
                                                    : opencode::validate_managed_binary(executable);
        if (!version)
            return std::unexpected(spawn_refusal(fmt::format("OpenCode managed version gate failed: {}", version.error())));
        auto policy = settings.managed_policy_gate ? settings.managed_policy_gate()
                                                   : opencode::ensure_no_macos_managed_preferences();
        if (!policy)
            return std::unexpected(
                spawn_refusal(fmt::format("OpenCode managed configuration gate failed: {}", policy.error())));
    }
    return out;
}

}  // namespace

fs::path acp_working_directory(SessionConfig const& config) {
    return config.workspace_path ? fs::path(*config.workspace_path) : fs::path(config.project_path);
}

bool acp_injection_is_managed(std::vector<std::pair<std::string, std::string>> const& injection) {
    // The comparison is exact: a value of "true" or an empty one does not count.
    for (auto const& [name, value] : injection)
        if (name == "RAVELTHORN_MANAGED_ORCHESTRATION" && value == "1") return true;
    return false;
}

// Builds the list in three layers: parent, PATH, injection. With parent {"PATH=/bin", "A=1"}, path
// "/usr/bin" and injection {A, 2}, the result is {"PATH=/usr/bin", "A=2"}: a replaced name keeps
// its first position.
std::vector<std::string> acp_child_environment(std::vector<std::string> const& parent, bool managed,
                                               std::string const& path,
                                               std::vector<std::pair<std::string, std::string>> const& injection) {
    std::vector<std::pair<std::string, std::string>> vars;
    // Overwrites in place so that each name occurs once in the result; with duplicates, the value
    // the child sees would depend on how it searches its environment.
    auto set = [&](std::string const& name, std::string const& value) {
        for (auto& entry : vars)
            if (entry.first == name) {
                entry.second = value;
                return;
            }
        vars.emplace_back(name, value);
    };
    for (auto const& entry : parent) {
        // Splits at the first '=', so "X=a=b" gives the name X and the value "a=b". Entries
        // without '=' or with an empty name are dropped.
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = entry.substr(0, eq);
        // The filter covers parent entries only; PATH and the injection are set afterwards and do
        // not pass through it.
        if (managed && !managed_parent_env_is_allowed(name)) continue;
        set(name, entry.substr(eq + 1));
    }
    set("PATH", path);
    for (auto const& [name, value] : injection) set(name, value);
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto const& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_acp_session(AppHandle const& app, AgentProfile const& profile,
                                                                   SessionConfig config, std::string executable,
                                                                   std::optional<std::uint16_t> approval_port,
                                                                   AcpSpawnSettings const& settings) {
    // Ownership and policy checks: nothing has been started yet.
    fs::path const cwd = acp_working_directory(config);
    std::string const session_id = config.session_id;
    auto state = app.shell.state<AppState>();
    if (!state) return std::unexpected(spawn_refusal("Ravelthorn app state is unavailable"));
    auto ownership = spawn_ownership(app, *state, config, cwd, executable, settings);
    if (!ownership) return std::unexpected(ownership.error());

    // The runtime.
    auto shared_locks = app.shell.state<opencode::OpenCodeConfigLocks>();
    // Declared at function scope because context keeps a plain pointer to it, which
    // fail_after_runtime may still use after the handshake.
    opencode::OpenCodeConfigLocks own_locks;  // only when the application registered none
    AcpRuntimeContext context;
    context.config_locks = shared_locks ? shared_locks.get() : &own_locks;
    if (state->approval_state) context.approval_token = state->approval_state->access_token();
    AcpRuntimeRequest request;
    request.purpose = ownership->purpose;
    request.cwd = cwd;
    // Points at this function's own copy of the configuration, so the reads of config further down
    // see whatever the preparation leaves in it.
    request.config = &config;
    request.managed = ownership->managed;
    request.private_review = ownership->private_review;
    request.settled = ownership->settled;
    auto runtime = prepare_acp_runtime(profile, request, approval_port, session_id, context);
    if (!runtime) return std::unexpected(runtime.error());
    spdlog::debug("[acp {}] provider env injection: {}", session_id, runtime->env_log);
    // A start that fails after the runtime wrote the session's instructions
    // file releases it as a shutdown would: no session will ever remove it
    // otherwise. Another live session of the directory keeps it.
    auto fail_after_runtime = [&](AgentError error) -> AgentResult<std::unique_ptr<AgentProcessHandle>> {
        // The result of the release is discarded so that the caller gets the error that stopped
        // the start.
        if (runtime->instructions_file)
            (void)opencode::release_instructions_file(*state, *context.config_locks, session_id,
                                                      *runtime->instructions_file);
        return std::unexpected(std::move(error));
    };
    // Instructions are combined for the handshake only when the profile names a meta key; for
    // other profiles inputs.instructions stays empty.
    std::optional<std::string> instructions;
    if (profile.instructions_meta_key)
        instructions = combine_session_instructions(config.instructions, config.extra_instructions);

    // The command line and the environment.
    std::vector<std::string> argv{executable};
    // The executable stays first; the profile's arguments follow in the order given, built from
    // the model and effort the runtime settled on.
    for (auto& arg : profile.spawn_args(cwd.string(), runtime->model, runtime->effort)) argv.push_back(std::move(arg));
    fs::path const program(executable);
    // Counts path components: "opencode" has one and goes to the launch unchecked, while
    // "/opencode" has two (the root and the name) and must be a regular file. The error_code
    // overload makes a file system error a refusal instead of an exception.
    if (std::distance(program.begin(), program.end()) >= 2) {
        std::error_code ec;
        if (!fs::is_regular_file(program, ec))
            return fail_after_runtime(spawn_refusal(
                fmt::format("{} acp: executable path does not exist or is not a file: {}", profile.id, executable)));
    }
    // Taken from the injection, not from ownership->managed. This value filters the parent
    // environment and marks the launch, while the ownership flag goes to the runtime preparation
    // and the handshake.
    bool const managed_env = acp_injection_is_managed(runtime->env);

    AcpSessionLaunch launch;
    launch.argv = std::move(argv);
    launch.env = acp_child_environment(inherited_environment(), managed_env, login_shell_path(), runtime->env);
    launch.cwd = cwd;
    launch.agent_id = profile.agent_id;
    launch.profile_id = std::string(profile.id);
    launch.display_name = std::string(profile.name);
    launch.session_id = session_id;
    launch.managed = managed_env;
    launch.isolated_read_only = config.isolated_workspace;
    launch.private_review = ownership->private_review;
    if (ownership->review_root) launch.review_snapshot_root = ownership->review_root->string();
    if (ownership->review) launch.review_scope = ownership->review->scope;
    launch.registrar = settings.registrar ? settings.registrar : std::make_shared<LedgerRegistrar>();
    launch.reap_limits = settings.reap_limits;
    launch.exit_report_delay = settings.exit_report_delay;
    launch.shutdown_timing = settings.shutdown_timing;
    // Shares ownership of the temporary directory with the launch, so it does not vanish when
    // runtime goes out of scope here.
    launch.keep_alive = runtime->temp_dir;
    auto handle = start_acp_session(app, std::move(launch));
    if (!handle) return fail_after_runtime(std::move(handle.error()));

    // The handshake and session open.
    AcpHandshakeInputs inputs;
    inputs.profile = &profile;
    inputs.executable = executable;
    inputs.cwd = cwd;
    // Either flag is enough to withhold the internal tool servers; the handshake then receives the
    // member's default value.
    if (!config.response_only && !config.no_internal_tools) inputs.internal_servers = config.internal_mcp_servers;
    inputs.resume_token = config.resume_cli_session_id;
    inputs.instructions = std::move(instructions);
    inputs.managed = ownership->managed;
    inputs.helper_session = config.no_internal_tools;
    inputs.runtime_model = runtime->model;
    inputs.runtime_effort = runtime->effort;
    inputs.request_limit = settings.request_limit;
    if (auto opened = run_acp_handshake(app, **handle, inputs); !opened) return fail_after_runtime(opened.error());
    // The isolation root stays with the child's monitor (see launch.keep_alive),
    // so it outlives the agent that reads it; the instructions file is the
    // handle's to release at shutdown.
    (*handle)->keep_runtime_files(runtime->instructions_file, std::nullopt);
    return std::unique_ptr<AgentProcessHandle>(std::move(*handle));
}

}  // namespace ravel::agents::acp
