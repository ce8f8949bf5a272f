// The real OpenAI Codex CLI (the pinned npm version) started as a session by
// the Codex adapter, its model provider pointed at a fake Responses API on
// 127.0.0.1: the app-server accepts the launch arguments, the handshake,
// discovery and thread start; a prompt runs as a turn whose text reaches
// the session's chat channel; a command the model asks to run with raised
// permissions waits for the user's decision; a paused session resumes its
// thread; shutdown reaps the Node wrapper and the native binary it starts;
// the sign-in probe follows `codex login`; MCP scoping and a model change
// reach the CLI, and so does a model or effort change.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "agents/codex/auth_probe.h"
#include "agents/codex/codex_adapter.h"
#include "agents/codex/process_handle.h"
#include "agents/codex/rollout.h"
#include "agents/registry.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "session/session_pause.h"
#include "session/session_resume.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "support/fake_responses_api.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/real_codex_cli.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One live process as /proc shows it.
struct ProcEntry {
    pid_t pid = 0;
    char state = '?';
    std::string exe;  ///< file name of /proc/<pid>/exe ("" when unreadable)
};

// The processes of a process group, zombies included (state 'Z').
std::vector<ProcEntry> process_group_members(pid_t pgid) {
    std::vector<ProcEntry> out;
    // With an error code, a /proc that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string const name = entry.path().filename().string();
        // Processes are the entries with all-digit names. The check also ensures that std::stol
        // below gets a number.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may vanish between the listing and this read. The text is then empty, no ')'
        // is found and the entry is skipped.
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself contain spaces or ')', so the
        // fields are counted from the last one. For "42 (a) b) S 7 40" the rest is " S 7 40":
        // state S, parent 7, group 40.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = '?';
        long ppid = 0, pgrp = 0;
        // The parent id is read just to step over it to the group id.
        if (!(fields >> state >> ppid >> pgrp) || pgrp != pgid) continue;
        ProcEntry p{static_cast<pid_t>(std::stol(name)), state, {}};
        // A link that cannot be read, as for a zombie, gives an empty path and so an empty name;
        // the error itself is ignored.
        p.exe = fs::read_symlink(entry.path() / "exe", ec).filename().string();
        out.push_back(std::move(p));
    }
    return out;
}

// Whether a process of that id still exists and is not a zombie.
bool process_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    // A missing process leaves the text empty, which ends here as not alive. The length check
    // keeps the index below in range.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    // The state letter follows the last ')' and one space: in "42 (node) S 1" the ')' is at index
    // 8 and the S at 10. A zombie has ended and just waits to be reaped, so it does not count as
    // alive.
    return stat[close + 2] != 'Z';
}

// The NUL-separated arguments of a process.
std::vector<std::string> process_arguments(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    // /proc ends each argument with a NUL, so splitting there keeps spaces and empty arguments
    // intact. A process that is gone gives an empty list.
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

// Fixture for Codex sessions in a throwaway home, git repository and database. SetUp leaves the
// CLI signed out on purpose: started signs in and then spawns, while spawn alone shows how an
// unsigned CLI is treated. Tests send prompts with run_turn, read the results back from the fake
// shell's events and the fake API's requests, and end with shut_down.
struct RealCodexSession : ::testing::Test {
    // Looked up before the environment changes: the cache folder follows HOME.
    test::RealCodexCliLookup lookup = test::find_real_codex_cli();
    test::RealCodexCli cli;
    test::TempDir dir;
    std::unique_ptr<test::CodexHomeDir> home_dir;
    fs::path codex_home;
    fs::path workspace = dir / "work";
    test::ScopedEnv env;
    test::FakeResponsesApi api;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    // Built from *shell and pool, so it has to stay declared after both.
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    bool signed_in = false;

    void SetUp() override {
        cli = RAVEL_REQUIRE_REAL_CODEX_CLI(lookup);
        ::signal(SIGPIPE, SIG_IGN);
        home_dir = std::make_unique<test::CodexHomeDir>();
        codex_home = home_dir->path();
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "home");
        // Comes before the repository is made, so that its commit already runs under the isolated
        // git configuration.
        test::isolate_git_config();
        test::GitRepo repo(workspace);
        repo.write("README.md", "A repository for the session.\n");
        repo.commit_all("first");
        api.set_reply("Hello from the fake provider.");
        // HOME and CODEX_HOME lead the CLI to the throwaway folders. OPENAI_API_KEY is removed so
        // that a key from the surrounding environment cannot influence the sign-in tests.
        env.set("HOME", (dir / "home").string())
            .set("CODEX_HOME", codex_home.string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set(test::kFakeProviderKeyVariable, test::kFakeProviderKey)
            .unset("OPENAI_API_KEY")
            .unset("ZQ_CODEX_WIRE_LOG");
        test::write_codex_config(codex_home, api.base_url(), "fake-model");
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
    }

    void TearDown() override {
        state.reset();
        // Pool tasks get up to 15 s to finish before the fixture's members are destroyed; a
        // timeout is not reported.
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
    }

    void sign_in() {
        // Runs the login at most once per test after it has succeeded. A failed login leaves the
        // flag unset.
        if (signed_in) return;
        auto failed = test::codex_login_with_api_key(cli, codex_home);
        // The returned optional holds the failure text, so an empty one means success.
        ASSERT_FALSE(failed) << *failed;
        signed_in = true;
    }

    static CodexLaunchSettings launch_settings() {
        CodexLaunchSettings settings = default_codex_launch_settings();
        settings.request_limit = 30s;
        return settings;
    }

    SessionConfig config() {
        SessionConfig c;
        // A fresh id per call, so two configs from one test are two separate sessions. A test that
        // needs the id beforehand reads it from the config.
        c.session_id = uuid_v4();
        c.project_path = workspace.string();
        c.workspace_path = workspace.string();
        return c;
    }

    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn(SessionConfig c) {
        CodexAdapter adapter(launch_settings());
        // No approval port is passed, unlike in the Claude Code sessions: Codex approvals are
        // answered through the handle with respond_to_approval. The result is returned unchecked
        // so that a test can expect a refusal.
        return adapter.spawn_session(app, cli.binary.string(), std::nullopt, std::move(c));
    }

    // Signs in and starts a session; null, with the failure recorded, when
    // it did not start.
    std::unique_ptr<AgentProcessHandle> started(SessionConfig c) {
        sign_in();
        auto handle = spawn(std::move(c));
        // Not fatal, because the function returns a value; callers assert on the returned pointer
        // before using it.
        EXPECT_TRUE(handle) << (handle ? std::string() : handle.error().message());
        return handle ? std::move(*handle) : nullptr;
    }

    static CodexProcessHandle& codex(std::unique_ptr<AgentProcessHandle>& h) {
        // The cast is unchecked. It holds because the handles here come from a CodexAdapter, and
        // it needs a non-null pointer. The reference survives moving the unique_ptr, but not
        // resetting it.
        return static_cast<CodexProcessHandle&>(*h);
    }

    std::vector<Json> chat_events(std::string const& session_id, std::string_view type) const {
        std::vector<Json> out;
        for (auto const& e : shell->events("codex-chat-" + session_id))
            if (e.payload.value("type", "") == type) out.push_back(e.payload);
        return out;
    }

    // Sends a prompt and waits for the turn_complete it brings.
    void run_turn(CodexProcessHandle& handle, std::string prompt) {
        // Counted before the prompt goes out, so earlier turns do not satisfy the wait: in a
        // second turn before is 1 and the wait ends at 2.
        auto const before = chat_events(handle.session_id(), "turn_complete").size();
        ASSERT_TRUE(handle.send_user_message(std::move(prompt)));
        ASSERT_TRUE(test::eventually(
            [&] { return chat_events(handle.session_id(), "turn_complete").size() > before; }, 60s))
            << "no turn_complete";
    }

    static void shut_down(std::unique_ptr<AgentProcessHandle>& handle) {
        // Shutdown has two steps: the first returns a callable, and calling it does the work and
        // reports success. The handle is kept until is_running has been checked, then released, so
        // references obtained through codex() end here.
        auto shutdown = handle->prepare_detached_shutdown();
        ASSERT_TRUE(shutdown) << shutdown.error();
        EXPECT_TRUE((*shutdown)());
        EXPECT_FALSE(handle->is_running());
        handle.reset();
    }
};

TEST_F(RealCodexSession, RunsATurnInAGitRepositoryAgainstTheFakeResponsesApi) {
    auto handle = started(config());
    ASSERT_TRUE(handle);
    auto& session = codex(handle);
    std::string const session_id = session.session_id();
    // No wait is needed: when the spawn returns, the thread has already been started.
    ASSERT_TRUE(session.thread_state()->thread_id());
    EXPECT_EQ(chat_events(session_id, "capabilities_discovered").size(), 1u);
    // The Codex thread id is what the application stores as the CLI's session id for this session.
    EXPECT_EQ(state->cli_session_ids.lock()->at(session_id), *session.thread_state()->thread_id());

    run_turn(session, "Please say hello.");
    std::string text;
    for (auto const& delta : chat_events(session_id, "text_delta")) text += delta.value("text", "");
    // Compared for equality, so a lost or repeated delta would fail the test.
    EXPECT_EQ(text, "Hello from the fake provider.");
    EXPECT_EQ(chat_events(session_id, "turn_complete").at(0)["stop_reason"], "completed");
    auto requests = api.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(test::last_user_input_text(requests.back()), "Please say hello.");
    EXPECT_EQ(requests.back().value("model", ""), "fake-model");
    // The key that SetUp put into the environment has to arrive at the provider as the bearer
    // token.
    EXPECT_EQ(api.authorizations().back(), std::string("Bearer ") + test::kFakeProviderKey);
    EXPECT_TRUE(session.thread_state()->is_process_idle());

    // A plain request to the app-server, made outside a turn to show that the connection still
    // answers.
    auto account = session.codex_rpc("account/read", Json::object());
    ASSERT_TRUE(account) << account.error().message();
    EXPECT_TRUE(account->is_object());

    shut_down(handle);
}

// The model asks to run a command outside the sandbox; the app-server asks
// the user; the decision decides whether the command runs.
TEST_F(RealCodexSession, AnEscalatedCommandRunsOnlyWhenTheUserApprovesIt) {
    auto handle = started(config());
    ASSERT_TRUE(handle);
    auto& session = codex(handle);
    std::string const session_id = session.session_id();
    // Set before the first prompt, so both commands are judged under the same policy.
    ASSERT_TRUE(session.set_codex_policy({CodexSandbox::WorkspaceWrite, CodexApproval::Untrusted, false}));

    struct Case {
        char const* file;
        bool approve;
    };
    // Two file names, so the file from the approved case cannot be mistaken for a result of the
    // denied one.
    Case const cases[] = {{"approved.txt", true}, {"denied.txt", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path const target = workspace / c.file;
        // Queued before the prompt, so the fake model answers it with this tool call instead of
        // text.
        api.queue_function_call("exec_command", {{"cmd", "touch " + target.string()},
                                                 {"workdir", workspace.string()},
                                                 {"sandbox_permissions", "require_escalated"},
                                                 {"justification", "The test needs this file."}});
        // Events of both cases pile up, so each wait compares with the count at its start. In the
        // second case one request already exists and the wait needs a second.
        auto const asked_before = shell->events("tool-approval-request").size();
        auto const turns_before = chat_events(session_id, "turn_complete").size();
        ASSERT_TRUE(session.send_user_message(std::string("Create ") + c.file));
        ASSERT_TRUE(test::eventually(
            [&] { return shell->events("tool-approval-request").size() > asked_before; }, 60s))
            << "the app-server asked for no approval";
        // The wait above has seen a new request, so the last one belongs to this case. Its
        // requestId ties the decision to the waiting command.
        Json const request = shell->events("tool-approval-request").back().payload;
        EXPECT_FALSE(fs::exists(target)) << "ran before the decision";
        auto delivered = session.respond_to_approval(request.value("requestId", ""), c.approve, std::nullopt);
        ASSERT_TRUE(delivered) << delivered.error().message();
        ASSERT_TRUE(test::eventually([&] { return chat_events(session_id, "turn_complete").size() > turns_before; },
                                     60s))
            << "no turn_complete after the decision";
        // Checked after turn_complete, when the command has either run or been refused:
        // approved.txt must exist and denied.txt must not.
        EXPECT_EQ(fs::exists(target), c.approve);
    }
    shut_down(handle);
}

// Pausing ends the app-server; resuming through the session command finds
// the pinned CLI on PATH and reopens the same thread, whose rollout the CLI
// wrote under CODEX_HOME/sessions, with the earlier turn in its history.
TEST_F(RealCodexSession, PauseAndResumeContinueTheSameThread) {
    fs::path const bin_dir = cli.binary.parent_path();
    // The folder goes in front of the old PATH, so detection meets the pinned CLI before another
    // installed one.
    env.set("PATH", bin_dir.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));
    auto adapter = std::make_shared<CodexAdapter>(launch_settings());
    auto detected = adapter->detect_binary();
    ASSERT_TRUE(detected) << detected.error().message();
    // Both paths are resolved first, so a symlink in the folder does not count as a difference.
    EXPECT_EQ(fs::weakly_canonical(*detected), fs::weakly_canonical(cli.binary));
    // Holds the test's own adapter, so the resumed session is launched with the same settings as
    // the first.
    AdapterRegistry registry({adapter});

    SessionConfig c = config();
    std::string const session_id = c.session_id;
    // Pause and resume are given just the session's id, so its data must already be stored under
    // it. This test spawns through the adapter directly and therefore writes the database row and
    // the in-memory entry itself.
    ASSERT_TRUE(insert_session(*state->db, {session_id, "Resumed", workspace.string(), "connected",
                                            "2026-01-01T00:00:00Z", std::nullopt, 0, "codex"}));
    SessionInfo info;
    info.id = session_id;
    info.agent_id = AgentId::Codex;
    info.name = "Resumed";
    info.project_path = workspace.string();
    info.workspace_path = workspace.string();
    info.status = SessionStatus::Connected;
    info.isolation = "shared";
    state->sessions.lock()->insert_or_assign(session_id, info);

    auto handle = started(std::move(c));
    ASSERT_TRUE(handle);
    // Copied out now, because the handle is given away and its process ends before the comparison.
    std::string const thread_id = codex(handle).thread_state()->thread_id().value_or("");
    ASSERT_FALSE(thread_id.empty());
    run_turn(codex(handle), "Remember the word teapot.");
    // Pausing looks the process up in this map. The local handle is null from here on.
    state->process_handles.lock()->insert_or_assign(session_id, std::move(handle));

    auto paused = session::pause_session_process(*state, pool, session_id);
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(state->sessions.lock()->at(session_id).status, SessionStatus::Idle);
    EXPECT_FALSE(state->process_handles.lock()->contains(session_id));
    // The thread's record has to outlive the process, since resuming reopens it from there.
    EXPECT_TRUE(rollout::rollout_exists(thread_id));
    EXPECT_TRUE(fs::exists(codex_home / "sessions"));

    auto resumed = session::resume_session_process(app, *state, session_id, std::nullopt, registry);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(state->sessions.lock()->at(session_id).status, SessionStatus::Connected);
    std::unique_ptr<AgentProcessHandle> again;
    {
        // The handle is moved out and its entry erased under one lock, so no emptied entry is left
        // visible. The block ends the lock before the next turn runs.
        auto handles = state->process_handles.lock();
        ASSERT_TRUE(handles->contains(session_id));
        again = std::move(handles->at(session_id));
        handles->erase(session_id);
    }
    // An equal id shows that the thread was reopened and not replaced by a new one.
    EXPECT_EQ(codex(again).thread_state()->thread_id(), thread_id);
    run_turn(codex(again), "Which word?");
    // The new prompt does not contain the earlier sentence, so it can be found in the input just
    // as part of the history.
    auto const body = dump_json(api.requests().back().value("input", Json::array()));
    EXPECT_NE(body.find("Remember the word teapot."), std::string::npos) << "the resumed thread lost its history";
    shut_down(again);
}

// Shutdown leaves no process of the session: the npm `codex` is a Node
// wrapper that starts the native binary as its child in the same group.
TEST_F(RealCodexSession, ShutdownLeavesNeitherTheWrapperNorTheNativeBinary) {
    auto handle = started(config());
    ASSERT_TRUE(handle);
    // The child's pid serves as the group id, which relies on the child leading its own process
    // group.
    auto const pgid = static_cast<pid_t>(codex(handle).child().pid());
    // Taken while the session runs; the pids are needed again after the shutdown.
    auto members = process_group_members(pgid);
    // Keyed by program name, so several processes of one program count once and a size of 2 means
    // two different programs.
    std::map<std::string, pid_t> by_exe;
    for (auto const& m : members)
        if (m.state != 'Z') by_exe[m.exe] = m.pid;
    EXPECT_GE(by_exe.size(), 2u) << "expected the wrapper and the native binary in group " << pgid;
    // For a script /proc shows the interpreter, so the wrapper appears as node and the name codex
    // stands for the native binary.
    EXPECT_TRUE(by_exe.contains("codex")) << "no native codex binary in group " << pgid;
    bool const has_node =
        std::any_of(by_exe.begin(), by_exe.end(), [](auto const& e) { return e.first.starts_with("node"); });
    EXPECT_TRUE(has_node) << "no Node wrapper in group " << pgid;

    shut_down(handle);
    // Two checks complement each other: this one follows the remembered pids, while the next lists
    // the group again and so also catches a process that started after the snapshot. Zombies pass
    // both, as they no longer run.
    for (auto const& m : members) EXPECT_FALSE(process_alive(m.pid)) << m.exe << " " << m.pid << " outlived shutdown";
    for (auto const& m : process_group_members(pgid))
        EXPECT_EQ(m.state, 'Z') << m.exe << " " << m.pid << " is still running in the group";
}

// `codex login status` fails until a key is stored; an unsigned CLI is
// refused before any app-server starts.
TEST_F(RealCodexSession, TheSignInProbeFollowsCodexLogin) {
    using Kind = auth_probe::AuthProbeOutcome::Kind;
    // SetUp stores no login, so the first probe sees a CODEX_HOME without a key.
    auto before = auth_probe::probe_login_status(cli.binary.string());
    EXPECT_EQ(before.kind, Kind::NotSignedIn) << before.failure;
    ASSERT_TRUE(before.actionable_message());
    EXPECT_TRUE(before.actionable_message()->starts_with("OpenAI Codex is not signed in."));

    // Uses spawn and not started, which would sign in first.
    auto refused = spawn(config());
    ASSERT_FALSE(refused);
    // The refusal carries the probe's own message behind a fixed prefix, so the two texts cannot
    // drift apart.
    EXPECT_EQ(refused.error().message(), "Auth required: " + *before.actionable_message());
    EXPECT_TRUE(api.requests().empty());

    sign_in();
    auto after = auth_probe::probe_login_status(cli.binary.string());
    EXPECT_EQ(after.kind, Kind::SignedIn) << after.failure;
    EXPECT_FALSE(after.actionable_message());
}

// A server of the CLI's own config.toml outside the project's allow-list is
// switched off on the command line, and the CLI still starts.
TEST_F(RealCodexSession, MCPScopingDisablesAConfiguredServerAndTheSessionStarts) {
    // Replaces the configuration from SetUp with one that adds the docs server. The test does not
    // create the file its command names.
    test::write_codex_config(codex_home, api.base_url(), "fake-model",
                             "[mcp_servers.docs]\ncommand = \"" + (dir / "no-such-server").string() + "\"\n");
    SessionConfig c = config();
    c.mcp_allowlist = std::vector<std::string>{"some-other-server"};
    auto handle = started(std::move(c));
    ASSERT_TRUE(handle);
    auto& session = codex(handle);
    ASSERT_TRUE(session.thread_state()->thread_id());
    // Read from the running process, so this is what the CLI was really launched with.
    auto const args = process_arguments(static_cast<pid_t>(session.child().pid()));
    auto const app_server = std::find(args.begin(), args.end(), "app-server");
    ASSERT_NE(app_server, args.end());
    // The search starts at the app-server word, so an override placed before the subcommand would
    // not count.
    auto const disabled = std::find(app_server, args.end(), "mcp_servers.docs.enabled=false");
    ASSERT_NE(disabled, args.end()) << "the server outside the allow-list was not switched off";
    // The match lies after the app-server word, so there is always an element before it. Without
    // its own -c the setting would not be taken as an override.
    EXPECT_EQ(*(disabled - 1), "-c");
    run_turn(session, "Still working?");
    shut_down(handle);
}

// A model or reasoning effort chosen during the session is what the CLI asks
// the provider for on the next turn.
TEST_F(RealCodexSession, AModelOrEffortChangeReachesTheNextTurn) {
    auto handle = started(config());
    ASSERT_TRUE(handle);
    auto& session = codex(handle);
    // A first turn fixes the starting point, so the new model seen later must come from the
    // change.
    run_turn(session, "First.");
    EXPECT_EQ(api.requests().back().value("model", ""), "fake-model");

    struct Case {
        char const* what;
        std::function<AgentResult<void>()> change;
        // Where the changed value appears in the provider request, for example /reasoning/effort
        // for a nested field.
        Json::json_pointer sent;
        std::string expected;
    };
    Case const cases[] = {
        {"model",
         [&]() -> AgentResult<void> {
             // This call's result has another value type, so the lambda passes on just the error
             // and both changes fit the one signature.
             auto sent = session.send_control_request(control::SetModel{"fake-model-next"});
             if (!sent) return std::unexpected(sent.error());
             return {};
         },
         Json::json_pointer("/model"), "fake-model-next"},
        {"effort", [&] { return session.set_effort("high"); }, Json::json_pointer("/reasoning/effort"), "high"},
    };
    // Both cases run in the same session, so the model change is still in force when the effort is
    // changed.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = c.change();
        ASSERT_TRUE(changed) << changed.error().message();
        run_turn(session, std::string("After the ") + c.what + " change.");
        Json const body = api.requests().back();
        // Asserted first because at() throws when the pointer leads nowhere; this way the failure
        // prints the whole body.
        ASSERT_TRUE(body.contains(c.sent)) << dump_json(body);
        EXPECT_EQ(body.at(c.sent), c.expected);
    }
    shut_down(handle);
}

}  // namespace
}  // namespace ravel::agents::codex
