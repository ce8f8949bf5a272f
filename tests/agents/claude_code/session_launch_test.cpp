#include "agents/claude_code/session_launch.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agents/claude_code/cli_arguments.h"
#include "claude_session_fixture.h"
#include "process/login_path.h"
#include "storage/database.h"

namespace ravel::agents::claude_code::session_test {
namespace {

std::vector<std::string> words_after_program(test::FakeRun const& run) {
    auto argv = run.argv();
    return std::vector<std::string>(argv.begin() + 1, argv.end());
}

std::optional<std::string> word_after(std::vector<std::string> const& words, std::string_view flag) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == flag) return words[i + 1];
    return std::nullopt;
}

using LaunchTest = ClaudeSessionFixture;

TEST_F(LaunchTest, AnOrdinarySessionGetsItsCommandLineHooksAndEnvironment) {
    SessionConfig c = config();
    c.instructions = " Be brief. ";
    c.extra_instructions = "Use the worktree.";
    c.model = "opus";
    c.effort = "high";
    c.session_name = "Fix it";
    c.resume_cli_session_id = "cli-abc";
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/secretcap"}};
    env.unset("IS_SANDBOX");
    auto handle = spawn(std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();
    test::FakeRun const run = the_run();
    auto const words = words_after_program(run);

    std::vector<std::string> const fixed = claude_spawn_args(false, false);
    ASSERT_GE(words.size(), fixed.size());
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 9), fixed);
    EXPECT_EQ(word_after(words, "--mcp-config"),
              R"({"mcpServers":{"ravelthorn_project_context":{"type":"http","url":"http://127.0.0.1:9/pc-mcp/secretcap"}}})");
    fs::path const hooks = dir / "home" / ".ravelthorn";
    EXPECT_EQ(word_after(words, "--settings"),
              build_session_settings_json(HookScriptPaths{(hooks / "approval-hook.sh").string(),
                                                          (hooks / "title-hook.sh").string()}));
    EXPECT_EQ(word_after(words, "--effort"), "high");
    EXPECT_EQ(word_after(words, "--model"), "opus");
    EXPECT_EQ(word_after(words, "--append-system-prompt"),
              "Be brief.\n\nUse the worktree.\n\n" + std::string(question_block_instruction()));
    EXPECT_NE(std::find(words.begin(), words.end(), "--resume=cli-abc"), words.end());
    EXPECT_EQ(word_after(words, "--name"), "Fix it");
    EXPECT_TRUE(fs::exists(hooks / "approval-hook.sh"));
    EXPECT_TRUE(fs::exists(hooks / "title-hook.sh"));

    EXPECT_EQ(run.start["cwd"], workspace.string());
    Json const& e = run.start["env"];
    EXPECT_EQ(e.value("ENABLE_TOOL_SEARCH", ""), "auto:100");
    EXPECT_EQ(e.value("RAVELTHORN_APPROVAL_PORT", ""), "4242");
    EXPECT_EQ(e.value("RAVELTHORN_APPROVAL_TOKEN", ""), state->approval_state->access_token());
    EXPECT_EQ(e.value("RAVELTHORN_SESSION_ID", ""), session_id);
    EXPECT_EQ(e.value("PATH", ""), login_shell_path());
    EXPECT_EQ(e.value("HOME", ""), (dir / "home").string());
    EXPECT_FALSE(e.contains("CLAUDECODE"));
    EXPECT_FALSE(e.contains("CLAUDE_CODE_ENTRYPOINT"));
    EXPECT_FALSE(e.contains("RAVELTHORN_MANAGED_ORCHESTRATION"));
    EXPECT_FALSE(e.contains("IS_SANDBOX"));  // the product never lifts the CLI's root refusal

    // The CLI leads a process group of its own and is in the ledger.
    pid_t const pid = run.start["pid"];
    EXPECT_EQ(run.start["pgid"], pid);
    EXPECT_EQ(ledger_records(), 1u);
    EXPECT_EQ(handle.value()->process_registry_generation().size(), 36u);
    std::move(*handle.value()).shutdown();
    handle->reset();
    EXPECT_TRUE(group_gone(pid));
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(LaunchTest, WithoutAnApprovalGateTheCliKeepsItsOwnPermissionChecks) {
    struct Row {
        std::optional<std::uint16_t> port;
        bool token;
    };
    for (Row row : {Row{std::nullopt, true}, Row{4242, false}}) {
        fs::remove_all(records);
        fs::remove_all(dir / "home" / ".ravelthorn");
        if (!row.token) state->approval_state.reset();
        env.set("RAVELTHORN_APPROVAL_PORT", "1").set("RAVELTHORN_APPROVAL_TOKEN", "stale");
        auto handle = spawn(config(), row.port);
        ASSERT_TRUE(handle) << handle.error().message();
        auto const run = the_run();
        auto const words = words_after_program(run);
        EXPECT_EQ(std::find(words.begin(), words.end(), "--dangerously-skip-permissions"), words.end());
        EXPECT_EQ(word_after(words, "--settings"), R"({"alwaysThinkingEnabled":true,"showThinkingSummaries":true})");
        EXPECT_EQ(word_after(words, "--append-system-prompt"), std::string(question_block_instruction()));
        EXPECT_FALSE(run.start["env"].contains("RAVELTHORN_APPROVAL_PORT"));
        EXPECT_FALSE(run.start["env"].contains("RAVELTHORN_APPROVAL_TOKEN"));
        EXPECT_FALSE(fs::exists(dir / "home" / ".ravelthorn" / "approval-hook.sh"));
        std::move(*handle.value()).shutdown();
    }
}

TEST_F(LaunchTest, LockedDownSessionsInjectNoInternalServers) {
    SessionConfig c = config();
    c.response_only = true;
    c.workspace_path.reset();
    fs::create_directories(c.project_path);
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap"}};
    auto handle = spawn(std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();
    auto const run = the_run();
    auto const words = words_after_program(run);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 14), claude_spawn_args(true, false));
    EXPECT_EQ(std::count(words.begin(), words.end(), std::string("--mcp-config")), 1);
    EXPECT_EQ(run.start["cwd"], (dir / "project").string());
    std::move(*handle.value()).shutdown();
}

TEST_F(LaunchTest, PreCheckFailuresCarryTheirTextsAndBuildNothing) {
    // No application state.
    {
        test::FakeShell bare;
        CommandContext bare_app{bare, pool};
        ClaudeCodeAdapter adapter(settings());
        auto r = adapter.spawn_session(bare_app, *fake, 4242, config());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Spawn failed: Ravelthorn app state is unavailable");
    }
    // A binary that does not exist.
    auto missing = spawn(config(), 4242, (dir / "nope" / "claude").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Spawn failed: Claude CLI error: Failed to spawn: No such file or directory (os error 2)");
    EXPECT_EQ(ledger_records(), 0u);
}

// A session that an orchestration step owns.
struct ManagedLaunchTest : ClaudeSessionFixture {
    void SetUp() override {
        ClaudeSessionFixture::SetUp();
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute(fmt::format(
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('{}', 'run', 'step', 1, 'agent_turn', 0)",
            session_id)));
    }
};

TEST_F(ManagedLaunchTest, RefusalsComeBeforeAnythingIsWritten) {
    struct Row {
        std::optional<std::uint16_t> port;
        std::optional<std::string> resume;
        std::optional<std::string> version;
        std::string message;
    };
    Row const rows[] = {
        {std::nullopt, std::nullopt, "2.1.348", "Spawn failed: Managed Claude orchestration requires the backend approval server"},
        {4242, "cli-x", "2.1.348", "Spawn failed: Managed Claude orchestration cannot resume an ambient CLI conversation"},
        {4242, std::nullopt, "2.1.206",
         "Spawn failed: Managed orchestration requires Claude Code 2.1.207 or newer for fail-closed tool isolation; "
         "detected 2.1.206"},
        {4242, std::nullopt, std::nullopt,
         "Spawn failed: Managed orchestration requires a verifiable Claude Code version of at least 2.1.207"},
    };
    for (auto const& row : rows) {
        cli_version = row.version ? SemVer::parse(*row.version) : std::nullopt;
        SessionConfig c = config();
        c.resume_cli_session_id = row.resume;
        auto r = spawn(std::move(c), row.port);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.message);
    }
    EXPECT_FALSE(fs::exists(dir / "home" / ".ravelthorn"));
    EXPECT_TRUE(test::read_fake_runs(records).empty());
}

TEST_F(ManagedLaunchTest, TheCliRunsLockedDownInAPrivateHome) {
    test::write_text(dir / "home" / ".claude.json", R"({"oauthAccount":{"id":1},"mcpServers":{"x":{"command":"y"}}})");
    env.set("https_proxy", "http://proxy").set("TERM", "xterm");
    SessionConfig c = config();
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap"}};
    // The managed environment keeps none of the fake's settings: a wrapper gives them back.
    fs::path const wrapper = dir / "bin" / "claude-managed";
    test::write_text(wrapper, "#!/bin/sh\nexport FAKE_CLAUDE_RECORD='" + records.string() + "' FAKE_CLAUDE_SCENARIO='" +
                                  scenarios.string() + "'\nexec '" + *fake + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms(0755));
    auto handle = spawn(std::move(c), 4242, wrapper.string());
    ASSERT_TRUE(handle) << handle.error().message();
    auto const run = the_run();
    auto const words = words_after_program(run);
    ASSERT_GE(words.size(), 18u);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 18), claude_spawn_args(false, true));
    EXPECT_EQ(std::count(words.begin(), words.end(), std::string("--mcp-config")), 1);

    Json const& e = run.start["env"];
    fs::path const home = e.value("HOME", "");
    EXPECT_TRUE(home.filename().string().starts_with("ravelthorn-managed-claude-"));
    EXPECT_EQ(test::read_text(home / ".claude.json"), R"({"oauthAccount":{"id":1}})");
    EXPECT_EQ(e.value("RAVELTHORN_MANAGED_ORCHESTRATION", ""), "1");
    EXPECT_EQ(e.value("RAVELTHORN_APPROVAL_PORT", ""), "4242");
    EXPECT_EQ(e.value("RAVELTHORN_APPROVAL_TOKEN", ""), state->approval_state->access_token());
    EXPECT_EQ(e.value("RAVELTHORN_SESSION_ID", ""), session_id);
    EXPECT_EQ(e.value("ENABLE_TOOL_SEARCH", ""), "auto:100");
    EXPECT_EQ(e.value("https_proxy", ""), "http://proxy");
    EXPECT_FALSE(e.contains("TERM"));
    EXPECT_EQ(e.value("XDG_CONFIG_HOME", ""), (home / ".config").string());

    pid_t const pid = run.start["pid"];
    std::move(*handle.value()).shutdown();
    handle->reset();
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace ravel::agents::claude_code::session_test
