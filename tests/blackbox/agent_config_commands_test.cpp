// Agent configuration through the headless application: analysis and
// CLAUDE.md, slash commands and skills, MCP server files and the merged list,
// and one-shot commands run by a stand-in Claude Code CLI, including what the
// next start does after the application was killed during a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "process/ownership_record.h"
#include "support/fake_http_service.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in CLI: "--version" answers, "sleep FILE" writes its pid and
// sleeps, anything else echoes its arguments and exits 3.
constexpr char const* kFakeClaude = R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
if [ "$1" = "sleep" ]; then echo $$ > "$2"; exec sleep 30; fi
echo "args: $*"; echo "to stderr" >&2; exit 3
)sh";

// Reads the state letter from the Linux stat line, which has the form `pid (name) state ...`. The
// name may itself hold spaces or parentheses, so the search starts from the last `)`: in `42
// (sleep) S 1` that is index 9 and the state is at index 11. A zombie (`Z`) counts as not running,
// since it has ended and only waits to be reaped. An empty read counts as not running too.
bool process_runs(pid_t pid) {
    std::string const stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Counts the `.json` files in the process tracker's record directory. If the directory cannot be
// opened, `ec` is set, the loop ends before its first step and the result is 0, so a data
// directory without records needs no special case.
std::size_t ledger_records(fs::path const& data) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it(pid_tracker::TrackerPaths::under(data).records_dir, ec), end; !ec && it != end; ++it)
        if (it->path().extension() == ".json") ++count;
    return count;
}

// `repo` is a pointer because the repository may only be made after SetUp has isolated the git
// configuration. `dir` comes first, so it is destroyed last, after the objects that work inside
// it.
struct AgentConfigBlackBox : ::testing::Test {
    TempDir dir;
    std::unique_ptr<GitRepo> repo;
    FakeHttpService registry;  // the npm registry the CLI status check asks

    // Git isolation precedes the first git command, so the user's own configuration cannot change
    // the commit. The settings are written before a test starts the application and send registry
    // lookups to the local service.
    void SetUp() override {
        isolate_git_config();
        repo = std::make_unique<GitRepo>(dir / "project");
        // Feeds the analysis test: the description, the Express dependency and the single script
        // all come back in its answers.
        repo->write("package.json", R"({"description": "Demo", "dependencies": {"express": "^4.18.0"},
                                       "scripts": {"start": "node index.js"}})");
        repo->commit_all("first");
        // Lies in a directory that the options do not mention, so the application has to be told
        // about it through the override command.
        write_text(dir / "tools/claude", kFakeClaude);
        ::chmod((dir / "tools/claude").c_str(), 0755);
        fs::create_directories(dir / "data");
        write_text(dir / "data/settings.json", dump_json(Json{{"npmRegistryUrl", registry.base()}}));
    }
    // Each call gives the same directories, so a second Harness started with these options takes
    // over the data the first one left behind.
    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }
    std::string project() const { return repo->path().string(); }
};

TEST_F(AgentConfigBlackBox, AnalysisAndClaudeMd) {
    Harness h(options());
    auto analysis = h.call("analyze_project_cmd", {{"projectPath", project()}});
    ASSERT_TRUE(analysis.contains("ok")) << dump_json(analysis);
    EXPECT_EQ(analysis["ok"]["framework"], "Express.js");
    // The range `^4.18.0` is reported without its caret.
    EXPECT_EQ(analysis["ok"]["framework_version"], "4.18.0");
    EXPECT_EQ(analysis["ok"]["scripts"], Json::parse(R"([["start", "node index.js"]])"));
    // The path exists but is a file, and it gets the same error as a missing one: a project has to
    // be a directory.
    EXPECT_EQ(h.call("analyze_project_cmd", {{"projectPath", project() + "/package.json"}})["err"],
              "Project path does not exist: " + project() + "/package.json");

    auto generated = h.call("generate_claude_md_cmd", {{"projectPath", project()}});
    ASSERT_TRUE(generated.contains("ok")) << dump_json(generated);
    // The title takes the directory's name, `project`, and the next lines join the package
    // description with the detected framework. Only the start is compared, which leaves the rest
    // of the text free to change.
    EXPECT_TRUE(generated["ok"].get<std::string>().starts_with("# CLAUDE.md — project\n\n## What This Is\nDemo Built with Express.js.\n"));
    EXPECT_EQ(read_text(repo->path() / "CLAUDE.md"), generated["ok"]);
    // The first call created the file, so repeating it must fail instead of replacing what a user
    // may have edited.
    EXPECT_EQ(h.call("generate_claude_md_cmd", {{"projectPath", project()}})["err"],
              "CLAUDE.md already exists — refusing to overwrite");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(AgentConfigBlackBox, SlashCommandsAndSkills) {
    // Three inline commands take three paths: the git command is allowed and run, the second
    // contains `;`, and `printenv` is a plain command that the allowed list lacks.
    repo->write(".claude/skills/status/SKILL.md",
                "---\ndescription: Branch status\nallowed-tools: Bash(git:*)\n---\nOn !`git branch --show-current` for $ARGUMENTS "
                "!`cat /etc/hostname; id` !`printenv`");
    Harness h(options());
    auto listed = h.call("discover_commands", {{"projectPath", project()}});
    ASSERT_TRUE(listed.contains("ok")) << dump_json(listed);
    // The count includes the project's own skill, which is listed first. The same project gives 24
    // entries for Codex, so the list depends on the agent.
    EXPECT_EQ(listed["ok"].size(), 46u);
    EXPECT_EQ(listed["ok"][0]["name"], "status");
    EXPECT_EQ(listed["ok"][0]["category"], "skill");
    EXPECT_EQ(h.call("discover_commands", {{"projectPath", project()}, {"agentId", "codex"}})["ok"].size(), 24u);

    // Uses the `source_path` from the listing, the way a client would pass it on. `$ARGUMENTS`
    // becomes "the release" and the git command becomes the branch name.
    auto expanded = h.call("expand_skill", {{"projectPath", project()},
                                            {"sourcePath", listed["ok"][0]["source_path"]},
                                            {"arguments", "the release"},
                                            {"cliSessionId", ""}});
    ASSERT_TRUE(expanded.contains("ok")) << dump_json(expanded);
    // A blocked command leaves a note with the reason in its place; the rest of the prompt is
    // still expanded and the call still succeeds.
    EXPECT_EQ(expanded["ok"]["prompt"],
              "On main for the release [blocked: Template command uses shell syntax (\";\"); inline commands run without "
              "a shell] [blocked: Template command 'printenv' is not in the allowed list]");
    EXPECT_EQ(expanded["ok"]["allowed_tools"], Json::array({"Bash(git:*)"}));
    EXPECT_EQ(expanded["ok"]["context_fork"], false);
    // Being inside the project is not enough: `package.json` lies in the project root, outside the
    // directories that skills may be read from.
    auto outside = h.call("expand_skill", {{"projectPath", project()}, {"sourcePath", project() + "/package.json"},
                                           {"arguments", ""}, {"cliSessionId", ""}});
    EXPECT_TRUE(outside["err"].get<std::string>().ends_with("' is outside allowed directories"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(AgentConfigBlackBox, McpServerFiles) {
    // The global file holds one server at the top level and another nested under this project's
    // path. Both start the same package with the same `/data` argument, once through `npx -y` with
    // a version and once through `npm exec`, which the merged list below relies on.
    write_text(dir / "home/.claude.json", R"({"mcpServers": {"fs": {"command": "npx", "args": ["-y", "@scope/fs@1.2", "/data"]}},
        "projects": {")" + project() + R"(": {"mcpServers": {"files": {"command": "npm", "args": ["exec", "@scope/fs", "/data"]}}}}})");
    write_text(dir / "home/.config/opencode/opencode.json", R"({"mcp": {"web": {"url": "https://example.com/mcp/?token=t"}}})");
    Harness h(options());
    // `command` has no meaning for an http server; the file comparison below shows that it is
    // dropped and only `type` and `url` are written.
    Json server = {{"name", "browser"}, {"scope", "project"}, {"serverType", "http"}, {"url", "https://example.com/mcp"},
                   {"command", "ignored"}};
    EXPECT_EQ(h.call("save_mcp_server", {{"projectPath", project()}, {"server", server}})["ok"], nullptr);
    // Compared byte for byte, which fixes the two-space indent, the key order and the missing
    // final newline.
    EXPECT_EQ(read_text(repo->path() / ".mcp.json"),
              "{\n  \"mcpServers\": {\n    \"browser\": {\n      \"type\": \"http\",\n      \"url\": \"https://example.com/mcp\"\n    }\n  }\n}");
    // Reuses the same object for a global server with the same address under another name. No
    // project path is needed for this scope.
    server["scope"] = "global";
    server["name"] = "docs";
    EXPECT_EQ(h.call("save_mcp_server", {{"server", server}})["ok"], nullptr);
    EXPECT_EQ(h.call("rename_mcp_server", {{"oldName", "fs"}, {"newName", "filesystem"}, {"scope", "global"}})["ok"], nullptr);
    auto servers = h.call("get_mcp_servers", {{"projectPath", project()}});
    ASSERT_TRUE(servers.contains("ok")) << dump_json(servers);
    // The top-level entry, the nested `files` entry and the two saved servers would make four, but
    // this command returns three. The merged list further down does show `files`.
    ASSERT_EQ(servers["ok"].size(), 3u);
    EXPECT_EQ(servers["ok"][0]["name"], "docs");
    EXPECT_EQ(servers["ok"][1]["name"], "filesystem");
    EXPECT_EQ(servers["ok"][2]["scope"], "project");
    // Removing `browser` leaves `docs` as the one Claude Code entry with this address, so the
    // provider list below has one name for each agent.
    EXPECT_EQ(h.call("delete_mcp_server", {{"projectPath", project()}, {"name", "browser"}, {"scope", "project"}})["ok"],
              nullptr);
    EXPECT_EQ(h.call("get_mcp_config_path", {{"scope", "global"}})["ok"], (dir / "home/.claude.json").string());
    EXPECT_EQ(h.call("get_mcp_config_path", {{"scope", "team"}})["err"], "Invalid scope: team");

    auto unified = h.call("list_project_mcp_servers", {{"projectPath", project()}});
    ASSERT_TRUE(unified.contains("ok")) << dump_json(unified);
    // OpenCode's address names the same server once its token and trailing slash are dropped.
    ASSERT_EQ(unified["ok"].size(), 2u);
    EXPECT_EQ(unified["ok"][0]["label"], "docs");
    EXPECT_EQ(unified["ok"][0]["detail"], "https://example.com/mcp");
    EXPECT_EQ(unified["ok"][0]["providers"], Json::parse(R"([{"agentId":"claude_code","name":"docs"},
                                                              {"agentId":"opencode","name":"web"}])"));
    EXPECT_EQ(unified["ok"][1]["label"], "filesystem");
    EXPECT_EQ(unified["ok"][1]["identity"], "stdio:fs\x01/data");
    EXPECT_EQ(unified["ok"][1]["providers"], Json::parse(R"([{"agentId":"claude_code","name":"filesystem"},
                                                              {"agentId":"claude_code","name":"files"}])"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(AgentConfigBlackBox, OneshotCommandsRunContained) {
    Harness h(options());
    // Must come before the override is set, while the application knows of no Claude binary.
    EXPECT_EQ(h.call("run_oneshot_command", {{"projectPath", project()}, {"args", {"-p", "hi"}}})["err"],
              "Claude binary not found");
    auto set = h.call("set_claude_binary_override", {{"path", (dir / "tools/claude").string()}});
    ASSERT_TRUE(set.contains("ok")) << dump_json(set);
    auto ran = h.call("run_oneshot_command", {{"projectPath", project()}, {"args", {"-p", "two words"}}});
    ASSERT_TRUE(ran.contains("ok")) << dump_json(ran);
    EXPECT_EQ(ran["ok"], Json::parse(R"({"stdout":"args: -p two words\n","stderr":"to stderr\n","exit_code":3})"));
    // The record of a run is gone by the time its answer arrives.
    EXPECT_EQ(ledger_records(dir / "data"), 0u);
    // Here the process could not be started at all because its working directory is missing, and
    // that is an "err".
    auto missing = h.call("run_oneshot_command", {{"projectPath", project() + "/missing"}, {"args", Json::array()}});
    EXPECT_EQ(missing["err"], "Failed to run command: No such file or directory (os error 2)");

    // Killed during a run: the record stays, and the next start ends the child.
    fs::path const pid_file = dir / "child.pid";
    // Sent without waiting for a reply, because the command sleeps for 30 seconds and the
    // application is to be killed before it answers.
    h.send_line(dump_json(Json{{"id", 99}, {"cmd", "run_oneshot_command"},
                               {"args", {{"projectPath", project()}, {"args", {"sleep", pid_file.string()}}}}}));
    // One deadline of 20 seconds covers both waits below, the one for the pid file and the one for
    // the record.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (read_text(pid_file).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The script writes its own pid and then replaces itself with `sleep` through `exec`, so this
    // number stays the pid of the sleeping process.
    pid_t const child = std::stoi(read_text(pid_file));
    ASSERT_TRUE(process_runs(child));
    // The child may write its pid before the application has recorded it.
    while (ledger_records(dir / "data") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ledger_records(dir / "data"), 1u);
    // SIGKILL cannot be caught, so the application gets no chance to stop the child or remove its
    // record.
    h.signal_and_wait(SIGKILL);
    EXPECT_TRUE(process_runs(child)) << "the child outlives the killed application";

    // Starts on the same data directory. The checks follow without a wait, so the leftover child
    // must be ended and its record removed by the time the constructor returns.
    Harness next(options());
    EXPECT_FALSE(process_runs(child));
    EXPECT_EQ(ledger_records(dir / "data"), 0u);
    EXPECT_EQ(next.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
