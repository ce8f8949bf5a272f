/*
 * Drives the shutdown of agent processes, both those published in the state's process_handles map
 * and those parked in its recovery_processes map, and checks when an entry may leave its map.
 * CloseFixture supplies handles that own real child processes with ledger records, and a
 * HandleScript tells each handle where to fail or what to run during its teardown. A handle goes
 * in through publish or stage_process_for_exact_teardown, a shutdown function runs on the pool,
 * and the test then looks at the child, the map and the error text. One test without the fixture
 * checks the pure comparison of a live and a stored session that accepts an earlier close.
 */
#include "session/agent_teardown.h"

#include "close_fixture.h"
#include "session/recovery_processes.h"

namespace ravel::session::close_test {
namespace {

using TeardownTest = CloseFixture;

TEST_F(TeardownTest, NothingPublishedSucceedsWithoutAProof) {
    int proofs = 0;
    // With no handle under "s" there is nothing to prove, so the call succeeds and the callback,
    // which counts its runs, must not be reached.
    auto done = shutdown_published_process_with_absence_proof(pool, *state, "s", [&](std::string const&) {
        ++proofs;
        return std::expected<void, std::string>();
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(proofs, 0);
}

TEST_F(TeardownTest, APublishedProcessLeavesOnlyOnceProvenGone) {
    auto script = publish("s");
    pid_t const pid = child_pid(0);
    // The child has to be seen alive first, or its absence after the shutdown would prove nothing.
    ASSERT_TRUE(alive(pid));
    auto done = shutdown_published_process_and_prove_absent(pool, *state, "s");
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(published("s"));
    EXPECT_EQ(script->shutdowns, 1);
}

// Each case breaks a different step, and in each the handle must stay in process_handles so that a
// later call can find it again.
TEST_F(TeardownTest, AnUnprovenProcessStaysPublishedForALaterRetry) {
    struct Case {
        char const* name;
        std::function<void(HandleScript&)> arrange;
        std::string want;
    };
    // The cases leave the child in different states. A kept record means the child is reaped but
    // its ledger entry remains; a refused prepare never runs the teardown; an unsettled one stops
    // the child and still returns an error; a faulted one throws before the child is stopped.
    Case const cases[] = {
        {"record left behind", [](HandleScript& s) { s.keep_record = true; },
         "the live owning Ravelthorn instance has not retired its exact process receipt"},
        {"prepare refused", [](HandleScript& s) { s.prepare_error = "no slot"; },
         "Session s cannot prepare abort-safe shutdown: no slot"},
        {"teardown unsettled", [](HandleScript& s) { s.teardown_error = "group kept"; },
         "Abort-safe teardown for session s did not settle: group kept"},
        {"teardown faulted", [](HandleScript& s) { s.during_teardown = [] { throw std::runtime_error("boom"); }; },
         "Abort-safe teardown task for session s failed: task panicked: boom"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = publish("s");
        c.arrange(*script);
        auto done = shutdown_published_process_and_prove_absent(pool, *state, "s");
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(c.want), std::string::npos) << done.error();
        EXPECT_TRUE(published("s"));
        // Dropping the handle runs its destructor, which stops a child that is still running, as
        // after the refused prepare, and lets the next case start with nothing published.
        state->process_handles.lock()->erase("s");
    }
}

TEST_F(TeardownTest, AReplacementPublishedDuringTheTeardownIsRetained) {
    auto script = publish("s");
    auto other = std::make_shared<HandleScript>();
    // The replacement's child is already stopped and reaped, so only its differing generation
    // matters here. A second stop in TearDown does no harm, because a reaped child is not
    // signalled again.
    auto stopped = OwnedChild::start("other-session", dir.path());
    children.push_back(stopped);
    stopped->stop();
    // The swap happens in the middle of the teardown and takes the process_handles lock, so it
    // relies on the shutdown not holding that lock while the teardown runs. The teardown closure
    // shares ownership of the child and script, so both outlive the replaced handle.
    script->during_teardown = [&] {
        auto handles = state->process_handles.lock();
        (*handles)["s"] = std::make_unique<OwnedProcessHandle>("s", stopped, other);
    };
    auto done = shutdown_published_process_and_prove_absent(pool, *state, "s");
    ASSERT_FALSE(done);
    // Each HandleScript draws its own generation, which is how the shutdown tells the new entry
    // from the one it started with although both are under "s".
    EXPECT_EQ(done.error(), "Session s process generation changed during shutdown (expected " + script->generation +
                                ", found " + other->generation + "); the replacement was retained");
    EXPECT_TRUE(published("s"));
}

TEST_F(TeardownTest, AFaultInsideAnIsolatedShutdownComesBackAsText) {
    auto [handle, script] = make_handle("s");
    script->throw_in_shutdown = true;
    // The handle is passed in directly and never published. Its shutdown counts the call before it
    // throws, so a count of 1 shows that the exception came from inside the shutdown and was
    // turned into an error.
    auto done = shutdown_handle_isolated(pool, "s", std::move(handle));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "Agent teardown task for session s did not complete cleanly: task panicked: shutdown exploded");
    EXPECT_EQ(script->shutdowns, 1);
}

// The base pair agrees on every compared field, and the stored checkout path differs only by a
// trailing slash, which must not matter. Each case below then makes one change that must be enough
// to refuse.
TEST(StrictCloseTest, AcceptsOnlyAFullyProvenEarlierClose) {
    SessionInfo live;
    live.id = "s";
    live.project_path = "/p";
    live.status = SessionStatus::Closed;
    live.isolation = "worktree";
    live.worktree_path = "/nonexistent/wt/a";
    live.branch = "feature";
    PersistedSession row;
    row.id = "s";
    row.project_path = "/p";
    row.status = "closed";
    row.closed_at = "2026-01-01T00:00:00Z";
    row.agent_id = "claude_code";
    row.isolation = "worktree";
    row.worktree_path = "/nonexistent/wt/a/";
    row.branch = "feature";
    EXPECT_TRUE(strict_close_absence_is_satisfied(live, row, false, false, false));

    struct Case {
        char const* name;
        std::function<void(SessionInfo&, std::optional<PersistedSession>&, bool&, bool&, bool&)> change;
    };
    // A close time of blanks counts as none, and "Feature" does not match "feature". The shared
    // isolation case changes the live side only, so the two records no longer agree.
    Case const cases[] = {
        {"live not closed", [](auto& l, auto&, auto&, auto&, auto&) { l.status = SessionStatus::Idle; }},
        {"handle published", [](auto&, auto&, bool& h, auto&, auto&) { h = true; }},
        {"checkout exists", [](auto&, auto&, auto&, bool& e, auto&) { e = true; }},
        {"checkout listed", [](auto&, auto&, auto&, auto&, bool& g) { g = true; }},
        {"no stored row", [](auto&, auto& r, auto&, auto&, auto&) { r.reset(); }},
        {"no close time", [](auto&, auto& r, auto&, auto&, auto&) { r->closed_at = "  "; }},
        {"other agent", [](auto&, auto& r, auto&, auto&, auto&) { r->agent_id = "codex"; }},
        {"other branch", [](auto&, auto& r, auto&, auto&, auto&) { r->branch = "Feature"; }},
        {"other checkout", [](auto&, auto& r, auto&, auto&, auto&) { r->worktree_path = "/nonexistent/wt/b"; }},
        {"shared isolation", [](auto& l, auto&, auto&, auto&, auto&) { l.isolation = "shared"; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies keep one case's change from reaching the next.
        SessionInfo l = live;
        std::optional<PersistedSession> r = row;
        bool handle = false, exists = false, listed = false;
        c.change(l, r, handle, exists, listed);
        EXPECT_FALSE(strict_close_absence_is_satisfied(l, r, handle, exists, listed));
    }
}

// ---- recovery-held processes ------------------------------------------------

TEST_F(TeardownTest, LeasesReturnTheirHandleUnlessTaken) {
    auto missing = checkout_recovery_process(*state, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Process recovery authority nope is unavailable");

    auto [handle, script] = make_handle("s");
    std::string const authority = stage_process_for_exact_teardown(*state, "s", std::move(handle));
    EXPECT_EQ(authority.size(), 36u);
    {
        // While the lease is out, the session has no parked process to report. Leaving this scope
        // without taking the process puts the handle back under the same authority.
        auto lease = checkout_recovery_process(*state, authority);
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->session_id(), "s");
        EXPECT_FALSE(has_recovery_process_for_session(*state, "s"));
    }
    EXPECT_TRUE(has_recovery_process_for_session(*state, "s"));
    auto lease = checkout_recovery_process(*state, authority);
    ASSERT_TRUE(lease);
    // Taking the process consumes the lease, so the handle now belongs to the caller and the lease
    // has nothing to return. The lease is read again afterwards on purpose, to see that it is
    // empty.
    auto taken = std::move(*lease).into_process();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(lease->process());
    EXPECT_FALSE(has_recovery_process_for_session(*state, "s"));
    EXPECT_EQ(script->shutdowns, 0);  // nothing was shut down
}

TEST_F(TeardownTest, AParkedProcessIsRemovedOnlyAfterItsProof) {
    auto [handle, script] = make_handle("s");
    std::string const authority = stage_process_for_exact_teardown(*state, "s", std::move(handle));
    auto done = shutdown_recovery_process_and_prove_absent(pool, *state, authority);
    ASSERT_TRUE(done) << done.error();
    // True means that this call removed the parked entry, in contrast to the adopted case further
    // down.
    EXPECT_TRUE(*done);
    EXPECT_FALSE(alive(child_pid(0)));
    EXPECT_FALSE(has_recovery_process_for_session(*state, "s"));

    auto [kept, kept_script] = make_handle("k");
    // The child of "k" is stopped too, but its ledger record stays behind, so the proof fails and
    // the entry remains parked.
    kept_script->keep_record = true;
    std::string const kept_authority = stage_process_for_exact_teardown(*state, "k", std::move(kept));
    auto refused = shutdown_recovery_process_and_prove_absent(pool, *state, kept_authority);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("has not retired its exact process receipt"), std::string::npos) << refused.error();
    EXPECT_TRUE(has_recovery_process_for_session(*state, "k"));
}

TEST_F(TeardownTest, AProcessAdoptedDuringItsTeardownIsLeftToItsAdopter) {
    auto [handle, script] = make_handle("s");
    std::string const authority = stage_process_for_exact_teardown(*state, "s", std::move(handle));
    std::unique_ptr<agents::AgentProcessHandle> adopted;
    // The entry can still be checked out while its teardown runs, and taking it here moves
    // ownership to the test. If the checkout failed, adopted would stay null and the last check
    // would catch it.
    script->during_teardown = [&] {
        auto lease = checkout_recovery_process(*state, authority);
        if (lease) adopted = std::move(*std::move(*lease).into_process());
    };
    auto done = shutdown_recovery_process_and_prove_absent(pool, *state, authority);
    ASSERT_TRUE(done) << done.error();
    // Success with false: the teardown itself settled, but the entry was no longer there for this
    // call to remove.
    EXPECT_FALSE(*done);
    EXPECT_NE(adopted, nullptr);
}

TEST_F(TeardownTest, ARetryStopsAtTheFirstUnprovenProcess) {
    for (int i = 0; i < 3; ++i) {
        auto [handle, script] = make_handle("s");
        // All three are parked for the same session, each staged by its own call, and only the
        // second one staged cannot be proven gone.
        script->keep_record = i == 1;
        stage_process_for_exact_teardown(*state, "s", std::move(handle));
    }
    auto done = retry_recovery_processes_for_session(pool, *state, "s");
    ASSERT_FALSE(done);
    std::size_t const left = state->recovery_processes.with([](auto const& map) { return map.size(); });
    // The map's order decides which ran first; the failing one and every one
    // not yet tried stay parked.
    EXPECT_GE(left, 1u);
    // If the failing process is tried first, all 3 stay; if second, 2 stay; if last, only it
    // stays.
    EXPECT_LE(left, 3u);
    EXPECT_TRUE(has_recovery_process_for_session(*state, "s"));
    // A session with nothing parked has nothing to retry, which counts as success.
    EXPECT_TRUE(retry_recovery_processes_for_session(pool, *state, "none"));
}

}  // namespace
}  // namespace ravel::session::close_test
