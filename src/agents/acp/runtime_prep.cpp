/*
 * Prepares what an ACP agent process needs before it is spawned: its environment, model and effort
 * and, depending on the agent, an instructions file or an isolated directory. Preparation branches
 * by agent, and OpenCode splits again into ordinary sessions, which write a managed configuration
 * for the working directory, and managed ones, which get a temporary root of their own. A refusal
 * or a failed build step returns an error instead of a partly filled runtime, while unreadable
 * settings fall back to defaults. The remaining functions tie a private review to its directory
 * and assemble the session's instructions and MCP server lists.
 */
#include "agents/acp/runtime_prep.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/grok/managed_home.h"
#include "agents/opencode/managed_config.h"
#include "agents/opencode/managed_runtime.h"
#include "core/text.h"

namespace ravel::agents::acp {

namespace {

namespace fs = std::filesystem;

// Absent text and text that trims to nothing are the same here, so a field holding only spaces
// does not trigger the refusals of a managed session.
bool prep_is_blank(std::optional<std::string> const& text) { return !text || trim(*text).empty(); }

// A reader set in the context takes the place of the global settings.
SettingsResult<AppSettings> prep_read_settings(AcpRuntimeContext const& context) {
    return context.read_settings ? context.read_settings() : get_settings();
}

// The configuration's model when present and not empty, else the stored one.
std::optional<std::string> prep_model(SessionConfig const& config, std::optional<std::string> const& stored) {
    if (config.model && !config.model->empty()) return config.model;
    return stored;
}

// Unlike the model, an effort that is present but empty still wins: "" in the configuration hides
// a stored "high".
std::optional<std::string> prep_effort(SessionConfig const& config, std::optional<std::string> const& stored) {
    return config.effort ? config.effort : stored;
}

// The text after the switch serves NotManageable and would also serve a kind without a case of its
// own. It carries no detail from the error.
std::string prep_open_error_text(opencode::ConfigError const& error) {
    switch (error.kind()) {
    case opencode::ConfigError::Kind::InvalidPolicy:
        return fmt::format("Invalid OpenCode runtime policy: {}", error.message());
    case opencode::ConfigError::Kind::Write: return fmt::format("Could not write opencode.json: {}.", error.message());
    case opencode::ConfigError::Kind::NotManageable: break;
    }
    return "Your opencode.json contains invalid JSON, so Ravelthorn can't manage it. Fix or remove the file, then "
           "start the session again.";
}

// Writes the session's choices into the managed configuration and builds the environment beside
// it. The provider keys are passed to the environment alone, not to the request that is written
// out.
AgentResult<AcpRuntime> prepare_ordinary_opencode(AcpRuntimeRequest const& request, AcpRuntimeContext const& context,
                                                  OpenCodeSettings const& settings,
                                                  providers::ProviderKeyMap const& keys,
                                                  std::optional<std::string> model, std::optional<std::string> effort,
                                                  std::optional<std::string> const& instructions) {
    // Tested before the pointer is dereferenced for the write, so a session without locks is
    // refused with no file touched.
    if (!context.config_locks)
        return std::unexpected(AgentError::spawn_failed("Could not write opencode.json: configuration locks are unavailable."));
    opencode::ManagedConfigRequest merge;
    merge.directory = request.cwd;
    merge.providers = settings.providers;
    if (model) merge.model = *model;
    if (effort) merge.reasoning_effort = *effort;
    if (instructions) merge.instructions = *instructions;
    auto written = opencode::write_managed_config(*context.config_locks, merge);
    if (!written) return std::unexpected(AgentError::spawn_failed(prep_open_error_text(written.error())));
    AcpRuntime runtime;
    runtime.env = providers::build_env_injection(settings.providers, keys);
    // Logging must use this redacted form, since env itself can carry provider keys.
    runtime.env_log = providers::redact_env_for_log(runtime.env);
    runtime.model = std::move(model);
    runtime.effort = std::move(effort);
    // What the write returned is kept as the instructions file, so that the session's shutdown can
    // release it.
    runtime.instructions_file = *written;
    return runtime;
}

// Builds a session that sees only what the host gives it. The instruction and purpose checks all
// come before the directory is created, so a request refused by them leaves nothing on disk.
AgentResult<AcpRuntime> prepare_managed_opencode(AcpRuntimeRequest const& request, SessionConfig const& config,
                                                 OpenCodeSettings const& settings,
                                                 providers::ProviderKeyMap const& keys,
                                                 std::optional<std::string> model, std::optional<std::string> effort) {
    auto refuse = [](std::string text) { return std::unexpected(AgentError::spawn_failed(std::move(text))); };
    if (!prep_is_blank(config.extra_instructions))
        return refuse("Managed OpenCode sessions cannot load ambient workspace instructions");
    if (request.settled) return refuse("Settled managed OpenCode sessions cannot spawn");
    bool const developer_present = !prep_is_blank(config.instructions);
    // The purpose and request.private_review must agree. Both set gives a reviewer, neither gives
    // a writer, and one without the other is refused.
    bool const review_purpose = request.purpose && *request.purpose == "private_review";
    std::optional<std::string_view> instructions;
    if (request.private_review) {
        if (!review_purpose) return refuse("Private review instructions require a live durable reviewer capability");
        // The comparison is exact, so one extra newline is enough for a refusal. developer_present
        // is tested first, which keeps the dereference valid when no instructions were given.
        if (!developer_present || *config.instructions != kReviewerContract)
            return refuse("Private review OpenCode sessions require the exact host reviewer contract");
        instructions = kReviewerContract;
    } else {
        if (review_purpose) return refuse("A private review capability cannot spawn without its live backend owner");
        if (developer_present) return refuse("Managed OpenCode writer sessions cannot load developer instructions");
    }

    auto root = TempDirectory::create(kManagedOpenCodeRootPrefix);
    if (!root)
        return refuse(fmt::format("Could not create isolated OpenCode configuration: {}", root.error().message()));
    // The folder gets its final place before its address is taken below; moving the object
    // afterwards would leave root_folder pointing at the old one.
    auto temp_dir = std::make_shared<TempDirectory>(std::move(*root));

    opencode::ManagedRuntimeRequest isolated;
    isolated.root_folder = &temp_dir->dir();  // the tree goes into the folder made, never by its path
    isolated.providers = settings.providers;
    if (model) isolated.model = *model;
    if (effort) isolated.reasoning_effort = *effort;
    isolated.ambient_auth_path = providers::ambient_auth_file_path();
    isolated.instructions = instructions;
    auto variables = opencode::build_managed_runtime_env(isolated);
    if (!variables)
        return refuse(fmt::format("Could not build isolated OpenCode runtime policy: {}", variables.error().display()));
    std::optional<std::string_view> route;
    // The view refers to the string inside model, so model may be moved into the runtime only
    // after the credential has been selected. Without a model the selection gets no route.
    if (model) route = *model;
    auto credential = opencode::build_managed_env_injection(route, settings.providers, keys);
    if (!credential)
        return refuse(
            fmt::format("Could not select the frozen OpenCode provider credential: {}", credential.error().display()));

    AcpRuntime runtime;
    runtime.env = std::move(*credential);
    for (auto& pair : *variables) runtime.env.push_back(std::move(pair));
    // Redaction runs after the credential and the isolation variables are joined, so the log form
    // is made from the whole environment.
    runtime.env_log = providers::redact_env_for_log(runtime.env);
    runtime.model = std::move(model);
    runtime.effort = std::move(effort);
    // The runtime now shares ownership of the root. Without this reference the folder would go
    // away on return, while the environment built from it is still to be used.
    runtime.temp_dir = std::move(temp_dir);
    return runtime;
}

AgentResult<AcpRuntime> prepare_opencode(AcpRuntimeRequest const& request, AcpRuntimeContext const& context) {
    SessionConfig const& config = *request.config;
    OpenCodeSettings settings;
    providers::ProviderKeyMap keys;
    // A failed read is not an error: the session goes on with default settings and an empty key
    // map, leaving the configuration's own model and effort in force.
    if (auto read = prep_read_settings(context)) {
        settings = std::move(read->opencode);
        keys = providers::ProviderKeyMap(read->api_keys.begin(), read->api_keys.end());
    }
    auto model = prep_model(config, settings.selected_model);
    auto effort = prep_effort(config, settings.reasoning_effort);
    // Only ordinary sessions get the joined instructions. The managed path takes the configuration
    // itself, because it judges the developer and the extra instructions separately.
    if (!request.managed) {
        auto instructions = combine_session_instructions(config.instructions, config.extra_instructions);
        return prepare_ordinary_opencode(request, context, settings, keys, std::move(model), std::move(effort),
                                         instructions);
    }
    return prepare_managed_opencode(request, config, settings, keys, std::move(model), std::move(effort));
}

AgentResult<AcpRuntime> prepare_grok(AcpRuntimeRequest const& request, std::optional<std::uint16_t> approval_port,
                                     std::string const& session_id, AcpRuntimeContext const& context) {
    // Checked first, so that without a port neither the hook script nor the managed home is
    // prepared.
    if (!approval_port)
        return std::unexpected(AgentError::spawn_failed(
            "Grok Build cannot start without Ravelthorn's approval server: its PreToolUse hook is the only gate on "
            "its tool calls, and grok runs a tool whose hook cannot answer."));
    GrokSettings settings;
    // As with OpenCode, unreadable settings leave the defaults in place and do not stop the
    // session.
    if (auto read = prep_read_settings(context)) settings = std::move(read->grok);
    SessionConfig const& config = *request.config;
    AcpRuntime runtime;
    runtime.model = prep_model(config, settings.selected_model);
    runtime.effort = prep_effort(config, settings.reasoning_effort);
    // The next steps build on each other: the home is prepared with the hook script, and the
    // environment is built from the home. Errors of the first two are passed on unchanged.
    auto hook = grok::ensure_hook_script();
    if (!hook) return std::unexpected(hook.error());
    auto home = grok::prepare_managed_home(*hook);
    if (!home) return std::unexpected(home.error());
    runtime.env = grok::build_env(*home, *approval_port, session_id, context.approval_token);
    // The approval token went into building env, so only this redacted form is meant for the log.
    runtime.env_log = providers::redact_env_for_log(runtime.env);
    return runtime;
}

}  // namespace

AgentResult<AcpRuntime> prepare_acp_runtime(AgentProfile const& profile, AcpRuntimeRequest const& request,
                                            std::optional<std::uint16_t> approval_port, std::string const& session_id,
                                            AcpRuntimeContext const& context) {
    // The branches dereference config without a test, so a null one is replaced in a copy of the
    // request by this empty configuration. It lives only until the function returns, so a runtime
    // must not keep a pointer to it.
    SessionConfig const empty;
    AcpRuntimeRequest filled = request;
    if (!filled.config) filled.config = &empty;
    switch (profile.agent_id) {
    case AgentId::OpenCode: return prepare_opencode(filled, context);
    case AgentId::Grok: return prepare_grok(filled, approval_port, session_id, context);
    // An agent without a case here is refused by name below.
    default: break;
    }
    return std::unexpected(AgentError::spawn_failed(fmt::format("{} is not served by the ACP adapter", profile.name)));
}

// Confirms that the session's directory is the review snapshot and returns its resolved path.
// Without a snapshot there is nothing to bind: the result is none, and cwd is not looked at.
AgentResult<std::optional<fs::path>> bind_private_review_root(std::optional<fs::path> const& snapshot_root,
                                                              fs::path const& cwd) {
    if (!snapshot_root) return std::nullopt;
    std::error_code ec;
    // Both paths are resolved before they are compared, so symbolic links and ".." do not cause a
    // false mismatch. Resolving also requires each path to exist; a missing one ends in an error.
    fs::path root = fs::canonical(*snapshot_root, ec);
    if (ec)
        return std::unexpected(AgentError::spawn_failed(
            fmt::format("Could not resolve private review snapshot from backend ownership: {}", ec.message())));
    fs::path dir = fs::canonical(cwd, ec);
    if (ec)
        return std::unexpected(
            AgentError::spawn_failed(fmt::format("Could not resolve configured private review cwd: {}", ec.message())));
    // Only the same directory passes: with a snapshot at /s, a cwd of /s/src is refused.
    if (root != dir)
        return std::unexpected(AgentError::spawn_failed("Private review cwd does not match its backend-owned frozen snapshot"));
    return root;
}

// Puts the developer text first and the workspace text second, each trimmed. " a " and "b" give
// "a", an empty line and "b"; a blank developer text and "b" give just "b".
std::optional<std::string> combine_session_instructions(std::optional<std::string> const& developer,
                                                        std::optional<std::string> const& workspace) {
    std::string joined;
    for (auto const* text : {&developer, &workspace}) {
        if (!*text) continue;
        std::string_view const trimmed = trim(**text);
        if (trimmed.empty()) continue;
        // The separator depends on what has been collected, not on the position, so a skipped
        // first text leaves no leading blank lines.
        if (!joined.empty()) joined += "\n\n";
        joined += trimmed;
    }
    // Nothing collected becomes none, not an empty string, so the caller leaves the instructions
    // unset in its configuration request.
    if (joined.empty()) return std::nullopt;
    return joined;
}

// The headers member is written even though it is empty, because an ACP entry of type "http" is
// expected to have one.
std::optional<Json> internal_mcp_server_json(project_context::tools::bridge::InternalMcpServer const& server) {
    Json entry = Json::object();
    entry["type"] = "http";
    entry["name"] = server.name;
    entry["url"] = server.url;
    entry["headers"] = Json::array();
    return entry;
}

// Lists the internal servers for the agent unless it rules out HTTP. An empty server list returns
// early, which also avoids a warning about skipping nothing.
Json acp_mcp_servers_snapshot(std::vector<project_context::tools::bridge::InternalMcpServer> const& servers,
                              std::optional<Json> const& agent_capabilities) {
    Json out = Json::array();
    if (servers.empty()) return out;
    if (agent_capabilities && agent_capabilities->is_object()) {
        auto mcp = agent_capabilities->find("mcpCapabilities");
        if (mcp != agent_capabilities->end() && mcp->is_object()) {
            auto http = mcp->find("http");
            // Only an explicit false counts. With {"mcpCapabilities": {}}, a non-boolean value or
            // no capabilities at all, the servers are still offered.
            if (http != mcp->end() && http->is_boolean() && !http->get<bool>()) {
                spdlog::warn("[acp] agent declares mcpCapabilities.http=false — skipping {} internal MCP server(s)",
                             servers.size());
                return out;
            }
        }
    }
    for (auto const& server : servers)
        if (auto entry = internal_mcp_server_json(server)) out.push_back(std::move(*entry));
    return out;
}

// Copies the list without entries bearing the internal server's exact name, keeping the order: a,
// internal, b becomes a, b. Entries that are not objects or have no string name pass through
// unchanged.
std::vector<Json> without_internal_servers(std::vector<Json> const& servers) {
    std::vector<Json> out;
    for (auto const& entry : servers) {
        if (entry.is_object()) {
            auto name = entry.find("name");
            if (name != entry.end() && name->is_string() && name->get<std::string>() == kInternalProjectContextServer)
                continue;
        }
        out.push_back(entry);
    }
    return out;
}

}  // namespace ravel::agents::acp
