// The application's run effects as the step commands call them: the
// terminalization of an unattested managed turn runs inside the run's effect
// fence, which the calling command already holds exclusively.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/orchestration_run_effects.h"
#include "app_state/app_state.h"
#include "runtime/fair_rw_lock.h"
#include "runtime/task_pool.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel::commands::orchestration {
namespace {

using namespace std::chrono_literals;

TEST(ApplicationRunEffectsTest, AnUnattestedTerminalIsSettledUnderTheFenceItsCallerHolds) {
    test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string());
    ASSERT_TRUE(db) << db.error().message();
    AppState state(*db);
    test::FakeShell shell;
    TaskPool pool;
    ApplicationRunEffects effects(shell, pool);

    auto fence = state.orchestration_effect_lifecycle_fence("run-1");
    ASSERT_TRUE(fence) << fence.error();
    std::optional<FairRwLock::WriteGuard> held(FairRwLock::write_owned(*fence));

    ManagedAgentTerminalStage stage;
    stage.session_id = "session-1";
    stage.owner = {"run-1", "build", 1};
    stage.unattested_usage_reason = "provider usage after dispatch was never attested";
    auto call = std::async(std::launch::async,
                           [&] { return effects.terminalize_managed_agent_terminal_stage(state, stage); });
    bool const finished = call.wait_for(10s) == std::future_status::ready;
    held.reset();  // lets a call that waits for the fence end, so the test ends either way
    EXPECT_TRUE(finished) << "the terminalization waited for the fence its caller holds";
    auto done = call.get();
    // No such run is stored: the store's own refusal, not a wait.
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Failed to durably terminalize unattested managed usage: ")) << done.error();
}

}  // namespace
}  // namespace ravel::commands::orchestration
