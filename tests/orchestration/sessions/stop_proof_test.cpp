// The stop of a managed session trusts only the ownership ledger's proof:
// while a process recorded for the session still runs, neither the close of
// one session nor the cancel of its run settles anything, and the session
// stays retained for a later stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/random.h"
#include "core/time_format.h"
#include "orchestration/sessions/commands.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/store/store_fixture.h"
#include "orchestration/values.h"
#include "process/ledger_fixture.h"
#include "process/ownership_ledger.h"
#include "runtime/task_pool.h"
#include "storage/session_store.h"

namespace ravel::orchestration_sessions {
namespace {

using orchestration::test::StoreFixture;
namespace pt = pid_tracker;

constexpr std::string_view kProvedSession = "7a0e0d0c-0b0a-4908-8706-050403020100";

class ManagedStopProof : public StoreFixture {
protected:
    std::shared_ptr<AppState> state;
    LiveOrchestrationAgentSessionRegistry* registry = nullptr;
    TaskPool pool;
    std::string run_id;
    Handle handle;
    test::TempDir ledger_dir;
    std::optional<std::string> saved_data_dir;

    void SetUp() override {
        StoreFixture::SetUp();
        // The ledger lives in this test's own data directory.
        if (char const* saved = std::getenv("RAVELTHORN_APP_DATA_DIR")) saved_data_dir = saved;
        ::setenv("RAVELTHORN_APP_DATA_DIR", (ledger_dir / "data").c_str(), 1);
        ASSERT_TRUE(pt::ensure_layout(pt::TrackerPaths::under(ledger_dir / "data")));

        run_id = start(start_input()).run.id;
        exec(fmt::format("UPDATE orchestration_runs SET status = 'running', started_at = {}", orchestration::now_millis()));
        exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'running', session_id = '{}' WHERE node_id = "
                         "'plan'",
                         kProvedSession));
        state = std::make_shared<AppState>(db);
        auto live = std::make_shared<LiveOrchestrationAgentSessionRegistry>();
        registry = live.get();
        state->orchestration_agent_sessions = live;
        auto reserved = reserve_managed_orchestration_session(*state, kProvedSession, Owner{run_id, "plan", 1},
                                                              OrchestrationManagedSessionPurpose::AgentTurn, false);
        ASSERT_TRUE(reserved) << reserved.error();
        handle = *reserved;
        // Published, then its handle already dropped: only the ledger can
        // tell whether its process is gone.
        handle->mark_published();
        NewSession row{std::string(kProvedSession), "managed", project, "connected", "2026-01-01T00:00:00+00:00", "m", 0,
                       "claude_code"};
        ASSERT_TRUE(insert_session(*db, row));
    }
    void TearDown() override {
        if (saved_data_dir)
            ::setenv("RAVELTHORN_APP_DATA_DIR", saved_data_dir->c_str(), 1);
        else
            ::unsetenv("RAVELTHORN_APP_DATA_DIR");
        StoreFixture::TearDown();
    }

    /// Records a running process as the session's agent, owned by this
    /// instance, as the launch does.
    pt::PersistedProcessRecord record_agent(Child const& child) {
        auto context = pt::TrackerContext::global();
        EXPECT_TRUE(context) << context.error().message();
        pt::PersistedProcessRecord r;
        r.record_id = uuid_v4();
        r.owner = context->owner;
        r.child = test::identity_of(child.pid());
        r.kind = pt::OwnedProcessKind::ClaudeSession;
        r.session_id = std::string(kProvedSession);
        r.workspace_path = project;
        r.registered_at = rfc3339_utc();
        test::write_text(context->paths.records_dir / (r.record_id + ".json"), pt::record_file_text(r));
        return r;
    }
    std::string marker() {
        return scalar(fmt::format("SELECT (settled_at IS NOT NULL) FROM orchestration_managed_sessions WHERE "
                                  "session_id = '{}'",
                                  kProvedSession));
    }
    std::string row_status() { return scalar(fmt::format("SELECT status FROM sessions WHERE id = '{}'", kProvedSession)); }
};

TEST_F(ManagedStopProof, AFailedAbsenceProofSettlesNothingAndKeepsTheSessionForALaterStop) {
    Child agent = test::start_shell("exec sleep 600");
    pt::PersistedProcessRecord const record = record_agent(agent);
    ASSERT_FALSE(HasFatalFailure());
    std::string const id(kProvedSession);

    auto close = [&] { return orchestration_close_agent_session_inner(pool, *state, nullptr, id, Owner{run_id, "plan", 1}); };
    auto cancel = [&] {
        return cancel_orchestration_agent_sessions_for_run(pool, *state, nullptr, run_id, std::chrono::milliseconds(100));
    };
    auto refused_close = close();
    ASSERT_FALSE(refused_close);
    auto refused_cancel = cancel();
    ASSERT_FALSE(refused_cancel);
    EXPECT_TRUE(refused_cancel.error().starts_with("One or more orchestration agent sessions failed to settle: " + id +
                                                   ": "))
        << refused_cancel.error();
    // The cancel reports the proof's own failure, the same as the close.
    EXPECT_NE(refused_cancel.error().find(refused_close.error()), std::string::npos)
        << refused_cancel.error() << " / " << refused_close.error();
    EXPECT_EQ(marker(), "0");
    EXPECT_EQ(row_status(), "connected");
    EXPECT_FALSE(handle->settled());
    EXPECT_TRUE(registry->holds_session(id));
    EXPECT_TRUE(test::process_alive(agent.pid()));

    // Once the process is reaped and its record retired, the retained
    // session is stopped for good.
    agent.signal(SIGKILL);
    (void)agent.wait();
    ASSERT_TRUE(pt::remove_record_exact(pt::TrackerContext::global()->paths, record));
    auto settled = cancel();
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(*settled, 1u);
    EXPECT_EQ(marker(), "1");
    EXPECT_EQ(row_status(), "closed");
    EXPECT_TRUE(handle->settled());
    EXPECT_FALSE(registry->holds_session(id));
}

}  // namespace
}  // namespace ravel::orchestration_sessions

namespace ravel::orchestration_sessions {
namespace {

// A managed session whose step never started (created, not yet bound to its
// attempt) has no turn to attest: the run's cancel stops and settles it.
TEST_F(ManagedStopProof, ACancelBeforeTheStepStartedSettlesTheUnboundSession) {
    exec("UPDATE orchestration_step_attempts SET status = 'ready', session_id = NULL WHERE node_id = 'plan'");
    std::string const id(kProvedSession);
    auto settled =
        cancel_orchestration_agent_sessions_for_run(pool, *state, nullptr, run_id, std::chrono::milliseconds(100));
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(*settled, 1u);
    EXPECT_EQ(marker(), "1");
    EXPECT_EQ(row_status(), "closed");
    EXPECT_FALSE(registry->holds_session(id));
}

}  // namespace
}  // namespace ravel::orchestration_sessions
