// The project-context commands through the headless application: path
// checks, activation with its worker and events, update and rebuild, the
// diagnostics text, release and deletion of the project's local data.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct ProjectContextCommandsTest : ::testing::Test {
    TempDir dir;

    Harness::Options options(bool enabled) {
        fs::create_directories(dir / "data");
        write_text(dir / "data/settings.json", dump_json(Json{{"projectContext", {{"enabled", enabled}}}}));
        return {.data_dir = dir / "data", .home = dir / "home"};
    }
};

TEST_F(ProjectContextCommandsTest, PathsAreCheckedBeforeAnythingElse) {
    GitRepo repo(dir / "repo");
    repo.write("a.txt", "a\n");
    repo.commit_all("init");
    write_text(dir / "file.txt", "x");
    Harness h(options(true));
    struct Case {
        Json args;
        std::string error;
    };
    std::string const project = repo.path().string();
    for (auto const& c : std::vector<Case>{
             {{{"projectPath", "   "}}, "invalid_path: project path is empty"},
             {{{"projectPath", "relative/dir"}}, "invalid_path: project path is not absolute"},
             {{{"projectPath", (dir / "file.txt").string()}}, "invalid_path: project path is not an existing directory"},
             {{{"projectPath", project}, {"workspacePath", "nope"}}, "invalid_path: workspace path is not absolute"},
             {{{"projectPath", " "}, {"workspacePath", "nope"}}, "invalid_path: project path is empty"},
         }) {
        for (auto const* command : {"project_context_get_status", "project_context_activate_project",
                                    "project_context_update_now", "project_context_release_project"})
            EXPECT_EQ(h.call(command, c.args)["err"], c.error) << command << " " << dump_json(c.args);
    }
    EXPECT_EQ(h.call("project_context_delete_local_data", {{"projectPath", "rel"}})["err"],
              "invalid_path: project path is not absolute");
    EXPECT_TRUE(h.call("project_context_get_status", Json::object())["err"].get<std::string>().starts_with(
        "invalid args `projectPath` for command `project_context_get_status`"));

    // A blank workspace and blanks around the project path are the project itself.
    auto status = h.call("project_context_get_status", {{"projectPath", "  " + project + " "}, {"workspacePath", " "}});
    ASSERT_TRUE(status.contains("ok")) << dump_json(status);
    EXPECT_EQ(status["ok"]["state"], "building");
    EXPECT_EQ(status["ok"]["workspacePath"], fs::canonical(repo.path()).string());
    EXPECT_EQ(status["ok"]["indexedFiles"], 0);
}

TEST_F(ProjectContextCommandsTest, ActivateBuildsAndDeleteRemovesTheStore) {
    GitRepo repo(dir / "repo");
    repo.write("src/main.rs", "fn main() {}\n");
    repo.commit_all("init");
    std::string const project = repo.path().string();
    Harness h(options(true));

    auto activated = h.call("project_context_activate_project", {{"projectPath", project}});
    ASSERT_TRUE(activated.contains("ok")) << dump_json(activated);
    auto ready = h.wait_for(
        [](Json const& j) {
            return j.value("event", "") == "project-context-status-changed" && j["payload"]["stage"] == "complete";
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["payload"]["state"], "ready");
    EXPECT_EQ((*ready)["payload"]["indexedFiles"], 1);

    auto job = h.call("project_context_update_now", {{"projectPath", project}});
    ASSERT_TRUE(job["ok"].get<std::string>().starts_with("job-")) << dump_json(job);
    EXPECT_EQ(job["ok"].get<std::string>().size(), 36u);
    EXPECT_TRUE(h.call("project_context_rebuild", {{"projectPath", project}})["ok"].is_string());

    auto diagnostics = h.call("project_context_get_diagnostics", {{"projectPath", project}});
    ASSERT_TRUE(diagnostics.contains("ok")) << dump_json(diagnostics);
    EXPECT_EQ(diagnostics["ok"]["schemaVersion"], 4);
    std::string const text = h.call("project_context_copy_diagnostics", {{"projectPath", project}})["ok"];
    EXPECT_TRUE(text.starts_with("Ravelthorn Project Context diagnostics\n"));
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos);  // no full path in the text

    auto deleted = h.call("project_context_delete_local_data",
                          {{"projectPath", project}, {"workspacePath", "ignored"}});
    ASSERT_TRUE(deleted.contains("ok")) << dump_json(deleted);
    EXPECT_EQ(deleted["ok"]["removed"], true);
    EXPECT_TRUE(deleted["ok"]["remaining"].empty());
    EXPECT_FALSE(fs::exists(deleted["ok"]["path"].get<std::string>()));
    EXPECT_TRUE(h.call("project_context_release_project", {{"projectPath", project}})["ok"].is_null());
}

TEST_F(ProjectContextCommandsTest, SwitchedOffActivationStillTakesItsLease) {
    GitRepo repo(dir / "repo");
    repo.commit_all("init");
    std::string const project = repo.path().string();
    Harness h(options(false));
    auto activated = h.call("project_context_activate_project", {{"projectPath", project}});
    ASSERT_TRUE(activated.contains("ok")) << dump_json(activated);
    EXPECT_EQ(activated["ok"]["state"], "off");
    EXPECT_EQ(h.call("project_context_update_now", {{"projectPath", project}})["ok"], "disabled");
    EXPECT_EQ(h.call("project_context_rebuild", {{"projectPath", project}})["ok"], "disabled");
    EXPECT_TRUE(h.call("project_context_release_project", {{"projectPath", project}})["ok"].is_null());
}

}  // namespace
}  // namespace ravel::test
