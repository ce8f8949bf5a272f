// What an ACP agent tells about itself in its answers to initialize and to
// session/new or session/load: modes, models, reasoning effort and
// capabilities; the checks a managed OpenCode session must pass; the check of
// ACP session ids; the agent error of a failed session request; the stored
// resume token; and JSON shortened for log lines. Everything here except
// persist_acp_resume_token is pure and never fails: a malformed or missing
// member reads as none.
//
// find_plan_mode_id lives beside the event mapper (event_mapper.h), which
// reads the same mode advertisement.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/client.h"
#include "agents/agent_error.h"
#include "agents/agent_types.h"
#include "agents/normalized_event.h"
#include "json/json.h"

namespace ravel {
class Database;
}

namespace ravel::agents::acp {

/// The modes a session answer advertises.
struct ModeAdvertisement {
    std::optional<Json> modes;       ///< none: the agent advertised no modes
    bool via_config_option = false;  ///< switched through the "mode" configuration option
    bool operator==(ModeAdvertisement const&) const = default;
};

/// The answer's "modes" when present and not null; else the first
/// configuration option with id or category "mode", turned into
/// {"currentModeId", "availableModes": [{"id", "name"}...]}.
ModeAdvertisement mode_state_from_session_new(Json const& answer);

/// The model entry under /_meta/modelState/availableModels for model_id (the
/// advertised current model when none is given), falling back to the first
/// entry; null when there is no list or it is empty.
Json const* advertised_model_entry(Json const& answer, std::optional<std::string> const& model_id);

/// /_meta/modelState/currentModelId when it is a text that is not blank, as
/// it is (surrounding blanks kept).
std::optional<std::string> advertised_model_id(Json const& answer);

/// The trimmed /_meta/reasoningEffort of the model entry for model_id, when
/// not empty.
std::optional<std::string> advertised_reasoning_effort(Json const& answer, std::optional<std::string> const& model_id);

/// The text currentValue of the first configuration option with id "model".
std::optional<std::string> model_from_config_options(Json const& answer);

/// The "capabilities_discovered" event the front end receives for a session.
NormalizedEvent build_capabilities_event(AgentId agent, std::string const& session_id, Json const& agent_capabilities,
                                         std::optional<Json> const& mode_state, std::vector<Json> const& commands,
                                         Json models);

/// A managed OpenCode initialize answer must attest protocol version 1 and
/// carry its agent capabilities; else the refusal text.
std::expected<void, std::string> validate_managed_initialize_response(Json const& answer);

/// A managed OpenCode session answer must run and advertise the managed agent
/// ("ravelthorn-managed", the default agent of the managed configuration)
/// and, when a model is expected, report exactly that model; else the refusal
/// text.
std::expected<void, std::string> validate_managed_session_agent(Json const& answer,
                                                                std::optional<std::string> const& expected_model);

/// The id when it is not empty, has no surrounding white space and no control
/// character; else "Protocol error: {label} carried an invalid ACP session id".
AgentResult<std::string> validate_acp_session_id(std::string_view id, std::string_view label);

/// A failed session/new or session/load: "Auth required: ..." when the error
/// mentions auth in any letter case, else "Protocol error: {method} failed: {error}".
AgentError session_open_error(std::string_view method, AcpClientError const& error);

/// Stores the agent's session id as the session row's cli_session_id, unless
/// skip is set (hidden helper sessions keep none).
AgentResult<void> persist_acp_resume_token(Database& db, std::string_view session_id, std::string_view acp_session_id,
                                           bool skip);

/// Compact JSON cut to at most 300 bytes on a character boundary, "…"
/// appended when cut.
std::string truncate_for_log(Json const& value);

}  // namespace ravel::agents::acp
