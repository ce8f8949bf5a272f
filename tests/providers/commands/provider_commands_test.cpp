/*
 * Checks which providers count as configured, how the provider catalogue is turned into a reply,
 * how a saved key is tested, and how the models printed by the OpenCode CLI are listed. A provider
 * entry does not hold its key; it names a slot in the settings' key table, and the commands join
 * the two. The fixture sends catalogue requests to a local fake server, so a test must script the
 * answers before it calls a command. The recorded requests then show which addresses were asked
 * and with which key.
 */
#include "providers/commands/provider_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "settings/app_settings.h"
#include "support/fake_http_service.h"
#include "support/temp_dir.h"

namespace ravel::commands::providers {
namespace {

namespace ap = ravel::providers;
namespace fs = std::filesystem;

// key_id is the name of a slot in api_keys, not the key itself. Local providers pass nullopt,
// since they have no key.
OpenCodeProviderConfig provider_entry(std::string id, std::string kind, std::optional<std::string> key_id,
                                      bool enabled = true, std::optional<std::string> base_url = {}) {
    OpenCodeProviderConfig e;
    e.id = std::move(id);
    e.kind = std::move(kind);
    e.api_key_id = std::move(key_id);
    e.enabled = enabled;
    e.base_url = std::move(base_url);
    return e;
}

// A local provider counts as soon as it is enabled, while one of kind "api" also needs its slot in
// the key table. Disabled entries never count, even with a saved key, and "opencode" is in the
// result both times without having an entry.
TEST(ProviderCommands, ConfiguredProviders) {
    AppSettings settings;
    settings.opencode.providers = {
        provider_entry("lmstudio", "openai-compatible-local", std::nullopt),
        provider_entry("openai", "api", "openai"),
        provider_entry("blank", "api", "blank-key"),
        provider_entry("unsaved", "api", "nowhere"),
        provider_entry("offline", "openai-compatible-local", std::nullopt, /*enabled=*/false),
        provider_entry("anthropic", "api", "anthropic", /*enabled=*/false),
    };
    EXPECT_EQ(configured_providers(settings), (std::set<std::string>{"opencode", "lmstudio"}));
    // The slot "blank-key" exists but holds an empty string, and "blank" still counts as
    // configured: the presence of the slot decides, not its content. "unsaved" stays out because
    // its slot is missing.
    settings.api_keys = {{"openai", "sk"}, {"blank-key", ""}, {"anthropic", "sk"}};
    EXPECT_EQ(configured_providers(settings), (std::set<std::string>{"opencode", "lmstudio", "openai", "blank"}));
}

/// Settings whose catalogue address is the loopback fake.
struct ProviderCommandsFake : ::testing::Test {
    test::FakeHttpService fake;
    // Lives as long as one test, so calls within a test share the loaded catalogue, and the next
    // test starts with an empty cache.
    ap::ProviderCatalogCache cache;
    AppSettings settings;

    ProviderCommandsFake() {
        settings.other_keys[std::string(ap::kEndpointOverridesKey)] = Json{{"catalog", fake.base()}};
    }
    // Worked out from the settings on each call, so changes a test makes to the settings are taken
    // into account.
    ap::ServiceEndpoints endpoints() const { return ap::ServiceEndpoints::from_settings(settings); }
};

TEST_F(ProviderCommandsFake, CatalogueReply) {
    // The outer keys differ from the inner ids for "bedrock" and for the model "m", and the reply
    // uses the inner ids. The model has no name, so its id "m1" stands in, and the effort option
    // is reduced to its list of values. Fields missing from the second provider become empty lists
    // or null.
    fake.answer("/api.json", 200, R"({
        "acme": {"id": "acme", "name": "Acme", "env": ["ACME_KEY"], "api": "https://api.acme.example/v1",
                 "models": {"m": {"id": "m1", "reasoning": true,
                                  "reasoning_options": [{"type": "effort", "values": ["low"]}]}}},
        "bedrock": {"id": "amazon-bedrock", "name": "Bedrock"}
    })");
    auto reply = list_provider_catalog(cache, endpoints(), false);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(dump_json(*reply),
              R"([{"id":"acme","name":"Acme","env":["ACME_KEY"],"api":"https://api.acme.example/v1",)"
              R"("models":[{"id":"m1","name":"m1","reasoning":true,"effort_values":["low"]}],)"
              R"("probe_support":{"available":true,"reason":null}},)"
              R"({"id":"amazon-bedrock","name":"Bedrock","env":[],"api":null,"models":[],)"
              R"("probe_support":{"available":false,"reason":"Automatic key testing is unavailable — Amazon )"
              R"(Bedrock requires a region plus a multi-credential AWS profile and SigV4 (or a Bedrock )"
              R"(bearer-token profile), which Ravelthorn does not yet collect as one testable profile."}}])");

    fake.answer("/api.json", 500, "");
    // The last argument asks for a fresh load. The catalogue from the first call is cached by now,
    // yet the failed load is returned as an error and the older list is not used in its place.
    auto failed = list_provider_catalog(cache, endpoints(), true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(fake.authority() + " returned an error: ")) << failed.error();
}

TEST_F(ProviderCommandsFake, KeyTestResolvesThroughTheCatalogue) {
    // A provider the table does not know, found in the catalogue with an API
    // base on the fake: its model list is asked with the saved key.
    fake.answer("/api.json", 200,
                R"({"acme": {"id": "acme", "env": ["ACME_KEY"], "api": ")" + fake.base() + R"(/v1"}})");
    fake.answer("/v1/models", 401, "");
    settings.opencode.providers = {provider_entry("acme", "api", "acme-key")};
    settings.api_keys = {{"acme-key", "sk-acme"}};
    auto reply = test_opencode_provider(cache, settings, "acme");
    // A rejected key is a successful test with the outcome "rejected". Errors are for cases where
    // the test could not be carried out.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json::parse(R"({"outcome": "rejected", "status": 401,
        "message": "The provider rejected this key (HTTP 401). Check the saved key and try again."})"));
    auto const requests = fake.requests();
    // The catalogue comes first, because it supplies the address for the second request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/v1/models");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-acme");

    // The catalogue is cached: the next test asks only the provider.
    fake.answer("/v1/models", 200, "{}");
    auto again = test_opencode_provider(cache, settings, "acme");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["outcome"], "accepted");
    // Two requests from the first test plus one now; a reload of the catalogue would have made it
    // 4.
    EXPECT_EQ(fake.requests().size(), 3u);
}

// The catalogue fails in every row, but only "acme" reports it. A local or unknown provider is
// turned down with its own message, so those checks do not depend on the catalogue.
TEST_F(ProviderCommandsFake, KeyTestFailures) {
    settings.opencode.providers = {provider_entry("acme", "api", "acme-key"),
                                   provider_entry("local", "openai-compatible-local", std::nullopt)};
    settings.api_keys = {{"acme-key", "sk-acme"}};
    fake.answer("/api.json", 503, "");
    struct Case {
        char const* id;
        std::string error_prefix;
    } const cases[] = {
        {"acme", "Could not load " + fake.authority() + " to determine the key-test endpoint: " + fake.authority() +
                     " returned an error: "},
        {"local", "This provider is a local endpoint — there is no API key to test."},
        {"nobody", "Provider 'nobody' is not configured."},
    };
    for (auto const& c : cases) {
        auto reply = test_opencode_provider(cache, settings, c.id);
        ASSERT_FALSE(reply) << c.id;
        EXPECT_TRUE(reply.error().starts_with(c.error_prefix)) << reply.error();
    }
}

TEST_F(ProviderCommandsFake, KeyTestOfACustomBaseAddressNeedsNoCatalogue) {
    fake.answer("/custom/v1/models", 200, "{}");
    // The base address ends with a slash, and the request must still go to "/custom/v1/models"
    // without doubling it. With a custom base the key travels as a bearer token, even though the
    // id is "anthropic".
    settings.opencode.providers = {provider_entry("anthropic", "api", "k", true, fake.base() + "/custom/v1/")};
    settings.api_keys = {{"k", "sk-custom"}};
    auto reply = test_opencode_provider(cache, settings, "anthropic");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["message"], "API key accepted — the provider authenticated its model-list request.");
    // A single request proves that the catalogue was not asked; its address has no scripted answer
    // in this test.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-custom");
}

TEST(ProviderCommandsModels, ListRunsTheCliWithTheProviderKeys) {
    test::TempDir dir;
    agents::acp::opencode::ModelListCache cache;
    AppSettings settings;
    settings.opencode.providers = {provider_entry("openai", "api", "openai"),
                                   provider_entry("lmstudio", "openai-compatible-local", std::nullopt)};
    settings.api_keys = {{"openai", "sk-model-list"}};

    auto missing = list_opencode_models(cache, settings, std::nullopt, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "OpenCode CLI not found. Install it from opencode.ai, then Re-check in Settings → Agents.");

    fs::path const cli = dir / "opencode";
    // The script prints the openai model only when the saved key reaches it through
    // OPENAI_API_KEY, so that model in the result proves the key was handed over. The other two
    // lines are printed in either case.
    test::write_text(cli,
                     "#!/bin/sh\n[ \"$OPENAI_API_KEY\" = sk-model-list ] && echo openai/gpt\n"
                     "echo lmstudio/qwen\necho other/model\n");
    // The file is written as plain text and needs the execute permission before it can be started
    // as a program.
    fs::permissions(cli, fs::perms::owner_all);
    auto listed = list_opencode_models(cache, settings, cli, true);
    ASSERT_TRUE(listed) << listed.error();
    // The provider is the part before the slash. "configured" tells whether that provider is set
    // up in the settings, so "other" is listed but marked false.
    EXPECT_EQ(*listed, Json::parse(R"([
        {"id": "openai/gpt", "provider": "openai", "configured": true},
        {"id": "lmstudio/qwen", "provider": "lmstudio", "configured": true},
        {"id": "other/model", "provider": "other", "configured": false}])"));
}

}  // namespace
}  // namespace ravel::commands::providers
