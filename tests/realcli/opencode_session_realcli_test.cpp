// The real OpenCode CLI (the pinned npm version) started as an ordinary
// session by the application, its model served by a fake Chat Completions
// API on 127.0.0.1 through the provider entry of the settings (base URL and
// sealed key), which the merge writes into the project's opencode.json: a
// prompt runs as a turn whose text and usage reach the session's chat
// channel; with `bash` set to "ask" in the project's own opencode.json a
// command the model asks to run waits for the user's decision; the managed
// gate refuses the release; closing leaves no process of the session.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "agents/acp/acp_adapter.h"
#include "agents/acp/process_handle.h"
#include "agents/acp/profiles.h"
#include "agents/acp/session_spawn.h"
#include "agents/opencode/managed_config.h"
#include "agents/opencode/opencode_detection.h"
#include "agents/registry.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "settings/settings_store.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_chat_completions_api.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/real_opencode_cli.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The provider id and the key id have the same text but different roles: the first becomes part of
// the provider name "ravelthorn-loop", the second is the entry in the settings' api_keys that the
// provider refers to.
constexpr char kProviderId[] = "loop";
constexpr char kKeyId[] = "loop";
// The tests search for this text in the stored settings and in opencode.json, where it must not
// appear, and expect it in the Authorization header, where it must.
constexpr char kProviderKey[] = "loop-secret-key-1234";

// One process as /proc shows it.
struct ProcEntry {
    pid_t pid = 0;
    pid_t pgid = 0;
    char state = '?';
};

// Gives nothing for a process that has gone, since its stat file then reads as empty. The command
// name stands in parentheses and may itself hold spaces or a ')', so the fields are read only
// after the last ')'. From "4242 (my (odd) name) S 4200 4242 ..." this takes state S, skips parent
// 4200 and keeps group 4242.
std::optional<ProcEntry> read_proc_entry(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    ProcEntry entry{pid, 0, '?'};
    long ppid = 0, pgrp = 0;
    if (!(fields >> entry.state >> ppid >> pgrp)) return std::nullopt;
    entry.pgid = static_cast<pid_t>(pgrp);
    return entry;
}

// This is a snapshot: a listed process may end before the caller looks at it, so readers of its
// /proc files must accept finding nothing.
std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The kernel separates the arguments with NUL bytes. Turning them into spaces lets agent_groups
// search for " acp" as a word that follows another. A process that has gone gives an empty string.
std::string process_command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// The live (not zombie) processes of the given groups.
std::vector<ProcEntry> live_members(std::set<pid_t> const& groups) {
    // A killed process keeps its /proc entry as a zombie until its parent reaps it, so counting
    // state 'Z' would report processes that no longer run.
    std::vector<ProcEntry> out;
    for (pid_t pid : all_pids())
        if (auto entry = read_proc_entry(pid); entry && groups.contains(entry->pgid) && entry->state != 'Z')
            out.push_back(*entry);
    return out;
}

// Members are built in the order written, and the order matters: project needs dir, and app holds
// references to the shell and the pool, so both must exist before it and outlive it.
struct RealOpenCodeSession : ::testing::Test {
    // Looked up before the environment changes: the cache folder follows HOME.
    test::RealOpenCodeCliLookup lookup = test::find_real_opencode_cli();
    test::RealOpenCodeCli cli;
    test::TempDir dir;
    fs::path project = dir / "project";
    test::ScopedEnv env;
    test::FakeChatCompletionsApi api;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;

    void SetUp() override {
        cli = RAVEL_REQUIRE_REAL_OPENCODE_CLI(lookup);
        ::signal(SIGPIPE, SIG_IGN);
        auto const home = dir / "home";
        for (auto const& sub : {dir / "data", home / ".config", home / ".local/share", home / ".local/state",
                                home / ".cache"})
            fs::create_directories(sub);
        // Git's configuration is isolated before the first repository command, so the commit below
        // does not depend on the user's own git settings.
        test::isolate_git_config();
        test::GitRepo repo(project);
        repo.write("README.md", "A repository for the session.\n");
        repo.commit_all("first");
        api.set_reply("Hello from the fake provider.");
        // The environment must be complete before settings_path() is used and before any session
        // starts: the first decides where the settings are written, and the agent process takes
        // its folders from the second.
        env.set("HOME", home.string())
            .set("XDG_CONFIG_HOME", (home / ".config").string())
            .set("XDG_DATA_HOME", (home / ".local/share").string())
            .set("XDG_STATE_HOME", (home / ".local/state").string())
            .set("XDG_CACHE_HOME", (home / ".cache").string())
            .set("OPENCODE_DISABLE_AUTOUPDATE", "1")
            .set("OPENCODE_DISABLE_MODELS_FETCH", "1")
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("RAVELTHORN_HOME", (dir / "rh").string())
            .unset("OPENAI_API_KEY")
            .unset("ZQ_OPENCODE_WIRE_LOG");

        // The provider entry as the settings screen stores it: the key sealed.
        AppSettings settings;
        settings.api_keys[kKeyId] = kProviderKey;
        settings.opencode.binary_override = cli.binary.string();
        // The fourth field names the entry of api_keys set above and must match it. No environment
        // variable is named for the key, and the last field enables the provider.
        settings.opencode.providers.push_back(
            {kProviderId, "openai-compatible", api.base_url(), std::string(kKeyId), std::nullopt, true});
        auto written = persist_wire_settings_at_path(settings_path(), settings);
        ASSERT_TRUE(written) << written.error();
        // The file is read back as raw bytes, not through the settings store, which could unseal
        // the key and hide what is really on disk.
        std::ifstream stored(settings_path());
        std::string const text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
        ASSERT_EQ(text.find(kProviderKey), std::string::npos) << "the key was stored in clear";

        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        shell->states().manage(std::make_shared<opencode::OpenCodeConfigLocks>());
        *state->approval_server_port.lock() = 4100;
    }

    void TearDown() override {
        // The fixture's reference to the state is dropped first, then the pool gets up to 30 s to
        // finish its tasks, because the shell, the API and the temporary folder they may use are
        // destroyed next. The result of the wait is not checked, so a timeout does not fail the
        // test.
        state.reset();
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 30s);
    }

    // The model name in OpenCode's "provider/model" form, "ravelthorn-loop/" followed by the fake
    // API's model. The session request uses it, and the merged opencode.json must name the same
    // model.
    std::string route() const { return std::string("ravelthorn-") + kProviderId + "/" + api.model(); }

    // Creates the session through the application and takes its handle. The
    // OpenCode adapter is the application's, with a handshake limit a loaded
    // machine meets (the application's is 15 s).
    std::unique_ptr<AgentProcessHandle> create(std::string& session_id) {
        session::CreateSessionRequest request;
        request.project_path = project.string();
        request.agent_id = AgentId::OpenCode;
        request.model = route();
        request.isolation = "shared";
        AcpSpawnSettings spawn_settings;
        spawn_settings.request_limit = 120s;
        auto const adapter = std::make_shared<AcpAdapter const>(kOpenCodeProfile, spawn_settings);
        // Only the OpenCode adapter is replaced; other agents still come from the registry.
        auto const adapters = [&](AgentId id) -> std::shared_ptr<AgentAdapter const> {
            if (id == AgentId::OpenCode) return adapter;
            return registry::get(id);
        };
        auto info = session::create_session(app, *state, request, adapters);
        // ASSERT macros need a function returning void, so failures here are recorded with EXPECT
        // and reported as a null handle, which each caller must assert on.
        EXPECT_TRUE(info) << (info ? std::string() : info.error());
        if (!info) return nullptr;
        EXPECT_EQ(info->status, SessionStatus::Connected);
        session_id = info->id;
        auto handles = state->process_handles.lock();
        auto it = handles->find(info->id);
        EXPECT_NE(it, handles->end());
        if (it == handles->end()) return nullptr;
        // The handle is moved out and its entry erased under one lock, so the map never shows an
        // emptied entry to others. From here the test owns the process and has to end it with
        // close(), since the application can no longer find it.
        auto handle = std::move(it->second);
        handles->erase(it);
        return handle;
    }

    // Returns copies of the payloads, so the result stays valid while the session goes on
    // emitting. A payload without a type matches no named type.
    std::vector<Json> chat_events(std::string const& session_id, std::string_view type) const {
        std::vector<Json> out;
        for (auto const& e : shell->events("opencode-chat-" + session_id))
            if (e.payload.value("type", "") == type) out.push_back(e.payload);
        return out;
    }

    // The count covers the whole session, not the turns since the last call: a test waiting for
    // its second turn passes 2.
    bool wait_turns(std::string const& session_id, std::size_t count) const {
        return test::eventually([&] { return chat_events(session_id, "turn_complete").size() >= count; }, 120s);
    }

    // The process groups of the agent started for this project.
    std::set<pid_t> agent_groups() const {
        // Finds the agent by its command line, which must hold both " acp" and the project path;
        // the temporary path tells it from other OpenCode processes on the machine. Groups are
        // collected instead of single pids, so that live_members can also find helpers whose own
        // command line matches neither text.
        std::set<pid_t> groups;
        std::string const needle = project.string();
        for (pid_t pid : all_pids()) {
            if (pid == ::getpid()) continue;
            std::string const line = process_command_line(pid);
            if (line.find(" acp") == std::string::npos || line.find(needle) == std::string::npos) continue;
            if (auto entry = read_proc_entry(pid); entry && entry->state != 'Z') groups.insert(entry->pgid);
        }
        return groups;
    }

    // Shutdown has two steps: the handle prepares a callable, and running it ends the process. The
    // handle is kept until is_running() has been checked and is released last. A failed ASSERT
    // leaves only this function, not the calling test.
    static void close(std::unique_ptr<AgentProcessHandle>& handle) {
        auto shutdown = handle->prepare_detached_shutdown();
        ASSERT_TRUE(shutdown) << shutdown.error();
        EXPECT_TRUE((*shutdown)());
        EXPECT_FALSE(handle->is_running());
        handle.reset();
    }
};

TEST_F(RealOpenCodeSession, RunsATextTurnWithUsageThroughTheSettingsProvider) {
    std::string session_id;
    auto handle = create(session_id);
    ASSERT_TRUE(handle);

    // An opencode.json that does not parse becomes a null value here.
    Json const merged = parse_json(test::read_text(project / "opencode.json")).value_or(Json());
    std::string const provider = std::string("ravelthorn-") + kProviderId;
    EXPECT_EQ(merged.value("model", ""), route());
    EXPECT_EQ(merged["provider"][provider]["npm"], "@ai-sdk/openai-compatible");
    EXPECT_EQ(merged["provider"][provider]["options"]["baseURL"], api.base_url());
    EXPECT_TRUE(merged["provider"][provider]["models"].contains(api.model())) << dump_json(merged);
    EXPECT_EQ(dump_json(merged).find(kProviderKey), std::string::npos) << "the key was written into opencode.json";

    ASSERT_TRUE(handle->send_user_message("Please say hello."));
    ASSERT_TRUE(wait_turns(session_id, 1)) << "no turn_complete";
    std::string text;
    // The reply may arrive in any number of pieces, so only the joined text is compared.
    for (auto const& delta : chat_events(session_id, "text_delta")) text += delta.value("text", "");
    EXPECT_EQ(text, "Hello from the fake provider.");
    // The provider's token counts come back with the end of the turn.
    Json const complete = chat_events(session_id, "turn_complete").front();
    EXPECT_EQ(complete.value("stop_reason", ""), "end_turn") << dump_json(complete);
    ASSERT_TRUE(complete.contains("usage") && complete["usage"].is_object()) << dump_json(complete);
    EXPECT_EQ(complete["usage"]["input_tokens"], test::kFakeChatPromptTokens) << dump_json(complete);
    EXPECT_EQ(complete["usage"]["output_tokens"], test::kFakeChatCompletionTokens) << dump_json(complete);

    auto const requests = api.requests();
    ASSERT_FALSE(requests.empty());
    bool asked = false;
    // Requests and authorizations are read by the same index, so each matching request is checked
    // with its own header. Requests that don't carry the prompt are skipped, and `asked` makes
    // sure the loop did not pass by skipping them all.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (test::last_user_message_text(requests[i]).find("Please say hello.") == std::string::npos) continue;
        asked = true;
        EXPECT_EQ(requests[i].value("model", ""), api.model());
        EXPECT_EQ(requests[i].value("stream", false), true);
        EXPECT_EQ(api.authorizations()[i], std::string("Bearer ") + kProviderKey);
    }
    EXPECT_TRUE(asked) << "the prompt never reached the provider";
    close(handle);
}

// `bash` set to "ask" in the project's own opencode.json survives the merge;
// the command runs only when the user approves it.
TEST_F(RealOpenCodeSession, ABashCommandRunsOnlyWhenTheUserApprovesIt) {
    // This has to be written before create(), because the merge into opencode.json happens while
    // the session is being created.
    test::write_text(project / "opencode.json", R"({"permission": {"bash": "ask"}})");
    std::string session_id;
    auto handle = create(session_id);
    ASSERT_TRUE(handle);
    Json const merged = parse_json(test::read_text(project / "opencode.json")).value_or(Json());
    EXPECT_EQ(merged["permission"]["bash"], "ask") << dump_json(merged);

    struct Case {
        char const* file;
        bool approve;
    };
    // Both cases run in one session, so the denial also shows that approving the first command did
    // not cover the next.
    Case const cases[] = {{"approved.txt", true}, {"denied.txt", false}};
    std::size_t turns = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path const target = project / c.file;
        // The tool call is queued before the message is sent, so it is ready when the prompt
        // reaches the model.
        api.queue_tool_call("bash", {{"command", "touch " + target.string()}, {"description", "Create the file"}});
        // Approval requests pile up in the shell over both cases. Counting them before the message
        // makes the wait end only on a new one: if the first case left one request, the second
        // waits for two and then reads the last.
        auto const asked_before = shell->events("tool-approval-request").size();
        ASSERT_TRUE(handle->send_user_message(std::string("Create ") + c.file));
        ASSERT_TRUE(test::eventually(
            [&] { return shell->events("tool-approval-request").size() > asked_before; }, 120s))
            << "OpenCode asked for no permission";
        Json const request = shell->events("tool-approval-request").back().payload;
        EXPECT_EQ(request.value("wexelSessionId", ""), session_id);
        EXPECT_NE(dump_json(request["toolInput"]).find(c.file), std::string::npos) << dump_json(request);
        EXPECT_FALSE(fs::exists(target)) << "ran before the decision";
        // The decision carries the id from the request, which ties it to the command that is
        // waiting.
        auto delivered = handle->respond_to_approval(request.value("requestId", ""), c.approve, std::nullopt);
        ASSERT_TRUE(delivered) << delivered.error().message();
        // A denied command still has to end its turn, so the wait is for turn 1, then turn 2.
        // Looking for the file only afterwards keeps a missing denied.txt from meaning merely that
        // the command had not run yet.
        ASSERT_TRUE(wait_turns(session_id, ++turns)) << "no turn_complete after the decision";
        EXPECT_EQ(fs::exists(target), c.approve);
    }
    close(handle);
}

TEST_F(RealOpenCodeSession, TheManagedGateRefusesThePinnedRelease) {
    // No session is created here; the gate judges the binary by its path alone.
    auto const managed = opencode::validate_managed_binary(cli.binary.string());
    ASSERT_FALSE(managed.has_value());
    EXPECT_EQ(managed.error(), "managed OpenCode sessions require the verified 1.17.18 release; detected " +
                                   cli.version + " (UntestedNewer)");
}

// The npm `opencode` is a Node wrapper that starts the native binary; the
// close ends both.
TEST_F(RealOpenCodeSession, CloseLeavesNoProcessOfTheSession) {
    std::string session_id;
    auto handle = create(session_id);
    ASSERT_TRUE(handle);
    // Groups and members are recorded while the agent runs, since neither can be looked up once it
    // has gone. The checks for emptiness keep the test from passing because nothing was found in
    // the first place.
    auto const groups = agent_groups();
    ASSERT_FALSE(groups.empty()) << "no agent process found for the project";
    auto const members = live_members(groups);
    ASSERT_FALSE(members.empty());

    close(handle);
    for (auto const& m : members) {
        auto now = read_proc_entry(m.pid);
        // A pid may be given to an unrelated process after the close, so a changed group also
        // counts as ended: pid 5001 seen in group 5000 before and in group 7300 now is a different
        // process.
        EXPECT_TRUE(!now || now->state == 'Z' || now->pgid != m.pgid) << m.pid << " outlived the close";
    }
    // The loop above knows only the processes recorded before the close. This finds any that
    // joined those groups later, and the next check finds an agent for the project in whatever
    // group it runs.
    EXPECT_TRUE(live_members(groups).empty()) << "a process of the session's group is still running";
    EXPECT_TRUE(agent_groups().empty()) << "an agent process for the project is still running";
}

}  // namespace
}  // namespace ravel::agents::acp
