// Recall through the headless application: the nine commands on a real
// project and database, a session whose watcher harvests the project's HEAD
// commit through a loopback fake of the provider, and a prompt that reaches
// the fake agent with the recall brief in front of it.
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "fake_cli/fake_cli_support.h"
#include "storage/storage_test_support.h"
#include "support/fake_provider_api.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Drives the recall commands of a headless application over a throwaway project, data folder and
// home, all under one temporary directory per test. State carries from step to step inside a test,
// in the vault's files and in the database, so the order of the calls matters. What the
// application reads from outside, such as settings, rows and provider replies, is put in place
// before the run that uses it starts. The session test follows one commit from harvest to note to
// brief, and reads the log after the application has exited.
struct RecallCommandsTest : ::testing::Test {
    TempDir dir;
    // Just a path, built from dir, which therefore has to be declared first. A test that needs the
    // folder creates it itself.
    fs::path project = dir / "project";
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

TEST_F(RecallCommandsTest, TheNineCommands) {
    fs::create_directories(project);
    std::string const p = project.string();
    Harness h(options());

    // Status of a missing path creates nothing; of a folder, its vault and row.
    EXPECT_EQ(h.call("recall_status", {{"projectPath", (dir / "missing").string()}})["ok"],
              Json({{"registered", false}, {"status", nullptr}}));
    // Asking for the status of a mistyped path must not leave a folder behind.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // Asked before the first recall_status on this folder, while it has no vault: the counts are
    // zero and both vaultPath and lastIndexedAt are null. Once the status call below has run, this
    // answer and the recall_open_vault error would no longer hold.
    EXPECT_EQ(h.call("recall_get_health", {{"projectPath", p}})["ok"],
              Json({{"noteCount", 0}, {"noteCountsByType", Json::array()}, {"harvestsTotal", 0},
                    {"lastIndexedAt", nullptr}, {"vaultPath", nullptr}}));
    EXPECT_EQ(h.call("recall_open_vault", {{"projectPath", p}})["err"], "no .recall directory at " + p);
    // This call registers the project and creates its .recall folder, so the recall_open_vault
    // that failed above succeeds below, and the landmine can be written into the vault by hand.
    auto status = h.call("recall_status", {{"projectPath", p}})["ok"];
    EXPECT_EQ(status["registered"], true);
    EXPECT_EQ(keys_of(status["status"]),
              (std::vector<std::string>{"vault_id", "project_path", "vault_path", "is_meta", "note_count",
                                        "last_indexed_at"}));
    EXPECT_EQ(status["status"]["vault_path"], (project / ".recall").string());
    EXPECT_TRUE(h.call("recall_open_vault", {{"projectPath", p}})["ok"].is_null());

    // A decision note, written once and indexed.
    Json const note = {{"projectPath", p}, {"title", "Use SQLite"}, {"body", "Chosen."}};
    EXPECT_EQ(h.call("recall_write_decision_note", note)["ok"], true);
    // The same title and body again answer false, not an error, and add no second note; the count
    // of 3 after the re-index relies on it.
    EXPECT_EQ(h.call("recall_write_decision_note", note)["ok"], false);
    EXPECT_EQ(h.call("recall_write_decision_note", {{"projectPath", (dir / "missing").string()}, {"title", "t"}, {"body", "b"}})["err"],
              "project path does not exist: " + (dir / "missing").string());

    // A landmine written by hand is found by its path after a re-index.
    write_text(project / ".recall/notes/landmines/lock.md",
               "---\nid: lock\ntype: landmine\ntrust: high\ndiscovered: 2025-01-02\nsource_paths: [src/a.rs]\n---\n# Lock\n");
    // A note without front matter still counts as indexed. With the decision and the landmine that
    // makes notesIndexed 3, of which this one is the single partial parse.
    write_text(project / ".recall/notes/modules/loose.md", "no front matter");
    auto reindexed = h.call("recall_reindex", {{"projectPath", p}})["ok"];
    EXPECT_EQ(keys_of(reindexed), (std::vector<std::string>{"notesIndexed", "partialParses", "status"}));
    EXPECT_EQ(reindexed["notesIndexed"], 3);
    EXPECT_EQ(reindexed["partialParses"], 1);
    EXPECT_EQ(reindexed["status"]["note_count"], 3);
    // The lookup goes by the source_paths in a note's front matter. The landmine is the one note
    // that names src/a.rs, hence one row.
    auto found = h.call("recall_get_notes_for_paths", {{"projectPath", p}, {"paths", {"src/a.rs"}}})["ok"];
    ASSERT_EQ(found.size(), 1u);
    // row_id is copied from the answer because its value is not fixed, while the other nine fields
    // are compared exactly. The file gives no status or severity, which come back as active and
    // null, and last_verified takes the discovered date.
    EXPECT_EQ(found[0], Json({{"row_id", found[0]["row_id"]}, {"vault_id", status["status"]["vault_id"]},
                              {"note_id", "lock"}, {"note_type", "landmine"}, {"title", "Lock"}, {"status", "active"},
                              {"trust", "high"}, {"severity", nullptr}, {"last_verified", "2025-01-02"},
                              {"file_path", "notes/landmines/lock.md"}}));
    EXPECT_TRUE(h.call("recall_get_notes_for_paths", {{"projectPath", p}, {"paths", Json::array()}})["ok"].empty());
    // The project path is matched as it is spelled: with a trailing slash the same folder finds no
    // notes and gives an empty list, not an error.
    EXPECT_TRUE(h.call("recall_get_notes_for_paths", {{"projectPath", p + "/"}, {"paths", {"src/a.rs"}}})["ok"].empty());

    auto health = h.call("recall_get_health", {{"projectPath", p}})["ok"];
    EXPECT_EQ(health["noteCount"], 3);
    // Three types for three notes, so one note of each.
    EXPECT_EQ(health["noteCountsByType"].size(), 3u);
    EXPECT_TRUE(health["lastIndexedAt"].is_string());

    // Seeding without a key writes the fallback manifest.
    auto seeded = h.call("recall_force_seed", {{"projectPath", p}});
    ASSERT_TRUE(seeded.contains("ok")) << dump_json(seeded);
    EXPECT_EQ(keys_of(seeded["ok"]["report"]),
              (std::vector<std::string>{"ingest_existing_memory_files", "ingest_adrs", "seeded_hotspot_landmines",
                                        "seeded_cochange_patterns", "manifest_outcome", "notes_indexed",
                                        "elapsed_ms"}));
    EXPECT_EQ(seeded["ok"]["report"]["manifest_outcome"], "skipped");
    // Still the three notes from before: this project has nothing to seed from, and the manifest
    // does not add to the count.
    EXPECT_EQ(seeded["ok"]["status"]["note_count"], 3);

    EXPECT_TRUE(h.call("recall_get_harvests", {{"projectPath", p}})["ok"].empty());
    EXPECT_TRUE(h.call("recall_get_enrichments", {{"projectPath", p}, {"limit", nullptr}})["ok"].empty());
    // A limit of the wrong type is refused as an invalid argument; it does not fall back to the
    // default.
    EXPECT_TRUE(h.call("recall_get_harvests", {{"projectPath", p}, {"limit", "x"}})["err"].get<std::string>().starts_with(
        "invalid args `limit` for command `recall_get_harvests`"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(RecallCommandsTest, LogListsAreLimited) {
    std::string const p = project.string();
    {
        // A first run creates the database and its tables. It is closed before the rows are
        // inserted from outside, and a second run then reads them.
        Harness h(options());
        h.close_and_wait();
    }
    std::string inserts;
    // 250 rows exceed the largest list of 200, so the cap shows. The harvest times rise with i:
    // seconds are i / 10 and milliseconds are i, so row 249 is at 24.249 and sorts last.
    for (int i = 0; i < 250; ++i)
        inserts += fmt::format("INSERT INTO recall_harvests (project_path, commit_hash, occurred_at, fidelity_status, "
                               "flagged_tokens, cost_usd) VALUES ('{}', 'c{}', '2025-01-01T00:00:{:02}.{:03}+00:00', "
                               "'clean', '[]', 0.5);"
                               "INSERT INTO recall_enrichments (project_path, occurred_at, user_prompt_summary, "
                               "notes_injected, brief_tokens) VALUES ('{}', '2025-01-01T00:00:00.{:03}+00:00', 'p', "
                               "'[\"a\"]', 7);",
                               p, i, i / 10, i, p, i);
    exec(dir / "data/ravelthorn.db", inserts);
    Harness h(options());
    struct Case {
        Json limit;
        std::size_t rows;
    };
    // Without a limit 20 rows come back; a given limit is held between 1 and 200, so 0 and -5 give
    // 1, 2 stays 2, and 500 gives 200.
    Case const cases[] = {{Json(), 20}, {nullptr, 20}, {0, 1}, {-5, 1}, {2, 2}, {500, 200}};
    for (auto const& c : cases) {
        Json args = {{"projectPath", p}};
        if (!c.limit.is_null() || c.rows != 20) args["limit"] = c.limit;
        EXPECT_EQ(h.call("recall_get_harvests", args)["ok"].size(), c.rows) << dump_json(args);
        EXPECT_EQ(h.call("recall_get_enrichments", args)["ok"].size(), c.rows) << dump_json(args);
    }
    // Newest first: a limit of 1 returns the row with i = 249. The note and model were not set by
    // the insert and come back as null.
    auto newest = h.call("recall_get_harvests", {{"projectPath", p}, {"limit", 1}})["ok"][0];
    EXPECT_EQ(newest, Json({{"occurredAt", "2025-01-01T00:00:24.249+00:00"}, {"commitHash", "c249"},
                            {"fidelityStatus", "clean"}, {"noteSlug", nullptr}, {"modelUsed", nullptr},
                            {"costUsd", 0.5}}));
    auto enrichment = h.call("recall_get_enrichments", {{"projectPath", p}, {"limit", 1}})["ok"][0];
    EXPECT_EQ(keys_of(enrichment), (std::vector<std::string>{"occurredAt", "promptSummary", "notesInjectedJson",
                                                             "briefTokens", "modelUsed", "costUsd"}));
    // The list of notes is passed on as the JSON text stored in the row, not as an array.
    EXPECT_EQ(enrichment["notesInjectedJson"], "[\"a\"]");
    h.close_and_wait();
}

TEST_F(RecallCommandsTest, ASessionHarvestsAndItsPromptsCarryTheBrief) {
    // Declared before the harness, so it is destroyed after it and can answer for as long as the
    // application runs.
    FakeProviderApi fake;
    install_fake_claude(dir / "home/.local/bin");
    GitRepo repo(project);
    repo.write("src/a.rs", "fn main() {}\n");
    // The commit has to exist before the session starts, since the watcher harvests the project's
    // HEAD.
    auto const head = repo.commit_all("feat: a module");
    fs::create_directories(dir / "data");
    write_text(dir / "data/settings.json",
               dump_json(Json{{"recall", {{"enabled", true}}},
                              {"apiKeys", {{"gemini", "gm-black-box-key"}}},
                              {"providerEndpoints", fake.endpoint_overrides()}}));
    write_scenario(dir / "turns.jsonl", {Json{{"auto_control", "success"}}, Json{{"serve_turns", {{"text", "ok"}, {"count", 0}}}}});
    auto const path = FakeProviderApi::gemini_path("gemini-3.1-flash-lite");
    // Harvest and note selection ask the same model path. The queued reply serves the first
    // request, the harvest, and the standing answer below serves the selection made for the
    // prompt.
    fake.queue(path, json_reply(gemini_reply(
                         R"({"title":"A module","id_slug":"a-module","body":"Adds `src/a.rs`.","tags":["Rust"]})")));
    fake.answer(path, json_reply(gemini_reply(
                          R"({"selected":[{"id":"a-module","authority":"constraint","reason":"same file"}]})")));

    Harness h({.data_dir = dir / "data",
               .home = dir / "home",
               .env = {{"FAKE_CLAUDE_RECORD", (dir / "records").string()},
                       {"FAKE_CLAUDE_SCENARIO", (dir / "turns.jsonl").string()},
                       {"RAVELTHORN_HOME", (dir / "rh").string()}}});
    auto created = h.call("create_session", {{"projectPath", project.string()}});
    ASSERT_TRUE(created.contains("ok")) << dump_json(created);
    std::string const id = created["ok"]["id"];

    Json harvests;
    // The prompt must wait for the harvest: the brief is built from the note it writes, and a
    // selection request sent earlier could take the reply meant for the harvest.
    ASSERT_TRUE(eventually([&] {
        harvests = h.call("recall_get_harvests", {{"projectPath", project.string()}})["ok"];
        return harvests.size() == 1;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(harvests[0]["commitHash"], head);
    EXPECT_EQ(harvests[0]["noteSlug"], "a-module");
    EXPECT_EQ(harvests[0]["fidelityStatus"], "clean");
    EXPECT_EQ(harvests[0]["modelUsed"], "gemini-3.1-flash-lite");

    EXPECT_EQ(h.call("send_message", {{"sessionId", id}, {"prompt", "Please change src/a.rs"}})["ok"], nullptr);
    // Matches the run by the prompt text on its standard input, so the checks below start once the
    // agent has received the message.
    auto run = wait_for_fake_run(dir / "records", [](FakeRun const& r) {
        for (auto const& line : r.stdin_lines)
            if (line.find("Please change src/a.rs") != std::string::npos) return true;
        return false;
    });
    ASSERT_TRUE(run);
    std::string sent;
    for (auto const& line : run->stdin_lines)
        if (line.find("Please change src/a.rs") != std::string::npos) sent = line;
    // Looked for in the very line that holds the prompt, which shows that brief and prompt travel
    // as one message. The title comes from the harvest reply, the reason from the selection reply.
    EXPECT_NE(sent.find("<!-- RECALL BRIEF (auto-injected; project memory) -->"), std::string::npos) << sent;
    EXPECT_NE(sent.find("### A module _(note:a-module"), std::string::npos) << sent;
    EXPECT_NE(sent.find("_Why here:_ same file"), std::string::npos) << sent;

    auto enrichments = h.call("recall_get_enrichments", {{"projectPath", project.string()}})["ok"];
    ASSERT_EQ(enrichments.size(), 1u);
    EXPECT_EQ(enrichments[0]["notesInjectedJson"], "[\"a-module\"]");
    // The summary holds the user's own words, without the brief put in front of them.
    EXPECT_EQ(enrichments[0]["promptSummary"], "Please change src/a.rs");
    for (auto const& request : fake.requests_for(path)) EXPECT_EQ(request.header("x-goog-api-key"), "gm-black-box-key");
    // One request for the harvest and one for the selection; a third would mean that a step asked
    // the provider twice.
    EXPECT_EQ(fake.requests_for(path).size(), 2u);

    EXPECT_TRUE(h.call("close_session", {{"sessionId", id}}).contains("ok"));
    EXPECT_EQ(h.close_and_wait(), 0);
    // Read after the exit, so that the watcher's stop line is already in the log.
    auto const log = read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    EXPECT_NE(log.find("[recall.watcher] started for " + project.string() + " (poll 30s)"), std::string::npos);
    EXPECT_NE(log.find("[recall.watcher] " + head.substr(0, 7) + " → created ("), std::string::npos);
    EXPECT_NE(log.find("[recall.watcher] stop signal received"), std::string::npos);
    for (auto const& text : {log, h.stderr_text()}) EXPECT_EQ(text.find("gm-black-box-key"), std::string::npos);
}

}  // namespace
}  // namespace ravel::test
