// The real Claude Code CLI (the pinned npm version) started as a session with
// the project-context endpoint in its MCP configuration, against the fake
// Messages API: the CLI initialises the endpoint and lists its tools, which
// it then offers to the model.
#include <gtest/gtest.h>

#include <signal.h>

#include "agents/claude_code/claude_code_adapter.h"
#include "agents/claude_code/process_handle.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/approval_server.h"
#include "core/random.h"
#include "http/loopback_server.h"
#include "project_context/manager.h"
#include "project_context/tools/endpoint.h"
#include "runtime/task_pool.h"
#include "storage/database.h"
#include "support/fake_messages_api.h"
#include "support/fake_shell.h"
#include "support/real_claude_cli.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Reply = test::FakeMessagesApi::Reply;

// Whether a request to the model offered a tool whose name holds the text.
bool offers_tool(test::FakeMessagesApi::Request const& request, std::string_view name) {
    if (!request.body.is_object() || !request.body.contains("tools") || !request.body["tools"].is_array()) return false;
    for (auto const& tool : request.body["tools"])
        if (tool.is_object() && tool.value("name", "").find(name) != std::string::npos) return true;
    return false;
}

TEST(ProjectContextBridgeRealCli, TheCliListsTheEndpointsToolsFromItsMcpConfiguration) {
    test::RealClaudeCliLookup lookup = test::find_real_claude_cli();  // before HOME changes
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    ::signal(SIGPIPE, SIG_IGN);
    test::TempDir dir;
    fs::path const home = dir / "home";
    fs::path const project = dir / "project";
    fs::create_directories(home);
    fs::create_directories(project);
    fs::create_directories(dir / "data");
    test::FakeMessagesApi api;
    test::ScopedEnv vars;
    test::apply_real_cli_variables(vars, home, api.base_url());
    vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());

    auto shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    auto db = Database::open((dir / "data" / "ravelthorn.db").string());
    ASSERT_TRUE(db) << db.error().message();
    auto state = std::make_shared<AppState>(*db);
    state->approval_state = std::make_shared<ApprovalServerState>();
    shell->states().manage(state);
    state->approval_state->set_app_handle(app);
    auto approval = approval::start_approval_server(state->approval_state, pool);
    ASSERT_TRUE(approval) << approval.error();

    ProjectContextConfig config;
    config.enabled = true;
    auto manager = std::make_shared<project_context::ProjectContextManager>(
        [config]() -> std::optional<ProjectContextConfig> { return config; });
    auto bridge = project_context::tools::bridge::LoopbackMcpBridge::start(manager, pool);
    ASSERT_TRUE(bridge) << bridge.error();
    std::string const session_id = uuid_v4();
    std::string const capability = (*bridge)->mint_scoped(
        McpCapabilityScope{session_id, "p", "w", project.string(), project.string(), "claude_code"},
        "claude_code");
    auto server = (*bridge)->descriptor_for_capability(capability);
    ASSERT_TRUE(server);

    SessionInfo info;
    info.id = session_id;
    info.project_path = project.string();
    state->sessions.lock()->insert_or_assign(session_id, info);
    LaunchSettings settings = default_launch_settings();
    settings.timing.exit_report_delay = 100ms;
    ClaudeCodeAdapter adapter(settings);
    SessionConfig session;
    session.session_id = session_id;
    session.project_path = project.string();
    session.internal_mcp_servers = {*server};
    auto spawned = adapter.spawn_session(app, cli.binary.string(), (*approval)->port(), std::move(session));
    ASSERT_TRUE(spawned) << spawned.error().message();
    auto handle = std::move(*spawned);

    api.push(Reply::text_reply("Hello from the fake API."));
    ASSERT_TRUE(handle->send_user_message("Say hello"));
    bool const offered = test::eventually(
        [&] {
            for (auto const& request : api.requests())
                if (offers_tool(request, "ravelthorn_project_context_query") &&
                    offers_tool(request, "ravelthorn_project_context_report"))
                    return true;
            return false;
        },
        60s);
    EXPECT_TRUE(offered) << "the model was never offered the endpoint's tools";

    std::move(*handle).shutdown();
    (*bridge)->shutdown();
    (*approval)->stop();
    manager->shut_down();
    test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
}

}  // namespace
}  // namespace ravel::agents::claude_code
