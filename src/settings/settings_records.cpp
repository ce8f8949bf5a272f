/*
 * Gives the built-in defaults of the nested settings records, prices a model call, and ties the
 * record members to their JSON keys. The member initialisers in the header call the default
 * functions, so a text returned here becomes the value of a newly constructed record. Each
 * RecordSpec lists its keys as required or optional, and the macros at the end pair with the
 * RAVEL_JSON_DECLARE lines of the header. A new record therefore needs its struct, its spec and
 * both macro lines.
 */
#include "settings/settings_records.h"

#include "json/record.h"

namespace ravel {

std::string default_voz_tie_break() { return "pause"; }
std::string default_voz_drift_sensitivity() { return "conservative"; }
std::string default_voz_live_review_cadence() { return "balanced"; }
// The name says changelog, but VozCodingConfig also starts analyst_provider and analyst_model from
// this pair, so a change here moves the analyst as well. Change provider and model together.
std::string default_changelog_provider() { return "gemini"; }
// This text is also a key of default_model_pricing, which is what lets price_call find a price for
// the default model.
std::string default_changelog_model() { return "gemini-2.5-flash-lite"; }

std::string default_bp_gateway_policy() { return "block"; }
// Fills both discovery_agent_id and visual_discovery_agent_id of BrowserProofSettings.
std::string default_bp_discovery_agent() { return "claude_code"; }
std::string default_bp_drafting_provider() { return "anthropic"; }
std::string default_bp_drafting_model() { return "claude-haiku-4-5"; }
std::string default_bp_schedule_behavior() { return "off"; }

// Only enabled differs from the member initialisers: a missing `voz` key leaves the mode off,
// while an empty object there gives enabled true.
VozCodingConfig VozCodingConfig::record_default() {
    VozCodingConfig c;
    c.enabled = false;
    return c;
}

// The entries are filled by position, input price before output price, so reordering the members
// of ModelPricing would silently swap them.
std::map<std::string, ModelPricing> default_model_pricing() {
    return {
        {"gpt-5.4-mini", {0.75, 4.5}},
        {"gpt-5.4", {2.5, 15}},
        {"gpt-5.5", {5, 30}},
        {"gemini-2.5-flash-lite", {0.1, 0.4}},
        {"gemini-2.5-flash", {0.15, 0.6}},
        {"gemini-3.1-flash-lite", {0.25, 1.5}},
        {"gemini-3.5-flash", {1.5, 9}},
        {"gemini-3.1-pro-preview", {1.25, 10}},
        {"claude-fable-5", {10, 50}},
        {"claude-opus-4-8", {5, 25}},
        {"claude-sonnet-5", {3, 15}},
        {"claude-sonnet-4-6", {3, 15}},
        {"claude-haiku-4-5", {1, 5}},
    };
}

// Filled by position as well: the label first, then the shell command.
std::vector<QuickCommand> default_quick_commands() {
    return {
        {"Build", "pnpm build"},
        {"Test", "pnpm test"},
        {"Lint", "pnpm lint"},
        {"Dev", "pnpm dev"},
    };
}

// With the built-in table, 200,000 input and 10,000 output tokens of "gpt-5.4" cost 0.2 * 2.5 +
// 0.01 * 15 = 0.65 dollars.
std::optional<double> price_call(std::map<std::string, ModelPricing> const& table, std::string const& model,
                                 std::uint64_t input_tokens, std::uint64_t output_tokens) {
    // The name must match a table key exactly; a longer or differently cased name finds nothing.
    auto it = table.find(model);
    // An unknown price stays distinct from a cost of 0, which a known model gives for zero tokens.
    if (it == table.end()) return std::nullopt;
    // The division is done in floating point, so a call of fewer than a million tokens keeps its
    // fraction instead of dropping to 0.
    return static_cast<double>(input_tokens) / 1'000'000.0 * it->second.input +
           static_cast<double>(output_tokens) / 1'000'000.0 * it->second.output;
}

}  // namespace ravel

namespace ravel::json {

template <>
struct RecordSpec<QuickCommand> {
    static constexpr std::string_view name = "QuickCommand";
    // Each entry ties a member, passed as a template argument, to its key in the file. Renaming
    // the member leaves stored files readable; changing the quoted key does not, unless the old
    // one is kept as an alias.
    static constexpr FieldSpec fields[] = {
        required<&QuickCommand::label>("label"),
        required<&QuickCommand::command>("command"),
    };
};

template <>
struct RecordSpec<AssistantShortcut> {
    static constexpr std::string_view name = "AssistantShortcut";
    static constexpr FieldSpec fields[] = {
        required<&AssistantShortcut::id>("id"),
        required<&AssistantShortcut::name>("name"),
        required<&AssistantShortcut::prompt>("prompt"),
    };
};

// Both prices are required because the members start at 0, and a price left at 0 would make
// price_call count those tokens as free.
template <>
struct RecordSpec<ModelPricing> {
    static constexpr std::string_view name = "ModelPricing";
    static constexpr FieldSpec fields[] = {
        required<&ModelPricing::input>("input"),
        required<&ModelPricing::output>("output"),
    };
};

// enabled is required although the struct starts it at false, so a route has to state whether it
// is on.
template <>
struct RecordSpec<OpenCodeProviderConfig> {
    static constexpr std::string_view name = "OpenCodeProviderConfig";
    static constexpr FieldSpec fields[] = {
        required<&OpenCodeProviderConfig::id>("id"),
        required<&OpenCodeProviderConfig::kind>("kind"),
        optional<&OpenCodeProviderConfig::base_url>("baseUrl"),
        optional<&OpenCodeProviderConfig::api_key_id>("apiKeyId"),
        optional<&OpenCodeProviderConfig::env_var>("envVar"),
        required<&OpenCodeProviderConfig::enabled>("enabled"),
    };
};

// No key is required here. The entries of providers are records themselves and follow the
// OpenCodeProviderConfig spec above.
template <>
struct RecordSpec<OpenCodeSettings> {
    static constexpr std::string_view name = "OpenCodeSettings";
    static constexpr FieldSpec fields[] = {
        optional<&OpenCodeSettings::selected_model>("selectedModel"),
        optional<&OpenCodeSettings::reasoning_effort>("reasoningEffort"),
        optional<&OpenCodeSettings::providers>("providers"),
        optional<&OpenCodeSettings::binary_override>("binaryOverride"),
        optional<&OpenCodeSettings::debug_logging_enabled>("debugLoggingEnabled"),
    };
};

template <>
struct RecordSpec<GrokSettings> {
    static constexpr std::string_view name = "GrokSettings";
    static constexpr FieldSpec fields[] = {
        optional<&GrokSettings::selected_model>("selectedModel"),
        optional<&GrokSettings::reasoning_effort>("reasoningEffort"),
        optional<&GrokSettings::binary_override>("binaryOverride"),
    };
};

// source and the three lists are plain members, so an absent key looks the same as an empty value;
// the std::optional members keep the two apart.
template <>
struct RecordSpec<ProjectRunBuildConfig> {
    static constexpr std::string_view name = "ProjectRunBuildConfig";
    static constexpr FieldSpec fields[] = {
        optional<&ProjectRunBuildConfig::run_command>("runCommand"),
        optional<&ProjectRunBuildConfig::build_command>("buildCommand"),
        optional<&ProjectRunBuildConfig::working_dir>("workingDir"),
        optional<&ProjectRunBuildConfig::run_reasons>("runReasons"),
        optional<&ProjectRunBuildConfig::build_reasons>("buildReasons"),
        optional<&ProjectRunBuildConfig::stack>("stack"),
        optional<&ProjectRunBuildConfig::source>("source"),
        optional<&ProjectRunBuildConfig::mapped_at>("mappedAt"),
    };
};

// The two caps are std::optional, so having no cap is distinct from a cap of 0.
template <>
struct RecordSpec<VozCodingConfig> {
    static constexpr std::string_view name = "VozCodingConfig";
    static constexpr FieldSpec fields[] = {
        optional<&VozCodingConfig::enabled>("enabled"),
        optional<&VozCodingConfig::tie_break_policy>("tieBreakPolicy"),
        optional<&VozCodingConfig::max_dialogue_rounds>("maxDialogueRounds"),
        optional<&VozCodingConfig::severe_drift_nudge_enabled>("severeDriftNudgeEnabled"),
        optional<&VozCodingConfig::severe_drift_sensitivity>("severeDriftSensitivity"),
        optional<&VozCodingConfig::plan_gate_enabled>("planGateEnabled"),
        optional<&VozCodingConfig::live_review_enabled>("liveReviewEnabled"),
        optional<&VozCodingConfig::live_review_cadence>("liveReviewCadence"),
        optional<&VozCodingConfig::analyst_enabled>("analystEnabled"),
        optional<&VozCodingConfig::analyst_provider>("analystProvider"),
        optional<&VozCodingConfig::analyst_model>("analystModel"),
        optional<&VozCodingConfig::budget_usd_cap>("budgetUsdCap"),
        optional<&VozCodingConfig::budget_token_cap>("budgetTokenCap"),
    };
};

template <>
struct RecordSpec<BrowserProofSettings> {
    static constexpr std::string_view name = "BrowserProofSettings";
    static constexpr FieldSpec fields[] = {
        optional<&BrowserProofSettings::gateway_health_policy>("gatewayHealthPolicy"),
        optional<&BrowserProofSettings::discovery_agent_id>("discoveryAgentId"),
        optional<&BrowserProofSettings::visual_discovery_agent_id>("visualDiscoveryAgentId"),
        // Earlier releases stored this switch as autoApproveDiscoveryTools.
        optional<&BrowserProofSettings::auto_approve_runner_tools>("autoApproveRunnerTools")
            .also("autoApproveDiscoveryTools"),
        optional<&BrowserProofSettings::default_artifact_retention>("defaultArtifactRetention"),
        optional<&BrowserProofSettings::catalogue_drafting_provider>("catalogueDraftingProvider"),
        optional<&BrowserProofSettings::catalogue_drafting_model>("catalogueDraftingModel"),
        optional<&BrowserProofSettings::auto_open_session_on_handoff>("autoOpenSessionOnHandoff"),
        optional<&BrowserProofSettings::default_schedule_behavior>("defaultScheduleBehavior"),
    };
};

}  // namespace ravel::json

// These stand at global scope with qualified names, after the specialisations, because a template
// specialisation must be declared before the first use that would instantiate it.
RAVEL_JSON_DEFINE_RECORD(ravel::QuickCommand)
RAVEL_JSON_DEFINE_RECORD(ravel::AssistantShortcut)
RAVEL_JSON_DEFINE_RECORD(ravel::ModelPricing)
RAVEL_JSON_DEFINE_RECORD(ravel::OpenCodeProviderConfig)
RAVEL_JSON_DEFINE_RECORD(ravel::OpenCodeSettings)
RAVEL_JSON_DEFINE_RECORD(ravel::GrokSettings)
RAVEL_JSON_DEFINE_RECORD(ravel::ProjectRunBuildConfig)
RAVEL_JSON_DEFINE_RECORD(ravel::VozCodingConfig)
RAVEL_JSON_DEFINE_RECORD(ravel::BrowserProofSettings)
