// What a Codex session asks the app-server right after its handshake: the
// model catalogue ("model/list") and the effective configuration
// ("config/read"); and the parameter objects of the configuration requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent_interfaces.h"
#include "agents/codex/client.h"
#include "agents/codex/thread_params.h"
#include "agents/codex/thread_state.h"
#include "json/json.h"

namespace ravel::agents::codex {

/// A "model/list" entry's model name: "model" when that key exists, else "id".
std::optional<std::string> model_entry_name(Json const& entry);
/// One catalogue entry of a "model/list" entry (for the model selector).
Json model_catalog_entry(Json const& entry);
/// The entry's "serviceTiers" (an array, else empty) and "defaultServiceTier".
std::pair<Json, std::optional<std::string>> codex_service_tier_catalog_fields(Json const& entry);
/// /config/model_context_window when a positive integer.
std::optional<std::uint64_t> context_window_from_config_read(Json const& result);
/// /config/service_tier normalised; the default tier for anything but a string.
ServiceTier service_tier_selection_from_config_read(Json const& result);

/// "model/list" within limit: emits capabilities_discovered with the
/// catalogue; the default model, none after a failure (logged).
std::optional<std::string> discover_models(AppHandle const& app, CodexClient& client, std::string const& session_id,
                                           std::chrono::milliseconds limit);
/// "config/read" within limit: stores a context-window override, emits
/// codex_service_tier_changed; the selection, none after a failure (logged).
std::optional<ServiceTier> read_startup_config(AppHandle const& app, CodexClient& client, ThreadState& thread_state,
                                               std::string const& session_id, std::string const& working_dir,
                                               std::chrono::milliseconds limit);

/// {"cwd" (when given and not empty), "includeLayers"}.
Json build_config_read_params(std::optional<std::string> const& cwd, bool include_layers);
/// {"keyPath", "mergeStrategy", "value", "expectedVersion" (when given and not empty)}.
Json build_config_write_params(std::string const& key_path, Json value, std::string const& merge_strategy,
                               std::optional<std::string> const& expected_version);
/// {"detail": "full"}.
Json build_mcp_status_params();

}  // namespace ravel::agents::codex
