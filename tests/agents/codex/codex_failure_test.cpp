// A Codex app-server that fails its session: dies in the middle of a turn,
// never accepts a turn, or writes lines that are not JSON-RPC. Each leaves
// the session in a known state, releases every waiter within its bound and
// leaves nothing of its process group behind.
#include <future>

#include "agents/codex/codex_session_fixture.h"
#include "process/process_probe.h"

namespace ravel::agents::codex::session_test {
namespace {

// The live (non-zombie) members of a process group.
std::size_t live_group_members(pid_t pgid) {
    std::size_t n = 0;
    for (auto const& member : proc::group_members(pgid)) n += member.zombie() ? 0 : 1;
    return n;
}

bool process_running(pid_t pid) {
    auto stat = proc::read_stat(pid);
    return stat && !stat->zombie();
}

struct AppServerDeath {
    char const* name;
    Json ending;
    std::optional<int> exit_code;
};

struct CodexAppServerDeath : CodexSessionFixture, ::testing::WithParamInterface<AppServerDeath> {
    void TearDown() override {
        // Whatever a failed check left in the table is shut down before the
        // shell its tasks report to goes away.
        std::vector<std::unique_ptr<AgentProcessHandle>> left;
        {
            auto handles = state->process_handles.lock();
            for (auto& [id, handle] : *handles) left.push_back(std::move(handle));
            handles->clear();
        }
        for (auto& handle : left)
            if (handle) std::move(*handle).shutdown();
        CodexSessionFixture::TearDown();
    }
};

TEST_P(CodexAppServerDeath, MidTurnLeavesTheSessionIdleAndNothingRunning) {
    // The turn is accepted, the app-server starts a child of its own, then
    // dies while a request of the session waits for its answer.
    scenario({Json{{"auto", {{"method", "x/ping"}, {"mode", "off"}}}},
              Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
              Json{{"spawn", "sleep 30"}},
              Json{{"expect", "request"}, {"method", "x/ping"}, {"no_reply", true}}, GetParam().ending});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto const leader = server_run().pid;
    (*state->sessions.lock())[session_id] =
        SessionInfo{session_id, AgentId::Codex, "s", "/p", SessionStatus::Connected};
    ASSERT_TRUE((*handle)->send_user_message("work"));
    EXPECT_EQ(codex(*handle).thread_state()->current_turn(), "t1");
    (*state->process_handles.lock())[session_id] = std::move(*handle);

    // The request is prepared under the live-handle table and awaited
    // without it.
    DetachedWork<Json> ping = [&] {
        auto handles = state->process_handles.lock();
        return codex(handles->at(session_id)).detached_codex_rpc("x/ping", Json::object());
    }();
    auto const began = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, std::move(ping));
    auto table = std::async(std::launch::async, [&] { return state->process_handles.lock()->size(); });
    ASSERT_EQ(table.wait_for(5s), std::future_status::ready) << "the table is free while the request waits";
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the waiter outlived the app-server";
    EXPECT_FALSE(answer.get());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

    ASSERT_TRUE(wait_for_event(chat(), "process_exited"));
    EXPECT_EQ(events_of(chat(), "process_exited").at(0)["exit_code"],
              GetParam().exit_code ? Json(*GetParam().exit_code) : Json(nullptr));
    EXPECT_EQ((*state->sessions.lock())[session_id].status, SessionStatus::Idle);
    auto& live = state->process_handles.lock()->at(session_id);
    EXPECT_TRUE(test::eventually([&] { return !live->is_running(); }));

    auto spawned =
        test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.event("spawned").has_value(); });
    ASSERT_TRUE(spawned);
    pid_t const grandchild = spawned->event("spawned").value()["spawned"].get<pid_t>();
    EXPECT_TRUE(test::eventually([&] { return !process_running(grandchild); }, 5s)) << "the app-server's child lives";
    EXPECT_TRUE(test::eventually([&] { return live_group_members(leader) == 0; }, 5s));
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }));

    auto later = live->send_user_message("anyone?");
    ASSERT_FALSE(later);
    std::unique_ptr<AgentProcessHandle> gone = std::move(live);
    state->process_handles.lock()->erase(session_id);
    std::move(*gone).shutdown();
}

INSTANTIATE_TEST_SUITE_P(Endings, CodexAppServerDeath,
                         ::testing::Values(AppServerDeath{"exits", Json{{"exit", 3}}, 3},
                                           AppServerDeath{"killed", Json{{"kill_self", "KILL"}}, std::nullopt}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(CodexSessionFixture, ATurnTheAppServerNeverAcceptsIsGivenUpAtItsBound) {
    scenario({Json{{"auto", {{"method", "turn/start"}, {"mode", "never"}}}}, Json{{"spawn", "sleep 30"}}});
    auto s = settings();
    s.handle_timing.turn_start_wait = 400ms;
    auto handle = spawn(config(), s);
    ASSERT_TRUE(handle) << handle.error().message();
    auto const leader = server_run().pid;
    auto const began = std::chrono::steady_clock::now();
    auto sent = (*handle)->send_user_message("hello");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Send failed: turn/start was not answered within 400ms");
    EXPECT_FALSE(codex(*handle).thread_state()->current_turn());
    EXPECT_TRUE((*handle)->is_running());
    std::move(**handle).shutdown();
    EXPECT_TRUE(test::eventually([&] { return live_group_members(leader) == 0; }, 5s));
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(CodexSessionFixture, AThreadResetInPlanModeStaysWithinItsBound) {
    // The first plan-mode update is answered, the one after the reset never.
    scenario({Json{{"auto", {{"method", "thread/settings/update"}, {"mode", "never"}}}},
              Json{{"expect", "request"}, {"method", "thread/settings/update"}, {"result", Json::object()}}});
    auto s = settings();
    s.handle_timing.thread_reset_wait = 500ms;
    auto handle = spawn(config(), s);
    ASSERT_TRUE(handle) << handle.error().message();
    auto& h = codex(*handle);
    ASSERT_TRUE(h.set_codex_plan_mode(true));
    ASSERT_TRUE(h.native_collaboration_mode());
    auto const began = std::chrono::steady_clock::now();
    auto fresh = h.reset_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(*fresh, "thr_fake_2");
    EXPECT_EQ(requests("thread/settings/update").size(), 2u);
    EXPECT_FALSE(h.native_collaboration_mode()) << "the plan preamble stands in for the unanswered update";
    std::move(**handle).shutdown();
}

TEST_F(CodexSessionFixture, APlanModeSwitchTheAppServerNeverAnswersFallsBackAtItsBound) {
    scenario({Json{{"auto", {{"method", "thread/settings/update"}, {"mode", "never"}}}}});
    auto s = settings();
    s.handle_timing.plan_mode_wait = 400ms;
    auto handle = spawn(config(), s);
    ASSERT_TRUE(handle) << handle.error().message();
    auto& h = codex(*handle);
    auto const began = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.set_codex_plan_mode(true));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(h.native_collaboration_mode()) << "the plan preamble stands in for the unanswered update";
    std::move(**handle).shutdown();
}

TEST_F(CodexSessionFixture, LinesThatAreNotJsonRpcAreSkipped) {
    // Before and between the answers of the start-up: text, a cut-off
    // object, an array, an answer to no request, a method that is no text.
    scenario({Json{{"emit_raw", "not json at all"}}, Json{{"emit_raw", "{\"id\":"}}, Json{{"emit_raw", "[1,2,3]"}},
              Json{{"emit_raw", "{\"id\":424242,\"result\":{}}"}}, Json{{"emit_raw", "{\"method\":42}"}},
              Json{{"emit_raw", ""}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE((*handle)->send_user_message("hi"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    EXPECT_EQ(events_of(chat(), "text_delta").at(0)["text"], "Hello from fake codex.");
    EXPECT_TRUE((*handle)->is_running());
    EXPECT_TRUE(events_of(chat(), "process_exited").empty());
    std::move(**handle).shutdown();
    EXPECT_EQ(ledger_records(), 0u);
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
