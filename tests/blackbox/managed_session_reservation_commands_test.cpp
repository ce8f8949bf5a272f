// The release and workspace-binding commands of managed sessions through the
// headless application: their arguments are decoded strictly where the front
// end may not choose (a private review is never released by it, the binding
// input takes only its two keys), and a well-formed call for a session that
// orchestration does not hold is answered by the managed-session rules.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

constexpr std::string_view kId = "0F0E0D0C-0B0A-4908-8706-050403020100";

TEST(ManagedSessionReservationCommands, DecodeStrictlyAndAnswerThroughTheHarness) {
    TempDir dir;
    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    Json const owner{{"runId", "run-1"}, {"stepId", "plan"}, {"attempt", 1}, {"note", "ignored"}};

    struct Case {
        std::string name;
        std::string cmd;
        Json args;
        Json expected;  ///< the "ok" value, or for errors the "err" text
        bool ok;
    };
    std::vector<Case> const cases = {
        {"nothing reserved to release", "orchestration_release_agent_session_reservation",
         Json{{"sessionId", kId}, {"owner", owner}, {"purpose", "workspace_materialization"}}, false, true},
        {"a private review is not the front end's to release", "orchestration_release_agent_session_reservation",
         Json{{"sessionId", kId}, {"owner", owner}, {"purpose", "private_review"}},
         "invalid args `purpose` for command `orchestration_release_agent_session_reservation`: unknown variant "
         "`private_review`, expected `agent_turn` or `workspace_materialization`",
         false},
        {"owner normalised first", "orchestration_release_agent_session_reservation",
         Json{{"sessionId", kId}, {"owner", Json{{"runId", " "}, {"stepId", "plan"}, {"attempt", 1}}},
              {"purpose", "agent_turn"}},
         "Orchestration session runId cannot be empty", false},
        {"binding an unknown session", "orchestration_bind_admitted_step_workspace",
         Json{{"input", Json{{"sessionId", kId}, {"owner", owner}}}},
         "Session 0f0e0d0c-0b0a-4908-8706-050403020100 is not owned by the orchestrator", false},
        {"binding input with a stray key", "orchestration_bind_admitted_step_workspace",
         Json{{"input", Json{{"sessionId", kId}, {"owner", owner}, {"worktreePath", "/elsewhere"}}}},
         "invalid args `input` for command `orchestration_bind_admitted_step_workspace`: unknown field "
         "`worktreePath`, expected `sessionId` or `owner`",
         false},
        {"binding input without its owner", "orchestration_bind_admitted_step_workspace",
         Json{{"input", Json{{"sessionId", kId}}}},
         "invalid args `input` for command `orchestration_bind_admitted_step_workspace`: missing field `owner`", false},
    };
    for (auto const& c : cases) {
        Json const answer = h.call(c.cmd, c.args);
        if (c.ok)
            EXPECT_EQ(answer["ok"], c.expected) << c.name << ": " << dump_json(answer);
        else
            EXPECT_EQ(answer["err"], c.expected) << c.name << ": " << dump_json(answer);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
