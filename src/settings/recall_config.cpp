#include "settings/recall_config.h"

#include "json/record.h"

namespace ravel {

std::string default_harvester_provider() { return "google"; }
std::string default_harvester_model() { return "gemini-3.1-flash-lite"; }
std::string default_harvester_thinking() { return "off"; }

std::vector<AutoHarvestTrigger> default_auto_harvest_triggers() {
    return {AutoHarvestTrigger::OnCommit, AutoHarvestTrigger::OnSessionEnd};
}

std::vector<AutoEnrichSource> default_auto_enrich_sources() { return {AutoEnrichSource::AgentPrompts}; }

}  // namespace ravel

namespace ravel::json {

template <>
struct EnumSpec<RecallMode> {
    static constexpr std::string_view name = "RecallMode";
    static constexpr std::string_view names[] = {"off", "suggested", "enforced"};
};
template <>
struct EnumSpec<RecallLoggingLevel> {
    static constexpr std::string_view name = "LoggingLevel";
    static constexpr std::string_view names[] = {"silent", "summary", "full"};
};
template <>
struct EnumSpec<AutoHarvestTrigger> {
    static constexpr std::string_view name = "AutoHarvestTrigger";
    static constexpr std::string_view names[] = {"on_commit", "on_session_end"};
};
template <>
struct EnumSpec<AutoEnrichSource> {
    static constexpr std::string_view name = "AutoEnrichSource";
    static constexpr std::string_view names[] = {"agent_prompts", "manual_chat"};
};

template <>
struct RecordSpec<RecallConfig> {
    static constexpr std::string_view name = "RecallConfig";
    static constexpr FieldSpec fields[] = {
        optional<&RecallConfig::enabled>("enabled"),
        optional<&RecallConfig::mode>("mode"),
        optional<&RecallConfig::enricher_provider>("enricherProvider"),
        optional<&RecallConfig::enricher_model>("enricherModel"),
        optional<&RecallConfig::enricher_thinking>("enricherThinking"),
        optional<&RecallConfig::harvester_provider>("harvesterProvider"),
        optional<&RecallConfig::harvester_model>("harvesterModel"),
        optional<&RecallConfig::harvester_thinking>("harvesterThinking"),
        optional<&RecallConfig::meta_vault_path>("metaVaultPath"),
        optional<&RecallConfig::cross_project_linking>("crossProjectLinking"),
        optional<&RecallConfig::auto_harvest_triggers>("autoHarvestTriggers"),
        optional<&RecallConfig::auto_enrich_sources>("autoEnrichSources"),
        optional<&RecallConfig::logging_level>("loggingLevel"),
        optional<&RecallConfig::token_budget_per_brief>("tokenBudgetPerBrief"),
        optional<&RecallConfig::stale_threshold_days>("staleThresholdDays"),
        optional<&RecallConfig::show_recall_panel>("showRecallPanel"),
        optional<&RecallConfig::commit_vault_to_git>("commitVaultToGit"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::RecallMode)
RAVEL_JSON_DEFINE_ENUM(ravel::RecallLoggingLevel)
RAVEL_JSON_DEFINE_ENUM(ravel::AutoHarvestTrigger)
RAVEL_JSON_DEFINE_ENUM(ravel::AutoEnrichSource)
RAVEL_JSON_DEFINE_RECORD(ravel::RecallConfig)
