// The fake ACP agent read by the program's own code in the places the real
// CLIs are: installed as `opencode` it lists models and records the
// opencode.json it found at start; installed as `grok` it reports its version
// as JSON.
#include <gtest/gtest.h>

#include <fstream>

#include "agents/acp/acp_adapter.h"
#include "agents/acp/acp_spawn_fixture.h"
#include "agents/acp/profiles.h"
#include "agents/grok/grok_detection.h"
#include "agents/opencode/managed_config.h"
#include "agents/opencode/managed_files.h"
#include "agents/opencode/model_list.h"
#include "process/subprocess.h"
#include "storage/session_store.h"

namespace ravel::agents::acp::session_test {
namespace {

using FakeOpenCodeStart = AcpSpawnFixture;

// Starts a session through the adapter in a workspace that already has an opencode.json, then
// reads from the fake's record which arguments and which file content it saw at start.
TEST_F(FakeOpenCodeStart, TheAgentFindsTheMergedConfigurationAtStart) {
    // The project's own configuration: its members outlive the merge.
    {
        // The block closes the stream, so the file is written out before the adapter reads it.
        std::ofstream out(workspace / "opencode.json");
        out << R"({"permission": {"bash": "ask"}, "instructions": ["docs/rules.md"]})";
    }
    scenario({});
    SessionConfig c;
    c.session_id = session_id;
    c.project_path = workspace.string();
    c.model = "openai/gpt-5";
    c.instructions = "be brief";
    AcpAdapter const adapter(kOpenCodeProfile, settings());
    // The config is moved in, so the checks below compare with literals and workspace instead of
    // c.
    auto handle = adapter.spawn_session(app, (bin / "opencode").string(), 4100, std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();

    auto run = agent_run();
    EXPECT_EQ(run.argv(), (std::vector<std::string>{(bin / "opencode").string(), "acp", "--cwd", workspace.string()}));
    auto seen = run.event("opencode_json");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->value("path", ""), (workspace / "opencode.json").string());
    ASSERT_TRUE((*seen)["opencode_json"].is_string()) << seen->dump();
    // The record keeps the file as text, so it has to be parsed before its members can be
    // compared.
    auto config = parse_json((*seen)["opencode_json"].get<std::string>());
    ASSERT_TRUE(config && config->is_object());
    EXPECT_EQ(config->value("model", ""), "openai/gpt-5");
    // The project's own entry stays first and the managed one is added after it; permission comes
    // through unchanged.
    EXPECT_EQ((*config)["instructions"], (Json::array({"docs/rules.md", std::string(opencode::kInstructionsEntry)})));
    EXPECT_EQ((*config)["permission"], (Json{{"bash", "ask"}}));
    // The instructions file the entry names was in place when the agent started.
    EXPECT_TRUE(fs::is_regular_file(workspace / ".ravelthorn" / "opencode-instructions.md"));

    // The first star opens the expected value, the second the pointer in it. Shutdown comes before
    // the handle is destroyed.
    std::move(**handle).shutdown();
    handle->reset();
}

TEST(FakeAgentCli, ListsAndVersionsReachTheProgramsParsers) {
    test::TempDir dir;
    test::ScopedEnv env;
    fs::path const bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(test::build_program("fake_acp"), bin / "opencode");
    fs::create_symlink(test::build_program("fake_acp"), bin / "grok");
    env.set("FAKE_ACP_RECORD", (dir / "records").string()).unset("FAKE_ACP_SCENARIO");
    fs::create_directories(dir / "records");

    // Blanks around a line are trimmed, and not-a-model, which has no slash, is dropped, so three
    // lines give two models. The list passed with local is what marks local/qwen as configured.
    env.set("FAKE_ACP_MODELS", "openai/gpt-5\n  local/qwen  \nnot-a-model");
    opencode::ModelListCache cache;
    auto models = opencode::list_models(cache, (bin / "opencode").string(), true, {"local"}, {});
    ASSERT_TRUE(models) << models.error();
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0].id, "openai/gpt-5");
    EXPECT_FALSE((*models)[0].configured);
    EXPECT_EQ((*models)[1].id, "local/qwen");
    EXPECT_TRUE((*models)[1].configured);

    // The cache object is the same as before, yet the failure is reported instead of the earlier
    // list.
    env.set("FAKE_ACP_MODELS_EXIT", "3");
    auto failed = opencode::list_models(cache, (bin / "opencode").string(), true, {}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "opencode models exited with exit status: 3");

    // The version is read from currentVersion with the blanks around it removed, and the parsed
    // form keeps 1.0.2 without the build note. Another member name or plain text gives no version,
    // though the CLI still counts as installed.
    struct Case {
        std::string reported;
        std::optional<std::string> version;
        std::optional<std::string> parsed;
    } const cases[] = {
        {R"({"currentVersion": " 1.0.2 (build 7) "})", "1.0.2 (build 7)", "1.0.2"},
        {R"({"version": "1.0.2"})", std::nullopt, std::nullopt},
        {"grok 1.0.2", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reported);
        env.set("FAKE_ACP_VERSION_JSON", c.reported);
        auto status = grok::detect((bin / "grok").string());
        EXPECT_TRUE(status.installed);
        EXPECT_EQ(status.version, c.version);
        EXPECT_EQ(status.parsed_version, c.parsed);
    }
    // The records also hold the runs that listed models, so the version runs are picked out before
    // their arguments are compared.
    for (auto const& run : test::read_fake_runs(dir / "records"))
        if (run.mode() == "version")
            EXPECT_EQ(run.argv(), (std::vector<std::string>{(bin / "grok").string(), "version", "--json"}));
}

}  // namespace
}  // namespace ravel::agents::acp::session_test
