// The documentation workspace and the spec writer through the headless
// application: every documentation_* command on a real project folder, and
// the spec writer's documents, brief, board state and parity check on a real
// git repository and database.
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Only the project's path is fixed here. The folder is made by the tests: a plain directory in the
// first, a git repository in the second.
struct DocumentationAndSpecWriterTest : ::testing::Test {
    TempDir dir;
    fs::path project = dir / "project";
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// Takes one document through its whole life, then creates two more in a batch. The calls depend on
// each other: a successful change returns the document with its new revision, and the next call
// has to present it.
TEST_F(DocumentationAndSpecWriterTest, DocumentationCommands) {
    fs::create_directories(project);
    Json const scope = {{"projectPath", project.string()}};
    Harness h(options());

    // Looking at the workspace of an untouched project must not create anything, which the missing
    // docs folder proves. A time not yet known is sent as null, while absent warnings leave out
    // the key altogether.
    auto workspace = h.call("documentation_get_workspace", {{"scope", scope}})["ok"];
    EXPECT_EQ(workspace["initialized"], false);
    EXPECT_TRUE(workspace["indexedAt"].is_null());
    EXPECT_FALSE(workspace.contains("warnings"));
    EXPECT_FALSE(fs::exists(project / "docs"));

    workspace = h.call("documentation_initialize", {{"scope", scope}})["ok"];
    EXPECT_EQ(workspace["initialized"], true);
    EXPECT_EQ(workspace["categories"].size(), 5u);
    EXPECT_TRUE(fs::exists(project / "docs/documentation/docu.json"));
    // The sizes pin the seeded texts, so an edit to either template has to be matched here.
    EXPECT_EQ(fs::file_size(project / "docs/documentation/README.md"), 607u);
    EXPECT_EQ(fs::file_size(project / "docs/documentation/.gitignore"), 79u);

    // The title becomes a lower-case file name with hyphens and without the exclamation mark,
    // followed by a suffix this test leaves open. The tags " Beta", "alpha" and "beta" are
    // trimmed, duplicates that differ only in case keep the first spelling, and the rest is sorted
    // without regard to case: "alpha", "Beta".
    auto created = h.call("documentation_create_document",
                          {{"scope", scope},
                           {"draft", {{"title", "Deploying to Production!"}, {"category", "operations"},
                                      {"tags", {" Beta", "alpha", "beta"}}, {"content", "Run the login script."}}}});
    ASSERT_TRUE(created.contains("ok")) << dump_json(created);
    auto doc = created["ok"];
    EXPECT_TRUE(std::string(doc["relativePath"]).starts_with("operations/deploying-to-production-"));
    EXPECT_EQ(doc["tags"], Json({"alpha", "Beta"}));
    // The id stays the same through the rename, move, archive and restore below, while path and
    // revision change.
    std::string const id = doc["id"];

    EXPECT_EQ(h.call("documentation_read_document", {{"scope", scope}, {"documentId", id}})["ok"]["content"],
              "Run the login script.");
    // The word stands only in the body, not in the title, and it is found without a reindex after
    // the creation.
    auto found = h.call("documentation_search", {{"scope", scope}, {"query", "login"}})["ok"];
    EXPECT_EQ(found["total"], 1);
    EXPECT_EQ(found["items"][0]["score"], 1.0);

    // The refused save leaves the document as it was, so the revision in doc, which the error text
    // quotes, is still good for the next call.
    EXPECT_EQ(h.call("documentation_save_document",
                     {{"scope", scope}, {"documentId", id}, {"content", "x"}, {"expectedRevision", "stale"}})["err"],
              "documentation conflict: expected revision stale, found " + std::string(doc["revision"]));
    // The result replaces doc, here and in the steps below, so that the following call sends the
    // current revision. Keeping the old one would run into the conflict shown above.
    doc = h.call("documentation_save_document", {{"scope", scope},
                                                 {"documentId", id},
                                                 {"content", "Run deploy."},
                                                 {"expectedRevision", doc["revision"]}})["ok"];
    doc = h.call("documentation_update_document_metadata",
                 {{"scope", scope},
                  {"documentId", id},
                  {"metadata", {{"title", "Deploying"}, {"features", {"deploy"}}}},
                  {"expectedRevision", doc["revision"]}})["ok"];
    EXPECT_EQ(doc["title"], "Deploying");
    // A move takes the new path exactly as given; the suffix from the creation is gone.
    doc = h.call("documentation_move_document", {{"scope", scope},
                                                 {"documentId", id},
                                                 {"newRelativePath", "operations/deploy.md"},
                                                 {"expectedRevision", doc["revision"]}})["ok"];
    EXPECT_EQ(doc["relativePath"], "operations/deploy.md");
    // A permanent deletion is refused while the document is active. The answer isn't stored in
    // doc, so the revision for the archive call is kept.
    EXPECT_EQ(h.call("documentation_delete_document", {{"scope", scope},
                                                       {"documentId", id},
                                                       {"expectedRevision", doc["revision"]},
                                                       {"permanent", true}})["err"],
              "invalid documentation document: archive the document before permanent deletion");
    // Archiving records the path the document came from, which is the moved one and not the one it
    // was created with.
    doc = h.call("documentation_archive_document",
                 {{"scope", scope}, {"documentId", id}, {"expectedRevision", doc["revision"]}})["ok"];
    EXPECT_EQ(doc["archivedFrom"], "operations/deploy.md");
    doc = h.call("documentation_restore_document",
                 {{"scope", scope}, {"documentId", id}, {"expectedRevision", doc["revision"]}})["ok"];
    EXPECT_EQ(doc["status"], "active");
    // The restore made the document active again, so it has to be archived a second time before it
    // may be deleted for good.
    doc = h.call("documentation_archive_document",
                 {{"scope", scope}, {"documentId", id}, {"expectedRevision", doc["revision"]}})["ok"];
    EXPECT_TRUE(h.call("documentation_delete_document", {{"scope", scope},
                                                         {"documentId", id},
                                                         {"expectedRevision", doc["revision"]},
                                                         {"permanent", true}})["ok"]
                    .is_null());

    // The batch names its source session once for the whole request, and the created document
    // carries it in its own sourceSessions list. Neither change gives any content.
    auto applied = h.call("documentation_apply_changes",
                          {{"scope", scope},
                           {"request",
                            {{"schemaVersion", 1},
                             {"sourceSessionId", "session-1"},
                             {"summary", "two docs"},
                             {"changes",
                              {{{"operation", "create"}, {"category", "coding"}, {"title", "A"}},
                               {{"operation", "create"}, {"category", "coding"}, {"title", "B"}}}}}}});
    ASSERT_TRUE(applied.contains("ok")) << dump_json(applied);
    EXPECT_EQ(applied["ok"]["documents"].size(), 2u);
    EXPECT_EQ(applied["ok"]["documents"][0]["sourceSessions"], Json({"session-1"}));
    // Only the two documents of the batch are counted, so the one deleted above has left the index
    // as well.
    EXPECT_EQ(h.call("documentation_reindex", {{"scope", scope}})["ok"]["documents"].size(), 2u);
}

// One repository serves all the steps, and later ones rely on what earlier ones left behind:
// plan.md for the list and the brief, CLAUDE.md for the file reading.
TEST_F(DocumentationAndSpecWriterTest, SpecWriterCommands) {
    GitRepo repo(project);
    // This file is used twice below: its path makes it the one route in the brief, and its content
    // holds the action name the parity check looks for.
    repo.write("src/app/page.tsx", "export const save_doc = 1;\n");
    repo.commit_all("first page");
    std::string const p = project.string();
    Harness h(options());

    // With no specs folder yet, the list is empty instead of an error.
    EXPECT_EQ(h.call("list_spec_documents", {{"projectPath", p}})["ok"], Json::array());
    EXPECT_EQ(h.call("save_spec_document",
                     {{"projectPath", p}, {"filename", "plan.md"}, {"content", "# Plan\n"}, {"overwrite", false}})["ok"],
              (project / "docs/specs/plan.md").string());
    // Without overwrite an existing file is refused, and the read further down shows that the
    // first content is still in place.
    EXPECT_EQ(h.call("save_spec_document",
                     {{"projectPath", p}, {"filename", "plan.md"}, {"content", "# Other\n"}, {"overwrite", false}})["err"],
              "File already exists: plan.md");
    // A name with a slash is refused as a name, whether or not such a file exists.
    EXPECT_EQ(h.call("read_spec_document", {{"projectPath", p}, {"filename", "a/b.md"}})["err"], "Invalid spec filename");
    EXPECT_EQ(h.call("read_spec_document", {{"projectPath", p}, {"filename", "plan.md"}})["ok"], "# Plan\n");
    auto listed = h.call("list_spec_documents", {{"projectPath", p}})["ok"];
    ASSERT_EQ(listed.size(), 1u);
    // The title is taken from the document's first heading, "# Plan", not from the file name.
    EXPECT_EQ(listed[0]["title"], "Plan");

    auto brief = h.call("gather_spec_context", {{"projectPath", p}})["ok"].get<std::string>();
    // The brief is searched for fragments, since it also holds text that varies. For the commits
    // only the heading and the indent of the first entry are compared.
    EXPECT_NE(brief.find("Routes (1):\n  src/app/page.tsx"), std::string::npos) << brief;
    EXPECT_NE(brief.find("  plan.md \u2014 Plan"), std::string::npos) << brief;
    EXPECT_NE(brief.find("Recent Commits:\n  "), std::string::npos) << brief;

    // The first call writes CLAUDE.md, which the file reading below expects to find; the second
    // notices the section and doesn't add it twice.
    EXPECT_EQ(h.call("add_verification_workflow_to_claude_md", {{"projectPath", p}})["ok"], "added");
    EXPECT_EQ(h.call("add_verification_workflow_to_claude_md", {{"projectPath", p}})["ok"], "already_exists");
    // A path that leads out of the project doesn't fail the whole call: it still gets its entry,
    // in the order asked, but with null content.
    auto files = h.call("read_project_files", {{"projectPath", p}, {"filePaths", {"CLAUDE.md", "../x"}}})["ok"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["found"], true);
    EXPECT_EQ(files[1]["content"], nullptr);

    // Nothing has been saved yet, so there is no state to load.
    EXPECT_TRUE(h.call("load_task_board_state", {{"projectPath", p}})["ok"].is_null());
    EXPECT_TRUE(h.call("save_task_board_state", {{"projectPath", p}, {"stateJson", "{not json"}})["ok"].is_null());
    EXPECT_TRUE(h.call("save_task_board_state", {{"projectPath", p}, {"stateJson", "{\"b\":2}"}})["ok"].is_null());
    // The state comes back as the saved string, character for character, and not as a parsed
    // object.
    EXPECT_EQ(h.call("load_task_board_state", {{"projectPath", p}})["ok"], "{\"b\":2}");
    EXPECT_TRUE(h.call("archive_task_plan_cmd", {{"planId", "spec-0"}})["ok"].is_null());
    EXPECT_TRUE(h.call("delete_task_plan_cmd", {{"planId", "spec-0"}})["ok"].is_null());

    // No caller paths are given, so the whole project root is searched, shown as [.] in the
    // detail. "save_doc" occurs in the page and passes; "missing_one" occurs nowhere, and its
    // answer speaks of the missing caller although its handler file doesn't exist either.
    auto parity = h.call("verify_action_parity",
                         {{"projectRoot", p},
                          {"actions", {{{"action", "save_doc"}, {"handlerPath", "src/app/page.tsx"}},
                                       {{"action", "missing_one"}, {"handlerPath", "src/server.rs"}}}}})["ok"];
    ASSERT_EQ(parity.size(), 2u);
    EXPECT_EQ(parity[0]["status"], "PASS");
    EXPECT_EQ(parity[1]["detail"], "no caller path in [.] references action 'missing_one'");
    // The root is checked even when the list of actions is empty.
    EXPECT_EQ(h.call("verify_action_parity", {{"projectRoot", p + "/nope"}, {"actions", Json::array()}})["err"],
              "project_root is not a directory: " + p + "/nope");

    // A key made of a single space counts as no key at all.
    EXPECT_EQ(h.call("recover_session_plan", {{"specMarkdown", "# Plan\n"},
                                              {"diagnosis", "no prompt"},
                                              {"provider", "openai"},
                                              {"apiKey", " "},
                                              {"model", "m"},
                                              {"filename", "plan.md"},
                                              {"projectPath", p}})["err"],
              "Guide auto-recovery needs an API key. Configure an API provider in Settings \u2192 AI Providers, or fix "
              "the spec manually.");

    // The deletion comes last because the list and the brief above need the file. The disk is
    // checked too, since the answer itself carries no more than null.
    EXPECT_TRUE(h.call("delete_spec_document", {{"projectPath", p}, {"filename", "plan.md"}})["ok"].is_null());
    EXPECT_FALSE(fs::exists(project / "docs/specs/plan.md"));
}

}  // namespace
}  // namespace ravel::test
