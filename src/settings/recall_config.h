// The Recall notes-vault settings (key `recall`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"

namespace ravel {

/// How strictly recall treats a failed LLM step; "off" disables it.
enum class RecallMode { Off, Suggested, Enforced };
/// How much recall logs.
enum class RecallLoggingLevel { Silent, Summary, Full };
/// Events that trigger harvesting.
enum class AutoHarvestTrigger { OnCommit, OnSessionEnd };
/// Prompt sources to be enriched.
enum class AutoEnrichSource { AgentPrompts, ManualChat };

std::string default_harvester_provider();  // "google"
std::string default_harvester_model();     // "gemini-3.1-flash-lite"
std::string default_harvester_thinking();  // "off"
std::vector<AutoHarvestTrigger> default_auto_harvest_triggers();
std::vector<AutoEnrichSource> default_auto_enrich_sources();

/// The recall settings; member initialisers are the defaults of missing keys
/// and of a missing record alike.
struct RecallConfig {
    bool enabled = false;
    RecallMode mode = RecallMode::Suggested;
    std::string enricher_provider = default_harvester_provider();
    std::string enricher_model = default_harvester_model();
    std::string enricher_thinking = default_harvester_thinking();
    std::string harvester_provider = default_harvester_provider();
    std::string harvester_model = default_harvester_model();
    std::string harvester_thinking = default_harvester_thinking();
    std::optional<std::string> meta_vault_path;
    bool cross_project_linking = true;
    std::vector<AutoHarvestTrigger> auto_harvest_triggers = default_auto_harvest_triggers();
    std::vector<AutoEnrichSource> auto_enrich_sources = default_auto_enrich_sources();
    RecallLoggingLevel logging_level = RecallLoggingLevel::Summary;
    std::uint32_t token_budget_per_brief = 2000;
    std::uint32_t stale_threshold_days = 30;
    bool show_recall_panel = true;
    bool commit_vault_to_git = false;
    bool operator==(RecallConfig const&) const = default;
};

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::RecallMode)
RAVEL_JSON_DECLARE(ravel::RecallLoggingLevel)
RAVEL_JSON_DECLARE(ravel::AutoHarvestTrigger)
RAVEL_JSON_DECLARE(ravel::AutoEnrichSource)
RAVEL_JSON_DECLARE(ravel::RecallConfig)
