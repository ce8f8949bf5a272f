// list_opencode_models of the headless application against the real OpenCode
// CLI (the pinned npm version): a provider defined in the user's global
// opencode.json under XDG_CONFIG_HOME shows up with its model, and the
// CLI's own free models count as configured.
#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"
#include "support/harness.h"
#include "support/real_opencode_cli.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(OpenCodeModelsRealCli, ListsAModelOfTheUsersGlobalConfiguration) {
    auto const lookup = find_real_opencode_cli();
    auto const cli = RAVEL_REQUIRE_REAL_OPENCODE_CLI(lookup);

    TempDir dir;
    auto const home = dir / "home";
    write_text(home / ".config/opencode/opencode.json", dump_json(Json::parse(R"({
        "provider": {"ravelthorn-loop": {
            "npm": "@ai-sdk/openai-compatible", "name": "Loop",
            "options": {"baseURL": "http://127.0.0.1:9/v1", "apiKey": "{env:RAVELTHORN_LOOP_KEY}"},
            "models": {"fake-model": {"name": "Fake"}}}}})")));
    write_text(dir / "data/settings.json",
               dump_json(Json{{"apiKeys", {{"loop", "loop-key"}}},
                              {"opencode",
                               {{"binaryOverride", cli.binary.string()},
                                {"providers", Json::array({{{"id", "ravelthorn-loop"},
                                                            {"kind", "openai-compatible"},
                                                            {"apiKeyId", "loop"},
                                                            {"envVar", nullptr},
                                                            {"enabled", true}}})}}}}));
    Harness h({.data_dir = dir / "data",
               .home = home,
               .env = {{"OPENCODE_DISABLE_AUTOUPDATE", "1"}, {"OPENCODE_DISABLE_MODELS_FETCH", "1"}}});

    auto const answer = h.call("list_opencode_models", Json{{"refresh", true}}, std::chrono::seconds(60));
    ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
    Json const& models = answer["ok"];
    auto const has = [&](Json const& entry) {
        return std::find(models.begin(), models.end(), entry) != models.end();
    };
    EXPECT_TRUE(has(Json{{"id", "ravelthorn-loop/fake-model"}, {"provider", "ravelthorn-loop"}, {"configured", true}}))
        << dump_json(models);
    for (auto const& entry : models)
        if (entry["provider"] == "opencode") EXPECT_EQ(entry["configured"], true) << dump_json(entry);

    // Without refresh the cached list comes back as it was fetched, configured
    // flags included, though the provider settings have changed since.
    write_text(dir / "data/settings.json", dump_json(Json{{"opencode", {{"binaryOverride", cli.binary.string()}}}}));
    auto const cached = h.call("list_opencode_models", Json{{"refresh", false}});
    ASSERT_TRUE(cached.contains("ok")) << dump_json(cached);
    EXPECT_EQ(cached["ok"], models);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
