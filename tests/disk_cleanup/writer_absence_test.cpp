#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "disk_cleanup/writer_absence.h"
#include "project_tools/build_runs.h"
#include "cleanup_fixture.h"

namespace ravel::disk_cleanup {
namespace {

struct WriterAbsenceTest : test::CleanupFixture {
    std::filesystem::path wt;
    CleanupTarget target;
    void SetUp() override {
        CleanupFixture::SetUp();
        wt = checkout("w");
        target = CleanupTarget{"s1", "n", project().string(), wt.string(), "w"};
    }
    std::expected<void, std::string> prove() {
        return ensure_candidate_workspace_writers_absent(pool, *state, terminals, target);
    }
    void open_terminal(std::string const& id, std::string const& session, std::optional<std::string> cwd) {
        terminals.record_terminal_location(id, session, cwd);
    }
};

std::string terminal_refusal(std::string const& listed) {
    return "Integrated terminal writer is still active: Cannot start supervised integration while a terminal can "
           "still write this repository: " +
           listed + ". Stop the terminal, wait for confirmed shutdown, and retry.";
}

TEST_F(WriterAbsenceTest, NothingOpenProvesTheCheckoutUnwritten) { EXPECT_TRUE(prove()); }

TEST_F(WriterAbsenceTest, TerminalsOfTheSessionOrInsideTheCheckoutRefuse) {
    std::filesystem::create_directories(dir / "elsewhere");
    test::GitRepo other(dir / "elsewhere" / "repo");
    open_terminal("t0", "unrelated", other.path().string());
    EXPECT_TRUE(prove());

    open_terminal("t9", "s1", std::nullopt);
    open_terminal("t2", "other", (wt / "src").string());
    EXPECT_EQ(prove().error(),
              terminal_refusal("t2 (" + (wt / "src").string() + "), t9 (<cwd unavailable>)"));
}

TEST_F(WriterAbsenceTest, ARunningBuildOfTheSessionRefusesWithoutAWrapper) {
    state->build_runs.with([&](auto& runs) {
        runs["b1"] = std::make_shared<BuildRun>(BuildRun{"s1", (dir / "data").string(), {}});
    });
    EXPECT_EQ(prove().error(),
              "A running build can still write this checkout: b1 (session s1, cwd " + (dir / "data").string() + ")");
    state->build_runs.with([&](auto& runs) {
        runs["b1"] = std::make_shared<BuildRun>(BuildRun{std::nullopt, (dir / "data").string(), {}});
    });
    EXPECT_TRUE(prove());
}

TEST_F(WriterAbsenceTest, AStaleHiddenWriterIsProvenGoneAndForgotten) {
    (*state->hidden_session_workspaces.lock())["hidden-1"] = dir / "unrelated";
    EXPECT_TRUE(prove());
    EXPECT_TRUE(state->hidden_session_workspaces.lock()->empty());
}

}  // namespace
}  // namespace ravel::disk_cleanup
