// A running version-2 run of the plan fixture (its "plan" and "build"
// attempts running) with an application state that holds the live managed
// session registry, and the helpers that reserve sessions for it and read
// their durable markers back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/store/store_fixture.h"
#include "orchestration/values.h"
#include "runtime/task_pool.h"
#include "storage/session_store.h"

namespace ravel::orchestration_sessions::fixture {

inline constexpr std::string_view kA = "0f0e0d0c-0b0a-4908-8706-050403020100";
inline constexpr std::string_view kB = "1f0e0d0c-0b0a-4908-8706-050403020100";

// Gives the error text, or an empty string on success, so that a test can compare in one
// expression and an unexpected success shows up as a mismatch.
template <class T>
std::string refusal_of(std::expected<T, std::string> const& r) {
    return r ? "" : r.error();
}

using orchestration::test::StoreFixture;
using P = OrchestrationManagedSessionPurpose;

class ManagedLifecycle : public StoreFixture {
protected:
    std::shared_ptr<AppState> state;
    // Borrowed from the state, which owns the registry; it is kept to reach members of the
    // concrete type.
    LiveOrchestrationAgentSessionRegistry* registry = nullptr;
    std::string run_id;
    TaskPool pool;

    void SetUp() override {
        StoreFixture::SetUp();
        run_id = start(start_input()).run.id;
        exec(fmt::format("UPDATE orchestration_runs SET status = 'running', started_at = {}", orchestration::now_millis()));
        // Both steps are made running so that a test can reserve sessions for two different owners
        // of one run.
        exec("UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id IN ('plan', 'build')");
        state = std::make_shared<AppState>(db);
        auto live = std::make_shared<LiveOrchestrationAgentSessionRegistry>();
        registry = live.get();
        state->orchestration_agent_sessions = live;
    }
    Owner owner(std::string step = "plan", std::int64_t attempt = 1) { return Owner{run_id, std::move(step), attempt}; }
    // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
    // caller receives nullptr and must not dereference it.
    Handle reserve(std::string_view id, std::string step = "plan", P purpose = P::AgentTurn) {
        auto r = reserve_managed_orchestration_session(*state, id, owner(std::move(step)), purpose, false);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : nullptr;
    }
    // Joins run, step, attempt, purpose and a settled flag with slashes. The last part is 0 while
    // settled_at is null and 1 once it is set.
    std::string marker(std::string_view id) {
        return scalar(fmt::format("SELECT run_id || '/' || step_id || '/' || attempt || '/' || purpose || '/' || "
                                  "(settled_at IS NOT NULL) FROM orchestration_managed_sessions WHERE session_id = '{}'",
                                  id));
    }
    // ASSERT leaves only this helper when the insert fails; the calling test carries on.
    void session_row(std::string_view id) {
        NewSession row{std::string(id), "managed", project, "connected", "2026-01-01T00:00:00+00:00", "m", 0,
                       "claude_code"};
        ASSERT_TRUE(insert_session(*db, row));
    }
};

}  // namespace ravel::orchestration_sessions::fixture
