/*
 * Checks the proof that nothing can still write to a checkout before it is cleaned up. The fixture
 * creates one checkout and a target for session s1; a test then adds a terminal, a build or a
 * hidden workspace and calls prove(), which succeeds with no value or fails with a message naming
 * the writer.
 */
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
        // The base must run first, since checkout() and project() rely on the repository it
        // prepares.
        CleanupFixture::SetUp();
        wt = checkout("w");
        target = CleanupTarget{"s1", "n", project().string(), wt.string(), "w"};
    }
    std::expected<void, std::string> prove() {
        return ensure_candidate_workspace_writers_absent(pool, *state, terminals, target);
    }
};

// Builds the whole expected message; listed holds entries of the form "id (directory)" joined by a
// comma and a space.
std::string terminal_refusal(std::string const& listed) {
    return "Integrated terminal writer is still active: Cannot start supervised integration while a terminal can "
           "still write this repository: " +
           listed + ". Stop the terminal, wait for confirmed shutdown, and retry.";
}

TEST_F(WriterAbsenceTest, NothingOpenProvesTheCheckoutUnwritten) { EXPECT_TRUE(prove()); }

TEST_F(WriterAbsenceTest, TerminalsOfTheSessionOrInsideTheCheckoutRefuse) {
    std::filesystem::create_directories(dir / "elsewhere");
    test::GitRepo other(dir / "elsewhere" / "repo");
    // A terminal in a different repository, opened under another session, must not block.
    open_terminal("unrelated", other.path());
    EXPECT_TRUE(prove());

    std::filesystem::create_directories(wt / "src");
    // One terminal matches by session id although it is outside the checkout, the other by
    // directory although it belongs to another session.
    std::string const own = open_terminal("s1", dir / "elsewhere");
    std::string const inside = open_terminal("other", wt / "src");
    std::vector<std::pair<std::string, std::string>> listed{{own, (dir / "elsewhere").string()},
                                                            {inside, (wt / "src").string()}};
    // The message lists terminals in id order, which need not be the order in which they were
    // opened.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(prove().error(), terminal_refusal(listed[0].first + " (" + listed[0].second + "), " + listed[1].first +
                                                " (" + listed[1].second + ")"));
}

TEST_F(WriterAbsenceTest, ARunningBuildOfTheSessionRefusesWithoutAWrapper) {
    std::filesystem::create_directories(dir / "data");
    // The build runs outside the checkout, so the session id is what ties it to the target.
    state->build_runs.with([&](BuildRunMap& runs) { begin_run(runs, "b1", "s1", (dir / "data").string()); });
    EXPECT_EQ(prove().error(),
              "A running build can still write this checkout: b1 (session s1, cwd " + (dir / "data").string() + ")");
    // A finished run no longer counts, even though it was started by the same session.
    state->build_runs.with([&](BuildRunMap& runs) { finish_run(runs, "b1", std::nullopt, 0, std::nullopt); });
    EXPECT_TRUE(prove());
}

TEST_F(WriterAbsenceTest, AStaleHiddenWriterIsProvenGoneAndForgotten) {
    (*state->hidden_session_workspaces.lock())["hidden-1"] = dir / "unrelated";
    // The entry has no process behind it, so the proof succeeds and also removes it from the
    // shared map.
    EXPECT_TRUE(prove());
    EXPECT_TRUE(state->hidden_session_workspaces.lock()->empty());
}

}  // namespace
}  // namespace ravel::disk_cleanup
