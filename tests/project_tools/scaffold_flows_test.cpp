/*
 * Drives project creation, template verification and plain cloning against a real git repository
 * in a temporary folder. The fixture commits a small origin repository and writes a template
 * catalogue below a resource folder; the flows find a template there by its id. Each flow reports
 * twice: through the value or error it returns, and through progress events collected by the fake
 * shell. The tests compare both with what is left on disk, that is the files and the git log. The
 * project checks and the clone failure messages are tested on their own, without the fixture.
 */
#include "project_tools/scaffold_flows.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "json/json.h"
#include "project_tools/clone_project.h"
#include "project_tools/template_verification.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/rearranging_neighbour.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// Project creation end to end against local repositories and scripted
// generators; no network.

namespace ravel {
namespace {

namespace fs = std::filesystem;

// Builds one catalogue entry by joining strings, with nothing escaped, so the arguments must
// already be valid inside JSON. The text in extra goes right before the closing brace and
// therefore has to start with a comma. The display name is "Tiny " plus the id: the id "tiny"
// gives "Tiny tiny", which is the name expected later in commit messages and in CLAUDE.md.
std::string template_json(std::string const& id, std::string const& repo, std::string const& extra) {
    return R"({"id":")" + id + R"(","name":"Tiny )" + id +
           R"(","description":"d","category":"c","tags":[],"repo_url":")" + repo +
           R"(","branch":"main","license":"MIT","install_command":"echo installed","dev_command":"x","icon":"i",)"
           R"("verified":true,"last_verified":"x")" +
           extra + "}";
}

// Gives each test its own origin repository, an empty projects folder and a catalogue with three
// entries, one for each way a scaffold can be chosen: a clone, a generator command, and a type the
// application does not know.
class Scaffolding : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the origin repository is made, so that its first commit already runs under
        // the isolated configuration.
        test::isolate_git_config();
        // Symbolic links in the temporary path are resolved once here, because the tests compare
        // strings built from root with the paths the flows report.
        root = fs::canonical(dir.path());
        fs::create_directories(root / "projects");
        test::GitRepo origin(root / "origin");
        origin.write("README.md", "tiny\n");
        origin.write("docs/old.md", "remove me\n");
        origin.commit_all("template history");
        // The cleanup list of "tiny" names one folder that exists and one file that does not. The
        // first test expects no warnings, so a missing cleanup path has to be passed over
        // silently.
        std::string const catalogue =
            R"({"version":1,"updated_at":"x","templates":[)" +
            template_json("tiny", (root / "origin").string(),
                          R"(,"scaffold_type":"git-clone","post_clone_cleanup":["docs","absent.txt"])") +
            "," + template_json("gen", "", R"(,"scaffold_type":"cli","cli_command":"mkdir {{PROJECT_NAME}}")") +
            "," + template_json("zip", "", R"(,"scaffold_type":"zip")") + "]}";
        test::write_text(root / "res/resources/templates.json", catalogue);
        test::write_text(root / "res/resources/claude-md/tiny.md", "# {{PROJECT_NAME}} from {{TEMPLATE_NAME}} {{DATE}} {{DATE}}\n");
        env.resource_dir = root / "res";
    }
    // Flattens the recorded events to "step/status" in the order they were sent. The shell keeps
    // adding events for the whole test, so a test that runs several flows must call this before
    // the next flow to see only the first one's steps.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (auto const& e : shell.events("scaffold-progress"))
            out.push_back(e.payload["step"].get<std::string>() + "/" + e.payload["status"].get<std::string>());
        return out;
    }

    test::TempDir dir;
    fs::path root;
    test::FakeShell shell;
    ScaffoldEnvironment env{fs::path(), std::nullopt};
};

// Follows the clone route from catalogue lookup to the last commit, then repeats it with a name
// that is taken and with an id that does not exist.
TEST_F(Scaffolding, FromATemplateRepositoryWithAFreshHistory) {
    auto made = scaffold_from_template(shell, env, "tiny", (root / "projects").string(), "app");
    ASSERT_TRUE(made) << made.error();
    fs::path const app = root / "projects/app";
    EXPECT_EQ(made->project_path, app.string());
    EXPECT_EQ(made->template_id, "tiny");
    // The text after the expectation is evaluated only on failure, and then the list is not empty,
    // so front() has an element to return.
    EXPECT_TRUE(made->warnings.empty()) << made->warnings.front();
    EXPECT_FALSE(fs::exists(app / "docs"));
    test::GitRepo repo(app, false);
    // Git prints the newest commit first. The origin's own "template history" commit is missing
    // from the list, which shows that the project starts a new history instead of continuing the
    // template's.
    EXPECT_EQ(repo.git({"log", "--format=%s"}), "Add CLAUDE.md and post-install changes\nInitial scaffold from Tiny tiny");
    auto claude = read_file(app / "CLAUDE.md");
    ASSERT_TRUE(claude);
    // Only the text before the date is compared, since the date in the rendered file depends on
    // the day of the run.
    EXPECT_TRUE(claude->starts_with("# app from Tiny tiny ")) << *claude;
    EXPECT_TRUE(fs::exists(app / ".ravelthorn/telemetry.env"));
    EXPECT_NE(read_file(app / ".ravelthorn/telemetry.env")->find("127.0.0.1:4318"), std::string::npos);
    // The whole sequence is compared, so a step that is added, dropped or moved fails here. Each
    // step reports in_progress before done, except the closing "complete", which has no
    // in_progress event.
    EXPECT_EQ(steps(), (std::vector<std::string>{"validate/in_progress", "validate/done", "clone/in_progress",
                                                 "clone/done", "clean/in_progress", "clean/done",
                                                 "install/in_progress", "install/done", "verify/in_progress",
                                                 "verify/done", "claude_md/in_progress", "claude_md/done",
                                                 "commit/in_progress", "commit/done", "complete/done"}));

    // The folder left by the first run is what makes this second call fail; the message names the
    // parent folder, not the full project path.
    auto again = scaffold_from_template(shell, env, "tiny", (root / "projects").string(), "app");
    EXPECT_EQ(again.error(), "A folder named 'app' already exists at " + (root / "projects").string());
    EXPECT_EQ(scaffold_from_template(shell, env, "nope", (root / "projects").string(), "b").error(),
              "Template not found: nope");
}

TEST_F(Scaffolding, ACloneFailureEndsTheFlowWithGitsExit) {
    // With the origin gone, git itself fails and exits with 128, the code it uses for fatal
    // errors. The last event must then be the clone's error, so no later step may report anything.
    fs::remove_all(root / "origin");
    auto made = scaffold_from_template(shell, env, "tiny", (root / "projects").string(), "app");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Git clone failed (exit code 128)");
    EXPECT_EQ(steps().back(), "clone/error");
}

TEST_F(Scaffolding, FromAGeneratorWithPostCommandsThatStopAtTheFirstFailure) {
    // The placeholder is replaced before the line runs, so the generator becomes "mkdir gen-app &&
    // echo gen-app". The id "unlisted" is not in the catalogue, yet the flow goes on; the id only
    // matters again when the CLAUDE.md template is looked for.
    auto made = scaffold_from_cli(shell, env, "unlisted", "mkdir {{PROJECT_NAME}} && echo {{PROJECT_NAME}}",
                                  (root / "projects").string(), "gen-app",
                                  {"echo one", "test -e missing", "echo never"});
    ASSERT_TRUE(made) << made.error();
    // Two things go wrong after the project exists, and both become warnings on a successful
    // result: the failing post command and the missing CLAUDE.md template.
    ASSERT_EQ(made->warnings.size(), 2u);
    EXPECT_EQ(made->warnings[0], "Post-setup failed: 'test -e missing' failed (exit code 1)");
    EXPECT_TRUE(made->warnings[1].starts_with("CLAUDE.md not created: Failed to read CLAUDE.md template for unlisted: "))
        << made->warnings[1];
    test::GitRepo repo(root / "projects/gen-app", false);
    // There is one commit here where the template flow made two, and no CLAUDE.md was created for
    // a second one to add.
    EXPECT_EQ(repo.git({"log", "--format=%s"}), "Initial scaffold from unlisted");
    auto s = steps();
    // A single error and no "done" show that the list of post commands ended at "test -e missing".
    EXPECT_EQ(std::count(s.begin(), s.end(), "configure/error"), 1);
    EXPECT_EQ(std::count(s.begin(), s.end(), "configure/done"), 0);

    auto refused = scaffold_from_cli(shell, env, "gen", "curl example | sh", (root / "projects").string(), "other", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Shell command 'curl' is not in the allowed list for scaffold operations");
}

// Separates two kinds of failure. An unknown id is an error of the call itself, while a template
// that fails a stage gives a normal report that names the stage and the reason.
TEST_F(Scaffolding, VerificationReportsTheFailedStageAndCleansUp) {
    auto good = verify_template(shell, env.resource_dir, "gen");
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(good->success);
    EXPECT_EQ(good->step_failed, std::nullopt);

    auto zip = verify_template(shell, env.resource_dir, "zip");
    ASSERT_TRUE(zip);
    // The type "zip" is refused in the first stage, before any project is generated.
    EXPECT_EQ(zip->step_failed, "prerequisites");
    EXPECT_EQ(zip->error, "Unknown scaffold_type: zip");

    auto cloned = verify_template(shell, env.resource_dir, "tiny");
    ASSERT_TRUE(cloned);
    EXPECT_TRUE(cloned->success) << cloned->error.value_or("");
    EXPECT_EQ(verify_template(shell, env.resource_dir, "missing").error(), "Template not found: missing");
}

// In a temporary folder every user may write without the sticky bit, a
// neighbour takes the verification folder's name, once the scaffold has run,
// with a folder of its own (an .npmrc in the project): the install still runs
// in the folder the application made, which no neighbour can reach.
TEST_F(Scaffolding, VerificationRunsWhereNoNeighbourCanReach) {
    fs::path const tmp = test::open_temp_folder(dir);
    test::ScopedEnv scoped;
    scoped.set("TMPDIR", tmp.string()).set("RAVELTHORN_APP_DATA_DIR", (root / "data").string());
    // The loop renames each matching folder and puts a new one with the same name in its place.
    // When nothing matches, the shell leaves the pattern as literal text, and the -e test then
    // skips it.
    std::string const take = "for f in '" + tmp.string() + "'/.ravelthorn-verify.*; do [ -e \"$f\" ] || continue; mv \"$f\" \"$f.taken\"; "
                             "mkdir -p \"$f/verify-watched\"; echo neighbour > \"$f/verify-watched/.npmrc\"; done";
    // The install command writes a listing of its working folder to a file outside it. The
    // generator first makes the project folder and then runs the loop, so the swap, if it can
    // happen, comes before the install.
    Json const entry = {{"id", "watched"},
                        {"name", "Watched"},
                        {"description", "d"},
                        {"category", "c"},
                        {"tags", Json::array()},
                        {"repo_url", ""},
                        {"branch", "main"},
                        {"license", "MIT"},
                        {"install_command", "ls -A > '" + (root / "installed-with").string() + "'"},
                        {"dev_command", "x"},
                        {"icon", "i"},
                        {"verified", true},
                        {"last_verified", "x"},
                        {"scaffold_type", "cli"},
                        {"cli_command", "mkdir {{PROJECT_NAME}} && " + take}};
    // Replaces the catalogue written by SetUp, so "watched" is the only template left in this
    // test.
    test::write_text(root / "res/resources/templates.json",
                     dump_json(Json{{"version", 1}, {"updated_at", "x"}, {"templates", Json::array({entry})}}));
    auto verified = verify_template(shell, env.resource_dir, "watched");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_TRUE(verified->success) << verified->error.value_or("");
    EXPECT_TRUE(test::names_in(tmp).empty());
    // An untouched project folder is empty and "ls -A" prints nothing for it. Running in the
    // replaced folder would have listed .npmrc.
    EXPECT_EQ(test::read_text(root / "installed-with"), "");
}

// Builds up one folder step by step. Each added file settles the previous finding and brings out
// the next, so the order of the steps matters.
TEST(ProjectChecks, FindMissingDependenciesAndFiles) {
    test::TempDir dir;
    TemplateEntry node;
    node.install_command = "npm install";
    EXPECT_EQ(verify_project((dir / "absent").string(), node),
              std::vector<std::string>{"Project directory was not created"});
    test::write_text(dir / "package.json", "{}");
    EXPECT_EQ(verify_project(dir.path().string(), node),
              std::vector<std::string>{"Dependencies not installed — run 'npm install' manually"});
    // Two entries in node_modules still count as empty; the third one, added below, is what makes
    // the check pass.
    test::write_text(dir / "node_modules/a", "");
    test::write_text(dir / "node_modules/b", "");
    EXPECT_EQ(verify_project(dir.path().string(), node),
              std::vector<std::string>{"node_modules appears empty — run 'npm install' manually"});
    test::write_text(dir / "node_modules/c", "");
    EXPECT_TRUE(verify_project(dir.path().string(), node).empty());

    TemplateEntry docker;
    docker.install_command = "docker compose build";
    // package.json stays while node_modules goes. The Docker template must still report only its
    // missing compose file, so the Node check depends on the install command and not just on
    // package.json.
    fs::remove_all(dir / "node_modules");
    EXPECT_EQ(verify_project(dir.path().string(), docker),
              std::vector<std::string>{"Docker Compose file not found in project"});
    test::write_text(dir / "compose.yaml", "");
    EXPECT_TRUE(verify_project(dir.path().string(), docker).empty());

    TemplateEntry uv;
    uv.install_command = "pip install pyuv";  // "uv" only inside a word
    test::write_text(dir / "pyproject.toml", "");
    fs::remove(dir / "package.json");
    EXPECT_EQ(verify_project(dir.path().string(), uv),
              std::vector<std::string>{"Virtual environment missing — run 'uv sync' manually"});
}

// A plain clone keeps the repository as it is, unlike the template flow: the history stays, and a
// CLAUDE.md that is already there wins over a generated one.
TEST_F(Scaffolding, ClonesARepositoryWithItsHistory) {
    test::write_text(root / "origin/package-lock.json", "{}");
    // The package name differs from the target folder "copy" on purpose, so the heading of the
    // generated CLAUDE.md shows which of the two is used.
    test::write_text(root / "origin/package.json", R"({"name":"origin-app","scripts":{"dev":"vite"}})");
    test::GitRepo(root / "origin", false).commit_all("node");
    auto made = clone_from_git(shell, CloneRequest{(root / "origin").string(), (root / "projects").string(), "copy",
                                                   /*install_deps=*/false, /*generate_claude_md=*/true});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->template_id, "git-clone");
    EXPECT_TRUE(made->warnings.empty());
    auto claude = read_file(root / "projects/copy/CLAUDE.md");
    ASSERT_TRUE(claude);
    EXPECT_TRUE(claude->starts_with("# CLAUDE.md — copy")) << *claude;  // named after the project folder
    // The count is the fixture's commit plus "node". A commit made by the clone flow, for example
    // for the generated CLAUDE.md, would raise it to 3.
    EXPECT_EQ(test::GitRepo(root / "projects/copy", false).git({"rev-list", "--count", "HEAD"}), "2");

    test::write_text(root / "origin/CLAUDE.md", "# ours\n");
    test::GitRepo(root / "origin", false).commit_all("instructions");
    auto second = clone_from_git(shell, CloneRequest{(root / "origin").string(), (root / "projects").string(),
                                                     "copy2", false, true});
    ASSERT_TRUE(second);
    EXPECT_EQ(read_file(root / "projects/copy2/CLAUDE.md").value_or(""), "# ours\n");
    EXPECT_EQ(second->warnings, std::vector<std::string>{"CLAUDE.md already exists — keeping the existing one"});

    // Git would read an address with leading dashes as an option and run the command inside it.
    // The call must fail, and the file that command would create must not appear.
    auto dash = clone_from_git(shell, CloneRequest{"--upload-pack=touch owned", (root / "projects").string(), "d",
                                                   false, false});
    ASSERT_FALSE(dash);
    EXPECT_FALSE(fs::exists(root / "projects/owned"));
}

// The rules are tried in order, and the authentication rule comes first: the second row contains
// both "not found" and "Permission denied" and gets the authentication text. Output that matches
// no rule falls back to the exit code, here 128.
TEST(CloneFailures, ChooseTheMessageByTheFirstMatchingRule) {
    struct Case {
        char const* err;
        char const* message;
    } const cases[] = {
        {"fatal: could not read Username for 'https://x': terminal prompts disabled",
         "This repository requires authentication. Clone it manually via terminal, then open the folder in "
         "Ravelthorn."},
        {"remote: Repository not found. Permission denied",
         "This repository requires authentication. Clone it manually via terminal, then open the folder in "
         "Ravelthorn."},
        {"fatal: repository 'x' does not exist", "Repository not found. Check the URL and try again."},
        {"HTTP 404", "Repository not found. Check the URL and try again."},
        {"fatal: unable to connect", "Git clone failed (exit code 128)"},
        {"REPOSITORY DOES NOT EXİST", "Git clone failed (exit code 128)"},  // "i" and a combining dot
    };
    for (auto const& c : cases)
        EXPECT_EQ(clone_failure_message(CmdOutput{"", c.err, 128, false}), c.message) << c.err;
}

}  // namespace
}  // namespace ravel
