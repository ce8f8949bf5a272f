/*
 * Starts a Codex app-server process for one session and brings it to an open thread. The child is
 * spawned, contained and registered, then handed to a monitor; after that its pipes are wired to a
 * client, which performs the handshake and starts or resumes the thread. The order carries weight:
 * the client slot is filled before output is read, and the handshake ends before the first thread
 * request. A sign-in probe runs alongside, and its refusal takes the place of other errors. On
 * success the child, the client and the thread state pass to the returned handle.
 */
#include "agents/codex/session_spawn.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/claude_code/child_environment.h"
#include "agents/codex/approvals.h"
#include "agents/codex/auth_probe.h"
#include "agents/codex/binary_detect.h"
#include "agents/codex/discovery.h"
#include "agents/codex/emission.h"
#include "agents/codex/json_members.h"
#include "agents/codex/launch_args.h"
#include "agents/codex/notifications.h"
#include "agents/codex/rollout.h"
#include "agents/codex/server_requests.h"
#include "agents/codex/team_approval.h"
#include "agents/codex/translation.h"
#include "agents/codex/wire_log.h"
#include "agents/ledger_registrar.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "core/app_info.h"
#include "core/text.h"
#include "core/time_format.h"
#include "platform/shell.h"
#include "process/contained_spawn.h"
#include "process/family_lock.h"
#include "process/login_path.h"
#include "runtime/own_task.h"
#include "settings/settings_store.h"
#include "shell/command_registry.h"

namespace ravel::agents::codex {

namespace {

using Clock = std::chrono::steady_clock;
using ThreadOutcome = AgentResult<std::optional<std::string>>;

constexpr std::string_view kFallbackNotice =
    "The previous Codex conversation couldn't be restored (its rollout file is gone). Started a fresh thread — your "
    "earlier messages are still shown above.";

// A request's answer by the deadline (without one, however long it takes);
// nothing when the deadline passed first.
std::optional<std::expected<Json, ClientError>> answer_by(CodexClient& client, std::string const& method, Json params,
                                                          std::optional<Clock::time_point> deadline) {
    auto pending = client.start_request(method, std::move(params));
    // A request that could not be started comes back as an error, not as an empty optional, which
    // is kept for a deadline that has passed.
    if (!pending) return std::expected<Json, ClientError>(std::unexpected(pending.error()));
    if (!deadline) return std::move(*pending).response();
    return std::move(*pending).response_until(*deadline);
}

// send_thread_start bounded by the thread set-up's deadline.
std::optional<ThreadOutcome> fresh_thread_by(CodexClient& client, std::string const& session_id, Json params,
                                             std::optional<Clock::time_point> deadline) {
    // Without a deadline the shared send_thread_start does the work. The rest of this function is
    // the same exchange with a limit on the wait.
    if (!deadline) return send_thread_start(client, session_id, std::move(params));
    // The level is tested first because dump_json would otherwise build its text even when the
    // line is not logged.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("[codex {}] sending thread/start with params: {}", session_id, dump_json(params));
    auto reply = answer_by(client, "thread/start", std::move(params), deadline);
    // Empty means the deadline passed; an error inside the outcome means the server refused or the
    // request failed. Callers report the two differently.
    if (!reply) return std::nullopt;
    if (!*reply) {
        spdlog::error("[codex {}] thread/start failed: {} — check Codex CLI version + wire format", session_id,
                      reply->error().message());
        return ThreadOutcome(
            std::unexpected(AgentError::protocol(fmt::format("thread/start failed: {}", reply->error().message()))));
    }
    // A reply without a thread or an id still counts as success, with an empty id. The caller then
    // goes on without recording one.
    Json const* thread = member(**reply, "thread");
    return ThreadOutcome(thread ? string_member(*thread, "id") : std::nullopt);
}

AgentError spawn_failure(std::string text) { return AgentError::spawn_failed(std::move(text)); }

// The session's policy: a strict Team worker's thread asks before every write.
CodexSessionPolicy startup_policy(AppHandle const& app, std::string const& session_id) {
    CodexSessionPolicy policy{CodexSandbox::WorkspaceWrite, CodexApproval::OnRequest, false};
    // The Team rules are asked in the same way as in handle_server_request, so a session that
    // starts with this policy is also one for which the tool gate is not used.
    if (app.shell.state<AppState>() && strict_team_file_approval(app, session_id, {}))
        policy = CodexSessionPolicy{CodexSandbox::ReadOnly, CodexApproval::Untrusted, false};
    return policy;
}

}  // namespace

CodexLaunchSettings default_codex_launch_settings() {
    CodexLaunchSettings s;
    // The registrar and the probe environment are filled in here; the other settings keep the
    // defaults of their type.
    s.registrar = std::make_shared<LedgerRegistrar>();
    s.probe_env = claude_code::ProbeEnvironment::system();
    return s;
}

ResumeDisposition resume_error_disposition(bool exact, ClientError const& error) {
    // An error that is not an RPC reply says nothing about the thread itself, so it does not
    // justify starting a fresh one.
    if (error.kind != ClientError::Kind::Rpc) return ResumeDisposition::Fatal;
    // Either sign is enough, and letter case is ignored. Code -32000 with "No rollout found" gives
    // FreshThread, or ExactFailure when exact is set; code -32603 with "internal error" gives
    // Fatal.
    if (error.code == -32600 || to_lower_ascii(error.rpc_message).find("no rollout") != std::string::npos)
        return exact ? ResumeDisposition::ExactFailure : ResumeDisposition::FreshThread;
    return ResumeDisposition::Fatal;
}

AgentResult<std::optional<std::string>> validate_resumed_thread_id(std::string const& requested, Json const& result,
                                                                   bool exact) {
    Json const* thread = member(result, "thread");
    std::optional<std::string> id = thread ? string_member(*thread, "id") : std::nullopt;
    // An inexact resume accepts whatever id came back, even none. Asked for "a1" and given "b2",
    // it returns "b2", where an exact resume fails.
    if (!exact) return id;
    if (!id)
        return std::unexpected(
            AgentError::protocol(fmt::format("exact Codex resume returned no thread id; expected {}", requested)));
    if (*id != requested)
        return std::unexpected(AgentError::protocol(
            fmt::format("exact Codex resume returned thread {}, expected {}", *id, requested)));
    return id;
}

void emit_resume_fallback_notice(AppHandle const& app, std::string const& session_id) {
    // The fresh thread lacks the earlier conversation while its messages are still on screen, so
    // the session is told about the difference.
    emit_event_for(app, codex_event(session_id, event::SessionNotice{std::string(kFallbackNotice)}));
}

NormalizedEvent codex_cli_session_id_event(std::string const& session_id, std::string const& thread_id) {
    // The two ids differ in origin: session_id is the program's own and addresses the event,
    // thread_id comes from Codex and is what the event carries.
    return codex_event(session_id, event::CliSessionId{thread_id});
}

std::optional<AgentResult<std::optional<std::string>>> start_or_resume_thread(
    Json const& thread_params, CodexClient& client, AppHandle const& app, SessionConfig const& config,
    std::optional<Clock::time_point> deadline) {
    // The result has three layers: empty for a passed deadline, an error for a failed set-up, and
    // otherwise an id that may itself be missing. The deadline is shared by the resume and a fresh
    // start after it: with 30 seconds in all, a resume that fails after 20 leaves 10.
    std::string const& session_id = config.session_id;
    std::optional<std::string> resume_id;
    // An empty id is treated as no id, so it leads to a fresh thread and not to a resume that
    // cannot match.
    if (config.resume_cli_session_id && !config.resume_cli_session_id->empty()) resume_id = config.resume_cli_session_id;
    if (!resume_id) {
        // An exact resume must not turn into a new conversation, so a missing id is an error here
        // and not a reason to start afresh.
        if (config.exact_resume)
            return ThreadOutcome(std::unexpected(
                AgentError::protocol("exact resume was required, but no Codex thread id was supplied")));
        return fresh_thread_by(client, session_id, thread_params, deadline);
    }
    // Checked on disk before thread/resume is sent, so a missing rollout costs no round trip to
    // the server.
    if (!rollout::rollout_exists(*resume_id)) {
        if (config.exact_resume)
            return ThreadOutcome(std::unexpected(
                AgentError::protocol(fmt::format("exact Codex thread {} has no rollout on disk", *resume_id))));
        spdlog::info("[codex {}] no rollout on disk for thread {} — starting a fresh thread", session_id, *resume_id);
        emit_resume_fallback_notice(app, session_id);
        return fresh_thread_by(client, session_id, thread_params, deadline);
    }
    // Built from the same parameters a fresh thread would get. thread_params itself is left
    // untouched because the fallback below still needs it.
    Json resume_params = build_thread_resume_params(thread_params, *resume_id);
    spdlog::debug("[codex {}] sending thread/resume with params: {}", session_id, dump_json(resume_params));
    auto reply = answer_by(client, "thread/resume", std::move(resume_params), deadline);
    // No fallback follows a timeout: the deadline is shared, so there would be no time left for a
    // fresh start.
    if (!reply) return std::nullopt;
    if (*reply) return validate_resumed_thread_id(*resume_id, **reply, config.exact_resume);
    ClientError const& error = reply->error();
    switch (resume_error_disposition(config.exact_resume, error)) {
        case ResumeDisposition::FreshThread:
            spdlog::warn("[codex {}] thread/resume failed ({}) — starting a fresh thread", session_id, error.message());
            emit_resume_fallback_notice(app, session_id);
            return fresh_thread_by(client, session_id, thread_params, deadline);
        case ResumeDisposition::ExactFailure:
            return ThreadOutcome(std::unexpected(AgentError::protocol(
                fmt::format("exact Codex thread {} could not be resumed: {}", *resume_id, error.message()))));
        // Leaves the switch for the error below; the other two cases have returned by then.
        case ResumeDisposition::Fatal: break;
    }
    spdlog::error("[codex {}] thread/resume failed fatally: {} — check Codex CLI version + wire format", session_id,
                  error.message());
    return ThreadOutcome(std::unexpected(AgentError::protocol(fmt::format("thread/resume failed: {}", error.message()))));
}

namespace {

// `codex login status` on a pool task of its own, started at once; its
// verdict is waited for once and kept.
class SignInProbe {
public:
    // The task captures copies of the executable and the environment, so it does not depend on the
    // caller's objects while it runs.
    SignInProbe(TaskPool& pool, std::string const& executable, claude_code::ProbeEnvironment const& env)
        : future_(start_on_own_task(pool, [executable, env] { return auth_probe::probe_login_status(executable, env); })) {}

    /// The error the start ends with when the probe did not find the CLI
    /// signed in; nothing when it did.
    std::optional<AgentError> refusal() {
        // The first call may block until the probe ends. Later calls return the kept verdict, so
        // several failure paths can ask without joining the future again.
        if (!verdict_) verdict_ = judge(join_own_task(future_));
        return *verdict_;
    }

private:
    static std::optional<AgentError> judge(std::expected<auth_probe::AuthProbeOutcome, std::string> outcome) {
        // This is a failure of the task itself, while Kind::Failed below is a probe that ran and
        // could not tell. Both stop the start as spawn failures, not as a missing sign-in.
        if (!outcome) return spawn_failure(fmt::format("could not probe codex login status: {}", outcome.error()));
        if (outcome->kind == auth_probe::AuthProbeOutcome::Kind::NotSignedIn)
            return AgentError::auth_required(outcome->actionable_message().value_or("codex login required"));
        if (outcome->kind == auth_probe::AuthProbeOutcome::Kind::Failed)
            return spawn_failure(fmt::format("could not probe codex login status: {}", outcome->failure));
        // A kind other than the two above lets the start go on.
        return std::nullopt;
    }

    OwnTaskFuture<auth_probe::AuthProbeOutcome> future_;
    // The outer optional is empty until the probe has been judged; an empty inner one means that
    // nothing stands in the way of the start.
    std::optional<std::optional<AgentError>> verdict_;
};

}  // namespace

AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_codex_session(AppHandle const& app, SessionConfig const& config,
                                                                     std::string const& binary_path,
                                                                     CodexLaunchSettings const& settings) {
    std::string const& session_id = config.session_id;

    // Effort, sign-in, working directory.
    std::optional<std::string> const effort = normalize_codex_reasoning_effort(config.effort);
    // An unsupported effort does not stop the start. It is dropped with a warning, and the
    // session's events and handle carry no effort.
    if (config.effort && !effort)
        spdlog::warn("[codex {}] ignoring unsupported reasoning effort {}", session_id, debug_quote(*config.effort));
    // The sign-in probe runs beside the app-server's own start. Its verdict
    // is taken before the first event of the session and before any other
    // failure is reported, so a start that is not signed in fails exactly as
    // if the probe had run first (the app-server started meanwhile is reaped).
    SignInProbe sign_in(app.pool, binary_path, settings.probe_env);
    // An empty workspace path counts as none, so the project's own path is used.
    std::filesystem::path const working_dir = config.workspace_path && !config.workspace_path->empty()
                                                  ? std::filesystem::path(*config.workspace_path)
                                                  : std::filesystem::path(config.project_path);

    // The command.
    std::optional<std::uint64_t> compact_limit;
    // Holds when the settings cannot be read; otherwise the stored limit replaces it.
    std::uint32_t native_limit = 4;
    if (auto stored = get_settings()) {
        compact_limit = stored->codex_auto_compact_token_limit;
        native_limit = stored->codex_native_agent_limit;
    }
    std::optional<std::string> cli_version;
    // A failed check leaves the version empty and does not end the start; the argument builder is
    // then called without a version.
    if (auto status = binary_detect::validate_binary(binary_path)) cli_version = status->parsed_version;
    AppServerCommand app_server =
        build_app_server_args_with_native_limit(compact_limit, config.internal_mcp_servers, native_limit, cli_version);
    SpawnOptions command;
    command.argv.push_back(binary_path);
    for (auto& arg : app_server.args) command.argv.push_back(std::move(arg));
    // A list that is present but empty still restricts the scope. Just a missing list leaves it
    // open.
    McpScope const scope =
        config.mcp_allowlist ? McpScope::restricted(*config.mcp_allowlist) : McpScope::unrestricted();
    std::vector<std::string> const scoping_args = codex_mcp_scoping_args(scope);
    if (!scoping_args.empty()) {
        // The scoping arguments come in pairs, two for each disabled server, so six arguments are
        // reported as three servers.
        spdlog::info("[codex {}] MCP scope: disabling {} server(s) not in the project allowlist", session_id,
                     scoping_args.size() / 2);
        command.argv.insert(command.argv.end(), scoping_args.begin(), scoping_args.end());
    }
    command.cwd = working_dir;
    claude_code::EnvironmentList env = claude_code::current_environment_list();
    // A program started from the desktop may have inherited a shorter PATH than the user's
    // terminal has, so the login shell's value replaces it.
    claude_code::set_environment_value(env, "PATH", login_shell_path());
    // The capability variable is ours: one this process inherited is never
    // passed on, so the child holds a capability only when it was given one.
    claude_code::remove_environment_value(env, kInternalServerCapabilityVariable);
    // Applied after the removal above. In the opposite order a capability meant for this child
    // would be deleted again.
    for (auto const& [name, value] : app_server.environment) claude_code::set_environment_value(env, name, value);
    command.env = std::move(env);
    command.in = Stdio::Pipe;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    // With a group of its own the child and its descendants can be signalled together without the
    // signal reaching this program.
    command.new_process_group = true;

    // Spawn, contain, register before use; what the ledger records holds
    // this instance's family lock.
    pid_tracker::hand_family_lock(command);
    auto spawned = spawn(command);
    if (!spawned)
        return std::unexpected(sign_in.refusal().value_or(
            spawn_failure(fmt::format("codex app-server: {}", spawned.error().text()))));
    Child child = std::move(*spawned);
    auto const started_at = Clock::now();
    ChildReaper const reaper(settings.registrar, settings.reap_limits);
    auto owned_tree = attach_owned_process_tree(child);
    if (!owned_tree) {
        // The child is already running when containment fails, so it has to be cleaned up here; no
        // monitor looks after it yet.
        reaper.cleanup_spawned_child(child, "codex process-tree containment", nullptr);
        return std::unexpected(sign_in.refusal().value_or(
            spawn_failure(fmt::format("could not contain codex app-server process tree: {}", owned_tree.error()))));
    }
    // Shared because the monitor needs the tree for as long as the child lives, while this
    // function may still have to terminate it.
    auto tree = std::make_shared<OwnedContainedTree const>(std::move(*owned_tree));
    auto registration = reaper.register_spawned_session_child(child, pid_tracker::OwnedProcessKind::CodexSession,
                                                              session_id, working_dir, "codex registration");
    // A child without a registration could not be found after a crash, so its tree is ended here
    // and it is not kept running.
    if (!registration) {
        (void)tree->terminate();
        return std::unexpected(sign_in.refusal().value_or(spawn_failure(
            fmt::format("could not register codex app-server for crash recovery: {}", registration.error()))));
    }

    // Pipes, stderr tail, monitor; from here every failure reaps.
    UniqueFd stdin_fd = std::move(child.stdin_pipe());
    UniqueFd stdout_fd = std::move(child.stdout_pipe());
    UniqueFd stderr_fd = std::move(child.stderr_pipe());
    auto stderr_tail = std::make_shared<StderrTail>();
    std::unique_ptr<CodexChildOwnership> ownership = start_codex_child_monitor(
        std::move(child), *registration, tree, reaper, app, session_id, stderr_tail, started_at, settings.timing);
    // From here on failures leave through this lambda. It reaps the child first and then waits for
    // the sign-in verdict, which replaces the given error when it is a refusal.
    auto fail = [&](std::string const& label, AgentError error) -> AgentResult<std::unique_ptr<AgentProcessHandle>> {
        ownership->reap(label);
        return std::unexpected(sign_in.refusal().value_or(std::move(error)));
    };
    if (!stdin_fd.valid()) return fail("codex stdin setup", spawn_failure("child stdin not piped"));
    if (!stdout_fd.valid()) return fail("codex stdout setup", spawn_failure("child stdout not piped"));

    // Wire log, stdio tasks, thread state, handlers, client.
    WireLog wire_log;
    if (WireLog::is_enabled_by_config()) {
        wire_log = WireLog::open(session_id, unix_millis());
        if (auto path = wire_log.path()) spdlog::info("[codex {}] wire logging → {}", session_id, path->string());
    }
    // Joins the client to the stdin writer: the client puts its messages in the queue and the
    // writer's task sends them to the child.
    auto outgoing = std::make_shared<OutgoingQueue>();
    start_codex_stdin_writer(app.pool, std::move(stdin_fd), outgoing, session_id, wire_log);
    start_codex_stderr_reader(app.pool, std::move(stderr_fd), session_id, wire_log, stderr_tail);
    auto thread_state = std::make_shared<ThreadState>();
    NotificationPath notifications =
        make_notification_path(app, session_id, Translator(session_id, thread_state), thread_state);
    auto client_slot = std::make_shared<ClientSlot>();
    ServerRequestHandler on_request = make_server_request_handler(app, session_id, thread_state, client_slot,
                                                                  InternalToolGate::for_session(config));
    CodexClient client(outgoing, 0, std::move(notifications.on_notification), std::move(on_request));
    *client_slot->lock() = client.weak();
    // Started after the slot was filled. A server request read any earlier would find no client in
    // the slot, and its reply would be lost.
    start_codex_stdout_reader(app.pool, std::move(stdout_fd), session_id, wire_log, client,
                              std::move(notifications.on_line));

    // The handshake.
    Json client_info = Json::object();
    client_info["name"] = "ravelthorn";
    client_info["title"] = "Ravelthorn";
    client_info["version"] = kAppVersion;
    Json capabilities = Json::object();
    capabilities["experimentalApi"] = true;
    capabilities["optOutNotificationMethods"] = Json::array();
    Json init_params = Json::object();
    init_params["clientInfo"] = std::move(client_info);
    init_params["capabilities"] = std::move(capabilities);
    // The outer result is empty when the limit passed and the inner one holds the server's error,
    // hence the two checks that follow.
    auto initialized = client.send_request_within("initialize", std::move(init_params), settings.request_limit);
    if (!initialized)
        return fail("codex initialize timeout",
                    AgentError::protocol(
                        fmt::format("initialize timed out after {}", duration_debug_text(settings.request_limit))));
    if (!*initialized)
        return fail("codex initialize",
                    AgentError::protocol(fmt::format("initialize failed: {}", initialized->error().message())));
    spdlog::debug("[codex {}] initialize response: {}", session_id, dump_json(**initialized));
    // Sent once the reply to initialize is in and before the first further request, which is the
    // order of the handshake.
    if (auto sent = client.send_notification("initialized", Json::object()); !sent)
        return fail("codex initialized notification",
                    AgentError::protocol(fmt::format("initialized notification failed: {}", sent.error().message())));

    // Waits here if the probe is still running. fail asks for the verdict again and gets the kept
    // one, so the same refusal is returned.
    if (auto refused = sign_in.refusal()) return fail("codex sign-in", std::move(*refused));

    // session_init, models, configuration.
    emit_event_for(app, codex_event(session_id, event::SessionInit{config.model, effort}));
    // Model discovery and the configuration are asked for after the handshake and before the
    // thread starts, because the tier read next goes into the thread's parameters.
    std::optional<std::string> default_model = discover_models(app, client, session_id, settings.request_limit);
    std::optional<ServiceTier> tier = read_startup_config(app, client, *thread_state, session_id,
                                                          utf8_lossy(working_dir.native()), settings.request_limit);

    // Policy, thread parameters, the thread.
    CodexSessionPolicy const policy = startup_policy(app, session_id);
    Json thread_params = build_thread_base_params(config, working_dir, policy);
    add_workspace_instructions(thread_params, config.extra_instructions);
    apply_codex_service_tier(thread_params, tier);
    // Stored after the instructions and the tier were added, so the kept copy is the complete set
    // that the thread is started with.
    thread_state->set_start_params(thread_params);
    // The deadline is counted from this point, so the time spent on the handshake and on model
    // discovery does not shorten it.
    auto thread = start_or_resume_thread(thread_params, client, app, config, Clock::now() + settings.request_limit);
    if (!thread)
        return fail("codex thread setup timeout",
                    AgentError::protocol(
                        fmt::format("thread setup timed out after {}", duration_debug_text(settings.request_limit))));
    if (!*thread) return fail("codex thread setup", thread->error());

    // The thread id, the handle.
    if (auto const& thread_id = **thread) {
        thread_state->set_thread_id(*thread_id);
        record_cli_session_id(app, session_id, *thread_id);
        emit_event_for(app, codex_cli_session_id_event(session_id, *thread_id));
    }
    // Ownership of the child moves into the handle here. fail must not be called after this line,
    // since it reaps through the pointer that was moved away.
    CodexHandleParts parts{app,           session_id, std::move(ownership), std::move(client), thread_state, policy,
                           config.model,  effort,     tier,                 std::move(default_model),
                           settings.handle_timing};
    return std::make_unique<CodexProcessHandle>(std::move(parts));
}

}  // namespace ravel::agents::codex
