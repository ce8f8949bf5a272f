// The real OpenAI Codex CLI (the pinned npm version) started as an ordinary
// session by the application, with the project-context tool bridge serving on
// its loopback port and the fake Responses API as the model provider: the
// app-server's command line names the bridge's bare route and the variable
// that holds the session's capability, the CLI sends that capability as its
// bearer token, initialises and lists the tools, and no command line on the
// machine shows the capability.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "agents/codex/binary_detect.h"
#include "agents/codex/launch_args.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "project_context/manager.h"
#include "project_context/tools/endpoint.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/command_lines.h"
#include "support/fake_responses_api.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/real_codex_cli.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::project_context::tools::bridge::codex_realcli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One request the bridge let through: whose capability sent it, and what.
struct Seen {
    CapabilityScope scope;
    std::string method;
};

// The NUL-separated "NAME=value" entries of a process's environment.
std::vector<std::string> process_environment(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    std::string entry;
    while (std::getline(in, entry, '\0')) out.push_back(entry);
    return out;
}

std::ptrdiff_t position(std::vector<std::string> const& methods, std::string_view method) {
    auto it = std::find(methods.begin(), methods.end(), method);
    return it == methods.end() ? -1 : it - methods.begin();
}

struct RealCodexMcpBridge : ::testing::Test {
    // Looked up before the environment changes: the cache folder follows HOME.
    test::RealCodexCliLookup lookup = test::find_real_codex_cli();
    test::TempDir dir;
    std::unique_ptr<test::CodexHomeDir> home_dir;
    fs::path project = dir / "project";
    test::FakeResponsesApi api;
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
        if (!lookup.cli) return;  // the test itself reports the skip or the failed install
        auto logger = std::make_shared<spdlog::logger>("realcli", log_lines);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        home_dir = std::make_unique<test::CodexHomeDir>();
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "home");
        test::isolate_git_config();
        test::GitRepo repo(project);
        repo.write("README.md", "A repository for the session.\n");
        repo.commit_all("first");
        api.set_reply("Hello from the fake provider.");
        vars.set("HOME", (dir / "home").string())
            .set("CODEX_HOME", home_dir->path().string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("RAVELTHORN_HOME", (dir / "rh").string())
            .set(test::kFakeProviderKeyVariable, test::kFakeProviderKey)
            .unset("OPENAI_API_KEY")
            .unset("ZQ_CODEX_WIRE_LOG")
            .unset(std::string(agents::codex::kInternalServerCapabilityVariable));
        auto prepared = test::prepare_codex_home(*lookup.cli, home_dir->path(), api.base_url(), "fake-model");
        ASSERT_FALSE(prepared) << *prepared;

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
        state.reset();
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

TEST_F(RealCodexMcpBridge, TheAppServerReachesTheBridgeWithItsBearerAndNoCommandLineShowsIt) {
    auto cli = RAVEL_REQUIRE_REAL_CODEX_CLI(lookup);
    // Session creation finds the CLI where detection looks: first in PATH.
    vars.set("PATH", cli.binary.parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    ASSERT_EQ(agents::codex::binary_detect::detect_codex().binary_path, cli.binary.string());

    session::CreateSessionRequest request;
    request.project_path = project.string();
    request.agent_id = agents::AgentId::Codex;
    request.isolation = "shared";
    auto info = session::create_session(app, *state, request);
    ASSERT_TRUE(info) << info.error();
    session_id = info->id;
    ASSERT_EQ(bridge->state()->size(), 1u) << "no capability was minted for the session";
    auto const capability = bridge->state()->capability_of_session(session_id);
    ASSERT_TRUE(capability);
    auto const descriptor = bridge->descriptor_for_session(session_id);
    ASSERT_TRUE(descriptor);
    std::string const bare_url = descriptor->url.substr(0, descriptor->url.size() - capability->size());
    ASSERT_TRUE(bare_url.ends_with("/pc-mcp/")) << bare_url;

    // The app-server connects its MCP servers for the thread the start opened.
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
        EXPECT_EQ(s.scope.agent_id, "codex");
        EXPECT_EQ(s.scope.project_root, fs::canonical(project).string());
    }

    // The app-server (the npm wrapper, a child of the application) names the
    // bare route and the variable on its command line; the capability is in
    // its environment, which only its owner can read, and on no command line
    // of the machine, the native binary's included.
    std::string const variable(agents::codex::kInternalServerCapabilityVariable);
    std::vector<test::ProcessCommandLine> servers;
    for (auto const& p : test::process_command_lines())
        if (p.parent == ::getpid() && std::find(p.words.begin(), p.words.end(), "app-server") != p.words.end())
            servers.push_back(p);
    ASSERT_EQ(servers.size(), 1u) << "the session's app-server is not a child of the application";
    auto const& words = servers.front().words;
    std::string const url_override = "mcp_servers." + std::string(kProjectContextServerName) + ".url=" + bare_url;
    std::string const bearer_override =
        "mcp_servers." + std::string(kProjectContextServerName) + ".bearer_token_env_var=" + variable;
    EXPECT_NE(std::find(words.begin(), words.end(), url_override), words.end()) << url_override;
    EXPECT_NE(std::find(words.begin(), words.end(), bearer_override), words.end()) << bearer_override;
    for (auto const& word : words) EXPECT_EQ(word.find(*capability), std::string::npos) << word;
    EXPECT_EQ(test::processes_showing(*capability), std::vector<pid_t>{});
    auto const environment = process_environment(servers.front().pid);
    EXPECT_NE(std::find(environment.begin(), environment.end(), variable + "=" + *capability), environment.end());

    // The capability went to the CLI alone: no log line or event of the
    // application holds it.
    for (auto const& line : log_lines->last_formatted())
        EXPECT_EQ(line.find(*capability), std::string::npos) << "logged: " << line;
    for (auto const& event : shell->events())
        EXPECT_EQ(dump_json(event.payload).find(*capability), std::string::npos) << "emitted: " << event.name;
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge::codex_realcli
