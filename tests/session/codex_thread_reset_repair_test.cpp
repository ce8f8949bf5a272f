// The thread-reset repair against the fake Codex app-server: a reset the
// app-server never answers ends at its bound, and the live-handle table it
// holds meanwhile is free again right after.
#include <future>

#include "agents/codex/codex_session_fixture.h"
#include "session/session_repairs.h"

namespace ravel::agents::codex::session_test {
namespace {

struct CodexThreadResetRepair : CodexSessionFixture {
    /// Starts a Codex session whose app-server answers only the first
    /// thread/start, and registers it as an open session.
    void start_wedged_on_reset(std::chrono::milliseconds reset_wait) {
        // The rule opens the scenario, so it is in force before the reset's
        // request can arrive; the expect step still answers the first one.
        scenario({Json{{"auto", {{"method", "thread/start"}, {"mode", "never"}}}},
                  Json{{"expect", "request"},
                       {"method", "thread/start"},
                       {"result", {{"thread", {{"id", "thr_one"}}}}}}});
        auto s = settings();
        s.handle_timing.thread_reset_wait = reset_wait;
        auto handle = spawn(config(), s);
        ASSERT_TRUE(handle) << handle.error().message();
        (*state->sessions.lock())[session_id] =
            SessionInfo{session_id, AgentId::Codex, "s", (dir / "project").string(), SessionStatus::Connected};
        (*state->process_handles.lock())[session_id] = std::move(*handle);
    }
    void stop() {
        std::unique_ptr<AgentProcessHandle> handle;
        {
            auto handles = state->process_handles.lock();
            handle = std::move((*handles)[session_id]);
            handles->erase(session_id);
        }
        if (handle) std::move(*handle).shutdown();
    }
};

TEST_F(CodexThreadResetRepair, AResetTheAppServerNeverAnswersEndsAtItsBound) {
    start_wedged_on_reset(600ms);
    auto const began = std::chrono::steady_clock::now();
    auto repaired = std::async(std::launch::async, [&] {
        return session::apply_session_repair(*state, session_id, session::RepairKind::ResetCodexThread);
    });
    ASSERT_TRUE(wait_for_request("thread/start", 2));
    // Another session command waits for the table only as long as the bound.
    auto other = std::async(std::launch::async, [&] { return state->process_handles.lock()->size(); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 1u);
    auto outcome = repaired.get();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->applied);
    EXPECT_EQ(outcome->detail,
              "Codex refused the thread reset (Send failed: thread/start was not answered within 600ms).");
    EXPECT_EQ(codex(state->process_handles.lock()->at(session_id)).thread_state()->thread_id(), "thr_one");
    EXPECT_TRUE(state->process_handles.lock()->at(session_id)->is_running());
    stop();
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }));
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
