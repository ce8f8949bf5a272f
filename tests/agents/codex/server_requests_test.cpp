/*
 * Feeds requests from the app-server into handle_server_request and checks where each one ends up:
 * answered at once on the outgoing queue, or shown to the user as an approval prompt and kept as
 * pending in the thread state. The fixture wires a fake shell, an application state and a client
 * onto one queue, and opens the internal tool gate for session "S". Tests then vary the project
 * context switch, the session and the Team link, since these decide whether an internal tool call
 * may pass without a prompt.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "agents/codex/server_requests.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"

namespace ravel::agents::codex {
namespace {

using namespace std::chrono_literals;

class SwitchedProjectContext final : public ProjectContextHook {
public:
    explicit SwitchedProjectContext(bool enabled) : enabled_(enabled) {}
    bool is_enabled() override { return enabled_; }

private:
    bool enabled_;
};

// A Team runtime in which the one session given is a worker.
class WorkerTeamLink final : public CodexTeamLink {
public:
    explicit WorkerTeamLink(std::string worker) : worker_(std::move(worker)) {}
    // Only the worker's session gets a value. An empty one means that the session is under no
    // strict Team approval and the request takes its usual course.
    std::optional<TeamFileApproval> strict_team_file_approval(std::string const& session_id,
                                                              std::vector<std::string> const&) override {
        if (session_id != worker_) return std::nullopt;
        return TeamFileApproval{"run-1", "Codex did not identify a file path for this write", false};
    }
    std::optional<std::string> run_id_for_member(std::string const&) override { return std::nullopt; }
    std::optional<Json> pause_run_for_stale_base(std::string const&) override { return std::nullopt; }
    bool queue_member_note(std::string const&, std::string const&, std::string const&) override { return false; }

private:
    std::string worker_;
};

// Declaration order matters: app refers to shell and pool, and client takes the outgoing queue, so
// those must be constructed first.
struct ServerRequestFixture : ::testing::Test {
    ravel::test::FakeShell shell;
    TaskPool pool;
    CommandContext app{shell, pool};
    std::shared_ptr<AppState> state = std::make_shared<AppState>(nullptr);
    ThreadState thread_state;
    std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
    CodexClient client{outgoing, 0, nullptr, nullptr};
    ClientSlot slot;
    std::optional<InternalToolGate> gate;

    void SetUp() override {
        // The handler looks up the application state through the shell's states, and the slot
        // holds only a weak reference to the client. The fixture's own client member therefore has
        // to live as long as requests are handled.
        shell.states().manage(state);
        *slot.lock() = client.weak();
        SessionConfig config;
        config.session_id = "S";
        config.project_path = "/p";
        config.internal_mcp_servers = {{"ravelthorn_project_context", "http://127.0.0.1:7001/pc-mcp/cap"}};
        gate = InternalToolGate::for_session(config);
        ASSERT_TRUE(gate);
    }

    // Puts a new manager in place on each call, so a single test can switch project context on and
    // off between cases.
    void project_context(bool enabled) { state->project_context_manager = std::make_shared<SwitchedProjectContext>(enabled); }

    void handle(jsonrpc::Id id, std::string const& method, Json params, std::string const& session = "S") {
        handle_server_request(app, session, thread_state, slot, gate, id, method, std::move(params));
    }

    // Every answer sent to the app-server so far.
    std::vector<Json> sent() {
        // Receiving takes lines off the queue, so a second call returns only what was sent since
        // the first. A line that does not parse is kept as a null value and still counts as an
        // answer.
        std::vector<Json> out;
        while (auto line = outgoing->try_recv()) out.push_back(parse_json(*line).value_or(Json()));
        return out;
    }
};

// To be accepted without a prompt, a call needs an internal tool on the internal server, project
// context switched on, the gate's own session and no Team worker. Each refused case breaks one of
// these, and refusal here means asking the user, not declining.
TEST_F(ServerRequestFixture, InternalToolCallsAreAllowedOnlyThroughAUsableGate) {
    Json const internal = {{"toolName", "ravelthorn_project_context_query"}, {"server", "ravelthorn_project_context"}};
    // Here the server and the tool come from one name of the form mcp__server__tool, which splits
    // into "ravelthorn_project_context" and "ravelthorn_project_context_report".
    Json const via_action = {{"action", {{"tool", "mcp__ravelthorn_project_context__ravelthorn_project_context_report"}}}};
    struct Case {
        std::string name;
        Json params;
        bool enabled;
        std::string session;
        bool worker;
        bool allowed;
    };
    Case const cases[] = {
        {"internal tool, project context on", internal, true, "S", false, true},
        {"identity read from action", via_action, true, "S", false, true},
        {"project context off", internal, false, "S", false, false},
        {"gate of another session", internal, true, "other", false, false},
        {"another server", Json{{"toolName", "ravelthorn_project_context_query"}, {"server", "evil"}}, true, "S", false,
         false},
        {"not an internal tool", Json{{"toolName", "shell"}}, true, "S", false, false},
        {"a Team worker", internal, true, "S", true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        project_context(c.enabled);
        // The link stays registered once added and makes "S" a worker from then on, so this case
        // has to come last in the table.
        if (c.worker) shell.states().manage<CodexTeamLink>(std::make_shared<WorkerTeamLink>(c.session));
        // Shell events pile up over the cases, so each case compares with the count taken just
        // before its own request.
        std::size_t const prompts = shell.events("tool-approval-request").size();
        handle(jsonrpc::Id(std::int64_t{3}), "mcpServer/elicitation/request", c.params, c.session);
        auto answers = sent();
        if (c.allowed) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0], (Json{{"id", 3}, {"result", {{"action", "accept"}, {"content", nullptr}}}}));
            EXPECT_EQ(shell.events("tool-approval-request").size(), prompts);
            EXPECT_TRUE(thread_state.server_requests.lock()->empty());
        } else {
            EXPECT_TRUE(answers.empty());
            ASSERT_EQ(shell.events("tool-approval-request").size(), prompts + 1);
            // Drops the pending prompt so that a later allowed case can still expect an empty
            // table.
            thread_state.server_requests.lock()->clear();
        }
    }
}

// The Team rule comes before the internal tool rule: naming an allowed tool does not get a
// worker's command through. The request is declined at once, one Team event reports it, and the
// user is not asked.
TEST_F(ServerRequestFixture, ATeamWorkersCommandIsDeniedEvenWhenItNamesAnInternalTool) {
    project_context(true);
    shell.states().manage<CodexTeamLink>(std::make_shared<WorkerTeamLink>("S"));
    handle(jsonrpc::Id("c1"), "item/commandExecution/requestApproval",
           Json{{"toolName", "ravelthorn_project_context_query"}, {"command", "rm -rf /"}, {"cwd", "/w"}});
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Json{{"id", "c1"}, {"result", {{"decision", "decline"}}}}));
    ASSERT_EQ(shell.events("team:event").size(), 1u);
    // The event carries its payload as JSON text inside JSON, so it has to be parsed a second
    // time.
    EXPECT_EQ(parse_json(shell.events("team:event")[0].payload["payload"].get<std::string>()).value()["classification"],
              "unknown");
    EXPECT_TRUE(shell.events("tool-approval-request").empty());
}

// Both requests carry the same id, 7, and still leave two pending entries, because the entries are
// told apart by the approval id and not by the app-server's own.
TEST_F(ServerRequestFixture, EveryPromptGetsAFreshApprovalId) {
    handle(jsonrpc::Id(std::int64_t{7}), "item/tool/requestUserInput", Json::object());
    handle(jsonrpc::Id(std::int64_t{7}), "item/tool/requestUserInput", Json::object());
    auto prompts = shell.events("tool-approval-request");
    ASSERT_EQ(prompts.size(), 2u);
    std::string const first = prompts[0].payload["requestId"];
    std::string const second = prompts[1].payload["requestId"];
    EXPECT_NE(first, second);
    EXPECT_EQ(thread_state.server_requests.lock()->size(), 2u);
    for (std::string const& id : {first, second}) {
        // The text form of a random UUID: 32 lowercase hex digits and 4 hyphens make 36
        // characters. Index 14 holds the version, 4, and index 19 the variant, whose top bits 10
        // allow only 8, 9, a or b.
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-') << id;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
                    << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace ravel::agents::codex
