// The run-and-build and project-creation commands through the headless
// application: detection, the working folder, the signature, a build run to
// its completion event, cancel, the template catalogue, prerequisite checks
// and installs, verification, projects from a template, a generator and a
// clone of a local repository.
#include <gtest/gtest.h>

#include "blackbox/fake_claude_project.h"
#include "support/harness.h"
#include "support/sync.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct ProjectToolsBlackBox : FakeClaudeProjectTest {
    Harness::Options tool_options() {
        auto o = options();
        std::string const catalogue =
            R"({"version":1,"updated_at":"x","templates":[{"id":"gen","name":"Gen","description":"d","category":"c",)"
            R"("tags":[],"repo_url":")" + repo->path().string() +
            R"(","branch":"main","license":"MIT","install_command":"echo ok","dev_command":"x","icon":"i",)"
            R"("verified":true,"last_verified":"x","scaffold_type":"git-clone"}]})";
        write_text(dir / "res/resources/templates.json", catalogue);
        o.env["RAVELTHORN_RESOURCE_DIR"] = (dir / "res").string();
        return o;
    }
    Json ok(Harness& h, std::string const& cmd, Json args) {
        Json answer = h.call(cmd, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << dump_json(answer);
        return answer.contains("ok") ? answer["ok"] : Json();
    }
};

TEST_F(ProjectToolsBlackBox, RunAndBuildCommands) {
    Harness h(tool_options());
    std::string const project = repo->path().string();
    write_text(repo->path() / "Cargo.toml", "[package]\n");

    Json detected = ok(h, "detect_run_build_commands", {{"projectPath", project}});
    EXPECT_EQ(detected["stack"], Json::array({"Rust (Cargo)"}));
    EXPECT_EQ(detected["run"]["command"], "cargo run");
    EXPECT_EQ(ok(h, "resolve_run_build_working_dir",
                 {{"projectPath", project}, {"configuredWorkingDir", project}, {"checkoutPath", project}}),
              fs::canonical(project).string());
    std::string const signature = ok(h, "git_build_signature", {{"dir", project}});
    EXPECT_EQ(signature.find(':'), 40u);
    EXPECT_TRUE(ok(h, "find_latest_build_artifact", {{"projectPath", project}}).is_null());
    EXPECT_TRUE(ok(h, "build_status", {{"entryId", "none"}}).is_null());

    EXPECT_TRUE(ok(h, "start_build",
                   {{"sessionId", "s1"}, {"entryId", "build"}, {"command", "echo Compiling; exit 0"},
                    {"workingDir", project}})
                    .is_null());
    ASSERT_TRUE(eventually([&] {
        (void)h.wait_for([](Json const&) { return false; }, std::chrono::milliseconds(20));
        return !h.events("build-complete").empty();
    }));
    EXPECT_EQ(dump_json(h.events("build-complete")[0]["payload"]),
              R"({"sessionId":"s1","entryId":"build","success":true,"exitCode":0,"artifactPath":null})");
    Json status = ok(h, "build_status", {{"entryId", "build"}});
    EXPECT_EQ(status["status"], "success");
    EXPECT_EQ(status["phase"], "Compiling");

    EXPECT_TRUE(ok(h, "start_build",
                   {{"sessionId", "s1"}, {"entryId", "run"}, {"command", "sleep 60"}, {"workingDir", project}})
                    .is_null());
    EXPECT_TRUE(ok(h, "cancel_build", {{"entryId", "run"}}).is_null());
    EXPECT_EQ(ok(h, "build_status", {{"entryId", "run"}})["phase"], "Cancelled");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(ProjectToolsBlackBox, TemplateAndProjectCommands) {
    Harness h(tool_options());
    fs::create_directories(dir / "projects");
    std::string const parent = (dir / "projects").string();

    Json templates = ok(h, "list_templates", Json::object());
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0]["id"], "gen");
    EXPECT_EQ(templates[0]["prerequisite_checks"], nullptr);

    Json checks = ok(h, "check_template_prerequisites",
                     {{"checks", Json::array({{{"command", "git"}, {"label", "Git"}}})}});
    EXPECT_EQ(dump_json(checks), R"([{"command":"git","label":"Git","found":true,"required":true}])");
    EXPECT_EQ(dump_json(ok(h, "install_prerequisite", {{"command", "echo done"}})),
              R"({"success":true,"output":"done"})");

    Json verified = ok(h, "verify_template", {{"templateId", "gen"}});
    EXPECT_EQ(verified["success"], true) << dump_json(verified);

    Json made = ok(h, "scaffold_from_template", {{"templateId", "gen"}, {"projectPath", parent}, {"projectName", "a"}});
    EXPECT_EQ(made["project_path"], (dir / "projects/a").string());
    EXPECT_FALSE(h.events("scaffold-progress").empty());

    Json generated = ok(h, "scaffold_from_cli",
                        {{"templateId", "gen"},
                         {"cliCommand", "mkdir {{PROJECT_NAME}}"},
                         {"projectPath", parent},
                         {"projectName", "b"},
                         {"postCommands", Json::array()}});
    EXPECT_EQ(generated["project_name"], "b");

    Json cloned = ok(h, "clone_from_git",
                     {{"repoUrl", repo->path().string()},
                      {"projectPath", parent},
                      {"projectName", "c"},
                      {"installDeps", false},
                      {"generateClaudeMd", true}});
    EXPECT_EQ(cloned["template_id"], "git-clone");
    EXPECT_TRUE(fs::exists(dir / "projects/c/CLAUDE.md"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
