/*
 * Asks a session's app-server for its models and configuration, and builds the parameters of the
 * config and MCP status requests. The two startup queries follow one path: a time-limited request
 * through the client, a tolerant reading of the JSON, an event for the application, and a return
 * value for the caller. A timeout or an error answer is logged and gives an empty result before
 * any event is sent. The reading helpers take the raw answer and replace missing members by
 * defaults.
 */
#include "agents/codex/discovery.h"

#include <spdlog/spdlog.h>

#include "agents/child_reaping.h"
#include "agents/codex/emission.h"
#include "agents/codex/json_members.h"

namespace ravel::agents::codex {

std::optional<std::string> model_entry_name(Json const& entry) {
    // The id is a fallback only for an entry with no model member; a model that yields no string
    // gives no name, not the id.
    if (member(entry, "model")) return string_member(entry, "model");
    return string_member(entry, "id");
}

std::pair<Json, std::optional<std::string>> codex_service_tier_catalog_fields(Json const& entry) {
    // The tiers are copied as received, without checking their elements; anything but an array
    // becomes an empty one.
    Json const* tiers = member(entry, "serviceTiers");
    return {tiers && tiers->is_array() ? *tiers : Json::array(), string_member(entry, "defaultServiceTier")};
}

Json model_catalog_entry(Json const& entry) {
    // An entry without a name is still listed, with an empty value that also stands in for a
    // missing displayName.
    std::string const value = model_entry_name(entry).value_or("");
    Json levels = Json::array();
    // Elements without a reasoningEffort string are skipped: [{"reasoningEffort": "low"}, {}]
    // gives ["low"].
    if (Json const* efforts = member(entry, "supportedReasoningEfforts"); efforts && efforts->is_array())
        for (auto const& e : *efforts)
            if (auto level = string_member(e, "reasoningEffort")) levels.push_back(*level);
    auto [tiers, default_tier] = codex_service_tier_catalog_fields(entry);
    Json out = Json::object();
    out["value"] = value;
    out["displayName"] = string_member(entry, "displayName").value_or(value);
    out["description"] = string_member(entry, "description").value_or("");
    out["isDefault"] = bool_member(entry, "isDefault").value_or(false);
    // Must be read before the next line moves levels away.
    out["supportsEffort"] = !levels.empty();
    out["supportedEffortLevels"] = std::move(levels);
    auto default_effort = string_member(entry, "defaultReasoningEffort");
    out["defaultEffort"] = default_effort ? Json(*default_effort) : Json();
    out["serviceTiers"] = std::move(tiers);
    out["defaultServiceTier"] = default_tier ? Json(*default_tier) : Json();
    return out;
}

std::optional<std::uint64_t> context_window_from_config_read(Json const& result) {
    Json const* config = member(result, "config");
    auto window = config ? count_member(*config, "model_context_window") : std::nullopt;
    // A window of 0 counts as not configured, so it never replaces the thread's value.
    if (!window || *window == 0) return std::nullopt;
    return window;
}

ServiceTier service_tier_selection_from_config_read(Json const& result) {
    Json const* config = member(result, "config");
    auto tier = config ? string_member(*config, "service_tier") : std::nullopt;
    // A configuration that names no tier means the standard one, so this function has an answer
    // for any reply.
    if (!tier) return ServiceTier::standard();
    return normalize_codex_service_tier(tier);
}

std::optional<std::string> discover_models(AppHandle const& app, CodexClient& client, std::string const& session_id,
                                           std::chrono::milliseconds limit) {
    auto reply = client.send_request_within("model/list", Json::object(), limit);
    // The outer optional is empty on a timeout, the inner expected holds the client's error; the
    // outer one has to be tested first.
    if (!reply) {
        spdlog::warn("[codex {}] model/list timed out after {}; selector will fall back to static manifest",
                     session_id, duration_debug_text(limit));
        return std::nullopt;
    }
    if (!*reply) {
        spdlog::warn("[codex {}] model/list failed ({}); selector will fall back to static manifest", session_id,
                     reply->error().message());
        return std::nullopt;
    }
    Json const* data = member(**reply, "data");
    // An answer without a data array still leads to an event, with an empty catalog.
    Json const entries = data && data->is_array() ? *data : Json::array();
    std::optional<std::string> default_model;
    Json catalog = Json::array();
    for (auto const& entry : entries) {
        // Tested before the hidden check, so a hidden entry can supply the default model without
        // being listed. The first default with a usable name wins; a nameless one leaves the
        // search open.
        if (!default_model && bool_member(entry, "isDefault") == true) {
            if (auto name = model_entry_name(entry); name && !name->empty()) default_model = std::move(name);
        }
        if (bool_member(entry, "hidden") == true) continue;
        catalog.push_back(model_catalog_entry(entry));
    }
    event::CapabilitiesDiscovered found;
    found.models = std::move(catalog);
    emit_event_for(app, codex_event(session_id, std::move(found)));
    return default_model;
}

// An empty result means that no configuration was read, which the caller can tell apart from a
// read that found the standard tier.
std::optional<ServiceTier> read_startup_config(AppHandle const& app, CodexClient& client, ThreadState& thread_state,
                                               std::string const& session_id, std::string const& working_dir,
                                               std::chrono::milliseconds limit) {
    auto reply = client.send_request_within("config/read", build_config_read_params(working_dir, false), limit);
    if (!reply) {
        spdlog::warn("[codex {}] config/read timed out (context-window override unavailable)", session_id);
        return std::nullopt;
    }
    if (!*reply) {
        spdlog::warn("[codex {}] config/read failed (context-window override unavailable): {}", session_id,
                     reply->error().message());
        return std::nullopt;
    }
    // Without a configured window the thread state is left as it is.
    if (auto window = context_window_from_config_read(**reply)) {
        spdlog::info("[codex {}] config model_context_window override: {}", session_id, *window);
        thread_state.set_model_context_window(*window);
    }
    ServiceTier tier = service_tier_selection_from_config_read(**reply);
    // Sent after each successful read, even when the tier is only the standard fallback.
    emit_event_for(app, codex_event(session_id, event::CodexServiceTierChanged{tier.name}));
    return tier;
}

Json build_config_read_params(std::optional<std::string> const& cwd, bool include_layers) {
    Json params = Json::object();
    // An empty directory is treated as none, so the member is left out rather than sent blank.
    if (cwd && !cwd->empty()) params["cwd"] = *cwd;
    params["includeLayers"] = include_layers;
    return params;
}

Json build_config_write_params(std::string const& key_path, Json value, std::string const& merge_strategy,
                               std::optional<std::string> const& expected_version) {
    Json params = Json::object();
    params["keyPath"] = key_path;
    params["mergeStrategy"] = merge_strategy;
    params["value"] = std::move(value);
    // Sent only when the caller has a version to compare against; an empty text counts as having
    // none.
    if (expected_version && !expected_version->empty()) params["expectedVersion"] = *expected_version;
    return params;
}

Json build_mcp_status_params() {
    Json params = Json::object();
    params["detail"] = "full";
    return params;
}

}  // namespace ravel::agents::codex
