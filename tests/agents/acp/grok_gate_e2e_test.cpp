// A Grok Build session started through create_session with the approval
// server running: the fake `grok` runs the approval hook of its managed home
// before each tool call, so the hook script, the server's Grok route, the
// decision flow and the user's answer are exercised together, and what they
// decide is what the agent does with the call.
#include <signal.h>

#include <gtest/gtest.h>

#include "agents/acp/process_handle.h"
#include "agents/acp/session_state.h"
#include "agents/opencode/managed_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/approval_server.h"
#include "fake_cli/fake_cli_support.h"
#include "http/loopback_server.h"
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

// Goes to the fake through FAKE_ACP_INIT_META. The two entries in availableModels are the 2 models
// checked after the session is created, and "grok-code" is also the model the request asks for.
constexpr char kModelMeta[] = R"({"modelState": {"currentModelId": "grok-code",
    "availableModels": [{"modelId": "grok-code", "name": "Grok Code"},
                        {"modelId": "grok-4", "name": "Grok 4"}]}})";

// How the call is decided: by the user answering the approval request, or by
// a rule of the server with no request shown, or by the hook alone when the
// server is gone.
enum class Decider { UserApproves, UserDenies, Rule, ServerGone };

// One row of the table. Rows are filled by position, so mode and response_only must be written out
// in each row despite their defaults, because verdict, hook_exit and ran come after them.
struct GateCase {
    std::string name;
    std::string tool_name;  // as the Grok CLI names it
    Decider decider;
    SessionMode mode = SessionMode::Normal;
    bool response_only = false;
    Json verdict;  // what the hook printed
    int hook_exit;
    bool ran;
};

TEST(GrokGateEndToEnd, TheDecisionOnAToolCallReachesTheAgent) {
    ::signal(SIGPIPE, SIG_IGN);
    // A denial that came from the server still exits with 0 and is carried by the verdict alone.
    // Exit code 2 is expected just where the hook got no answer and had to deny by itself.
    GateCase const cases[] = {
        {"user approves a command", "run_terminal_command", Decider::UserApproves, SessionMode::Normal, false,
         {{"decision", "allow"}}, 0, true},
        {"user denies a command", "run_terminal_command", Decider::UserDenies, SessionMode::Normal, false,
         {{"decision", "deny"}, {"reason", "not this one"}}, 0, false},
        {"bypass mode allows a command", "run_terminal_command", Decider::Rule, SessionMode::BypassPermissions, false,
         {{"decision", "allow"}}, 0, true},
        {"response-only turn denies a read", "read_file", Decider::Rule, SessionMode::Normal, true,
         {{"decision", "deny"}, {"reason", "Tools are disabled for this response-only turn."}}, 0, false},
        {"server gone", "read_file", Decider::ServerGone, SessionMode::Normal, false,
         {{"decision", "deny"}, {"reason", "Ravelthorn could not be reached to approve this tool call."}}, 2, false},
    };
    // Each row builds its own directory, environment, database, server and session, so a decision
    // or mode left by one row cannot reach the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ScopedEnv env;
        test::isolate_git_config();
        for (auto const* sub : {"data", "home", "bin", "records"}) fs::create_directories(dir / sub);
        // The fake has to be found under the name "grok". The same bin directory is first in PATH
        // and is also given as GROK_BIN_DIR below.
        fs::create_symlink(test::build_program("fake_acp"), dir / "bin" / "grok");
        fs::path const scenario = dir / "gate.jsonl";
        // The prompt request is saved as "p" and left unanswered while the gated tool runs. Its
        // reply with end_turn is the last step, so the turn stays open until the decision on the
        // call has been made.
        test::write_scenario(
            scenario,
            {Json{{"expect", "request"}, {"method", "session/prompt"}, {"save_as", "p"}, {"no_reply", true}},
             Json{{"gated_tool",
                   {{"toolCallId", "call_1"}, {"title", "the tool"}, {"tool_name", c.tool_name},
                    {"tool_input", {{"command", "ls"}, {"path", "README.md"}}}, {"output", "tool output"}}}},
             Json{{"reply", "p"}, {"result", {{"stopReason", "end_turn"}}}}});
        // Set before the database, server and session exist, since those must see the temporary
        // paths. HOME decides where the managed hook files are expected at the end of the loop,
        // and an inherited GROK_HOME is removed so that it cannot play a part.
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("RAVELTHORN_HOME", (dir / "rh").string())
            .set("PATH", (dir / "bin").string() + ":/usr/bin:/bin")
            .set("GROK_BIN_DIR", (dir / "bin").string())
            .set("FAKE_ACP_RECORD", (dir / "records").string())
            .set("FAKE_ACP_SCENARIO", scenario.string())
            .set("FAKE_ACP_INIT_META", kModelMeta)
            .unset("GROK_HOME")
            .unset("ZQ_OPENCODE_WIRE_LOG");

        auto shell = std::make_shared<test::FakeShell>();
        TaskPool pool;
        CommandContext app{*shell, pool};
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        auto state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        shell->states().manage(std::make_shared<opencode::OpenCodeConfigLocks>());
        auto approvals = state->approval_state;
        approvals->set_app_handle(app);
        // The port is known only once the server runs, so it is copied into the state here, before
        // create_session starts an agent whose hook has to reach that server.
        auto server = approval::start_approval_server(approvals);
        ASSERT_TRUE(server) << server.error();
        *state->approval_server_port.lock() = (*server)->port();
        test::GitRepo repo(dir / "project");
        repo.write("README.md", "hello\n");
        repo.commit_all("first");

        session::CreateSessionRequest request;
        request.project_path = repo.path().string();
        request.agent_id = AgentId::Grok;
        request.model = "grok-code";
        request.isolation = "shared";
        auto info = session::create_session(app, *state, request);
        ASSERT_TRUE(info) << info.error();
        // Name of the event stream of this session, searched below for the end of the turn.
        std::string const chat = "grok-chat-" + info->id;
        (*state->session_modes.lock())[info->id] = c.mode;
        // The mode and the response-only flag are both keyed by the session id, so they can be set
        // only after create_session. They must be in place before the message is sent, as the tool
        // call follows from it.
        approvals->set_response_only(info->id, c.response_only);

        // The test takes the handle out of the shared map and erases the entry, so it alone
        // decides when the agent shuts down. The inner block releases the map's lock before the
        // message is sent.
        std::unique_ptr<AgentProcessHandle> handle;
        {
            auto handles = state->process_handles.lock();
            auto it = handles->find(info->id);
            ASSERT_NE(it, handles->end());
            handle = std::move(it->second);
            handles->erase(it);
        }
        // The models the agent advertised in its initialize answer.
        EXPECT_EQ(static_cast<AcpProcessHandle&>(*handle).state()->lock()->model_list.size(), 2u);
        // Stopped after the session was created but before the message, so the start is the normal
        // one and just the hook's request finds no server.
        if (c.decider == Decider::ServerGone) (*server)->stop();
        ASSERT_TRUE(handle->send_user_message("run it"));

        if (c.decider == Decider::UserApproves || c.decider == Decider::UserDenies) {
            ASSERT_TRUE(shell->wait_for_events("tool-approval-request", 1, 20s));
            Json const asked = shell->events("tool-approval-request").at(0).payload;
            EXPECT_EQ(asked.value("wexelSessionId", ""), info->id);
            // The request shows "Bash" although the agent called the tool run_terminal_command.
            EXPECT_EQ(asked.value("toolName", ""), "Bash");
            EXPECT_EQ(asked["toolInput"].value("command", ""), "ls");
            bool const approve = c.decider == Decider::UserApproves;
            // The text given with a denial must come back as the "reason" of the hook's verdict;
            // an approval passes none.
            auto resolved = approvals->resolve(asked.value("requestId", ""), approve,
                                               approve ? std::nullopt : std::optional<std::string>("not this one"));
            ASSERT_TRUE(resolved) << resolved.error();
        }
        ASSERT_TRUE(test::eventually(
            [&] {
                for (auto const& e : shell->events(chat))
                    if (e.payload.value("type", "") == "turn_complete") return true;
                return false;
            },
            20s));
        // Checked only after turn_complete. Earlier, an empty list could just mean that the
        // request had not arrived yet.
        if (c.decider == Decider::Rule || c.decider == Decider::ServerGone)
            EXPECT_TRUE(shell->events("tool-approval-request").empty());

        // Only a run in acp mode that has recorded a gate event is accepted, so other starts of
        // the fake are passed over.
        auto run = test::wait_for_fake_run(dir / "records", [](test::FakeRun const& r) {
            return r.mode() == "acp" && r.event("gate").has_value();
        });
        ASSERT_TRUE(run);
        Json const gate = run->event("gate")->at("gate");
        EXPECT_EQ(gate.value("path", ""), (dir / "home" / ".ravelthorn" / "grok-home" / "hooks" / "gate.json").string());
        // An ASSERT, because the next line reads element 0.
        ASSERT_EQ(gate["hooks"].size(), 1u) << gate.dump();
        Json const& hook = gate["hooks"][0];
        EXPECT_EQ(hook.value("command", ""), (dir / "home" / ".ravelthorn" / "grok-approval-hook.sh").string());
        // The default of -1 matches neither expected code, so a record with no exit code fails in
        // every row.
        EXPECT_EQ(hook.value("exit", -1), c.hook_exit) << hook.dump();
        EXPECT_EQ(hook["verdict"], c.verdict);
        // The default is the opposite of the expected value, so a missing "ran" fails whether the
        // tool should have run or not.
        EXPECT_EQ(gate.value("ran", !c.ran), c.ran);

        std::move(*handle).shutdown();
        handle.reset();  // its connection's loops end with it
        (*server)->stop();
        // Gives the pool's threads up to 15 seconds to become idle before the objects of this row
        // are destroyed.
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
    }
}

}  // namespace
}  // namespace ravel::agents::acp
