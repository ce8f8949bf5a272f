// list_opencode_models, as the application's command runs it (settings read
// from the data directory, the CLI found through its override), against the
// real OpenCode CLI (the pinned npm version): a provider defined in the
// user's global opencode.json under XDG_CONFIG_HOME shows up with its model,
// and the CLI's own free models count as configured. The CLI gets a time
// limit a loaded machine meets; the application's own is 15 s.
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/opencode/model_list.h"
#include "agents/opencode/opencode_detection.h"
#include "fake_cli/fake_cli_support.h"
#include "json/json.h"
#include "providers/commands/provider_commands.h"
#include "settings/settings_store.h"
#include "support/real_opencode_cli.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;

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
    ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
        .set("HOME", home.string())
        .set("XDG_CONFIG_HOME", (home / ".config").string())
        .set("XDG_DATA_HOME", (home / ".local/share").string())
        .set("XDG_STATE_HOME", (home / ".local/state").string())
        .set("OPENCODE_DISABLE_AUTOUPDATE", "1")
        .set("OPENCODE_DISABLE_MODELS_FETCH", "1");

    agents::acp::opencode::ModelListCache cache;
    auto const list = [&](bool refresh) -> std::expected<Json, std::string> {
        auto settings = get_settings();
        if (!settings) return std::unexpected(settings.error());
        auto executable = agents::acp::opencode::locate_binary(settings->opencode.binary_override);
        return commands::providers::list_opencode_models(cache, *settings, executable, refresh, 120s);
    };

    auto const answer = list(true);
    ASSERT_TRUE(answer) << answer.error();
    Json const& models = *answer;
    auto const has = [&](Json const& entry) {
        return std::find(models.begin(), models.end(), entry) != models.end();
    };
    EXPECT_TRUE(has(Json{{"id", "ravelthorn-loop/fake-model"}, {"provider", "ravelthorn-loop"}, {"configured", true}}))
        << dump_json(models);
    for (auto const& entry : models) {
        if (entry["provider"] == "opencode") {
            EXPECT_EQ(entry["configured"], true) << dump_json(entry);
        }
    }

    // Without refresh the cached list comes back as it was fetched, configured
    // flags included, though the provider settings have changed since.
    write_text(dir / "data/settings.json", dump_json(Json{{"opencode", {{"binaryOverride", cli.binary.string()}}}}));
    auto const cached = list(false);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(*cached, models);
}

}  // namespace
}  // namespace ravel::test
