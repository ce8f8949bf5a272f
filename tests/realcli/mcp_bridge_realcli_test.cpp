// The real Claude Code CLI (the pinned npm version) started as an ordinary
// session by the application, with the project-context tool bridge serving on
// its loopback port and the fake Messages API as the model: the session's own
// --mcp-config, a descriptor the CLI inherits, brings the CLI to the bridge
// under the session's capability, where it initialises and lists the tools,
// and the tools it listed reach the model.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "agents/claude_code/claude_detection.h"
#include "agents/claude_code/process_handle.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "project_context/manager.h"
#include "project_context/tools/endpoint.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/command_lines.h"
#include "support/fake_messages_api.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/real_claude_cli.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::project_context::tools::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One request the bridge let through: whose capability sent it, and what.
struct Seen {
    CapabilityScope scope;
    std::string method;
};

struct RealCliMcpBridge : ::testing::Test {
    test::RealClaudeCliLookup lookup = test::find_real_claude_cli();  // before HOME changes
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path project = dir / "project";
    test::FakeMessagesApi api;
    test::ScopedEnv vars;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::shared_ptr<LoopbackMcpBridge> bridge;
    std::string session_id;

    // Every log line of the test, at every level the program writes.
    std::shared_ptr<spdlog::logger> previous_logger = spdlog::default_logger();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_lines =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100'000);

    mutable std::mutex seen_mutex;
    std::vector<Seen> seen;

    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto logger = std::make_shared<spdlog::logger>("realcli", log_lines);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        fs::create_directories(home);
        fs::create_directories(dir / "data");
        test::apply_real_cli_variables(vars, home, api.base_url());
        vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string()).set("RAVELTHORN_HOME", (dir / "rh").string());
        test::isolate_git_config();
        test::GitRepo repo(project);
        repo.write("README.md", "A repository for the session.\n");
        repo.commit_all("first");

        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        // Project context and its bridge as start-up and the set-up routine
        // make them; the bridge also reports every request it lets through.
        auto manager = std::make_shared<ProjectContextManager>();
        state->project_context_manager = manager;
        auto started = LoopbackMcpBridge::start(manager, pool, {}, {},
                                                [this](CapabilityScope const& scope, RpcRequest const& request) {
                                                    std::lock_guard lock(seen_mutex);
                                                    seen.push_back({scope, request.method});
                                                });
        ASSERT_TRUE(started) << started.error();
        bridge = *started;
        *state->mcp_bridge.lock() = bridge;
    }

    void TearDown() override {
        std::unique_ptr<agents::AgentProcessHandle> handle;
        if (state) {
            auto handles = state->process_handles.lock();
            if (auto it = handles->find(session_id); it != handles->end()) {
                handle = std::move(it->second);
                handles->erase(it);
            }
        }
        if (handle) std::move(*handle).shutdown();
        if (bridge) bridge->shutdown();
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
        if (HasFailure())
            for (auto const& line : log_lines->last_formatted()) std::cerr << line;
        spdlog::set_default_logger(previous_logger);
    }

    // The methods the session's capability sent, in order.
    std::vector<std::string> methods_of(std::string const& id) const {
        std::lock_guard lock(seen_mutex);
        std::vector<std::string> out;
        for (auto const& s : seen)
            if (s.scope.session_id == id) out.push_back(s.method);
        return out;
    }
    std::vector<Seen> all_seen() const {
        std::lock_guard lock(seen_mutex);
        return seen;
    }
};

// The files at or under root whose bytes hold the text.
std::vector<fs::path> files_holding(fs::path const& root, std::string const& text) {
    std::vector<fs::path> files, out;
    if (fs::is_directory(root)) {
        for (auto const& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(root)) {
        files.push_back(root);
    }
    for (auto const& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) out.push_back(file);
    }
    return out;
}

std::ptrdiff_t position(std::vector<std::string> const& methods, std::string_view method) {
    auto it = std::find(methods.begin(), methods.end(), method);
    return it == methods.end() ? -1 : it - methods.begin();
}

TEST_F(RealCliMcpBridge, TheSessionsCliInitialisesAndListsTheToolsOnItsCapability) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    // Session creation finds the CLI where detection looks: first in PATH.
    vars.set("PATH", cli.binary.parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    ASSERT_EQ(agents::claude_code::detect_claude().binary_path, cli.binary.string());

    session::CreateSessionRequest request;
    request.project_path = project.string();
    request.agent_id = agents::AgentId::ClaudeCode;
    request.isolation = "shared";
    auto info = session::create_session(app, *state, request);
    ASSERT_TRUE(info) << info.error();
    session_id = info->id;
    ASSERT_EQ(bridge->state()->size(), 1u) << "no capability was minted for the session";
    ASSERT_TRUE(bridge->descriptor_for_session(session_id));
    auto const capability = bridge->state()->capability_of_session(session_id);
    ASSERT_TRUE(capability);

    // The CLI connects its MCP servers as it starts, before any prompt.
    bool const listed = test::eventually(
        [&] {
            auto const methods = methods_of(session_id);
            return position(methods, "initialize") >= 0 && position(methods, "tools/list") >= 0;
        },
        60s);
    std::string trace;
    for (auto const& s : all_seen()) trace += s.scope.session_id + " " + s.method + "\n";
    ASSERT_TRUE(listed) << "the bridge saw:\n" << trace;
    auto const methods = methods_of(session_id);
    EXPECT_LT(position(methods, "initialize"), position(methods, "tools/list")) << trace;
    for (auto const& s : all_seen()) {
        EXPECT_EQ(s.scope.session_id, session_id) << "a request on another capability: " << s.method;
        EXPECT_EQ(s.scope.agent_id, "claude_code");
        EXPECT_EQ(s.scope.project_root, fs::canonical(project).string());
    }

    // The CLI was given the servers by descriptor: its command line, which
    // every local user can read, names the path and never the capability.
    std::vector<test::ProcessCommandLine> clis;
    for (auto const& p : test::process_command_lines())
        if (p.parent == ::getpid() && std::find(p.words.begin(), p.words.end(), "--mcp-config") != p.words.end())
            clis.push_back(p);
    ASSERT_EQ(clis.size(), 1u) << "the session's CLI is not a child of the application";
    auto const& words = clis.front().words;
    auto const flag = std::find(words.begin(), words.end(), "--mcp-config");
    ASSERT_NE(flag + 1, words.end());
    EXPECT_EQ(*(flag + 1), "/dev/fd/3");
    for (auto const& word : words) EXPECT_EQ(word.find(*capability), std::string::npos) << word;
    EXPECT_EQ(test::processes_showing(*capability), std::vector<pid_t>{});

    // The listed tools are offered to the model under the server's name.
    api.push(test::FakeMessagesApi::Reply::text_reply("Hello from the fake API."));
    {
        auto handles = state->process_handles.lock();
        auto it = handles->find(session_id);
        ASSERT_NE(it, handles->end());
        ASSERT_TRUE(it->second->send_user_message("Say hello"));
    }
    ASSERT_TRUE(test::eventually(
        [&] {
            for (auto const& e : shell->events("claude-chat-" + session_id))
                if (e.payload.value("type", "") == "turn_complete") return true;
            return false;
        },
        60s))
        << "no turn_complete";
    Json const listed_tools = LoopbackMcpBridge::tool_schemas();
    std::vector<std::string> expected;
    for (auto const& tool : listed_tools["tools"])
        expected.push_back("mcp__" + std::string(kProjectContextServerName) + "__" + tool.value("name", ""));
    ASSERT_FALSE(expected.empty());
    bool prompted = false;
    for (auto const& r : api.requests()) {
        if (test::last_user_text(r.body).find("Say hello") == std::string::npos) continue;
        prompted = true;
        std::vector<std::string> offered;
        for (auto const& tool : r.body.value("tools", Json::array())) offered.push_back(tool.value("name", ""));
        for (auto const& name : expected)
            EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name << " was not offered";
    }
    EXPECT_TRUE(prompted) << "the prompt never reached the model";

    // The capability went to the CLI alone: no log line, event or file of
    // the application holds it.
    for (auto const& line : log_lines->last_formatted())
        EXPECT_EQ(line.find(*capability), std::string::npos) << "logged: " << line;
    for (auto const& event : shell->events())
        EXPECT_EQ(dump_json(event.payload).find(*capability), std::string::npos) << "emitted: " << event.name;
    for (auto const& entry : fs::directory_iterator(dir.path())) {
        if (entry.path() == home) continue;  // the CLI's own home is the CLI's business
        EXPECT_EQ(files_holding(entry.path(), *capability), std::vector<fs::path>{});
    }
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge
