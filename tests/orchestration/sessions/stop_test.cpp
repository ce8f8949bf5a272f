#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "approval/private_review_context.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "orchestration/gates/review_snapshots.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/store/store_fixture.h"
#include "orchestration/values.h"
#include "runtime/task_pool.h"
#include "session/lock_ranks.h"

namespace ravel::orchestration_sessions {
namespace {

using orchestration::test::StoreFixture;
namespace fs = std::filesystem;

constexpr std::string_view kTurn = "5f0e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kReview = "6f0e0d0c-0b0a-4908-8706-050403020100";

// A review gate's registrations, as the stop reads and releases them.
class FixtureReviews final : public PrivateReviewContextSource {
public:
    // Hands out a copy, so the caller keeps its context after the entry is erased. An unknown id
    // is an empty optional, not an error.
    std::expected<std::optional<PrivateReviewContext>, std::string> cleanup_context(std::string const& id) override {
        std::lock_guard lock(mutex);
        if (auto it = contexts.find(id); it != contexts.end()) return it->second;
        return std::nullopt;
    }
    // Erases only when id and capability both match. With "lease-1" registered, any other text
    // returns false and leaves the entry, and so does a second release, which finds nothing.
    std::expected<bool, std::string> release_exact(std::string const& id, std::string const& capability) override {
        std::lock_guard lock(mutex);
        auto it = contexts.find(id);
        if (it == contexts.end() || it->second.capability != capability) return false;
        contexts.erase(it);
        return true;
    }
    // Guards the map because the stops in the concurrent test reach this source from two threads.
    std::mutex mutex;
    std::map<std::string, PrivateReviewContext> contexts;
};

class ManagedStop : public StoreFixture {
protected:
    std::shared_ptr<AppState> state;
    // Borrowed from the shared pointer stored in state, so it is usable only while state keeps
    // that registry.
    LiveOrchestrationAgentSessionRegistry* registry = nullptr;
    FixtureReviews reviews;
    TaskPool pool;
    std::string run_id;
    std::string snapshot;

    // The ASSERT inside returns from the function it stands in, which is why this helper must
    // return void.
    static void git(std::string const& repo, std::string const& args) {
        ASSERT_EQ(std::system(fmt::format("git -C '{}' {} >/dev/null 2>&1", repo, args).c_str()), 0) << args;
    }
    void SetUp() override {
        StoreFixture::SetUp();
        run_id = start(start_input()).run.id;
        exec(fmt::format("UPDATE orchestration_runs SET status = 'running', started_at = {}", orchestration::now_millis()));
        exec("UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id IN ('plan', 'review')");
        state = std::make_shared<AppState>(db);
        auto live = std::make_shared<LiveOrchestrationAgentSessionRegistry>();
        registry = live.get();
        state->orchestration_agent_sessions = live;

        git(project, "init -q -b main");
        // The snapshot needs a commit to start from, so an empty one is made. The identity is
        // passed on the command line because the machine may have none configured.
        git(project, "-c user.email=t@t -c user.name=t commit -q --allow-empty -m init");
        // Snapshots of this test live in its own temporary directory.
        if (char const* saved = std::getenv("TMPDIR")) saved_tmpdir = saved;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
        // Must come after TMPDIR is redirected, or the snapshot path would lie outside this test's
        // directory.
        auto path = orchestration::review_snapshot_path(kReview);
        ASSERT_TRUE(path) << path.error();
        snapshot = *path;
        auto head = git::run_git_output(project, {"rev-parse", "HEAD"});
        ASSERT_TRUE(head && head->success());
        // git ends its output with a newline, which has to go before the hash is used as an
        // argument and stored in the context.
        std::string const commit(trim(head->stdout_bytes));
        auto created =
            orchestration::create_review_snapshot(orchestration::ReviewSnapshotCleanup{project, snapshot, commit}, commit);
        ASSERT_TRUE(created) << created.error();
        ASSERT_TRUE(reserve_managed_orchestration_session(*state, kTurn, Owner{run_id, "plan", 1},
                                                          OrchestrationManagedSessionPurpose::AgentTurn, false));
        ASSERT_TRUE(reserve_managed_orchestration_session(*state, kReview, Owner{run_id, "review", 1},
                                                          OrchestrationManagedSessionPurpose::PrivateReview, false));
        PrivateReviewContext context;
        context.snapshot_root = snapshot;
        context.scope.source_commit = commit;
        context.repository = project;
        context.capability = "lease-1";
        // Held by shared pointer, so every copy that cleanup_context returns refers to the same
        // lock.
        context.teardown_lock = std::make_shared<HandoffMutex>();
        reviews.contexts.emplace(std::string(kReview), context);
    }
    void TearDown() override {
        if (saved_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        StoreFixture::TearDown();
    }
    // Empty when TMPDIR was not set at the start; TearDown then unsets it rather than leaving an
    // empty value behind.
    std::optional<std::string> saved_tmpdir;
    // Gives purpose and settled flag, such as agent_turn/0 for an open marker, and an empty text
    // when the row is gone.
    std::string marker(std::string_view id) {
        return scalar(fmt::format("SELECT purpose || '/' || (settled_at IS NOT NULL) FROM orchestration_managed_sessions "
                                  "WHERE session_id = '{}'",
                                  id));
    }
};

TEST_F(ManagedStop, PrivateReviewStopRemovesItsSnapshotAndReleasesItsCapability) {
    auto stopped = stop_published_process_inner(pool, *state, &reviews, kReview);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(*stopped);
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_EQ(marker(kReview), "");  // never materialized: its pre-authorization marker is released
    EXPECT_TRUE(reviews.contexts.empty());
    EXPECT_FALSE(registry->holds_session(std::string(kReview)));
    // Nothing left to stop on a repeat.
    EXPECT_FALSE(*stop_published_process_inner(pool, *state, &reviews, kReview));
}

TEST_F(ManagedStop, PrivateReviewStopRefusesALostCapabilityAndKeepsTheSession) {
    FixtureReviews other;  // a registry that no longer holds the exact lease on release
    // Copies the map alone, since the mutex makes the whole object uncopyable.
    other.contexts = reviews.contexts;
    struct Swapping final : PrivateReviewContextSource {
        FixtureReviews* read;
        std::expected<std::optional<PrivateReviewContext>, std::string> cleanup_context(std::string const& id) override {
            return read->cleanup_context(id);
        }
        // Reading still succeeds while the release reports no match, as if the lease had vanished
        // between the two steps. The stop must then fail and keep the session registered, so that
        // it can be tried again.
        std::expected<bool, std::string> release_exact(std::string const&, std::string const&) override { return false; }
    } swapping;
    swapping.read = &other;
    auto stopped = stop_published_process_inner(pool, *state, &swapping, kReview);
    EXPECT_EQ(stopped ? "" : stopped.error(),
              "Private review session " + std::string(kReview) + " lost its exact event cancellation capability");
    EXPECT_TRUE(registry->holds_session(std::string(kReview)));
}

TEST_F(ManagedStop, OrdinaryAndPrivateReviewStopsOfOneRunNeverWaitOnEachOther) {
    // Taken before the rounds so that only violations added by these stops count.
    std::uint64_t const violations = session::lock_rank_violations();
    // The first round has a review to tear down; later rounds repeat its stop with nothing left,
    // while the turn is still reserved each time. Both kinds of stop must succeed in either
    // situation.
    for (int round = 0; round < 5; ++round) {
        auto ordinary = std::async(std::launch::async, [&] { return stop_published_process_inner(pool, *state, &reviews, kTurn); });
        auto review = std::async(std::launch::async, [&] { return stop_published_process_inner(pool, *state, &reviews, kReview); });
        // A bounded wait reports two stops blocking each other as a failed assertion, where a bare
        // get() would simply wait.
        ASSERT_EQ(ordinary.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(review.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto o = ordinary.get();
        auto r = review.get();
        EXPECT_TRUE(o) << o.error();
        EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(session::lock_rank_violations(), violations);  // both took the documented order
    EXPECT_EQ(marker(kTurn), "agent_turn/0");  // never published: nothing settled, still retained
    EXPECT_TRUE(registry->holds_session(std::string(kTurn)));
}

}  // namespace
}  // namespace ravel::orchestration_sessions
