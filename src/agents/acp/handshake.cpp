/*
 * Takes a started agent process from its first request to an open session and records the result.
 * run_acp_handshake sends "initialize", builds the MCP server list from the advertised
 * capabilities, opens or resumes the session and checks the answer. Only then does it store the
 * agent's session id, emit the two session events and fill the handle's shared state under its
 * lock. The helpers that open the session and read its id return plain errors; run_acp_handshake
 * passes each error through handshake_fail, and a new exit there has to do the same.
 */
#include "agents/acp/handshake.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/emission.h"
#include "agents/acp/runtime_prep.h"
#include "agents/acp/session_discovery.h"
#include "agents/grok/grok_model_catalog.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "platform/shell.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

namespace {

// Stops the child of a failed handshake and waits until its group is gone.
void handshake_stop_child(AcpProcessHandle& handle) {
    (void)std::move(handle.connection().start_reap()).finish();
    // Comes after the reap, so requests still waiting for an answer are ended only when the wait
    // for the child is over.
    handle.connection().end_requests_after_exit();
}

AgentError handshake_fail(AcpProcessHandle& handle, AgentError error) {
    handshake_stop_child(handle);
    return error;
}

// Reads `_meta.totalContextTokens` from the model entry advertised in the "initialize" answer. A
// missing entry, a wrong type, zero or a negative number gives none, so no caller sees a window of
// 0: 200000 comes back as it is, while 0, -1 and "200000" give none.
std::optional<std::uint64_t> handshake_context_window(Json const& initialize) {
    Json const* entry = advertised_model_entry(initialize, std::nullopt);
    if (!entry || !entry->is_object()) return std::nullopt;
    auto meta = entry->find("_meta");
    if (meta == entry->end() || !meta->is_object()) return std::nullopt;
    auto total = meta->find("totalContextTokens");
    if (total == meta->end() || !total->is_number_integer()) return std::nullopt;
    if (total->is_number_unsigned()) {
        auto value = total->get<std::uint64_t>();
        return value == 0 ? std::nullopt : std::optional<std::uint64_t>(value);
    }
    auto value = total->get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// The first key present settles the result, so {"currentModeId": 5, "current_mode_id": "plan"}
// gives none and does not fall through to "plan".
std::optional<std::string> handshake_return_mode(std::optional<Json> const& modes) {
    if (!modes || !modes->is_object()) return std::nullopt;
    for (char const* key : {"currentModeId", "current_mode_id"}) {
        auto it = modes->find(key);
        if (it != modes->end()) {
            if (it->is_string()) return it->get<std::string>();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// What the session request came to. mcp_sent is the server list of the last attempt and
// without_internal tells that it was the shortened one; both decide which internal server is
// recorded as in effect.
struct OpenedSession {
    std::string method;
    Json response;
    Json mcp_sent;
    bool without_internal = false;
};

// The resume token alone picks the method. An agent that can't load gets an error instead of a
// "session/new", so a failed resume does not silently turn into an empty conversation.
AgentResult<OpenedSession> open_or_load_acp_session(AcpClient& client, AcpHandshakeInputs const& in,
                                                    Json const& initialize, Json const& mcp_servers) {
    Json const capabilities = initialize.is_object() ? initialize.value("agentCapabilities", Json()) : Json();
    OpenedSession opened;
    if (in.resume_token) {
        auto checked = validate_acp_session_id(*in.resume_token, "resume token");
        if (!checked) return std::unexpected(checked.error());
        // Only a real boolean true counts as support: a missing key, null or the string "true" is
        // refused.
        auto load = capabilities.is_object() ? capabilities.find("loadSession") : capabilities.end();
        if (!capabilities.is_object() || load == capabilities.end() || !load->is_boolean() || !load->get<bool>())
            return std::unexpected(AgentError::not_supported(in.profile->agent_id,
                                                             "session/load (agent did not advertise loadSession)"));
        opened.method = "session/load";
    } else {
        opened.method = "session/new";
    }
    std::string const cwd = utf8_lossy(in.cwd.string());
    // Both attempts share the method, directory, token and instructions and differ only in the
    // server list. Each gets the full limit, so with the default of 15 s they can take close to 30
    // s together.
    auto send = [&](Json const& servers) {
        return client.send_request_with_timeout(
            opened.method,
            acp_session_open_params(in.resume_token, cwd, servers, in.profile->instructions_meta_key, in.instructions),
            in.request_limit);
    };
    opened.mcp_sent = mcp_servers;
    auto answer = send(mcp_servers);
    if (!answer && answer.error().kind == AcpClientError::Kind::Rpc && mcp_servers.is_array()) {
        std::vector<Json> const full(mcp_servers.begin(), mcp_servers.end());
        auto shorter = without_internal_servers(full);
        // Without an internal server the second request would equal the first, so it is sent only
        // when the list shrank: three servers with one internal become two and are retried, two
        // with none internal are not.
        if (shorter.size() < full.size()) {
            spdlog::warn(
                "[acp] {} was rejected ({}) — retrying without the internal Project Context MCP server so the session "
                "still opens",
                opened.method, answer.error().message());
            opened.without_internal = true;
            opened.mcp_sent = Json(shorter);
            answer = send(opened.mcp_sent);
        }
    }
    if (!answer) return std::unexpected(session_open_error(opened.method, answer.error()));
    opened.response = std::move(*answer);
    return opened;
}

// Needs a response that is an object, which run_acp_handshake checks first. The load branch may
// dereference the resume token because that method is chosen only when a token is set.
AgentResult<std::string> handshake_acp_session_id(OpenedSession const& opened, AcpHandshakeInputs const& in) {
    Json const& response = opened.response;
    auto id = response.find("sessionId");
    if (opened.method == "session/load") {
        if (id == response.end()) return *in.resume_token;
        if (!id->is_string()) return std::unexpected(AgentError::protocol("session/load returned a non-string sessionId"));
        auto checked = validate_acp_session_id(id->get<std::string>(), "session/load response");
        if (!checked) return std::unexpected(checked.error());
        // Another id would be stored and announced in place of the requested conversation, so
        // asking for "a1" and getting "b2" is an error.
        if (*checked != *in.resume_token)
            return std::unexpected(AgentError::protocol("session/load returned a different sessionId than requested"));
        return *checked;
    }
    if (id == response.end() || !id->is_string())
        return std::unexpected(AgentError::protocol("session/new response carried no valid sessionId"));
    return validate_acp_session_id(id->get<std::string>(), "session/new response");
}

}  // namespace

// Offers the agent no file or terminal service, so a conforming agent does its own file and shell
// work instead of sending such requests to this client.
Json acp_initialize_params() {
    Json params = Json::object();
    params["protocolVersion"] = 1;
    Json fs = Json::object();
    fs["readTextFile"] = false;
    fs["writeTextFile"] = false;
    Json capabilities = Json::object();
    capabilities["fs"] = std::move(fs);
    capabilities["terminal"] = false;
    params["clientCapabilities"] = std::move(capabilities);
    Json info = Json::object();
    info["name"] = "ravelthorn";
    info["title"] = "Ravelthorn";
    info["version"] = kAcpClientVersion;
    params["clientInfo"] = std::move(info);
    return params;
}

// `_meta` appears only when the profile names a key and the text is not blank. Trimming serves the
// test alone: " Be brief " is sent with its spaces, while a lone line break leaves `_meta` out.
Json acp_session_open_params(std::optional<std::string> const& resume_token, std::string const& cwd,
                             Json const& mcp_servers, std::optional<std::string_view> instructions_key,
                             std::optional<std::string> const& instructions) {
    Json params = Json::object();
    if (resume_token) params["sessionId"] = *resume_token;
    params["cwd"] = cwd;
    params["mcpServers"] = mcp_servers;
    if (instructions_key && instructions && !trim(*instructions).empty()) {
        Json meta = Json::object();
        meta[std::string(*instructions_key)] = *instructions;
        params["_meta"] = std::move(meta);
    }
    return params;
}

// Needs a non-null in.profile. Each request blocks for up to in.request_limit and a failure also
// waits for the reap. The caller must not hold the handle's state lock, which the last block
// takes.
AgentResult<void> run_acp_handshake(AppHandle const& app, AcpProcessHandle& handle, AcpHandshakeInputs const& in) {
    std::string const& session_id = handle.session_id();
    AcpClient client = handle.connection().client();
    auto initialize = client.send_request_with_timeout("initialize", acp_initialize_params(), in.request_limit);
    if (!initialize) {
        AgentError error = AgentError::protocol(fmt::format("initialize failed: {}", initialize.error().message()));
        spdlog::error("[acp {}] {} handshake failed against `{}`: {}", session_id, in.profile->id, in.executable,
                      error.message());
        return std::unexpected(handshake_fail(handle, std::move(error)));
    }
    spdlog::debug("[acp {}] initialize response: {}", session_id, initialize->dump());
    if (in.managed) {
        if (auto valid = validate_managed_initialize_response(*initialize); !valid)
            return std::unexpected(handshake_fail(handle, AgentError::protocol(valid.error())));
    }
    Json const capabilities = initialize->is_object() ? initialize->value("agentCapabilities", Json()) : Json();

    std::optional<Json> offered_capabilities;
    if (!capabilities.is_null()) offered_capabilities = capabilities;
    Json const mcp_servers = acp_mcp_servers_snapshot(in.internal_servers, offered_capabilities);
    if (!in.internal_servers.empty())
        spdlog::debug("[acp {}] injecting internal MCP server {} at {}", session_id, in.internal_servers.front().name,
                      project_context::tools::bridge::redact_capability(in.internal_servers.front().url));

    auto opened = open_or_load_acp_session(client, in, *initialize, mcp_servers);
    if (!opened) return std::unexpected(handshake_fail(handle, std::move(opened.error())));
    // Has to come before the id, agent, model and mode are read, since those steps look for
    // members of this object.
    if (!opened->response.is_object())
        return std::unexpected(handshake_fail(
            handle, AgentError::protocol(fmt::format("{} returned an invalid non-object response", opened->method))));
    auto acp_session_id = handshake_acp_session_id(*opened, in);
    if (!acp_session_id) return std::unexpected(handshake_fail(handle, std::move(acp_session_id.error())));
    if (in.managed) {
        if (auto valid = validate_managed_session_agent(opened->response, in.runtime_model); !valid)
            return std::unexpected(handshake_fail(handle, AgentError::protocol(valid.error())));
    }
    spdlog::info("[acp {}] {} → {}", session_id, opened->method, *acp_session_id);
    // Stays empty after the shortened retry and when the list sent was empty. The permission
    // bridge auto-approves Project Context tools only when its state holds such a server, so a
    // dropped one earns no approval.
    std::optional<project_context::tools::bridge::InternalMcpServer> server_in_effect;
    if (!opened->without_internal && opened->mcp_sent.is_array() && !opened->mcp_sent.empty() &&
        !in.internal_servers.empty())
        server_in_effect = in.internal_servers.front();

    // The resume token.
    auto state = app.shell.state<AppState>();
    if (!state)
        return std::unexpected(
            handshake_fail(handle, AgentError::protocol("application state unavailable while persisting ACP resume token")));
    // A helper session skips the database, yet its id still enters the in-memory map below.
    if (!in.helper_session) {
        if (!state->db)
            return std::unexpected(handshake_fail(
                handle, AgentError::protocol("application state unavailable while persisting ACP resume token")));
        // Written before the map changes and the events go out, so a failed write ends the
        // handshake with no id announced.
        auto stored = persist_acp_resume_token(*state->db, session_id, *acp_session_id, false);
        if (!stored) return std::unexpected(handshake_fail(handle, std::move(stored.error())));
    }
    (*state->cli_session_ids.lock())[session_id] = *acp_session_id;

    // Model, effort, model list.
    std::optional<std::string> model = model_from_config_options(opened->response);
    // The session's own answer outranks the "initialize" answer, and the configured model comes
    // last: with "m2", "m1" and "m0" in that order, "m2" is used. The effort is then looked up for
    // that model.
    if (!model) model = advertised_model_id(*initialize);
    if (!model) model = in.runtime_model;
    std::optional<std::string> effort = advertised_reasoning_effort(*initialize, model);
    if (!effort) effort = in.runtime_effort;
    Json model_list = in.profile->agent_id == AgentId::Grok ? grok_catalog_as_cli_model_infos(*initialize) : Json::array();

    emit_event_for(app, NormalizedEvent{in.profile->agent_id, session_id, event::SessionInit{model, effort}});
    emit_event_for(app, NormalizedEvent{in.profile->agent_id, session_id, event::CliSessionId{*acp_session_id}});

    ModeAdvertisement const modes = mode_state_from_session_new(opened->response);
    {
        // One lock covers all the fields, so another thread sees either none or all of these
        // results.
        auto data = handle.state()->lock();
        data->agent_capabilities = capabilities;
        data->context_window = handshake_context_window(*initialize);
        data->acp_session_id = *acp_session_id;
        data->return_mode_id = handshake_return_mode(modes.modes);
        data->mode_state = modes.modes;
        data->modes_via_config_option = modes.via_config_option;
        data->current_model = model;
        data->current_effort = effort;
        data->model_list = std::move(model_list);
        data->internal_mcp_server = server_in_effect;
    }
    return {};
}

}  // namespace ravel::agents::acp
