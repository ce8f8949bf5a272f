/*
 * Runs the forced stop of Team workers and the checks on hidden writers against child processes,
 * then compares each result with what is left behind. A test publishes a session, which gives it a
 * handle and a child, and may script that handle's shutdown to misbehave. It then reads the
 * returned error, the child's liveness and the maps in the shared state. Children are numbered in
 * the order they are added, so the order of publish calls decides which index a later check looks
 * at. The last test turns a session id into its repository paths.
 */
#include "close_fixture.h"
#include "session/hidden_writers.h"
#include "session/ordinary_session_guard.h"
#include "session/team_worker_teardown.h"

namespace ravel::session::close_test {
namespace {

using TeamStopTest = CloseFixture;

TEST_F(TeamStopTest, EveryWorkerIsStoppedAtOnceAndProvenGone) {
    publish("w1");
    publish("w2");
    auto done = force_close_team_worker_processes(pool, *state, {"w1", "w2"});
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(alive(child_pid(0)));
    EXPECT_FALSE(alive(child_pid(1)));
    EXPECT_FALSE(published("w1") || published("w2"));
    // An empty batch succeeds, so a caller without workers needs no special case.
    EXPECT_TRUE(force_close_team_worker_processes(pool, *state, {}));
}

TEST_F(TeamStopTest, TheCensusNamesEveryWorkerThatStillOwnsAProcess) {
    auto kept = publish("w1");
    // With keep_record set, w1 is still counted as an owner after its shutdown, while w3,
    // published without it, drops out of the report.
    kept->keep_record = true;
    children.push_back(OwnedChild::start("w2", dir.path()));  // no handle, still running
    publish("w3");
    auto done = force_close_team_worker_processes(pool, *state, {"w1", "w2", "w3"});
    ASSERT_FALSE(done);
    // Failures are joined by "; " in the order of the request, so w1 opens the message and w2
    // follows. The rfind call with position 0 is a prefix test.
    auto const split = done.error().find("; Team worker w2 still owns a CLI/descendant process: ");
    EXPECT_EQ(done.error().rfind("Team worker w1 still owns a CLI/descendant process: ", 0), 0u) << done.error();
    EXPECT_NE(split, std::string::npos) << done.error();
    EXPECT_EQ(done.error().find("w3"), std::string::npos);
    // Index 1 is w2, added after w1's child. The stop reports this process but does not kill it.
    EXPECT_TRUE(alive(children[1]->pid));
}

TEST_F(TeamStopTest, AReplacementAcquiredDuringTheStopRefusesIt) {
    auto script = publish("w1");
    auto pending = std::make_shared<std::unique_ptr<agents::AgentProcessHandle>>(make_handle("w1").first);
    // The replacement is moved into the map from inside w1's shutdown, so it appears after the
    // stop has begun.
    script->during_shutdown = [&] { state->process_handles.lock()->insert_or_assign("w1", std::move(*pending)); };
    auto done = force_close_team_worker_processes(pool, *state, {"w1"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Team worker w1 acquired a replacement process during Stop");
    EXPECT_TRUE(published("w1"));
}

TEST_F(TeamStopTest, AFaultyShutdownIsOnlyLoggedAndTheCensusDecides) {
    auto script = publish("w1");
    script->throw_in_shutdown = true;  // the dropped handle still reaps its child
    auto done = force_close_team_worker_processes(pool, *state, {"w1"});
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(alive(child_pid(0)));
}

// ---- hidden writers -----------------------------------------------------------

struct HiddenWriterTest : CloseFixture {
    // fs::canonical throws for a missing path, so the directory must exist before it is
    // registered.
    void writer(std::string const& id, fs::path const& directory) {
        state->hidden_session_workspaces.lock()->insert_or_assign(id, fs::canonical(directory));
    }
    bool registered(std::string const& id) { return state->hidden_session_workspaces.lock()->contains(id); }
};

// The linked checkout counts as part of the project's repository, the second repository does not,
// and "stale" has a registration but no process.
TEST_F(HiddenWriterTest, AdmissionRefusesActiveWritersInScopeAndClearsStaleOnes) {
    fs::path const linked = checkout("linked");
    test::GitRepo other(dir / "other");
    other.commit_all("other");
    writer("active", linked);
    publish("active");
    writer("elsewhere", other.path());
    publish("elsewhere");
    writer("stale", project());

    auto refused = reject_repository_scoped_hidden_writers(pool, *state, {project().string(), "  "});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Cannot start supervised integration while a hidden repository writer is active: active (" +
                  fs::canonical(linked).string() + "). Close it and retry.");
    EXPECT_FALSE(registered("stale"));
    EXPECT_TRUE(registered("active"));
    EXPECT_TRUE(registered("elsewhere"));

    // Only the registration goes; the process of "active" stays published. Admission then passes,
    // so the registration is what blocks.
    state->hidden_session_workspaces.lock()->erase("active");
    EXPECT_TRUE(reject_repository_scoped_hidden_writers(pool, *state, {project().string()}));
    // A blank path names no repository, so the live writer "elsewhere" still does not block.
    EXPECT_TRUE(reject_repository_scoped_hidden_writers(pool, *state, {" "}));
}

TEST_F(HiddenWriterTest, AStaleWriterThatCannotBeProvenGoneKeepsBlocking) {
    writer("stale", project());
    children.push_back(OwnedChild::start("stale", project()));
    // The empty path list does not skip stale writers: one whose child still runs blocks admission
    // even when no repository is named.
    auto refused = reject_repository_scoped_hidden_writers(pool, *state, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind(
                  "A stale hidden writer could not be proven absent, so integration admission remains blocked: ", 0),
              0u)
        << refused.error();
    EXPECT_TRUE(registered("stale"));
}

TEST_F(HiddenWriterTest, QuiesceStopsOnlyWritersInsideTheCheckout) {
    // A checkout that does not exist has nothing to quiesce and counts as success.
    EXPECT_TRUE(quiesce_hidden_writers_for_checkout(pool, *state, dir / "no-such-checkout"));

    fs::path const wt = checkout("quiet");
    fs::create_directories(wt / "sub");
    // A writer in a subdirectory belongs to the checkout; the one at the project root does not and
    // keeps running.
    writer("inside", wt / "sub");
    publish("inside");
    writer("root", project());
    publish("root");
    auto done = quiesce_hidden_writers_for_checkout(pool, *state, wt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(alive(child_pid(0)));
    EXPECT_TRUE(alive(child_pid(1)));
    EXPECT_FALSE(registered("inside"));
    EXPECT_TRUE(registered("root"));

    writer("stuck", wt);
    auto stuck = publish("stuck");
    stuck->keep_record = true;
    auto refused = quiesce_hidden_writers_for_checkout(pool, *state, wt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Hidden writer stuck could not be proven absent: ", 0), 0u) << refused.error();
    // The registration outlives a failed stop, so the writer stays visible to later checks.
    EXPECT_TRUE(registered("stuck"));
}

TEST_F(HiddenWriterTest, RepositoryPathsComeFromTheFirstSourceThatKnowsTheSession) {
    SessionInfo live;
    live.id = "live";
    live.project_path = "/p";
    live.workspace_path = "/p";
    live.worktree_path = "/wt";
    remember(live);
    // Equal project and workspace paths give one entry, and worktree_path adds none here.
    EXPECT_EQ(ordinary_session_repository_paths(*state, "live"), std::vector<std::string>{"/p"});

    writer("hidden", project());
    EXPECT_EQ(ordinary_session_repository_paths(*state, "hidden"),
              std::vector<std::string>{fs::canonical(project()).string()});

    PersistedSession row;
    row.id = "stored";
    row.project_path = "/z";
    row.status = "closed";
    row.isolation = "worktree";
    row.worktree_path = "/a/wt";
    row.branch = "b";
    store(row);
    EXPECT_EQ(ordinary_session_repository_paths(*state, "stored"), (std::vector<std::string>{"/a/wt", "/z"}));
    // An unknown id gives an empty list, not an error.
    EXPECT_EQ(ordinary_session_repository_paths(*state, "nowhere"), std::vector<std::string>{});
    EXPECT_TRUE(reject_ordinary_session_repository_mutation(*state, "stored"));
}

}  // namespace
}  // namespace ravel::session::close_test
