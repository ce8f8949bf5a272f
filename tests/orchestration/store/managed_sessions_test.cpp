/*
 * Exercises the life of a durable session id that a step attempt reserves: first write, replay,
 * refusal, recovery listing, release and settlement. Each test starts from a running run whose
 * plan step has a running attempt, reserves through one helper and reads the outcome as text. The
 * calls within a test build on each other, because rows left by earlier reservations decide what
 * later ones may do. The two tests differ in how an id ends: by a direct update of its marker, or
 * through the release and settle functions.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/managed_sessions.h"
#include "storage/orchestration_managed_marker.h"
#include "storage/orchestration_ownership.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class ManagedSessionTest : public StoreFixture {
protected:
    OrchestrationRun run;
    // A reservation needs a running run and an active attempt, so both are put in place here. Only
    // the plan attempt is moved, directly by SQL; docs stays pending, which the reservation test
    // relies on for one of its refusals.
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        exec("UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id = 'plan'");
    }
    // The defaults describe one owner, attempt 1 of plan with purpose agent_turn, so a test spells
    // out only the part it varies.
    Result<bool> reserve(std::string session, std::string purpose = "agent_turn", std::int64_t attempt = 1,
                         std::string step = "plan") {
        return reserve_orchestration_managed_session(*db, session, run.id, step, attempt, purpose, clock);
    }
    // Folds the three outcomes into one string: true is a new row, false a replay, and an error
    // its message without the refusal prefix. An error lacking that prefix is kept whole, so a
    // database failure cannot pass for a refusal.
    std::string refusal(Result<bool> const& r) {
        if (r) return *r ? "written" : "replayed";
        std::string const m = r.error().message();
        return m.starts_with(kRefused) ? m.substr(kRefused.size()) : m;
    }
};

TEST_F(ManagedSessionTest, ReservationTable) {
    EXPECT_EQ(refusal(reserve("A")), "written");
    // Moving time on before the replay shows that it leaves the row alone: created_at must still
    // be the earlier value, now - 50.
    now += 50;
    EXPECT_EQ(refusal(reserve("A")), "replayed");
    EXPECT_EQ(scalar("SELECT created_at FROM orchestration_managed_sessions WHERE session_id = 'A'"),
              std::to_string(now - 50));
    // Purpose is part of the owner, so the same session under another purpose counts as a
    // different owner.
    EXPECT_EQ(refusal(reserve("A", "private_review")), "session A already has a different durable orchestration owner");
    EXPECT_EQ(refusal(reserve("B")),
              fmt::format("orchestration attempt {}/plan/1 already owns durable session A for purpose agent_turn", run.id));
    // The same attempt may hold one live session per purpose, which is why C is written while B
    // was refused.
    EXPECT_EQ(refusal(reserve("C", "workspace_materialization")), "written");
    EXPECT_EQ(refusal(reserve("D", "Agent_turn")),
              "managed session purpose must be agent_turn, workspace_materialization or private_review");
    EXPECT_EQ(refusal(reserve("D", "agent_turn", 0)), "attempt must be positive");
    EXPECT_EQ(refusal(reserve("  ")), "sessionId must not be empty");
    EXPECT_EQ(refusal(reserve("D", "agent_turn", 1, "docs")),
              "managed session reservation requires an active step attempt, found pending");

    EXPECT_EQ(*active_orchestration_managed_session_for_owner(*db, run.id, "plan", 1, "agent_turn"), "A");
    // Settling A frees its owner slot but not its id: A stays refused for good, while B, refused
    // above, can now take the slot.
    exec("UPDATE orchestration_managed_sessions SET settled_at = 1 WHERE session_id = 'A'");
    EXPECT_EQ(refusal(reserve("A")), "session A is a settled orchestration identity and cannot be reused");
    EXPECT_EQ(refusal(reserve("B")), "written");
    auto marker = get_orchestration_managed_session_marker(*db, "A");
    ASSERT_TRUE(marker && *marker);
    EXPECT_TRUE((*marker)->settled);
    EXPECT_EQ(is_orchestration_managed_session_id(*db, "A"), true);
    // A blank id reads as no marker here, whereas a reservation with a blank id is refused.
    EXPECT_FALSE(*get_orchestration_managed_session_marker(*db, "  "));

    auto recovery = list_active_orchestration_managed_sessions_for_run(*db, run.id);
    ASSERT_TRUE(recovery);
    ASSERT_EQ(recovery->size(), 2u);
    // Reserved in the same millisecond: ordered by session id.
    EXPECT_EQ((*recovery)[0].session_id, "B");
    EXPECT_EQ((*recovery)[1].session_id, "C");
    // This test inserts no sessions row for B, so the recovery entry has no session status to
    // report.
    EXPECT_FALSE((*recovery)[0].session_status);
    EXPECT_FALSE((*recovery)[0].was_open);

    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Paused, std::nullopt}, clock));
    // A replay still succeeds on a paused run, but a new reservation needs the run to be running.
    EXPECT_EQ(refusal(reserve("B")), "replayed");
    EXPECT_EQ(refusal(reserve("E", "private_review")), "managed session reservation requires a running run, found paused");
}

TEST_F(ManagedSessionTest, SettlementClosesTheSessionRowAndTheMarkerTogetherOrReleasesAnUnusedOne) {
    ASSERT_EQ(refusal(reserve("A")), "written");
    ASSERT_EQ(refusal(reserve("R", "private_review")), "written");
    // Never materialized: the marker may go; once a session row names it, only settlement.
    EXPECT_EQ(release_unmaterialized_orchestration_managed_session_exact(*db, "R", run.id, "plan", 1, "private_review"),
              true);
    // Once this row exists A counts as materialized, so the release below returns false and the
    // marker stays for settlement.
    exec("INSERT INTO sessions (id, agent_id, name, project_path, status, created_at, was_open, model) VALUES "
         "('A', 'claude_code', 'turn', '/p', 'connected', 'now', 1, 'm1')");
    EXPECT_EQ(release_unmaterialized_orchestration_managed_session_exact(*db, "A", run.id, "plan", 1, "agent_turn"),
              false);
    EXPECT_EQ(close_and_settle_orchestration_managed_session_exact(*db, "A", run.id, "plan", 1, "private_review",
                                                                   std::nullopt, std::nullopt, "2026-12-17T00:00:00Z",
                                                                   clock)
                  .error()
                  .message(),
              std::string(kRefused) + "session A belongs to a different orchestration owner or purpose");
    // The close stores cli-1 and clears was_open, yet leaves the model at m1 although the second
    // optional argument is absent.
    EXPECT_EQ(close_and_settle_orchestration_managed_session_exact(*db, "A", run.id, "plan", 1, "agent_turn",
                                                                   std::string("cli-1"), std::nullopt,
                                                                   "2026-12-17T00:00:00Z", clock),
              true);
    EXPECT_EQ(scalar("SELECT status || '|' || cli_session_id || '|' || model || '|' || was_open FROM sessions WHERE id = "
                     "'A'"),
              "closed|cli-1|m1|0");
    // Closing again reports false instead of an error, as does the plain settle after it.
    EXPECT_EQ(close_and_settle_orchestration_managed_session_exact(*db, "A", run.id, "plan", 1, "agent_turn",
                                                                   std::nullopt, std::nullopt, "later", clock),
              false);
    EXPECT_EQ(settle_orchestration_managed_session_exact(*db, "A", run.id, "plan", 1, "agent_turn", clock), false);
    // A is settled, so its owner slot is free for B, which is then settled by id alone without a
    // sessions row.
    ASSERT_EQ(refusal(reserve("B")), "written");
    EXPECT_EQ(settle_orchestration_managed_session(*db, "B", clock), true);
    EXPECT_EQ(settle_orchestration_managed_session(*db, "B", clock), false);
}

}  // namespace
}  // namespace ravel::orchestration::test
