// initialize_session: the control request is known before it is written.
#include <gtest/gtest.h>

#include "session/session_initialization.h"
#include "start_fixture.h"

namespace ravel::test {
namespace {

struct SessionInitializationTest : SessionStartFixture {
    // Puts a handle straight into the table of running agents without a start, so a test chooses
    // the agent kind. The handle is given the fixture's agent, and that is where the tests read
    // what was sent.
    void publish(std::string const& id, agents::AgentId kind) {
        state->process_handles.lock()->insert_or_assign(id, std::make_unique<ScriptedHandle>(kind, id, agent));
    }
    // Returns a copy of the entry, so the table's lock is released on return and the result stays
    // valid after the table changes.
    std::optional<PendingControlRequest> pending(std::string const& id) {
        auto requests = state->pending_control_requests.lock();
        auto it = requests->find(id);
        if (it == requests->end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(SessionInitializationTest, AControlChannelAgentGetsARecordedInitializeRequest) {
    publish("s1", agents::AgentId::ClaudeCode);
    std::optional<PendingControlRequest> seen_while_sending;
    // The lookup happens at the moment the agent gets the request. If the entry were recorded only
    // after the send, seen_while_sending would stay empty.
    agent->on_control_request = [&](std::string const& id) { seen_while_sending = pending(id); };
    ASSERT_TRUE(session::initialize_session(*state, "s1"));
    // A repeated call is not refused and gets an id of its own. Nothing answers here, so both
    // requests are still pending at the end.
    ASSERT_TRUE(session::initialize_session(*state, "s1"));
    ASSERT_TRUE(seen_while_sending);
    EXPECT_EQ(seen_while_sending->session_id, "s1");
    EXPECT_EQ(seen_while_sending->kind.type, ControlRequestKind::Type::Initialize);
    ASSERT_EQ(agent->control_ids.size(), 2u);
    EXPECT_NE(agent->control_ids[0], agent->control_ids[1]);
    for (auto const& id : agent->control_ids) {
        EXPECT_TRUE(id.starts_with("req_"));
        EXPECT_TRUE(pending(id));
    }
}

TEST_F(SessionInitializationTest, AcpAgentsInitialiseThemselvesAndNothingIsRecorded) {
    publish("s2", agents::AgentId::OpenCode);
    ASSERT_TRUE(session::initialize_session(*state, "s2"));
    EXPECT_TRUE(agent->initialized);
    EXPECT_TRUE(agent->control_ids.empty());
    EXPECT_TRUE(state->pending_control_requests.lock()->empty());
}

TEST_F(SessionInitializationTest, UnknownAndOrchestrationOwnedSessionsAreRefused) {
    EXPECT_EQ(session::initialize_session(*state, "nobody").error(), "Session not found: nobody");
    {
        // The inner block gives the database guard back before initialize_session is called on the
        // same state. The run row goes in first because the managed session row refers to it as
        // 'r'.
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute_batch(
            "INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, created_at, "
            "updated_at) VALUES ('r', '/p', 'key', 'o', '{}', 'running', 0, 0);"
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('owned', 'r', 'n', 1, 'agent_turn', 0);"));
    }
    // Refused before the live handles are looked at: it has none.
    EXPECT_EQ(session::initialize_session(*state, "owned").error(),
              "An orchestration-owned session cannot be initialized through the generic session lifecycle; manage or "
              "cancel its orchestration run instead");
}

}  // namespace
}  // namespace ravel::test
