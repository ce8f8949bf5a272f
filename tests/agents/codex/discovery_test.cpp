/*
 * Checks the pure JSON conversions behind Codex discovery: catalogue entries coming in,
 * configuration answers coming in, and request parameters going out. Inputs are built in memory or
 * parsed from short texts, and no process is started. Outgoing JSON is compared as dumped text, so
 * member order counts as well as values. The incoming side is tolerant, as a missing or mistyped
 * field turns into a default or an empty optional and not an error.
 */
#include <gtest/gtest.h>

#include "agents/codex/discovery.h"

namespace ravel::agents::codex {
namespace {

TEST(CodexDiscovery, CatalogueEntriesFallBackFieldByField) {
    struct Case {
        char const* name;
        // Passed as it stands to model_catalog_entry. A present `model` wins over `id` even when
        // it is no string: with `model` 5 and `id` "m2", both value and display name come out
        // empty.
        Json entry;
        char const* expected;
    };
    Case const cases[] = {
        {"id only", Json{{"id", "m1"}},
         R"({"value":"m1","displayName":"m1","description":"","isDefault":false,"supportsEffort":false,)"
         R"("supportedEffortLevels":[],"defaultEffort":null,"serviceTiers":[],"defaultServiceTier":null})"},
        {"a model key that is no string hides the id", Json{{"model", 5}, {"id", "m2"}},
         R"({"value":"","displayName":"","description":"","isDefault":false,"supportsEffort":false,)"
         R"("supportedEffortLevels":[],"defaultEffort":null,"serviceTiers":[],"defaultServiceTier":null})"},
        {"every field given",
         Json{{"model", "gpt"},
              {"id", "ignored"},
              {"displayName", "GPT"},
              {"description", "d"},
              {"isDefault", true},
              {"supportedReasoningEfforts",
               Json::array({Json{{"reasoningEffort", "low"}}, Json{{"other", 1}}, Json{{"reasoningEffort", "high"}}})},
              {"defaultReasoningEffort", "low"},
              {"serviceTiers", Json::array({Json{{"id", "priority"}}})},
              {"defaultServiceTier", "priority"}},
         R"({"value":"gpt","displayName":"GPT","description":"d","isDefault":true,"supportsEffort":true,)"
         R"("supportedEffortLevels":["low","high"],"defaultEffort":"low","serviceTiers":[{"id":"priority"}],)"
         R"("defaultServiceTier":"priority"})"},
        {"mistyped fields",
         Json{{"id", "m3"},
              {"displayName", 1},
              {"isDefault", "yes"},
              {"supportedReasoningEfforts", "low"},
              {"defaultReasoningEffort", 2},
              {"serviceTiers", "fast"},
              {"defaultServiceTier", false}},
         R"({"value":"m3","displayName":"m3","description":"","isDefault":false,"supportsEffort":false,)"
         R"("supportedEffortLevels":[],"defaultEffort":null,"serviceTiers":[],"defaultServiceTier":null})"},
    };
    // Effort support follows from the levels that could be read: of three listed efforts the one
    // without `reasoningEffort` is dropped, leaving low and high, while the text "low" in place of
    // an array gives no levels and `supportsEffort` false.
    for (auto const& c : cases) EXPECT_EQ(dump_json(model_catalog_entry(c.entry)), c.expected) << c.name;
}

TEST(CodexDiscovery, ReadsTheContextWindowAndServiceTierOfConfigRead) {
    struct Case {
        char const* config;
        // Set only for a positive integer under `config`; 0, -1, 1.5 and the text "272000" all
        // give none, as does a window placed at the top level.
        std::optional<std::uint64_t> window;
        std::optional<std::string> tier;  // none: the default tier
    };
    Case const cases[] = {
        {R"({"config":{"model_context_window":272000,"service_tier":"fast"}})", 272000, "priority"},
        {R"({"config":{"model_context_window":0,"service_tier":"flex"}})", std::nullopt, "flex"},
        {R"({"config":{"model_context_window":-1,"service_tier":" standard "}})", std::nullopt, std::nullopt},
        {R"({"config":{"model_context_window":1.5,"service_tier":null}})", std::nullopt, std::nullopt},
        {R"({"config":{"model_context_window":"272000","service_tier":7}})", std::nullopt, std::nullopt},
        {R"({"config":{}})", std::nullopt, std::nullopt},
        {R"({"model_context_window":272000})", std::nullopt, std::nullopt},
        {R"([])", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        // Dereferenced without a check, so each text in the table has to be valid JSON, even those
        // whose shape is wrong.
        Json const result = *parse_json(c.config);
        EXPECT_EQ(context_window_from_config_read(result), c.window) << c.config;
        // The configured "fast" is selected as "priority", "flex" passes through unchanged, and "
        // standard " with its blanks counts as the default, hence none.
        EXPECT_EQ(service_tier_selection_from_config_read(result).name, c.tier) << c.config;
    }
}

TEST(CodexDiscovery, BuildsTheConfigurationRequestParameters) {
    EXPECT_EQ(dump_json(build_config_read_params("/w", false)), R"({"cwd":"/w","includeLayers":false})");
    // An empty directory is treated like an absent one: `cwd` is left out, not sent as an empty
    // string.
    EXPECT_EQ(dump_json(build_config_read_params("", true)), R"({"includeLayers":true})");
    EXPECT_EQ(dump_json(build_config_read_params(std::nullopt, false)), R"({"includeLayers":false})");
    EXPECT_EQ(dump_json(build_config_write_params("a.b", Json{{"x", 1}}, "upsert", "v1")),
              R"({"keyPath":"a.b","mergeStrategy":"upsert","value":{"x":1},"expectedVersion":"v1"})");
    // An empty expected version likewise drops `expectedVersion` from the request, and the value
    // may be a bare number as well as an object.
    EXPECT_EQ(dump_json(build_config_write_params("a", 1, "replace", "")),
              R"({"keyPath":"a","mergeStrategy":"replace","value":1})");
    EXPECT_EQ(dump_json(build_mcp_status_params()), R"({"detail":"full"})");
}

}  // namespace
}  // namespace ravel::agents::codex
