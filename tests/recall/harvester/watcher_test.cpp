#include <gtest/gtest.h>

#include "recall/harvester/watcher.h"
#include "recall/support/recall_fixtures.h"
#include "recall/support/scripted_llm.h"
#include "runtime/task_pool.h"
#include "support/git_repo.h"
#include "support/sync.h"

namespace ravel::recall::harvester {
namespace {

using test::column;

// Loops that only count their starts and stops.
struct CountingLoops final : HarvestLoops {
    int started = 0;
    int stopped = 0;
    std::function<void()> start(HarvestWatchRequest const&) override {
        ++started;
        return [this] { ++stopped; };
    }
};

TEST(HarvestWatchers, SessionsOfAProjectShareOneLoop) {
    HarvestWatcherMap map;
    CountingLoops loops;
    HarvestWatchRequest request;
    request.project_path = "/p";
    start_harvest_watcher(map, &loops, request);
    start_harvest_watcher(map, &loops, request);
    EXPECT_EQ(loops.started, 1);
    stop_harvest_watcher(map, "/p");
    // Two sessions hold the loop, so the first stop gives up one claim and the second ends the
    // loop and removes the map entry.
    EXPECT_EQ(loops.stopped, 0);
    stop_harvest_watcher(map, "/p");
    EXPECT_EQ(loops.stopped, 1);
    EXPECT_TRUE(map.empty());
    stop_harvest_watcher(map, "/p");  // nothing left to release
    EXPECT_EQ(loops.stopped, 1);

    start_harvest_watcher(map, &loops, request);
    start_harvest_watcher(map, &loops, request);
    request.project_path = "/p/";  // another text, another watcher
    start_harvest_watcher(map, &loops, request);
    // One start came from the first round, one from the two new sessions of "/p" and one from
    // "/p/". Stopping everything ends each loop once, whatever its number of sessions, so stopped
    // goes from 1 to 3, not 4.
    EXPECT_EQ(loops.started, 3);
    stop_all_harvest_watchers(map);
    EXPECT_EQ(loops.stopped, 3);
    EXPECT_TRUE(map.empty());
}

TEST(HarvestWatchers, AVaultThatCannotOpenStartsNothing) {
    ravel::test::TempDir dir;
    ravel::test::write_text(dir / "file", "x");
    TaskPool pool;
    PoolHarvestLoops loops(pool);
    HarvestWatcherMap map;
    HarvestWatchRequest request;
    // The project path is a regular file, so no vault directory can be created beneath it. The
    // failed start must not leave an entry in the map.
    request.project_path = (dir / "file").string();
    start_harvest_watcher(map, &loops, request);
    EXPECT_TRUE(map.empty());
}

TEST(HarvestWatchLoop, HarvestsHeadUntilStopped) {
    ravel::test::TempDir dir;
    ravel::test::GitRepo repo(dir / "repo");
    test::IndexedVault v(dir / "repo");
    repo.write("README.md", "one\n");
    auto const first = repo.commit_all("docs: one");
    EXPECT_EQ(head_commit(repo.path()), first);
    EXPECT_EQ(head_commit(dir / "missing"), std::nullopt);
    EXPECT_EQ(head_commit(dir.path()), std::nullopt);

    TaskPool pool;
    WatchLoop loop{v.db, std::make_shared<Vault>(v.vault), v.project, RecallConfig{},
                   std::make_shared<test::ScriptedLlm>(), "", std::chrono::milliseconds(20)};
    auto stop = spawn_watch_loop(pool, loop);
    auto harvested = [&](std::string const& hash) {
        return ravel::test::eventually([&] { return last_harvested_commit(*v.db, v.project) == hash; });
    };
    // The first commit must be harvested before the second is made. Otherwise the loop could see
    // only the newer HEAD, and the count of 2 at the end would not be reached.
    ASSERT_TRUE(harvested(first));
    repo.write("README.md", "two\n");
    auto const second = repo.commit_all("docs: two");
    ASSERT_TRUE(harvested(second));
    stop();
    // Waiting until every pool thread is idle makes sure that no pass is still writing when the
    // harvest rows are counted.
    ASSERT_TRUE(ravel::test::eventually([&] { return pool.idle_count() == pool.thread_count(); }));
    // Harvested commits are not harvested twice.
    EXPECT_EQ(column(*v.db, "SELECT count(*) FROM recall_harvests"), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace ravel::recall::harvester
