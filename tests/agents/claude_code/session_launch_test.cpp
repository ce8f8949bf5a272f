/*
 * Starts sessions against a fake CLI that records its arguments, environment and events, then
 * compares the record with what the launch should have handed over. A test first shapes the
 * fixture's config, environment, scenario, registrar or application state, then spawns, and reads
 * the recorded run back. That order matters, because the child takes its environment and scenario
 * from what is in place when it starts. Failed launches are judged by their message text and by
 * what they leave behind: processes, ledger records, files. The managed tests reuse the same
 * fixture with one database row that gives the session to an orchestration step.
 */
#include "agents/claude_code/session_launch.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "agents/claude_code/cli_arguments.h"
#include "approval/server/approval_server.h"
#include "http/loopback_server.h"
#include "claude_session_fixture.h"
#include "process/login_path.h"
#include "storage/database.h"
#include "support/command_lines.h"
#include "support/stranded_temporaries.h"

namespace ravel::agents::claude_code::session_test {
namespace {

// Drops argv[0], so indexes into the result count from the first real argument. The run must have
// recorded at least the program name, since begin() + 1 on an empty list is undefined.
std::vector<std::string> words_after_program(test::FakeRun const& run) {
    auto argv = run.argv();
    return std::vector<std::string>(argv.begin() + 1, argv.end());
}

// Gives the word after the first exact match of the flag, so {"--effort", "high"} yields "high"
// for "--effort". A flag that is absent or stands last yields nullopt. Writing the bound as i + 1
// < size() also keeps an empty list from wrapping around. Joined forms such as "--resume=cli-abc"
// do not match and need a plain find.
std::optional<std::string> word_after(std::vector<std::string> const& words, std::string_view flag) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == flag) return words[i + 1];
    return std::nullopt;
}

using LaunchTest = ClaudeSessionFixture;

TEST_F(LaunchTest, AnOrdinarySessionGetsItsCommandLineHooksAndEnvironment) {
    SessionConfig c = config();
    // The spaces around the text are deliberate: the system prompt expected further down has them
    // trimmed.
    c.instructions = " Be brief. ";
    c.extra_instructions = "Use the worktree.";
    c.model = "opus";
    c.effort = "high";
    c.session_name = "Fix it";
    c.resume_cli_session_id = "cli-abc";
    // A capability no other process of the machine can hold by chance.
    std::string const capability = fmt::format("cap{}x{}", ::getpid(), session_id);
    std::string const url = "http://127.0.0.1:9/pc-mcp/" + capability;
    c.internal_mcp_servers = {{"ravelthorn_project_context", url}};
    // Cleared in the parent, so that the check for its absence in the child shows the launch did
    // not add it, whatever environment the tests run in.
    env.unset("IS_SANDBOX");
    scenario({Json{{"hang", true}}});  // stays up until shutdown
    auto handle = spawn(std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();
    test::FakeRun const run = the_run();
    auto const words = words_after_program(run);

    std::vector<std::string> const fixed = claude_spawn_args(false, false);
    ASSERT_GE(words.size(), fixed.size());
    // The literal 9 pins the length of the fixed list as well: if claude_spawn_args returned more
    // words, the two vectors would differ in size and the comparison would fail.
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 9), fixed);
    // The servers' document reaches the CLI through the path it is given,
    // while no command line of the machine shows the capability.
    EXPECT_EQ(word_after(words, "--mcp-config"), "/dev/fd/3");
    // Waits for either outcome, so that a failed read ends the wait at once and the assertion
    // below can print the recorded events.
    auto const read_run = test::wait_for_fake_run(records, [](test::FakeRun const& r) {
        return r.event("mcp_config") || r.event("mcp_config_unreadable");
    });
    ASSERT_TRUE(read_run);
    auto const read = read_run->event("mcp_config");
    ASSERT_TRUE(read) << "the CLI could not read its --mcp-config: " << dump_json(Json(read_run->events));
    EXPECT_EQ(read->value("mcp_config", ""),
              R"({"mcpServers":{"ravelthorn_project_context":{"type":"http","url":")" + url + R"("}}})");
    // This has to run while the CLI is still up, which the hang step ensures. After shutdown an
    // empty list would prove nothing about its command line.
    EXPECT_EQ(test::processes_showing(capability), std::vector<pid_t>{});
    fs::path const hooks = dir / "home" / ".ravelthorn";
    EXPECT_EQ(word_after(words, "--settings"),
              build_session_settings_json(HookScriptPaths{(hooks / "approval-hook.sh").string(),
                                                          (hooks / "title-hook.sh").string()}));
    EXPECT_EQ(word_after(words, "--effort"), "high");
    EXPECT_EQ(word_after(words, "--model"), "opus");
    // The three parts are joined by blank lines in a fixed order: the session's instructions, the
    // extra instructions, then the question block.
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
    // Being its own group leader makes the pid double as the group id, which is how
    // group_gone(pid) uses it after the shutdown.
    EXPECT_EQ(run.start["pgid"], pid);
    EXPECT_EQ(ledger_records(), 1u);
    EXPECT_EQ(handle.value()->process_registry_generation().size(), 36u);
    std::move(*handle.value()).shutdown();
    handle->reset();
    EXPECT_TRUE(group_gone(pid));
    EXPECT_EQ(ledger_records(), 0u);
}

// The gate needs both a port and a token. Each row takes one of them away and expects the same
// result: no permission-skipping flag, no approval variables, no approval hook script and settings
// without hooks.
TEST_F(LaunchTest, WithoutAnApprovalGateTheCliKeepsItsOwnPermissionChecks) {
    struct Row {
        std::optional<std::uint16_t> port;
        bool token;
    };
    // The row without a token must stay last: it resets the approval state, and nothing in the
    // loop restores it for a later row.
    for (Row row : {Row{std::nullopt, true}, Row{4242, false}}) {
        // Clearing the records leaves the_run() only this row's run to find, and clearing the home
        // means a hook script found below could only come from this row.
        fs::remove_all(records);
        fs::remove_all(dir / "home" / ".ravelthorn");
        if (!row.token) state->approval_state.reset();
        // Stale values in the parent show that the launch removes inherited approval variables and
        // does not merely refrain from setting them.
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
    // With no workspace path the CLI is expected to run in the project directory, which is created
    // here because a process cannot start in a directory that does not exist.
    c.workspace_path.reset();
    fs::create_directories(c.project_path);
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap"}};
    auto handle = spawn(std::move(c));
    ASSERT_TRUE(handle) << handle.error().message();
    auto const run = the_run();
    auto const words = words_after_program(run);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 14), claude_spawn_args(true, false));
    // The config names an internal server, yet exactly one --mcp-config may appear on the command
    // line.
    EXPECT_EQ(std::count(words.begin(), words.end(), std::string("--mcp-config")), 1);
    EXPECT_EQ(run.start["cwd"], (dir / "project").string());
    std::move(*handle.value()).shutdown();
}

TEST_F(LaunchTest, PreCheckFailuresCarryTheirTextsAndBuildNothing) {
    // No application state.
    {
        // The adapter is called directly with a context around a bare shell, because the fixture's
        // spawn helper would supply the prepared application state.
        test::FakeShell bare;
        CommandContext bare_app{bare, pool};
        ClaudeCodeAdapter adapter(settings());
        auto r = adapter.spawn_session(bare_app, *fake, 4242, config());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Spawn failed: Ravelthorn app state is unavailable");
    }
    // A binary that does not exist.
    auto missing = spawn(config(), 4242, (dir / "nope" / "claude").string());
    // The system's own error reaches the message: os error 2 is ENOENT. Since no process came to
    // exist, the ledger must stay empty too.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Spawn failed: Claude CLI error: Failed to spawn: No such file or directory (os error 2)");
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(LaunchTest, AFailedRegistrationLeavesNoProcessBehind) {
    // The fake starts a sleep of its own, which gives the process group a second member. Ending
    // the CLI alone would leave that child running and fail the group check below.
    scenario({Json{{"spawn", "sleep 600"}}, Json{{"hang", true}}});
    registrar->refuse_registration = true;
    auto r = spawn(config());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "Spawn failed: Claude CLI error: Could not register spawned Claude CLI for crash recovery: "))
        << r.error().message();
    EXPECT_NE(r.error().message().find("the ledger is read-only"), std::string::npos);
    pid_t const pid = static_cast<pid_t>(registrar->refused_pid.load());
    // Without a real pid from the refused registration, the group check below would say nothing
    // about the launched process.
    ASSERT_GT(pid, 0);
    // Not a member left, not even a zombie: the CLI and its group were ended and reaped.
    EXPECT_TRUE(group_gone(pid));
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(LaunchTest, TheCliIsInTheLedgerBeforeItIsUsed) {
    // At its first input line the CLI looks at the ledger.
    scenario({Json{{"expect", "user"}},
              Json{{"snapshot_dir", "${env:RAVELTHORN_APP_DATA_DIR}/process-ownership/v1"}, {"save_as", "ledger"}},
              Json{{"hang", true}}});
    auto handle = spawn(config());
    ASSERT_TRUE(handle) << handle.error().message();
    // The fake takes its snapshot only after this message arrives, so a record found in it was
    // written before the CLI handled its first input.
    ASSERT_TRUE(handle.value()->send_user_message("first"));
    auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.event("snapshot").has_value(); });
    ASSERT_TRUE(run);
    std::int64_t const pid = run->start["pid"];
    bool recorded = false;
    Json const snapshot = *run->event("snapshot");
    // Files that are not JSON, or that describe another process or session, are passed over. One
    // record must carry both the CLI's pid and this session's id.
    for (auto const& [name, text] : snapshot["files"].items()) {
        auto record = parse_json(text.get<std::string>());
        if (record && (*record)["child"]["pid"] == pid && (*record)["sessionId"] == session_id) recorded = true;
    }
    EXPECT_TRUE(recorded) << dump_json(snapshot);
    std::move(*handle.value()).shutdown();
}

TEST_F(LaunchTest, TheHooksReachTheApprovalServerFromAHomeTheShellWouldInterpret) {
    // The hook commands name scripts under this home.
    fs::path const home = dir / "h$HOME \"q\" `false` it's";
    // In an unquoted or badly quoted command the shell would expand $HOME, run the backticks,
    // split at the spaces and trip over the quotes. The hooks work only if their paths survive as
    // literal text.
    fs::create_directories(home);
    env.set("HOME", home.string());
    state->approval_state->set_app_handle(app);
    auto server = approval::start_approval_server(state->approval_state);
    ASSERT_TRUE(server) << server.error();
    SessionInfo info;
    info.id = session_id;
    info.project_path = workspace.string();
    state->sessions.lock()->emplace(session_id, info);

    // The steps run in order. Read must be allowed without asking, since the test answers a single
    // request and expects the first one to be for Bash. The prompt hook then supplies the title.
    scenario({Json{{"hook", "PreToolUse"},
                   {"input", {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/etc/hostname"}}}}},
                   {"save_as", "read"}},
              Json{{"hook", "PreToolUse"},
                   {"input", {{"tool_name", "Bash"}, {"tool_input", {{"command", "rm -rf build"}}}}},
                   {"save_as", "bash"}},
              Json{{"hook", "UserPromptSubmit"}, {"input", {{"prompt", "Name this session please"}}}},
              Json{{"hang", true}}});
    // Passes the port the server really listens on, as these hooks make live calls to it.
    auto handle = spawn(config(), (*server)->port());
    ASSERT_TRUE(handle) << handle.error().message();

    // The Bash call is put to the user, who refuses it.
    ASSERT_TRUE(shell->wait_for_events("tool-approval-request", 1, 30s));
    Json const request = shell->events("tool-approval-request").at(0).payload;
    EXPECT_EQ(request["wexelSessionId"], session_id);
    EXPECT_EQ(request["toolName"], "Bash");
    // The answer has to come before the wait for three hook events: the Bash decision depends on
    // it, and the prompt hook runs after that.
    ASSERT_TRUE(state->approval_state->resolve(request["requestId"], false, std::string("not now")));

    auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) {
        return std::count_if(r.events.begin(), r.events.end(), [](Json const& e) { return e.contains("hook"); }) == 3;
    }, 30s);
    ASSERT_TRUE(run);
    std::vector<Json> hooks;
    for (auto const& e : run->events)
        if (e.contains("hook")) hooks.push_back(e);
    EXPECT_EQ(hooks[0]["decision"], "allow") << dump_json(hooks[0]);
    EXPECT_EQ(hooks[1]["decision"], "deny") << dump_json(hooks[1]);
    auto title = parse_json(hooks[2]["stdout"].get<std::string>());
    ASSERT_TRUE(title) << dump_json(hooks[2]);
    EXPECT_EQ((*title)["hookSpecificOutput"]["sessionTitle"], "Name this session please");
    std::move(*handle.value()).shutdown();
    (*server)->stop();
}

// A session that an orchestration step owns.
struct ManagedLaunchTest : ClaudeSessionFixture {
    // The base set-up comes first because it provides the directory, environment and database used
    // here. TMPDIR moves under the test's directory so that leftover private homes can be counted
    // without meeting those of other processes. The database guard is released on return, before a
    // test spawns.
    void SetUp() override {
        ClaudeSessionFixture::SetUp();
        fs::create_directories(dir / "tmp");
        env.set("TMPDIR", (dir / "tmp").string());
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
    // Each row breaks one condition and keeps the others valid, so its message can have only one
    // cause. Version 2.1.206 sits just below the required 2.1.207, and an absent version is
    // refused too.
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
    // Checked once after the loop, as anything written by one of the rows would still be there.
    EXPECT_FALSE(fs::exists(dir / "home" / ".ravelthorn"));
    EXPECT_TRUE(test::read_fake_runs(records).empty());
}

TEST_F(ManagedLaunchTest, TheCliRunsLockedDownInAPrivateHome) {
    // The private copy must keep the account entry and drop mcpServers, so servers configured in
    // the user's home do not reach the managed CLI.
    test::write_text(dir / "home" / ".claude.json", R"({"oauthAccount":{"id":1},"mcpServers":{"x":{"command":"y"}}})");
    // One variable that must pass into the managed environment and one that must not.
    env.set("https_proxy", "http://proxy").set("TERM", "xterm");
    SessionConfig c = config();
    c.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:9/pc-mcp/cap"}};
    // The managed environment keeps none of the fake's settings: a wrapper gives them back.
    fs::path const wrapper = dir / "bin" / "claude-managed";
    // The exec replaces the shell with the fake, so the recorded pid is that of the spawned
    // process itself, and "$@" hands the arguments on unchanged.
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
    EXPECT_TRUE(test::temporary_made_for(home.filename().native(), "ravelthorn-managed-claude-"));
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
    EXPECT_FALSE(fs::exists(home));  // gone with the shutdown, before the handle is
    handle->reset();
    EXPECT_TRUE(group_gone(pid));
}

TEST_F(ManagedLaunchTest, AFailureAfterThePrivateHomeExistsDeletesIt) {
    // Counts the entries under TMPDIR that carry the private home's prefix; each match adds one.
    auto homes_left = [&] {
        std::size_t n = 0;
        for (auto const& e : fs::directory_iterator(dir / "tmp"))
            n += test::temporary_made_for(e.path().filename().native(), "ravelthorn-managed-claude-");
        return n;
    };
    // The hook scripts cannot be written.
    test::write_text(dir / "home" / ".ravelthorn", "a file where the directory belongs");
    auto hooks_failed = spawn(config());
    ASSERT_FALSE(hooks_failed);
    EXPECT_TRUE(hooks_failed.error().message().starts_with("Spawn failed: Claude CLI error: Failed to create ~/.ravelthorn: "))
        << hooks_failed.error().message();
    EXPECT_EQ(homes_left(), 0u);
    // The hook scripts are written before the CLI starts, so this failure leaves no recorded run.
    EXPECT_TRUE(test::read_fake_runs(records).empty());
    // With the blocking file gone, the next launch gets past the hook scripts and fails at
    // registration instead.
    fs::remove(dir / "home" / ".ravelthorn");

    // The ledger refuses the CLI.
    registrar->refuse_registration = true;
    auto refused = spawn(config());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Could not register spawned Claude CLI for crash recovery"),
              std::string::npos);
    EXPECT_EQ(homes_left(), 0u);
    // This time a process did start, so its group must be gone as well as the private home.
    EXPECT_TRUE(group_gone(static_cast<pid_t>(registrar->refused_pid.load())));
}

}  // namespace
}  // namespace ravel::agents::claude_code::session_test
