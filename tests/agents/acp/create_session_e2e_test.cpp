// Session creation reaches OpenCode and Grok Build through the agent
// registry: the fake ACP agent is installed under each agent's name.
#include <gtest/gtest.h>

#include "agents/acp/process_handle.h"
#include "agents/acp/session_state.h"
#include "agents/opencode/managed_config.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/build_paths.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Walks the whole path once per agent: create the session, wait for its first event and the
// agent's own id, finish one turn, then stop the handle and wait for the pool to go idle.
TEST(AcpCreateSession, OpenCodeAndGrokBuildSessionsStartThroughTheRegistry) {
    struct Case {
        AgentId agent;
        char const* program;
        char const* channel;
    };
    // program is the name the fake gets in bin, and channel is the prefix of the event channel, so
    // an OpenCode session with id 7 reports on opencode-chat-7.
    Case const cases[] = {{AgentId::OpenCode, "opencode", "opencode"}, {AgentId::Grok, "grok", "grok"}};
    for (auto const& c : cases) {
        // Everything is built anew for each agent. Locals are destroyed in reverse order, so the
        // directory and the environment outlive the pool, the state and the database declared
        // below them.
        test::TempDir dir;
        test::ScopedEnv env;
        test::isolate_git_config();
        for (auto const* sub : {"data", "home", "bin", "records", "scenarios", "grok-bin"}) fs::create_directories(dir / sub);
        fs::create_symlink(test::build_program("fake_acp"), dir / "bin" / c.program);
        // The bin directory comes first in PATH, so the link to the fake is found before an
        // installed CLI, while git can still come from the system directories.
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("RAVELTHORN_HOME", (dir / "rh").string())
            .set("PATH", (dir / "bin").string() + ":/usr/bin:/bin")
            .set("GROK_BIN_DIR", (dir / "bin").string())
            .set("FAKE_ACP_RECORD", (dir / "records").string())
            .unset("FAKE_ACP_SCENARIO")
            .unset("ZQ_OPENCODE_WIRE_LOG");
        auto shell = std::make_shared<test::FakeShell>();
        TaskPool pool;
        CommandContext app{*shell, pool};
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        auto state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        shell->states().manage(std::make_shared<opencode::OpenCodeConfigLocks>());
        *state->approval_server_port.lock() = 4100;
        test::GitRepo repo(dir / "project");
        repo.write("README.md", "hello\n");
        repo.commit_all("first");

        session::CreateSessionRequest request;
        request.project_path = repo.path().string();
        request.agent_id = c.agent;
        request.model = c.agent == AgentId::OpenCode ? "openai/gpt-5" : "grok-code";
        request.isolation = "shared";
        auto info = session::create_session(app, *state, request);
        ASSERT_TRUE(info) << c.program << ": " << info.error();
        EXPECT_EQ(info->status, SessionStatus::Connected) << c.program;
        std::string const chat = std::string(c.channel) + "-chat-" + info->id;
        // Events may come from other threads, so the test polls; front() is read once the list is
        // known not to be empty.
        ASSERT_TRUE(test::eventually([&] { return !shell->events(chat).empty(); }, 10s)) << c.program;
        EXPECT_EQ(shell->events(chat).front().payload.value("type", ""), "session_init") << c.program;
        std::string acp_id;
        EXPECT_TRUE(test::eventually(
            [&] {
                // A missing entry is not yet a failure: the poll tries again for up to five
                // seconds, and the id is copied out while the map is locked.
                auto ids = state->cli_session_ids.lock();
                auto it = ids->find(info->id);
                if (it == ids->end()) return false;
                acp_id = it->second;
                return true;
            },
            5s));
        EXPECT_TRUE(acp_id.starts_with("ses_fake_")) << c.program;

        // The handle is moved out inside its own block, so the map is unlocked before the message
        // is sent and the agent is shut down. The entry is erased as well, since the move leaves a
        // null pointer in it.
        std::unique_ptr<AgentProcessHandle> handle;
        {
            auto handles = state->process_handles.lock();
            auto it = handles->find(info->id);
            ASSERT_NE(it, handles->end()) << c.program;
            handle = std::move(it->second);
            handles->erase(it);
        }
        ASSERT_TRUE(handle->send_user_message("hi"));
        ASSERT_TRUE(test::eventually(
            [&] {
                for (auto const& e : shell->events(chat))
                    if (e.payload.value("type", "") == "turn_complete") return true;
                return false;
            },
            10s))
            << c.program;
        // shutdown() is called on an rvalue, so the handle is spent afterwards; reset() then
        // destroys it before the pool is checked.
        std::move(*handle).shutdown();
        handle.reset();
        // Nothing of the session keeps running on the pool once it is stopped and dropped.
        EXPECT_TRUE(test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 5s)) << c.program;
    }
}

}  // namespace
}  // namespace ravel::agents::acp
