// The provider commands through the headless application: the catalogue and
// key-test addresses come from the settings file's "providerEndpoints", so
// both talk to a loopback fake; the OpenCode model list runs a shell script
// standing in for the CLI with the saved keys in its environment.
#include <gtest/gtest.h>

#include "support/fake_http_service.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

TEST(ProviderCommandsBlackBox, CatalogueKeyTestAndModelList) {
    TempDir dir;
    FakeHttpService fake;
    fake.answer("/api.json", 200, R"({"groq": {"id": "groq", "name": "Groq", "env": ["GROQ_API_KEY"]}})");
    fake.answer("/openai/v1/models", 200, "{}");
    fs::path const cli = dir / "tools/opencode";
    fs::create_directories(cli.parent_path());
    write_text(
        cli,
        "#!/bin/sh\n[ \"$1\" = models ] || exit 3\n[ \"$RAVELTHORN_GROQ_KEY\" = gsk-black-box ] && echo groq/llama\n"
        "echo opencode/free\n");
    fs::permissions(cli, fs::perms::owner_all);
    fs::create_directories(dir / "data");
    write_text(dir / "data/settings.json",
               dump_json(Json{{"apiKeys", {{"groq", "gsk-black-box"}}},
                              {"opencode",
                               {{"binaryOverride", cli.string()},
                                {"providers", Json::array({{{"id", "groq"},
                                                            {"kind", "api"},
                                                            {"apiKeyId", "groq"},
                                                            {"envVar", nullptr},
                                                            {"enabled", true}}})}}},
                              {"providerEndpoints", {{"catalog", fake.base()}, {"groq", fake.base()}}}}));
    Harness h({.data_dir = dir / "data", .home = dir / "home"});

    auto catalogue = h.call("list_provider_catalog", Json{{"refresh", false}});
    ASSERT_TRUE(catalogue.contains("ok")) << dump_json(catalogue);
    ASSERT_EQ(catalogue["ok"].size(), 1u);
    EXPECT_EQ(catalogue["ok"][0]["id"], "groq");
    EXPECT_EQ(catalogue["ok"][0]["probe_support"]["available"], true);

    auto probe = h.call("test_opencode_provider", Json{{"providerId", "groq"}});
    ASSERT_TRUE(probe.contains("ok")) << dump_json(probe);
    EXPECT_EQ(probe["ok"]["outcome"], "accepted");
    EXPECT_EQ(probe["ok"]["status"], 200);
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer gsk-black-box");

    auto unknown = h.call("test_opencode_provider", Json{{"providerId", "nobody"}});
    EXPECT_EQ(unknown["err"], "Provider 'nobody' is not configured.");

    auto models = h.call("list_opencode_models", Json{{"refresh", true}});
    ASSERT_TRUE(models.contains("ok")) << dump_json(models);
    EXPECT_EQ(models["ok"], Json::parse(R"([{"id": "groq/llama", "provider": "groq", "configured": true},
                                            {"id": "opencode/free", "provider": "opencode", "configured": true}])"));
    EXPECT_EQ(h.close_and_wait(), 0);
    // The key is never written to the application's log or its error output.
    EXPECT_EQ(h.stderr_text().find("gsk-black-box"), std::string::npos);
}

}  // namespace
}  // namespace ravel::test
