// The real OpenAI Codex CLI (the pinned npm version) started as a session by
// the Codex adapter, its model provider pointed at a fake Responses API on
// 127.0.0.1: the app-server accepts the launch arguments, the handshake,
// discovery and thread start; a prompt runs as a turn whose text reaches
// the session's chat channel; a passthrough request is answered; shutdown
// reaps the process group.
#include <gtest/gtest.h>

#include <signal.h>

#include "agents/codex/codex_adapter.h"
#include "agents/codex/process_handle.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_responses_api.h"
#include "support/fake_shell.h"
#include "support/real_codex_cli.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<Json> chat_events(test::FakeShell const& shell, std::string const& session_id, std::string_view type) {
    std::vector<Json> out;
    for (auto const& e : shell.events("codex-chat-" + session_id))
        if (e.payload.value("type", "") == type) out.push_back(e.payload);
    return out;
}

TEST(RealCodexCli, RunsATurnAgainstTheFakeResponsesApi) {
    auto lookup = test::find_real_codex_cli();
    auto cli = RAVEL_REQUIRE_REAL_CODEX_CLI(lookup);
    ::signal(SIGPIPE, SIG_IGN);
    test::TempDir dir;
    test::ScopedEnv env;
    test::FakeResponsesApi api;
    api.set_reply("Hello from the fake provider.");
    fs::path const codex_home = dir / "codex-home";
    fs::path const workspace = dir / "work";
    fs::create_directories(workspace);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "home");
    env.set("HOME", (dir / "home").string())
        .set("CODEX_HOME", codex_home.string())
        .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
        .unset("OPENAI_API_KEY")
        .unset("ZQ_CODEX_WIRE_LOG");
    auto prepared = test::prepare_codex_home(cli, codex_home, api.base_url(), "fake-model");
    ASSERT_FALSE(prepared) << *prepared;

    test::FakeShell shell;
    TaskPool pool;
    CommandContext app{shell, pool};
    auto db = Database::open((dir / "data" / "ravelthorn.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto state = std::make_shared<AppState>(*db);
    shell.states().manage(state);

    CodexLaunchSettings settings = default_codex_launch_settings();
    settings.request_limit = 30s;
    SessionConfig config;
    config.session_id = uuid_v4();
    config.project_path = workspace.string();
    config.workspace_path = workspace.string();
    std::string const session_id = config.session_id;
    CodexAdapter adapter(settings);
    auto handle = adapter.spawn_session(app, cli.binary.string(), std::nullopt, std::move(config));
    ASSERT_TRUE(handle) << handle.error().message();
    auto& codex = static_cast<CodexProcessHandle&>(**handle);
    ASSERT_TRUE(codex.thread_state()->thread_id());
    EXPECT_EQ(chat_events(shell, session_id, "capabilities_discovered").size(), 1u);

    ASSERT_TRUE(codex.send_user_message("Please say hello."));
    ASSERT_TRUE(test::eventually([&] { return !chat_events(shell, session_id, "turn_complete").empty(); }, 60s));
    std::string text;
    for (auto const& delta : chat_events(shell, session_id, "text_delta")) text += delta.value("text", "");
    EXPECT_EQ(text, "Hello from the fake provider.");
    EXPECT_EQ(chat_events(shell, session_id, "turn_complete").at(0)["stop_reason"], "completed");
    auto requests = api.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(test::last_user_input_text(requests.back()), "Please say hello.");
    EXPECT_TRUE(codex.thread_state()->is_process_idle());

    auto account = codex.codex_rpc("account/read", Json::object());
    ASSERT_TRUE(account) << account.error().message();
    EXPECT_TRUE(account->is_object());

    auto shutdown = codex.prepare_detached_shutdown();
    ASSERT_TRUE(shutdown);
    EXPECT_TRUE((*shutdown)());
    EXPECT_FALSE(codex.is_running());
    handle->reset();
    test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
}

}  // namespace
}  // namespace ravel::agents::codex
