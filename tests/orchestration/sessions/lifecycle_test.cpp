/*
 * Follows managed sessions from reservation to settlement and checks that the durable marker row
 * and the live registry agree at each stage. The fixture supplies a database, a registry, a run
 * with several steps and helpers such as reserve and marker. A test reserves a session, puts
 * related state in place, then closes, settles or cancels it and looks at both sides. Refusals are
 * compared by text and are followed by checks that nothing else changed.
 */
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "orchestration/sessions/commands.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/managed_session_fixture.h"
#include "orchestration/values.h"
#include "runtime/task_pool.h"
#include "storage/session_store.h"

namespace ravel::orchestration_sessions {
namespace {

using P = OrchestrationManagedSessionPurpose;
using fixture::ManagedLifecycle;
using fixture::kA;
using fixture::kB;
using fixture::refusal_of;

TEST_F(ManagedLifecycle, ReservationIsLiveAndDurableTogetherAndReplays) {
    // The id is given in capitals with spaces around it, yet its marker is found under kA, so ids
    // are normalised before they are stored.
    Handle first = reserve(" 0F0E0D0C-0B0A-4908-8706-050403020100 ");
    // The marker reads as run, step, attempt, purpose and a last digit, which is 0 while the
    // session is open and 1 after settlement.
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/0");
    // A replay finds the same generation and needs no absence of the summary.
    state->sessions.lock()->emplace(std::string(kA), SessionInfo{});
    auto again = reserve_managed_orchestration_session(*state, kA, owner(), P::AgentTurn, false);
    ASSERT_TRUE(again) << again.error();
    // The same handle comes back, so a caller that retries does not end up with a second
    // generation.
    EXPECT_EQ(*again, first);

    struct Case {
        std::string name;
        std::string_view id;
        Owner owner;
        P purpose;
        std::string error;
    };
    std::string const a(kA), b(kB);
    // kA is already reserved for attempt 1 of plan, while kB is free, so refusals for kB come from
    // the step, the node or the owner and not from the id. For a newer attempt, the check against
    // the latest attempt answers before the clash of owners does.
    std::vector<Case> const cases = {
        {"another attempt", kA, owner("plan", 2), P::AgentTurn,
         "Orchestration session attempt 2 is stale for step plan; latest attempt is 1"},
        {"another purpose", kA, owner(), P::PrivateReview, "Session " + a + " already has a different orchestration owner"},
        {"purpose the node refuses", kB, owner("check"), P::AgentTurn,
         "Managed session purpose agent_turn is incompatible with frozen orchestration node check (command_gate)"},
        {"second session of the owner", kB, owner(), P::AgentTurn,
         "Orchestration attempt " + run_id + "/plan/1 already owns active session " + a + " for purpose AgentTurn"},
        {"not running", kB, owner("docs"), P::AgentTurn,
         "Orchestration agent session requires an active step attempt, found pending"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal_of(reserve_managed_orchestration_session(*state, c.id, c.owner, c.purpose, false)), c.error)
            << c.name;
    // None of the refused reservations may leave a marker behind for the free id.
    EXPECT_EQ(marker(kB), "");
}

TEST_F(ManagedLifecycle, StaleMarkerOfTheSameOwnerIsReclaimedAndUsedIdsAreRefused) {
    // A marker left by a crash before its spawn: no registry entry, no handle.
    exec(fmt::format("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, "
                     "created_at) VALUES ('{}', '{}', 'plan', 1, 'agent_turn', 1)",
                     kB, run_id));
    // The marker of kB names the same owner but has no live registry entry, so it gives way to the
    // new session. With a live entry, a second session of that owner is refused, as in the test
    // above.
    reserve(kA);
    EXPECT_EQ(marker(kB), "");
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/0");

    // Clears both the live entry and the marker, so the refusal below can come just from the row
    // in the sessions table.
    registry->settle(std::string(kA));
    exec("DELETE FROM orchestration_managed_sessions");
    session_row(kB);
    EXPECT_EQ(refusal_of(reserve_managed_orchestration_session(*state, kB, owner(), P::AgentTurn, false)),
              "Session " + std::string(kB) + " already exists in the durable sessions database");
    // The refusal must not leave a live reservation behind, or the id would stay occupied.
    EXPECT_FALSE(registry->holds_session(std::string(kB)));
}

// The durable part comes first and the runtime is cleared after it, so a failed close can be
// repeated with everything still in place.
TEST_F(ManagedLifecycle, ExactCloseSettlesDurablyThenClearsTheRuntime) {
    Handle handle = reserve(kA);
    session_row(kA);
    std::string const id(kA);
    exec(fmt::format("UPDATE orchestration_step_attempts SET session_id = '{}' WHERE node_id = 'plan'", id));
    // Known in memory at first; the close has to carry it into the session row, which later reads
    // "closed/cli-1".
    state->cli_session_ids.lock()->emplace(id, "cli-1");
    state->pending_control_requests.lock()->emplace("req-1", PendingControlRequest{id, ControlRequestKind::interrupt()});
    // Belongs to another session and must survive the cleanup, which shows that requests are
    // removed by session and not all at once.
    state->pending_control_requests.lock()->emplace("req-2", PendingControlRequest{"other", ControlRequestKind::interrupt()});
    std::future<std::expected<void, std::string>> waiter;
    {
        // The inner block releases the lock again before the close, which has to reach this map
        // itself to drop the waiter.
        auto acks = state->pending_mode_acks.lock();
        waiter = (*acks)["req-1"].get_future();
    }

    // A marker that names another attempt refuses the close; nothing changes.
    exec("UPDATE orchestration_managed_sessions SET attempt = 2");
    auto refused = close_and_settle_owned_session_record(*state, id, handle);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to atomically close and settle orchestration session: "));
    EXPECT_TRUE(registry->holds_session(id));
    // The pending request is still there, so the failed write happened before any cleanup of the
    // runtime.
    EXPECT_TRUE(state->pending_control_requests.lock()->contains("req-1"));
    exec("UPDATE orchestration_managed_sessions SET attempt = 1");

    // Closed after a teardown was requested: the unarmed turn is attested
    // as cancelled before dispatch.
    handle->mark_cancelled();
    // The same call as before, now with the marker back on the right attempt and the handle
    // cancelled.
    auto closed = close_and_settle_owned_session_record(*state, id, handle);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/1");
    EXPECT_EQ(scalar(fmt::format("SELECT status || '/' || cli_session_id FROM sessions WHERE id = '{}'", id)), "closed/cli-1");
    EXPECT_EQ(scalar(fmt::format("SELECT outcome || '/' || error_message FROM orchestration_agent_terminal_attestations "
                                 "WHERE session_id = '{}'", id)),
              "cancelled/Managed agent turn was cancelled by orchestration teardown before a provider terminal envelope");
    EXPECT_FALSE(registry->holds_session(id));
    EXPECT_TRUE(handle->settled());
    EXPECT_FALSE(state->pending_control_requests.lock()->contains("req-1"));
    EXPECT_TRUE(state->pending_control_requests.lock()->contains("req-2"));
    // Dropping the promise without a value makes get() throw, so a waiting caller wakes up instead
    // of hanging.
    EXPECT_THROW(waiter.get(), std::future_error);  // the channel closed unanswered
}

TEST_F(ManagedLifecycle, PrepublicationSettlementNeedsNothingLeft) {
    Handle handle = reserve(kA);
    std::string const id(kA);
    // Stands for a session that has already become live, which this settlement must not write off.
    state->sessions.lock()->emplace(id, SessionInfo{});
    EXPECT_EQ(refusal_of(settle_failed_prepublication_spawn(*state, id, handle)),
              "Session " + id + " still has live materialization after pre-claim rollback");
    // Still 0: the refusal left the durable side untouched, so the same call can succeed once the
    // live entry is gone.
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/0");
    state->sessions.lock()->erase(id);
    ASSERT_TRUE(settle_failed_prepublication_spawn(*state, id, handle));
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/1");
    EXPECT_FALSE(registry->holds_session(id));
    // A settled identity is never reserved again.
    EXPECT_FALSE(reserve_managed_orchestration_session(*state, kA, owner(), P::AgentTurn, false));
}

// One session that cannot settle must not hold back the others: kA is settled although kB fails,
// and the failure is reported with its session id.
TEST_F(ManagedLifecycle, RunCancelSettlesEverySessionAndJoinsTheFailures) {
    Handle plan = reserve(kA);
    Handle build = reserve(kB, "build", P::AgentTurn);
    // The second one has materialized state without a creator.
    state->sessions.lock()->emplace(std::string(kB), SessionInfo{});
    auto cancelled = cancel_orchestration_agent_sessions_for_run(pool, *state, nullptr, run_id,
                                                                std::chrono::milliseconds(100));
    EXPECT_EQ(refusal_of(cancelled), "One or more orchestration agent sessions failed to settle: " + std::string(kB) +
                                       ": cancelled unclaimed reservation has materialized session state without an "
                                       "active creator");
    EXPECT_TRUE(plan->cancelled() && plan->settled());
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/1");
    // Cancelled but not settled: the request to stop is recorded even where the settlement failed.
    EXPECT_TRUE(build->cancelled());
    EXPECT_TRUE(registry->holds_session(std::string(kB)));  // retained for a later cancel or recovery

    state->sessions.lock()->erase(std::string(kB));
    auto again = cancel_orchestration_agent_sessions_for_run(pool, *state, nullptr, run_id, std::chrono::milliseconds(100));
    ASSERT_TRUE(again) << again.error();
    // The count covers what this call settled. kA was done in the first call, so just kB is left,
    // and a third call finds nothing.
    EXPECT_EQ(*again, 1u);
    EXPECT_EQ(*cancel_orchestration_agent_sessions_for_run(pool, *state, nullptr, run_id), 0u);
}

// A session gets a single prompt, and a failed dispatch uses it up.
TEST_F(ManagedLifecycle, TheOneManagedPromptAndTheCloseCommand) {
    std::string const id(kA);
    Handle handle = reserve(kA);
    exec(fmt::format("UPDATE orchestration_step_attempts SET session_id = '{}', budget_admitted_at = {} "
                     "WHERE node_id = 'plan'",
                     id, orchestration::now_millis()));
    handle->mark_published();
    auto send = [&] { return orchestration_send_agent_session_message_inner(pool, *state, id, owner(), "do it"); };
    // Refused before dispatch, so the turn is not spent: the next send gets further and fails for
    // a different reason.
    EXPECT_EQ(refusal_of(send()), "Session " + id + " cannot dispatch before its frozen provider policy is configured");
    handle->mark_frozen_policy_configured();
    // No live process: the dispatch fails and closes the attested turn.
    EXPECT_EQ(refusal_of(send()), "Managed orchestration session " + id + " has no live process");
    // The failed dispatch is recorded as the terminal error of the turn, which is why the send
    // after it is refused as already dispatched.
    EXPECT_EQ(handle->with_capture([](auto& c) { return c.terminal() ? *c.terminal()->error : ""; }),
              "Managed agent prompt dispatch failed: Managed orchestration session " + id + " has no live process");
    EXPECT_EQ(refusal_of(send()), "Session " + id + " already dispatched its managed orchestration turn");

    // Close: the stop finds no process, proves absence and settles.
    auto close = [&](Owner o) { return orchestration_close_agent_session_inner(pool, *state, nullptr, id, o); };
    // While the session is live, the registry's owner decides, and another attempt of the same
    // step is refused.
    EXPECT_EQ(refusal_of(close(owner("plan", 2))), "Session " + id + " is owned by a different orchestration attempt");
    session_row(kA);
    // The second close sits in the failure message and runs just when the first one has failed.
    ASSERT_TRUE(close(owner())) << close(owner()).error();
    EXPECT_EQ(marker(kA), run_id + "/plan/1/agent_turn/1");
    // A repeat is answered by the durable close; another owner is not.
    EXPECT_TRUE(close(owner()));
    // After the close the answer rests on durable data, so a foreign owner gets a different
    // message than it did while the session was live.
    EXPECT_EQ(refusal_of(close(owner("build"))), "Session " + id + " is not owned by the orchestrator");
}

}  // namespace
}  // namespace ravel::orchestration_sessions
