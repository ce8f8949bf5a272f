/*
 * Runs the exit path against a fake shell and fake agents. The code under test finds its state,
 * flags and services through shell.states(), so SetUp registers them before any test acts. The
 * agents and the terminal closer write to one shared journal, which shows the order of the
 * cleanup; the marker file and the last log line show how it ended. The last test covers which
 * window events save the bounds.
 */
#include "app/exit_sequence.h"

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "lifecycle/clean_shutdown.h"
#include "lifecycle/fake_agent_handle.h"
#include "lifecycle/graceful_shutdown.h"
#include "runtime/task_pool.h"
#include "storage/storage_test_support.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace std::chrono;

struct ExitSequenceTest : ::testing::Test {
    TempDir dir;
    FakeShell shell{dir / "shell-data"};
    TaskPool pool;
    std::shared_ptr<ShutdownJournal> journal = std::make_shared<ShutdownJournal>();
    std::shared_ptr<AppState> state = std::make_shared<AppState>(nullptr);
    std::filesystem::path marker = dir / "ravelthorn.db.clean";

    void SetUp() override {
        shell.states().manage(state);
        // The marker path reaches the exit code only through these managed flags.
        shell.states().manage(std::make_shared<StartupFlags>(StartupFlags{marker, false}));
        auto services = std::make_shared<ShutdownServices>();
        services->close_all_terminals = [this]() -> std::expected<void, std::string> {
            journal->add("terminals");
            return {};
        };
        shell.states().manage(services);
    }
};

TEST_F(ExitSequenceTest, ACompletedCleanupWritesTheMarkerAndSavesTheBounds) {
    state->process_handles.lock()->emplace("s1", std::make_unique<FakeAgentHandle>("s1", journal));
    LogCapture logs;
    EXPECT_TRUE(run_exit_request(shell, pool));
    // Agents are shut down before the terminals are closed; the journal keeps that order.
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"shutdown s1", "terminals"}));
    EXPECT_EQ(read_text(marker), "1");
    EXPECT_TRUE(std::filesystem::exists(dir / "shell-data/window-state.json"));
    auto lines = logs.lines();
    EXPECT_EQ(lines.back(), "info [exit] Graceful cleanup completed");
}

TEST_F(ExitSequenceTest, ATimedOutCleanupLeavesNoMarkerAndTheExitGoesOn) {
    Gate hold;
    state->process_handles.lock()->emplace("slow", std::make_unique<FakeAgentHandle>("slow", journal, &hold));
    LogCapture logs;
    auto started = steady_clock::now();
    // The closed gate holds the agent's shutdown past the 100 ms limit, so the request gives up
    // and returns false.
    EXPECT_FALSE(run_exit_request(shell, pool, milliseconds(100)));
    EXPECT_LT(steady_clock::now() - started, seconds(5));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(logs.lines().back(), "warning [exit] Graceful cleanup timed out after 5s");
    EXPECT_TRUE(journal->snapshot().empty());  // the terminals were not reached
    hold.open();
    // The abandoned cleanup still runs in the pool and uses `hold`, which dies with this test body
    // while the pool lives on in the fixture. Waiting for both entries, the agent and the
    // terminals, lets it finish with the gate first.
    EXPECT_TRUE(eventually([&] { return journal->snapshot().size() == 2; }));
}

TEST_F(ExitSequenceTest, AMarkerThatCannotBeWrittenIsLogged) {
    std::filesystem::create_directories(marker);  // a directory where the file goes
    LogCapture logs;
    // The cleanup itself completed, so the result stays true; the failed marker costs only a
    // warning.
    EXPECT_TRUE(run_exit_request(shell, pool));
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("warning [exit] clean-shutdown marker: ")) << lines.back();
}

TEST_F(ExitSequenceTest, OnlyAClosingMainWindowSavesItsBounds) {
    std::filesystem::path saved = dir / "shell-data/window-state.json";
    shell.add_window("preview");
    // The events that must not save come first, because once the file exists its absence proves
    // nothing.
    for (auto [label, event] : {std::pair{"preview", WindowEvent::CloseRequested}, std::pair{"main", WindowEvent::Moved},
                                std::pair{"main", WindowEvent::Resized}}) {
        handle_window_event(shell, label, event);
        EXPECT_FALSE(std::filesystem::exists(saved)) << label;
    }
    handle_window_event(shell, "main", WindowEvent::CloseRequested);
    EXPECT_TRUE(std::filesystem::exists(saved));
}

}  // namespace
}  // namespace ravel::test
