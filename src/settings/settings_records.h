// The small records nested in the settings: quick commands, assistant
// shortcuts, model prices, run/build set-ups, the OpenCode and Grok Build
// agent settings, the Rev-Izadid and browser-proof settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"

namespace ravel {

/// A named shell command offered on the terminal tool bar.
struct QuickCommand {
    std::string label;
    std::string command;
    bool operator==(QuickCommand const&) const = default;
};

/// A saved prompt of the assistant chat.
struct AssistantShortcut {
    std::string id;
    std::string name;
    std::string prompt;
    bool operator==(AssistantShortcut const&) const = default;
};

/// The price of one model, in US dollars per million tokens.
struct ModelPricing {
    double input = 0;
    double output = 0;
    bool operator==(ModelPricing const&) const = default;
};

/// One model-provider route of OpenCode.
struct OpenCodeProviderConfig {
    std::string id;
    std::string kind;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key_id;
    std::optional<std::string> env_var;
    bool enabled = false;
    bool operator==(OpenCodeProviderConfig const&) const = default;
};

/// The OpenCode agent settings (key `opencode`).
struct OpenCodeSettings {
    std::optional<std::string> selected_model;
    std::optional<std::string> reasoning_effort;
    std::vector<OpenCodeProviderConfig> providers;
    std::optional<std::string> binary_override;
    bool debug_logging_enabled = true;
    bool operator==(OpenCodeSettings const&) const = default;
};

/// The Grok Build agent settings (key `grok`).
struct GrokSettings {
    std::optional<std::string> selected_model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> binary_override;
    bool operator==(GrokSettings const&) const = default;
};

/// The run and build set-up kept for one project.
struct ProjectRunBuildConfig {
    std::optional<std::string> run_command;
    std::optional<std::string> build_command;
    std::optional<std::string> working_dir;
    std::vector<std::string> run_reasons;
    std::vector<std::string> build_reasons;
    std::vector<std::string> stack;
    std::string source;
    std::optional<std::string> mapped_at;
    bool operator==(ProjectRunBuildConfig const&) const = default;
};

std::string default_voz_tie_break();             // "pause"
std::string default_voz_drift_sensitivity();     // "conservative"
std::string default_voz_live_review_cadence();   // "balanced"
std::string default_changelog_provider();        // "gemini"
std::string default_changelog_model();           // "gemini-2.5-flash-lite"

/// The Rev-Izadid run-mode settings (key `voz`). Member initialisers are the
/// values of keys missing from a present object; record_default() is the
/// value when the whole key is missing (`enabled` false there).
struct VozCodingConfig {
    bool enabled = true;
    std::string tie_break_policy = default_voz_tie_break();
    std::uint32_t max_dialogue_rounds = 3;
    bool severe_drift_nudge_enabled = true;
    std::string severe_drift_sensitivity = default_voz_drift_sensitivity();
    bool plan_gate_enabled = true;
    bool live_review_enabled = true;
    std::string live_review_cadence = default_voz_live_review_cadence();
    bool analyst_enabled = true;
    std::string analyst_provider = default_changelog_provider();
    std::string analyst_model = default_changelog_model();
    std::optional<double> budget_usd_cap;
    std::optional<std::uint64_t> budget_token_cap;

    static VozCodingConfig record_default();
    bool operator==(VozCodingConfig const&) const = default;
};

std::string default_bp_gateway_policy();      // "block"
std::string default_bp_discovery_agent();     // "claude_code"
std::string default_bp_drafting_provider();   // "anthropic"
std::string default_bp_drafting_model();      // "claude-haiku-4-5"
std::string default_bp_schedule_behavior();   // "off"

/// The browser-proof settings (key `browserProof`), carried unchanged.
struct BrowserProofSettings {
    std::string gateway_health_policy = default_bp_gateway_policy();
    std::string discovery_agent_id = default_bp_discovery_agent();
    std::string visual_discovery_agent_id = default_bp_discovery_agent();
    bool auto_approve_runner_tools = true;
    std::uint32_t default_artifact_retention = 5;
    std::string catalogue_drafting_provider = default_bp_drafting_provider();
    std::string catalogue_drafting_model = default_bp_drafting_model();
    bool auto_open_session_on_handoff = true;
    std::string default_schedule_behavior = default_bp_schedule_behavior();
    bool operator==(BrowserProofSettings const&) const = default;
};

/// The built-in price table used when `modelPricing` is missing.
std::map<std::string, ModelPricing> default_model_pricing();
/// The quick commands used when `quickCommands` is missing.
std::vector<QuickCommand> default_quick_commands();

/// The cost in US dollars of a call priced by table, or none when the model
/// has no entry.
std::optional<double> price_call(std::map<std::string, ModelPricing> const& table, std::string const& model,
                                 std::uint64_t input_tokens, std::uint64_t output_tokens);

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::QuickCommand)
RAVEL_JSON_DECLARE(ravel::AssistantShortcut)
RAVEL_JSON_DECLARE(ravel::ModelPricing)
RAVEL_JSON_DECLARE(ravel::OpenCodeProviderConfig)
RAVEL_JSON_DECLARE(ravel::OpenCodeSettings)
RAVEL_JSON_DECLARE(ravel::GrokSettings)
RAVEL_JSON_DECLARE(ravel::ProjectRunBuildConfig)
RAVEL_JSON_DECLARE(ravel::VozCodingConfig)
RAVEL_JSON_DECLARE(ravel::BrowserProofSettings)
