#include "settings/project_context_config.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "json/record.h"

namespace ravel {

std::string default_ai_provider() { return "anthropic"; }

namespace {

// The models AI enrichment may use per provider; the first is the default.
std::vector<std::string_view> const& provider_models(std::string const& provider) {
    static std::vector<std::string_view> const anthropic = {"claude-opus-4-8", "claude-sonnet-5", "claude-sonnet-4-6",
                                                            "claude-haiku-4-5", "claude-fable-5"};
    static std::vector<std::string_view> const openai = {"gpt-5.4-mini", "gpt-5.4", "gpt-5.5"};
    static std::vector<std::string_view> const gemini = {"gemini-2.5-flash-lite", "gemini-2.5-flash",
                                                         "gemini-3.1-flash-lite", "gemini-3.5-flash",
                                                         "gemini-3.1-pro-preview"};
    if (provider == "openai") return openai;
    if (provider == "gemini") return gemini;
    return anthropic;
}

}  // namespace

ProjectContextConfig ProjectContextConfig::clamped() const {
    ProjectContextConfig c = *this;
    c.automatic_context_budget_chars = std::clamp<std::uint32_t>(c.automatic_context_budget_chars, 2000, 12000);
    c.combined_context_budget_chars = std::clamp<std::uint32_t>(c.combined_context_budget_chars, 8000, 50000);
    c.tool_context_budget_chars = std::clamp<std::uint32_t>(c.tool_context_budget_chars, 1000, 8000);
    c.ai_daily_token_limit = std::clamp<std::uint32_t>(c.ai_daily_token_limit, 4096, 2000000);
    if (!c.ai_enrichment_enabled) return c;
    std::string provider = to_lower_ascii(trim(c.ai_provider));
    if (provider != "openai" && provider != "gemini") provider = "anthropic";
    auto const& models = provider_models(provider);
    std::string model(trim(c.ai_model));
    if (std::find(models.begin(), models.end(), model) == models.end()) model = std::string(models.front());
    c.ai_provider = std::move(provider);
    c.ai_model = std::move(model);
    return c;
}

}  // namespace ravel

namespace ravel::json {

template <>
struct EnumSpec<ResourceMode> {
    static constexpr std::string_view name = "ResourceMode";
    static constexpr std::string_view names[] = {"conservative", "balanced"};
};

template <>
struct RecordSpec<ProjectContextConfig> {
    static constexpr std::string_view name = "ProjectContextConfig";
    static constexpr FieldSpec fields[] = {
        optional<&ProjectContextConfig::enabled>("enabled"),
        optional<&ProjectContextConfig::automatic_context_budget_chars>("automaticContextBudgetChars"),
        optional<&ProjectContextConfig::combined_context_budget_chars>("combinedContextBudgetChars"),
        optional<&ProjectContextConfig::tool_context_budget_chars>("toolContextBudgetChars"),
        optional<&ProjectContextConfig::resource_mode>("resourceMode"),
        optional<&ProjectContextConfig::include_safe_untracked>("includeSafeUntracked"),
        optional<&ProjectContextConfig::agent_learning_enabled>("agentLearningEnabled"),
        optional<&ProjectContextConfig::ai_enrichment_enabled>("aiEnrichmentEnabled"),
        optional<&ProjectContextConfig::ai_provider>("aiProvider"),
        optional<&ProjectContextConfig::ai_model>("aiModel"),
        optional<&ProjectContextConfig::ai_daily_token_limit>("aiDailyTokenLimit"),
        optional<&ProjectContextConfig::project_exclusion_globs>("projectExclusionGlobs"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::ResourceMode)
RAVEL_JSON_DEFINE_RECORD(ravel::ProjectContextConfig)
