// The project-context settings (key `projectContext`) and their clamping.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/read.h"

namespace ravel {

/// How much background work project context may do.
enum class ResourceMode { Conservative, Balanced };

/// "anthropic", the default AI enrichment provider.
std::string default_ai_provider();

/// The project-context settings; member initialisers are the defaults.
struct ProjectContextConfig {
    bool enabled = false;
    std::uint32_t automatic_context_budget_chars = 12000;
    std::uint32_t combined_context_budget_chars = 24000;
    std::uint32_t tool_context_budget_chars = 8000;
    ResourceMode resource_mode = ResourceMode::Balanced;
    bool include_safe_untracked = true;
    bool agent_learning_enabled = true;
    bool ai_enrichment_enabled = false;
    std::string ai_provider = default_ai_provider();
    std::string ai_model;
    std::uint32_t ai_daily_token_limit = 200000;
    std::map<std::string, std::vector<std::string>> project_exclusion_globs;

    /// A copy with every budget and the token limit clamped into its range
    /// and, while AI enrichment is on, the provider and model normalised.
    ProjectContextConfig clamped() const;
    bool operator==(ProjectContextConfig const&) const = default;
};

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::ResourceMode)
RAVEL_JSON_DECLARE(ravel::ProjectContextConfig)
