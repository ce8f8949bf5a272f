// The changelog commands through the headless application: turns captured
// in a real repository, summarised by a loopback fake of the provider API
// that the settings file's "providerEndpoints" names, listed, diffed and
// deleted.
#include <gtest/gtest.h>

#include "core/time_format.h"
#include "storage/storage_test_support.h"
#include "support/fake_provider_api.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct ChangelogCommandsTest : ::testing::Test {
    TempDir dir;
    FakeProviderApi fake;

    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
    std::filesystem::path db_path() { return dir / "data/ravelthorn.db"; }

    // The settings file and a database holding the sessions "s" (in project)
    // and "t" (elsewhere).
    void prepare(std::filesystem::path const& project, bool enabled = true) {
        std::filesystem::create_directories(dir / "data");
        write_text(dir / "data/settings.json",
                   dump_json(Json{{"changelogEnabled", enabled},
                                  {"changelogProvider", "anthropic"},
                                  {"changelogModel", "claude-haiku-4-5"},
                                  {"apiKeys", {{"anthropic", "sk-ant-black-box-key"}}},
                                  {"providerEndpoints", fake.endpoint_overrides()}}));
        {
            Harness h(options());  // creates the database
            h.close_and_wait();
        }
        std::string const now = rfc3339_utc();
        exec(db_path(), "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at) VALUES "
                        "('s', 'codex', 'Work', '" + project.string() + "', 'stopped', '" + now + "'), "
                        "('t', 'codex', 'Other', '" + project.string() + "/sub', 'stopped', '" + now + "')");
    }
};

Json capture_args(std::filesystem::path const& project, std::string prompt) {
    return Json{{"sessionId", "s"},        {"projectPath", project.string()},
                {"toolsUsed", {"Edit: a.txt"}}, {"userPrompt", std::move(prompt)},
                {"assistantSummary", "done"}, {"sessionMode", "normal"}};
}

TEST_F(ChangelogCommandsTest, CaptureSummariseListDiffAndDelete) {
    GitRepo repo(dir / "repo");
    repo.write("a.txt", "one\n");
    repo.commit_all("init");
    prepare(repo.path());
    fake.answer(FakeProviderApi::anthropic_path(),
                json_reply(anthropic_thinking_reply(
                    R"({"headline":"Extend a.txt","description":"Adds a second line.","category":"feature"})")));
    Harness h(options());

    repo.write("a.txt", "one\ntwo\n");
    auto captured = h.call("capture_changelog_entry", capture_args(repo.path(), "extend a"));
    ASSERT_TRUE(captured.contains("ok")) << dump_json(captured);
    std::string const token = captured["ok"]["captureId"];
    EXPECT_EQ(token.size(), 73u);
    EXPECT_EQ(captured["ok"]["entry"]["headline"], "Update a.txt");

    auto summarised = h.call("summarize_captured_changelog_entry", {{"captureId", token}, {"sessionId", "s"}});
    ASSERT_TRUE(summarised.contains("ok")) << dump_json(summarised);
    EXPECT_EQ(summarised["ok"]["headline"], "Extend a.txt");
    EXPECT_EQ(summarised["ok"]["category"], "feature");
    auto sent = fake.requests_for(FakeProviderApi::anthropic_path());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-api-key"), "sk-ant-black-box-key");
    EXPECT_EQ(h.call("summarize_captured_changelog_entry", {{"captureId", token}, {"sessionId", "s"}})["err"],
              "Database error: Invalid or already-consumed changelog capture");

    repo.write("b.txt", "b\n");
    auto generated = h.call("generate_changelog_entry", capture_args(repo.path(), "add b"));
    ASSERT_TRUE(generated.contains("ok")) << dump_json(generated);
    EXPECT_EQ(generated["ok"]["turnIndex"], 1);

    auto listed = h.call("get_changelog_entries", {{"sessionId", "s"}})["ok"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["turnIndex"], 1);
    auto project = h.call("get_project_changelog_entries", {{"projectPath", repo.path().string()}})["ok"];
    ASSERT_EQ(project.size(), 2u);
    EXPECT_EQ(project[0]["sessionName"], "Work");

    std::string const first_id = listed[1]["id"];
    auto diff = h.call("changelog_turn_diff",
                       {{"sessionId", "s"}, {"entryId", first_id}, {"projectPath", repo.path().string()}});
    ASSERT_TRUE(diff.contains("ok")) << dump_json(diff);
    ASSERT_EQ(diff["ok"]["files"].size(), 1u);
    EXPECT_EQ(diff["ok"]["files"][0]["newContent"], "one\ntwo\n");
    EXPECT_TRUE(h.call("changelog_turn_diff", {{"sessionId", "t"}, {"entryId", first_id}, {"projectPath", "/"}})
                    ["err"].get<std::string>().starts_with("Database error: Load changelog entry failed: "));

    EXPECT_TRUE(h.call("delete_changelog_entry", {{"entryId", first_id}})["ok"].is_null());
    EXPECT_TRUE(h.call("delete_changelog_entry", {{"entryId", "missing"}})["ok"].is_null());
    EXPECT_EQ(h.call("get_changelog_entries", {{"sessionId", "s"}})["ok"].size(), 1u);
    EXPECT_EQ(h.close_and_wait(), 0);
    EXPECT_EQ(h.stderr_text().find("sk-ant-black-box-key"), std::string::npos);
}

TEST_F(ChangelogCommandsTest, ACaptureTokenSurvivesARestart) {
    prepare(dir / "plain");
    std::filesystem::create_directories(dir / "plain");
    fake.answer(FakeProviderApi::anthropic_path(),
                json_reply(anthropic_reply(R"({"headline":"Plan it","description":"Planned.","category":"plan"})")));
    std::string token;
    {
        Harness h(options());
        token = h.call("capture_changelog_entry", capture_args(dir / "plain", "plan it"))["ok"]["captureId"];
        h.close_and_wait();
    }
    Harness h(options());
    EXPECT_EQ(h.call("summarize_captured_changelog_entry", {{"captureId", token}, {"sessionId", "s"}})["ok"]["headline"],
              "Plan it");
    h.close_and_wait();
}

TEST_F(ChangelogCommandsTest, DisabledChangelogRefusesCaptures) {
    prepare(dir / "plain", false);
    Harness h(options());
    EXPECT_EQ(h.call("capture_changelog_entry", capture_args(dir.path(), "x"))["err"], "Changelog is disabled");
    EXPECT_EQ(h.call("generate_changelog_entry", capture_args(dir.path(), "x"))["err"], "Changelog is disabled");
    EXPECT_TRUE(h.call("get_changelog_entries", {{"sessionId", "s"}})["ok"].empty());
    h.close_and_wait();
}

TEST_F(ChangelogCommandsTest, DigestGoalAndRecap) {
    prepare(dir / "plain");
    exec(db_path(), "INSERT INTO changelog_entries (id, session_id, timestamp, headline, description, turn_index) "
                    "VALUES ('e0', 's', '2026-01-01T00:00:00+00:00', 'Plan the parser', 'Planned.', 0)");
    Harness h(options());
    EXPECT_TRUE(h.call("get_session_digest", {{"sessionId", "s"}})["ok"].is_null());
    fake.queue(FakeProviderApi::anthropic_path(), json_reply(anthropic_reply("```json\n{\"objective\": \"Parser\"}\n```")));
    auto digest = h.call("generate_session_digest", {{"sessionId", "s"}});
    ASSERT_TRUE(digest.contains("ok")) << dump_json(digest);
    EXPECT_EQ(digest["ok"]["digest"], "## Objective\nParser");
    EXPECT_EQ(digest["ok"]["lastTurnIndex"], 0);
    EXPECT_EQ(h.call("get_session_digest", {{"sessionId", "s"}})["ok"]["digest"], "## Objective\nParser");

    fake.queue(FakeProviderApi::anthropic_path(), json_reply(anthropic_reply("Parser plan")));
    EXPECT_EQ(h.call("generate_session_goal", {{"sessionId", "s"}, {"userPrompts", {"plan the parser"}}})["ok"],
              "Parser plan");
    EXPECT_EQ(h.call("generate_session_goal", {{"sessionId", "s"}, {"userPrompts", Json::array()}})["err"],
              "NO_PROMPTS");
    fake.queue(FakeProviderApi::anthropic_path(), json_reply(anthropic_reply("  Recap text  ")));
    EXPECT_EQ(h.call("summarize_conversation_for_recap", {{"sessionId", "s"}, {"transcript", "user: hi"}})["ok"],
              "Recap text");
    EXPECT_EQ(fake.requests_for(FakeProviderApi::anthropic_path()).size(), 3u);
    h.close_and_wait();
    EXPECT_EQ(rows(db_path(), "SELECT COUNT(*) FROM api_logs WHERE outcome = 'ok'"), std::vector<std::string>{"3"});
}

TEST_F(ChangelogCommandsTest, KeyTestAndReleaseContent) {
    prepare(dir / "plain");
    fake.answer("/v1/models", ScriptedReply{});
    fake.answer("/release-content/1.35.0.json",
                json_reply(Json{{"schemaVersion", 1}, {"version", "1.35.0"}, {"ignored", true}}));
    Harness h(options());
    EXPECT_EQ(h.call("test_changelog_api_key", {{"provider", "openai"}, {"apiKey", "k"}, {"model", ""}})["ok"],
              Json({{"ok", true}}));
    EXPECT_EQ(h.call("test_changelog_api_key", {{"provider", "Gemini"}, {"apiKey", "k"}, {"model", ""}})["ok"],
              Json({{"ok", false}, {"detail", "Unknown provider: Gemini"}}));
    EXPECT_TRUE(h.call("test_changelog_api_key", {{"provider", "openai"}, {"apiKey", "k"}})["err"]
                    .get<std::string>().starts_with("invalid args `model` for command `test_changelog_api_key`"));
    auto content = h.call("fetch_release_content", {{"version", " 1.35.0 "}});
    EXPECT_EQ(dump_json(content["ok"]), R"({"schemaVersion":1,"version":"1.35.0","spotlight":[],"releaseNotes":[]})");
    EXPECT_TRUE(h.call("fetch_release_content", {{"version", "1.36.0"}})["ok"].is_null());
    EXPECT_EQ(h.call("fetch_release_content", {{"version", "latest"}})["err"], "Invalid release version");
    h.close_and_wait();
}

}  // namespace
}  // namespace ravel::test
