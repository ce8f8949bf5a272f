// A route to a custom provider of the settings is only usable when the merged
// opencode.json names its model under that provider: OpenCode resolves no
// other model of a provider it was only given an address for.
#include <gtest/gtest.h>

#include "agents/opencode/managed_config.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp::opencode {
namespace {

// Leaves api_key_id unset, which is why the expected options hold a baseURL but no apiKey. The id
// loop appears in routes and in the written file as ravelthorn-loop.
OpenCodeProviderConfig loop_provider(bool enabled) {
    OpenCodeProviderConfig entry;
    entry.id = "loop";
    entry.kind = "openai-compatible";
    entry.base_url = "http://127.0.0.1:9/v1";
    entry.enabled = enabled;
    return entry;
}

TEST(WriteManagedConfig, ACustomRouteNamesItsModelUnderItsProvider) {
    struct Case {
        char const* name;
        char const* model;
        std::optional<std::string> effort;
        bool enabled;
        char const* want;  ///< the compact form of provider (null: no member)
    };
    // The route splits at its first slash, so ravelthorn-loop/vendor/m names provider
    // ravelthorn-loop and model key vendor/m. Without an effort the model still gets an empty
    // object as its entry.
    Case const cases[] = {
        {"custom route without effort", "ravelthorn-loop/fake-model", std::nullopt, true,
         R"({"ravelthorn-loop":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"http://127.0.0.1:9/v1"},
             "models":{"fake-model":{}}}})"},
        {"custom route with effort keeps the effort", "ravelthorn-loop/vendor/m", "low", true,
         R"({"ravelthorn-loop":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"http://127.0.0.1:9/v1"},
             "models":{"vendor/m":{"options":{"reasoningEffort":"low"}}}}})"},
        {"a built-in route is left alone", "openai/gpt-5", std::nullopt, true,
         R"({"ravelthorn-loop":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"http://127.0.0.1:9/v1"}}})"},
        {"a disabled provider gets no entry", "ravelthorn-loop/fake-model", std::nullopt, false, "null"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        OpenCodeConfigLocks locks;
        std::vector<OpenCodeProviderConfig> const providers = {loop_provider(c.enabled)};
        auto written = write_managed_config(locks, {.directory = dir.path(),
                                                    .providers = providers,
                                                    .model = std::string(c.model),
                                                    .reasoning_effort = c.effort,
                                                    .instructions = std::nullopt});
        // Must stop here on failure, because the next line reads and dereferences the file that
        // the call should have written.
        ASSERT_TRUE(written) << written.error().display();
        Json const config = *parse_json(test::read_text(dir / "opencode.json"));
        // Holds for the disabled provider too: the top-level model is written even when no
        // provider entry backs it.
        EXPECT_EQ(config.value("model", ""), c.model);
        // An absent provider member is mapped to a null Json, which is what the want text null
        // parses to. Both sides are compared as parsed values, so the line breaks inside the raw
        // strings do not matter.
        EXPECT_EQ(config.contains("provider") ? config["provider"] : Json(), *parse_json(c.want));
    }
}

}  // namespace
}  // namespace ravel::agents::acp::opencode
