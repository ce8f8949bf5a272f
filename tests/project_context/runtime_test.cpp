// The workspace runtime of the manager: leases, workers, the store folder's
// deletion, status events, the saved-settings switch and the prompt
// compile's deadline.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "json/json.h"
#include "project_context/compiler.h"
#include "project_context/identity.h"
#include "project_context/manager.h"
#include "project_context/runtime_core.h"
#include "project_context/status_events.h"
#include "project_context/status_records.h"
#include "project_context/storage/database.h"
#include "project_context/storage/observations.h"
#include "project_context/storage/recovery.h"
#include "project_context/storage/store.h"
#include "storage/sqlite.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the two keys are set and the other descriptor fields keep their defaults, which is enough
// for the registry and event tests because they look workspaces up by key alone and touch no
// repository.
ProjectDescriptor descriptor_of(std::string project, std::string workspace = "w") {
    ProjectDescriptor d;
    d.project_key = std::move(project);
    d.workspace_key = std::move(workspace);
    return d;
}

// Two leases on the same pair of keys raise a holder count instead of making a second token. The
// first release takes the count from 2 to 1 and returns false, the second takes it to 0, returns
// true and fires the token both holders share.
TEST(LifecycleRegistry, HoldersShareOneTokenUntilTheLastRelease) {
    LifecycleRegistry registry;
    auto first = registry.acquire_lease(descriptor_of("p"));
    auto second = registry.acquire_lease(descriptor_of("p"));
    EXPECT_TRUE(first.created);
    EXPECT_FALSE(second.created);
    EXPECT_TRUE(first.token.same_as(second.token));
    EXPECT_FALSE(registry.release("p", "w"));
    EXPECT_FALSE(first.token.is_cancelled());
    EXPECT_TRUE(registry.release("p", "w"));
    EXPECT_TRUE(first.token.is_cancelled());
    // A release with no lease left returns false, so a caller that releases once too often is told
    // that it ended nothing.
    EXPECT_FALSE(registry.release("p", "w"));

    // A fired token is never reused: the next lease is a new one.
    auto third = registry.acquire_lease(descriptor_of("p"));
    // The token is fired here without a release, so the registry still has an entry for the
    // workspace when the next lease is asked for. That acquire has to notice the fired token and
    // report a new lease rather than count up the old one.
    third.token.cancel();
    auto fourth = registry.acquire_lease(descriptor_of("p"));
    EXPECT_TRUE(fourth.created);
    EXPECT_FALSE(fourth.token.is_cancelled());
    // A release meant for an earlier lease of the workspace does nothing.
    EXPECT_FALSE(registry.release("p", "w", third.generation));
    // The stale generation left the count at 1. Had the generation been ignored, the line above
    // would have ended the fourth lease, and the release below would find nothing to return true
    // for.
    EXPECT_EQ(registry.holders("p", "w"), 1u);
    EXPECT_TRUE(registry.release("p", "w", fourth.generation));
}

// Walks the registry's lookups by key: the order of active leases, the attaching of stores, the
// in-place status update and the cancelling by project. The three leases differ in project or
// workspace, so each counts as one of its own.
TEST(LifecycleRegistry, ProjectsStoresAndStatuses) {
    LifecycleRegistry registry;
    // Workspace "2" is leased before "1" on purpose: the checks on active() below then show that
    // the result is ordered by key and not by the time of the lease.
    registry.acquire_lease(descriptor_of("ab", "2"));
    registry.acquire_lease(descriptor_of("ab", "1"));
    registry.acquire_lease(descriptor_of("abc", "1"));
    auto active = registry.active();
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(active[0].descriptor.workspace_key, "1");
    EXPECT_EQ(active[1].descriptor.workspace_key, "2");

    // A store can be attached only where a lease exists. Project "zz" has none, so the call
    // returns false and the lookup after it finds nothing.
    EXPECT_FALSE(registry.attach_store("zz", "1", std::make_shared<storage::StoreHandle>()));
    EXPECT_FALSE(registry.store("zz", "1"));
    EXPECT_TRUE(registry.attach_store("ab", "1", std::make_shared<storage::StoreHandle>()));
    EXPECT_TRUE(registry.detach_store("ab", "1"));
    // The second detach returns false because the first already took the store, so a caller can
    // tell whether it was the one that detached it.
    EXPECT_FALSE(registry.detach_store("ab", "1"));

    // Three records for two ids: the second "git" replaces the first instead of being added, and
    // the list is kept in id order. The result is generic at index 0 and git at index 1, now
    // healthy.
    registry.update_status("ab", "1", [](WorkerStatus& status) {
        status.record_source(SourceStatus{"git", false});
        status.record_source(SourceStatus{"generic", true});
        status.record_source(SourceStatus{"git", true});
    });
    auto status = registry.status("ab", "1");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->sources.size(), 2u);
    EXPECT_EQ(status->sources[0].id, "generic");
    EXPECT_TRUE(status->sources[1].healthy);

    // "abc" merely begins with "ab": its lease stays.
    EXPECT_EQ(registry.cancel_project("ab").size(), 2u);
    EXPECT_EQ(registry.holders("abc", "1"), 1u);
    // Two of the three leases went with project "ab", so cancelling the rest counts just the one
    // of "abc".
    EXPECT_EQ(registry.cancel_all(), 1u);
}

// The payload is compared as dumped text, so the names of the keys, their order and the presence
// of null entries are all part of what is fixed here. An absent job id or error is sent as null,
// not left out.
TEST(StatusEvent, PayloadKeysAndStages) {
    WorkerStatus status;
    status.stage = BuildStage::Complete;
    status.state = ProjectContextState::Ready;
    status.indexed_files = 3;
    auto event = StatusEvent::from_status(descriptor_of("p"), std::nullopt, status);
    Json payload = event.payload();
    EXPECT_EQ(dump_json(payload),
              R"({"projectKey":"p","workspaceKey":"w","jobId":null,"state":"ready","stage":"complete",)"
              R"("stageIndex":7,"stageCount":7,"indexedFiles":3,"claimCount":0,"lastErrorClass":null})");
    // The same status object is changed and sent again to cover the other end of the range: a
    // build that has not started has index 0, while a complete one has index 7 of 7.
    status.stage = BuildStage::NotStarted;
    status.last_error_class = ErrorClass::InvalidPath;
    payload = StatusEvent::from_status(descriptor_of("p"), "job-1", status).payload();
    EXPECT_EQ(payload["stageIndex"], 0);
    EXPECT_EQ(payload["jobId"], "job-1");
    EXPECT_EQ(payload["lastErrorClass"], "invalid_path");
}

TEST(CompilerBudget, ClampedLimitAndFirstTrim) {
    // The first number is the requested limit held between 2000 and 12000, the second is two
    // thirds of it rounded down. A request for 500 is raised to 2000, and 2000 * 2 / 3 gives 1333;
    // a request for 50000 is lowered to 12000, which gives 8000.
    EXPECT_EQ(packet_budget(500), (std::pair<std::uint32_t, std::uint32_t>{2000, 1333}));
    EXPECT_EQ(packet_budget(50000), (std::pair<std::uint32_t, std::uint32_t>{12000, 8000}));
}

// A data directory of the test's own for the project stores.
class ScopedDataDir {
public:
    explicit ScopedDataDir(fs::path const& dir) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the environment changes.
        if (char const* old = ::getenv("RAVELTHORN_APP_DATA_DIR")) old_ = old;
        ::setenv("RAVELTHORN_APP_DATA_DIR", dir.c_str(), 1);
    }
    // Puts the environment back as it was found. A variable that was not set before is removed
    // again rather than left as an empty string, since the two are different to a reader of the
    // environment.
    ~ScopedDataDir() {
        if (old_)
            ::setenv("RAVELTHORN_APP_DATA_DIR", old_->c_str(), 1);
        else
            ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }

private:
    // Empty means that the variable was not set at all; a variable set to an empty string is held
    // as an empty string.
    std::optional<std::string> old_;
};

// The order of the members matters. They are built from top to bottom and destroyed from bottom to
// top, so the manager goes first, then the shell it sends events to, then the environment is
// restored, and the temporary folder is removed last.
struct RuntimeTest : ::testing::Test {
    test::TempDir dir;
    // Set before the manager is constructed, so that the manager and its workers find the test's
    // own data folder from the start.
    ScopedDataDir data{dir / "data"};
    // Guards stored. Tests change it on their own thread while the manager may ask for the
    // configuration from a worker.
    std::mutex settings_mutex;
    ProjectContextConfig stored = [] {
        ProjectContextConfig config;
        config.enabled = true;
        return config;
    }();
    test::FakeShell shell{dir / "app", dir / "logs"};  // outlives the manager's workers
    std::unique_ptr<ProjectContextManager> manager = std::make_unique<ProjectContextManager>(
        [this]() -> std::optional<ProjectContextConfig> {
            // The callback takes the lock on each call and returns a copy, so the caller works on
            // a consistent configuration after the lock is gone. It must not be called by code
            // that already holds settings_mutex, as the mutex is not recursive.
            std::lock_guard lock(settings_mutex);
            return stored;
        });

    // Changes the saved switch and makes the manager read it anew. This differs from
    // on_settings_saved: here the cached value is dropped and nothing more is asked of the
    // manager.
    void set_enabled(bool on) {
        {
            // The inner block lets go of the mutex before the cache is invalidated, so a
            // configuration read that starts from there can take the same mutex without a
            // deadlock.
            std::lock_guard lock(settings_mutex);
            stored.enabled = on;
        }
        manager->invalidate_config_cache();
    }

    // A repository with a linked worktree: one project, two workspaces.
    std::pair<fs::path, fs::path> repository(fs::path const& under = {}) {
        // Without an argument the repository goes straight into the test's folder; a test that
        // needs several projects passes a different parent for each.
        fs::path const root = under.empty() ? dir.path() : under;
        test::GitRepo repo(root / "repo");
        repo.write("src/main.cpp", "int main() {}\n");
        // The commit holds exactly two files, which is where the indexed_files value of 2 in the
        // tests below comes from.
        repo.write("README.md", "hello\n");
        repo.commit_all("first");
        // The worktree is placed beside the repository and not inside it, so its checkout does not
        // show up among the files of the main workspace. It has its own branch because git does
        // not check out one branch in two worktrees by default.
        repo.git({"worktree", "add", "-q", "-b", "side", (root / "linked").string()});
        return {root / "repo", root / "linked"};
    }

    // Polls until the check holds or the limit has passed. The check runs many times on the
    // calling thread, so it should only read state.
    static bool eventually(std::function<bool()> const& check, std::chrono::milliseconds limit = 10s) {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (check()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the limit: the condition may have come true during the final sleep,
        // and on a slow machine the limit may pass before the loop has had a fair number of tries.
        return check();
    }
};

// Follows one workspace from its first activation to its last release. The build runs on the
// worker, so activate returns before the index is ready and the test has to wait for the Ready
// state before it reads any counts.
TEST_F(RuntimeTest, ActivationBuildsTheWorkspaceAndPublishesItsStatus) {
    auto [repo, linked] = repository();
    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::nullopt));
    auto d = *identity::describe(repo.string(), std::nullopt);
    // Workers are looked up by the combined key of project and workspace, so the two workspaces of
    // one project have separate workers.
    std::string const key = lease_key(d.project_key, d.workspace_key);
    EXPECT_TRUE(manager->worker_running(key));
    ASSERT_TRUE(eventually([&] { return manager->status(repo.string(), std::nullopt).state == ProjectContextState::Ready; }));
    auto status = manager->status(repo.string(), std::nullopt);
    EXPECT_EQ(status.indexed_files, 2u);
    EXPECT_EQ(status.branch, "main");
    EXPECT_TRUE(status.coverage.generic);
    // Every provider ran once and left its status, kept in id order.
    std::vector<std::string> ids;
    for (auto const& source : status.sources) ids.push_back(source.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"agent", "build", "documentation", "generic", "git", "recall", "semantic",
                                             "syntax"}));
    EXPECT_TRUE(status.coverage.git);
    EXPECT_TRUE(status.last_success_at);
    EXPECT_GT(status.disk_bytes, 0u);
    auto const changed = shell.events(kStatusChangedEvent);
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(changed.back().payload["stage"], "complete");
    EXPECT_EQ(shell.events(kJobProgressEvent).size(), changed.size());  // every change came from the build job

    // One content cache per workspace, kept while a holder remains.
    auto const cache = manager->generic_content_cache(d);
    // Describing the linked path under the same project gives a second descriptor. Its cache must
    // be a different one, and asking again for the first must return the same object.
    auto const linked_d = *identity::describe(repo.string(), linked.string());
    auto const linked_cache = manager->generic_content_cache(linked_d);
    EXPECT_EQ(manager->generic_content_cache(d), cache);
    EXPECT_NE(linked_cache, cache);

    // Two activations need two releases.
    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::string("  ")));
    // The blank workspace in the activation above was taken as the main workspace, so the lease
    // now has two holders. This release leaves one, and both the worker and the cache stay.
    manager->release(repo.string(), std::nullopt);
    EXPECT_TRUE(manager->worker_running(key));
    EXPECT_EQ(manager->generic_content_cache(d), cache);
    manager->release(repo.string(), std::nullopt);
    EXPECT_FALSE(manager->worker_running(key));
    // The last release dropped the cache of this workspace, so asking again makes a new one. The
    // cache of the linked workspace was not touched.
    EXPECT_NE(manager->generic_content_cache(d), cache);
    EXPECT_EQ(manager->generic_content_cache(linked_d), linked_cache);
    // With the switch on and no lease, the answer is Building rather than Off. Off is kept for the
    // switch itself, as the end of the test shows.
    EXPECT_EQ(manager->status(repo.string(), std::nullopt).state, ProjectContextState::Building);
    manager->release(repo.string(), std::nullopt);  // nothing left: no change
    auto disabled = [&] {
        set_enabled(false);
        return manager->status(repo.string(), std::nullopt);
    }();
    EXPECT_EQ(disabled.state, ProjectContextState::Off);
}

TEST_F(RuntimeTest, TheWorkerIndexesFilesAsTheyChange) {
    auto [repo, linked] = repository();
    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::nullopt));
    // The first build has to finish before the new file is written. Otherwise that build could
    // pick the file up itself, and the count would reach 3 without the change ever going through
    // the watcher.
    ASSERT_TRUE(eventually([&] { return manager->status(repo.string(), std::nullopt).indexed_files == 2; }));
    test::write_text(repo / "src/extra.cpp", "int extra;\n");
    ASSERT_TRUE(eventually([&] { return manager->status(repo.string(), std::nullopt).indexed_files == 3; }));
    fs::remove(repo / "README.md");
    // A removed file has to leave the index as well: the count goes from 2 to 3 with the new file
    // and back to 2 once README.md is gone.
    ASSERT_TRUE(eventually([&] { return manager->status(repo.string(), std::nullopt).indexed_files == 2; }));
    auto d = *identity::describe(repo.string(), std::nullopt);
    auto epoch = manager->workspace_change_epoch(d.workspace_key);
    ASSERT_TRUE(epoch);
    EXPECT_GE(epoch->epoch, 3u);
}

TEST_F(RuntimeTest, ObservedCitationsAndThePostTurnRefresh) {
    auto [repo, linked] = repository();
    ASSERT_TRUE(manager->activate_session("s1", repo.string(), std::nullopt));
    std::string const packet =
        manager->record_issued_packet("s1", {Citation{"c1", {}, {}, {}, {}}, Citation{"c2", {}, {}, {}, {}}});
    EXPECT_TRUE(packet.starts_with("packet-"));
    // Four reported ids count as one use: " c1 " is trimmed, the second "c1" is a duplicate, the
    // empty one is skipped, and "c9" was not part of the packet.
    EXPECT_EQ(manager->record_observed_citation_usage("s1", packet, {" c1 ", "c1", "", "c9"}), 1u);
    EXPECT_EQ(manager->record_observed_citation_usage("s1", packet, {"c9"}), 0u);
    EXPECT_EQ(manager->record_observed_citation_usage("s1", "packet-unknown", {"c1"}), 0u);
    auto usage = manager->measurements().citation_usage();
    // The totals count citations and not packets: two were issued in one packet, and the calls
    // with an unknown id or an unknown packet added nothing to the observed side.
    EXPECT_EQ(usage.issued, 2u);
    EXPECT_EQ(usage.observed, 1u);
    // A session remembers its last eight packets. These eight come after the first, so nine have
    // been issued and the oldest is dropped.
    for (int i = 0; i < 8; ++i) manager->record_issued_packet("s1", {Citation{"c1", {}, {}, {}, {}}});
    EXPECT_FALSE(manager->issued_packet_citations("s1", packet));  // the ninth pushed it out
    // "c2" was issued and has not been observed yet, so it would have counted as 1. It gives 0
    // because the packet it belongs to is no longer remembered.
    EXPECT_EQ(manager->record_observed_citation_usage("s1", packet, {"c2"}), 0u);

    // Empties the queue of whatever the activation put there, so that the post-turn job searched
    // for below comes from the turn events.
    manager->scheduler().clear();
    auto d = *identity::describe(repo.string(), std::nullopt);
    // The event router hands over workspace-relative paths.
    ASSERT_TRUE(manager->note_session_turn_event("s1", "edit", {"src/main.cpp"}, std::nullopt));
    // The end of the turn carries no paths itself. The job gets them from the edit noted before,
    // so the two events have to come in this order.
    ASSERT_TRUE(manager->note_session_turn_event("s1", "turn_complete", {}, std::nullopt));
    bool found = false;
    for (auto const& job : manager->scheduler().queued_jobs())
        if (job.trigger == JobTrigger::PostTurn) {
            found = true;
            EXPECT_EQ(job.workspace_key, d.workspace_key);
            EXPECT_EQ(job.paths, (std::vector<std::string>{"src/main.cpp"}));
        }
    EXPECT_TRUE(found);
}

TEST_F(RuntimeTest, ADamagedStoreIsRecreatedAndTheStatusSettles) {
    auto [repo, linked] = repository();
    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::nullopt));
    ASSERT_TRUE(eventually([&] { return manager->status(repo.string(), std::nullopt).state == ProjectContextState::Ready; }));
    auto const database = manager->diagnostics(repo.string(), std::nullopt).database_path;
    // The manager is destroyed before the file is touched, so its workers and its database
    // connection are gone and cannot write over the damage.
    manager.reset();  // as after an abrupt end, the next run finds the files as they are
    {
        // Opening for both reading and writing keeps the rest of the file; with out alone it would
        // be cut to zero length. Only the first 31 bytes change, and these cover the 16-byte
        // header string by which SQLite knows its files.
        std::ofstream out(database, std::ios::binary | std::ios::in | std::ios::out);
        out.write("garbage garbage garbage garbage", 31);
    }
    manager = std::make_unique<ProjectContextManager>([this]() -> std::optional<ProjectContextConfig> {
        std::lock_guard lock(settings_mutex);
        return stored;
    });
    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::nullopt));
    ASSERT_TRUE(eventually([&] { return manager->status(repo.string(), std::nullopt).state == ProjectContextState::Ready; }));
    // The two files are back because the index is built again from the work tree; nothing of it
    // had to be saved from the damaged database.
    EXPECT_EQ(manager->status(repo.string(), std::nullopt).indexed_files, 2u);
    // The new store still reports that a damaged one was replaced, so the recovery leaves a trace
    // for diagnostics even though the status is Ready again.
    EXPECT_FALSE(manager->diagnostics(repo.string(), std::nullopt).corruption_history.empty());
}

TEST_F(RuntimeTest, BothWorkspacesOfANewProjectActivatedTogetherGetTheirFiles) {
    // Each round is a project whose store does not exist yet: its two
    // workspaces open it and write their file index at the same time.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto [repo, linked] = repository(dir / ("round-" + std::to_string(round)));
        // An empty entry stands for the main workspace, the other for the linked worktree. Both
        // have the same project and therefore the same store.
        std::optional<std::string> const workspaces[] = {std::nullopt, linked.string()};
        {
            // The threads are joined when this block ends, so both activations have returned
            // before the polling begins. Only the builds on the workers may still be running.
            std::vector<std::jthread> activations;
            for (auto const& workspace : workspaces)
                activations.emplace_back([&, workspace] { EXPECT_TRUE(manager->activate(&shell, repo.string(), workspace)); });
        }
        for (auto const& workspace : workspaces) {
            // Both workspaces must reach two files each. If one of them lost its writes to the
            // other while the shared store was being created, it would stay below that and the
            // dumped status would show where it stopped.
            ASSERT_TRUE(eventually([&] {
                auto const status = manager->status(repo.string(), workspace);
                return status.state == ProjectContextState::Ready && status.indexed_files == 2u;
            })) << workspace.value_or("main") << ": " << to_json(manager->status(repo.string(), workspace)).dump();
        }
        // Each round gives its leases back, so the workers of one project do not keep running
        // beside those of the next.
        for (auto const& workspace : workspaces) manager->release(repo.string(), workspace);
    }
}

// Makes the writing of file rows fail from outside and then lets it work again. The build must
// first admit the failure in its status and afterwards recover without being activated a second
// time.
TEST_F(RuntimeTest, ABuildThatCannotWriteItsFilesSaysSoAndRunsAgain) {
    auto [repo, linked] = repository();
    auto const d = *identity::describe(repo.string(), std::nullopt);
    auto const store = storage::store_root(d.project_key);
    ASSERT_TRUE(store);
    {
        // The store refuses file rows until the trigger is dropped again.
        std::filesystem::create_directories(*store);
        // Opening the store once creates its tables, which the trigger below needs in order to
        // name pc_files. The handle is closed at the end of the block, before the manager opens
        // the same file.
        auto opened = storage::PcDatabase::open(*store / std::string(storage::kStoreFileName));
        ASSERT_TRUE(opened);
    }
    // A separate plain connection stays open beside the manager's own for the whole test, so the
    // trigger can be dropped while the worker is running.
    auto conn = sqlite::Connection::open((*store / std::string(storage::kStoreFileName)).string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    // The worker uses the same database, so a statement here may meet its lock. With the timeout
    // it waits up to 5 seconds instead of failing at once.
    conn->set_busy_timeout(5000);
    // The trigger makes every insert into pc_files fail with an ordinary SQL error. The database
    // itself stays intact, so this is a storage error and not a case for the recovery of a damaged
    // file.
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER refuse_files BEFORE INSERT ON pc_files "
                                    "BEGIN SELECT RAISE(ABORT, 'no file rows'); END"));

    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::nullopt));
    ASSERT_TRUE(eventually([&] {
        auto const status = manager->status(repo.string(), std::nullopt);
        // Partial together with the Storage class is the state to wait for. Either alone would not
        // do, since a normal build also passes through Partial on its way to Ready.
        return status.state == ProjectContextState::Partial && status.last_error_class == ErrorClass::Storage;
    })) << to_json(manager->status(repo.string(), std::nullopt)).dump();
    EXPECT_FALSE(manager->status(repo.string(), std::nullopt).last_success_at);

    ASSERT_TRUE(conn->execute_batch("DROP TRIGGER refuse_files"));
    // The test gives no new job here. The manager has to try the build again by itself within the
    // 10 seconds of the helper, and a success must also clear the error class.
    ASSERT_TRUE(eventually([&] {
        auto const status = manager->status(repo.string(), std::nullopt);
        return status.state == ProjectContextState::Ready && status.indexed_files == 2u && !status.last_error_class;
    })) << to_json(manager->status(repo.string(), std::nullopt)).dump();
}

TEST_F(RuntimeTest, UserJobsNeedTheSwitchAndAQueueWithRoom) {
    auto [repo, linked] = repository();
    set_enabled(false);
    // A switch that is off is not an error: the call succeeds with the word "disabled" in place of
    // a job id, and nothing is queued.
    EXPECT_EQ(manager->enqueue_user_job(repo.string(), std::nullopt, JobTrigger::UserUpdate), "disabled");
    EXPECT_EQ(manager->scheduler().queued(), 0u);
    set_enabled(true);
    auto blank = manager->enqueue_user_job(" ", std::nullopt, JobTrigger::UserUpdate);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "project context received an invalid path: project path is empty");
    // The 256 jobs have different workspace keys, "other0" to "other255", so none can be merged
    // with another and the queue is truly full. No workspace was activated in this test, so no
    // worker takes jobs out meanwhile.
    for (int i = 0; i < 256; ++i)
        manager->scheduler().enqueue_tracked(Job::for_trigger(JobTrigger::UserRebuild, "other" + std::to_string(i), {}));
    auto full = manager->enqueue_user_job(repo.string(), std::nullopt, JobTrigger::UserRebuild);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "project context provider 'scheduler' failed: bounded work queue is full");
    manager->scheduler().clear();
    // The same request that was refused succeeds once there is room, so the refusal left nothing
    // behind that blocks the workspace.
    auto id = manager->enqueue_user_job(repo.string(), std::nullopt, JobTrigger::UserRebuild);
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("job-"));
}

TEST_F(RuntimeTest, DeleteStopsEveryWorkerAndLeavesSessionsNoLeaseToRelease) {
    auto [repo, linked] = repository();
    ASSERT_TRUE(manager->activate_session("s-main", repo.string(), std::nullopt));
    ASSERT_TRUE(manager->activate_session("s-linked", repo.string(), linked.string()));
    // Both descriptors are taken before the deletion, because the worker keys and the registry
    // lookups further down still need them.
    auto main = *identity::describe(repo.string(), std::nullopt);
    auto side = *identity::describe(repo.string(), linked.string());
    std::string const main_key = lease_key(main.project_key, main.workspace_key);
    std::string const side_key = lease_key(side.project_key, side.workspace_key);
    ASSERT_TRUE(manager->worker_running(main_key));
    ASSERT_TRUE(manager->worker_running(side_key));

    // Only the repository path is given, yet both workspaces are affected: the store folder
    // belongs to the project, so no worker of the project may go on using it.
    auto report = manager->delete_local_data(repo.string());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->removed);
    EXPECT_FALSE(fs::exists(report->path));
    // The worker of the linked workspace was stopped too, not only told to.
    EXPECT_FALSE(manager->worker_running(main_key));
    EXPECT_FALSE(manager->worker_running(side_key));
    // Gives a worker that is still finishing some work the time to write. If one did, the folder
    // would exist again at the next check.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(report->path));  // nothing recreated the folder afterwards

    // A fresh activation's lease is not taken by the old session's release.
    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::nullopt));
    // The session was bound to the lease that the deletion cancelled. The new lease has the same
    // keys, so a release by keys alone would end it and stop the new worker; the holder count of 1
    // below shows that it did not.
    EXPECT_FALSE(manager->release_session("s-main"));
    EXPECT_EQ(manager->registry().holders(main.project_key, main.workspace_key), 1u);
    EXPECT_TRUE(manager->worker_running(main_key));
    EXPECT_TRUE(manager->delete_local_data(repo.string()));
}

TEST_F(RuntimeTest, SavedSettingsSuspendAndRestartWorkers) {
    auto [repo, linked] = repository();
    manager->remember_app(&shell);
    ASSERT_TRUE(manager->activate(&shell, repo.string(), std::nullopt));
    ASSERT_TRUE(manager->activate(&shell, repo.string(), linked.string()));
    auto main = *identity::describe(repo.string(), std::nullopt);
    std::string const key = lease_key(main.project_key, main.workspace_key);
    ASSERT_TRUE(eventually([&] { return manager->status(repo.string(), std::nullopt).state == ProjectContextState::Ready; }));

    {
        // The setting is written directly and not through set_enabled, so the cached configuration
        // is still the old one. Saving the settings has to refresh it.
        std::lock_guard lock(settings_mutex);
        stored.enabled = false;
    }
    // Switching off takes down what runs and not the leases. The worker, the queued jobs, the
    // change epoch and the attached store are gone when the call returns, so the checks need no
    // waiting.
    manager->on_settings_saved(nullptr);
    EXPECT_FALSE(manager->worker_running(key));
    EXPECT_EQ(manager->scheduler().queued(), 0u);
    EXPECT_FALSE(manager->workspace_change_epoch(main.workspace_key));
    EXPECT_FALSE(manager->registry().store(main.project_key, main.workspace_key));
    auto const changed = shell.events(kStatusChangedEvent);
    EXPECT_EQ(changed.back().payload["state"], "off");
    // The change came from the settings and not from a job, so the event carries no job id.
    EXPECT_TRUE(changed.back().payload["jobId"].is_null());

    {
        std::lock_guard lock(settings_mutex);
        stored.enabled = true;
    }
    manager->on_settings_saved(nullptr);
    // No activation took place in between. The worker starts again because its lease outlived the
    // suspension.
    EXPECT_TRUE(manager->worker_running(key));
    manager->shut_down();
    EXPECT_FALSE(manager->worker_running(key));
    // The switch is still on and the lease was not released, so only the shutdown itself can keep
    // the worker from being started again here.
    manager->on_settings_saved(nullptr);  // exiting: nothing starts
    EXPECT_FALSE(manager->worker_running(key));
}

TEST_F(RuntimeTest, EventsWaitForTheApplicationHandle) {
    auto [repo, linked] = repository();
    auto d = *identity::describe(repo.string(), std::nullopt);
    // The lease is taken from the registry directly, because activate would hand over the shell
    // and the test could no longer see what happens without one.
    manager->registry().acquire_lease(d);
    manager->publish(d, std::nullopt, [](WorkerStatus& status) { status.state = ProjectContextState::Stale; });
    EXPECT_TRUE(shell.events().empty());
    manager->remember_app(&shell);
    // This shell lives only as long as the test body, while the manager belongs to the fixture and
    // lives longer. That is sound because the manager keeps its first handle and does not hold on
    // to this one.
    test::FakeShell other{dir / "other", dir / "other-logs"};
    manager->remember_app(&other);  // the first handle stays
    manager->publish(d, std::nullopt, [](WorkerStatus& status) { status.state = ProjectContextState::Ready; });
    // Exactly one event: the Stale status published before there was a handle is not sent later,
    // only the status itself was changed by it.
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, kStatusChangedEvent);
    EXPECT_TRUE(other.events().empty());
}

// A compiler that takes its time, or fails.
class SlowCompiler final : public ContextCompiler {
public:
    explicit SlowCompiler(std::chrono::milliseconds delay, bool throws = false) : delay_(delay), throws_(throws) {}
    CompileResult compile(CompileRequest const& request) override {
        // Noted before the sleep, so the value is there even when the caller gives up waiting.
        last_deadline = request.deadline;
        // The sleep pays no regard to the deadline in the request. A compiler like this can only
        // be bounded from outside, by a caller that stops waiting.
        std::this_thread::sleep_for(delay_);
        if (throws_) throw std::runtime_error("compiler fault");
        return CompiledPacket{"packet", {}};
    }
    // Starts at 0, so that a value above 0 proves that a deadline was passed on.
    std::chrono::milliseconds last_deadline{0};

private:
    std::chrono::milliseconds delay_;
    bool throws_;
};

TEST_F(RuntimeTest, PromptCompileIsBoundedBy150Milliseconds) {
    auto [repo, linked] = repository();
    ASSERT_TRUE(manager->activate_session("s1", repo.string(), std::nullopt));
    auto d = *identity::describe(repo.string(), std::nullopt);
    // The compile is asked for only once the store is attached. Before that, a result other than a
    // packet could be due to the missing store and not to the time limit.
    ASSERT_TRUE(eventually([&] { return manager->registry().store(d.project_key, d.workspace_key) != nullptr; }));
    PromptCompileRequest request{"s1", "claude", repo.string(), "", {}, "fix the build"};

    auto fast = std::make_shared<SlowCompiler>(0ms);
    manager->set_compiler(fast);
    // A loaded machine may need a warm pool before a compile fits the budget.
    auto result = manager->compile_for_prompt(request);
    // Up to five more tries, ending with the first packet. The assertion below still fails if none
    // of the six calls yields one.
    for (int attempt = 0; attempt < 5 && !std::holds_alternative<CompiledPacket>(result); ++attempt)
        result = manager->compile_for_prompt(request);
    ASSERT_TRUE(std::holds_alternative<CompiledPacket>(result));
    // The compiler gets what is left of the 150 ms when it starts, so the value may be smaller
    // than 150 but must still be above zero.
    EXPECT_GT(fast->last_deadline.count(), 0);
    EXPECT_LE(fast->last_deadline.count(), 150);

    // The compiler needs 600 ms, four times the budget, so a packet cannot arrive in time.
    manager->set_compiler(std::make_shared<SlowCompiler>(600ms));
    auto const started = std::chrono::steady_clock::now();
    result = manager->compile_for_prompt(request);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<CompileAbstained>(result));
    EXPECT_EQ(std::get<CompileAbstained>(result).reason, "deadline");
    // The bound lies between the two times that matter: 250 ms above the budget, to allow for a
    // loaded machine, and 200 ms below the compiler's own sleep. Staying under it proves that the
    // caller did not wait for the compiler to finish.
    EXPECT_LT(took, 400ms);

    // An exception in the compiler must come back as a result and not reach the caller of the
    // prompt. It is reported as unavailable with the Panic class, which sets it apart from a
    // compile that merely ran out of time.
    manager->set_compiler(std::make_shared<SlowCompiler>(0ms, true));
    result = manager->compile_for_prompt(request);
    ASSERT_TRUE(std::holds_alternative<CompileUnavailable>(result));
    EXPECT_EQ(std::get<CompileUnavailable>(result).error_class, ErrorClass::Panic);
    auto records = manager->measurements().compilations();
    // At least three and not exactly three, because the first compiler may have been tried several
    // times. The deadline and the panic are therefore looked up from the end of the list.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[records.size() - 2].reason, "deadline");
    EXPECT_EQ(records.back().reason, "panic");
    EXPECT_EQ(records.back().session_id, "s1");
    EXPECT_TRUE(manager->governor().should_pause_at(std::chrono::steady_clock::now()));  // the prompt was noted
}


TEST_F(RuntimeTest, AnEndedTurnQueuesOneRefreshAndRecordsItsMetrics) {
    auto [repo, linked] = repository();
    test::write_text(repo / "one.txt", "x");
    // One file of a single byte and one of 20000 bytes, so that the token estimate is checked at
    // its lower end and at its cap.
    test::write_text(repo / "big.txt", std::string(20000, 'y'));
    ASSERT_TRUE(manager->activate_session("s1", repo.string(), std::nullopt));
    manager->scheduler().clear();
    // The five citations cover the cases of the estimate: c1 and c2 count, c3 is read during the
    // turn, c4 lies outside the workspace and c5 does not exist.
    manager->record_issued_packet("s1", {Citation{"c1", "one.txt", {}, {}, {}}, Citation{"c2", "big.txt", {}, {}, {}},
                                         Citation{"c3", "src/main.cpp", {}, {}, {}},
                                         Citation{"c4", "/etc/hostname", {}, {}, {}},
                                         Citation{"c5", "missing.txt", {}, {}, {}}});
    // Taken after the packet was issued, so that the difference below shows what the end of the
    // turn added and nothing from before.
    auto const saved_before = manager->measurements().token_ledger().foreground_saved;
    // The two helpers look at the queue anew on each call, as jobs may be added or merged between
    // the checks. One counts the post-turn jobs, the other joins their paths into a set, so
    // neither order nor repetition matters.
    auto post_turn_jobs = [&] {
        std::size_t count = 0;
        for (auto const& job : manager->scheduler().queued_jobs()) count += job.trigger == JobTrigger::PostTurn;
        return count;
    };
    auto post_turn_paths = [&] {
        std::set<std::string> paths;
        for (auto const& job : manager->scheduler().queued_jobs())
            if (job.trigger == JobTrigger::PostTurn) paths.insert(job.paths.begin(), job.paths.end());
        return paths;
    };

    ASSERT_TRUE(manager->note_session_turn_event("s1", "read", {"src/main.cpp"}, std::nullopt));
    ASSERT_TRUE(manager->note_session_turn_event("s1", "activity", {"a1"}, std::nullopt));
    ASSERT_TRUE(manager->note_session_turn_event("s1", "edit", {"README.md"}, std::nullopt));
    ASSERT_TRUE(manager->note_session_turn_event("s1", "turn_complete", {}, std::nullopt));
    // The end of a turn may be reported twice. With no new event in between there is no turn left
    // to close, so the second report adds no job and moves no counter.
    ASSERT_TRUE(manager->note_session_turn_event("s1", "turn_complete", {}, std::nullopt));  // same turn
    EXPECT_EQ(post_turn_jobs(), 1u);
    EXPECT_EQ(post_turn_paths(), (std::set<std::string>{"README.md", "src/main.cpp"}));
    auto report = manager->measurements().session_report("s1");
    ASSERT_TRUE(report);
    // The read and the other activity came before the edit, which makes two tool calls. Only one
    // of them was a read, hence 1 in the next check.
    EXPECT_EQ(report->metrics.tool_calls_before_first_edit, 2u);
    EXPECT_EQ(report->metrics.file_reads_before_first_edit, 1u);
    // A 1-byte file counts 1 token, a large one 4096; the read file and paths
    // outside the workspace or missing count nothing.
    EXPECT_EQ(report->metrics.estimated_avoided_reads, 2u);
    // The sum of the two counted files: 1 for the single byte and 4096 for the large file, 4097
    // together.
    EXPECT_EQ(manager->measurements().token_ledger().foreground_saved - saved_before, 4097u);
    // The turn edited a file without any phase event, and that counts as one missed call.
    EXPECT_EQ(manager->measurements().counter("missed_phase_calls"), 1u);

    // The first edit was in an earlier turn: a later turn changes no pre-edit
    // counter; a checked turn misses no phase; counted packets count once.
    ASSERT_TRUE(manager->note_session_turn_event("s1", "read", {"one.txt"}, std::nullopt));
    ASSERT_TRUE(manager->note_session_turn_event("s1", "phase:impact", {}, std::nullopt));
    ASSERT_TRUE(manager->note_session_turn_event("s1", "write", {"one.txt"}, std::nullopt));
    ASSERT_TRUE(manager->note_session_turn_event("s1", "turn_interrupted", {}, std::nullopt));
    report = manager->measurements().session_report("s1");
    EXPECT_EQ(report->metrics.tool_calls_before_first_edit, 2u);
    // Still 2 after a second turn: the packet was already settled at the end of the first, so its
    // citations are not credited again.
    EXPECT_EQ(report->metrics.estimated_avoided_reads, 2u);
    EXPECT_EQ(manager->measurements().counter("missed_phase_calls"), 1u);
    EXPECT_TRUE(post_turn_paths().contains("one.txt"));  // the refresh of the workspace took the new turn's paths

    // An unbound session gets no job but its counters still move.
    ASSERT_TRUE(manager->note_session_turn_event("loose", "edit", {"x"}, std::nullopt));
    // The session "loose" was not activated, so there is no workspace to refresh and its path must
    // not turn up in a job. Its edit without a phase still raises the missed calls from 1 to 2.
    ASSERT_TRUE(manager->note_session_turn_event("loose", "turn_complete", {}, std::nullopt));
    EXPECT_FALSE(post_turn_paths().contains("x"));
    EXPECT_EQ(manager->measurements().counter("missed_phase_calls"), 2u);
}

// The jobs of a workspace run directly on the runtime's core, without a worker.
struct JobRunTest : RuntimeTest {
    // This core is separate from the one behind the fixture's manager. The manager stays idle in
    // these tests, so no worker of its own takes part in the jobs.
    std::shared_ptr<RuntimeCore> core = std::make_shared<RuntimeCore>([this]() -> std::optional<ProjectContextConfig> {
        std::lock_guard lock(settings_mutex);
        return stored;
    });
    // The initializers build on one another: the repository must exist before it can be described,
    // and the descriptor is needed for the lease. Changing the order of these members would break
    // the setup.
    fs::path repo = repository().first;
    ProjectDescriptor d = *identity::describe(repo.string(), std::nullopt);
    // The lease is held for the whole test. The jobs get this token, and the registry keeps a
    // status and a store for the workspace only while there is a lease.
    CancelToken lease = core->lifecycle.acquire_lease(d).token;

    JobRunTest() { core->remember_app(&shell); }
    // The threads of the pool are ended here, before the members and then the base class with its
    // shell and folders are destroyed, as they might still be using them.
    ~JobRunTest() override { core->pool->shutdown(); }

    // Reads the optional without a check, so it may be called only while the workspace has a
    // lease.
    WorkerStatus status() const { return *core->lifecycle.status(d.project_key, d.workspace_key); }

    // The (state, stage) of each status event of a job, in order.
    std::vector<std::pair<std::string, std::string>> published(std::string const& job_id) {
        std::vector<std::pair<std::string, std::string>> out;
        // Events of several jobs collect in one shell, so they are told apart by the job id.
        // Events without a job have null there and match no id.
        for (auto const& event : shell.events(kStatusChangedEvent))
            if (event.payload["jobId"] == job_id)
                out.emplace_back(event.payload["state"].get<std::string>(), event.payload["stage"].get<std::string>());
        return out;
    }

    // Maps each provider to the time of its last run, with an empty string for one that has not
    // run. Comparing two such maps shows which providers ran between them.
    std::map<std::string, std::string> source_runs() const {
        std::map<std::string, std::string> runs;
        for (auto const& source : status().sources) runs[source.id] = source.last_run_at.value_or("");
        return runs;
    }

    Job job(JobTrigger trigger, std::vector<std::string> paths, std::string id) {
        Job j = Job::for_trigger(trigger, d.workspace_key, std::move(paths));
        // The id is set by hand so that published() can find the events of this job later.
        j.id = std::move(id);
        return j;
    }
};

TEST_F(JobRunTest, TheInitialBuildPublishesEveryStageAndReplaysTheJournal) {
    ASSERT_TRUE(run_initial_build(*core, d, "job-a", false, lease));
    using Step = std::pair<std::string, std::string>;
    // The status turns from building to partial as soon as the first results can be used, and
    // becomes ready only with the last stage. The comparison is exact, so a missing, repeated or
    // reordered event fails.
    EXPECT_EQ(published("job-a"), (std::vector<Step>{{"building", "identity"},
                                                     {"partial", "relations"},
                                                     {"partial", "git"},
                                                     {"partial", "curated"},
                                                     {"partial", "static"},
                                                     {"ready", "complete"}}));
    EXPECT_EQ(status().indexed_files, 2u);
    // The journal holds no observation yet, so the coverage for it stays off even though the build
    // succeeded.
    EXPECT_FALSE(status().coverage.agent_observations);
    auto runs = source_runs();
    ASSERT_EQ(runs.size(), 8u);
    for (auto const& source : status().sources)
        if (source.id == "documentation") EXPECT_EQ(source.completion, CompletionState::Unsupported);

    // A journaled observation of this project comes back as a claim; one of
    // another project does not.
    auto store = core->lifecycle.store(d.project_key, d.workspace_key);
    ASSERT_TRUE(store && store->journal);
    AgentObservation mine;
    mine.id = "obs-1";
    mine.project_key = d.project_key;
    mine.workspace_key = d.workspace_key;
    mine.recorded_at = "2026-01-01T00:00:00.000Z";
    mine.claim.id = "claim-observed";
    mine.claim.claim_text = "the build needs the generated headers first";
    mine.claim.scope.project_key = d.project_key;
    mine.claim.scope.paths = {"src/main.cpp"};
    mine.claim.authority = Authority::AgentObservation;
    mine.claim.created_at = mine.claim.updated_at = mine.recorded_at;
    // A full copy in which only the ids and the project change, so nothing but the project can be
    // the reason why it is left out.
    AgentObservation foreign = mine;
    foreign.id = "obs-2";
    foreign.project_key = "another-project";
    foreign.claim.id = "claim-foreign";
    // The project is named twice, in the observation and in the scope of its claim. Both are
    // changed, so that the entry is foreign by either.
    foreign.claim.scope.project_key = "another-project";
    ASSERT_TRUE(store->journal->append(mine));
    ASSERT_TRUE(store->journal->append(foreign));

    // With agent learning off the journal is not read.
    {
        std::lock_guard lock(settings_mutex);
        stored.agent_learning_enabled = false;
    }
    // The core caches the configuration, so a change to stored has no effect on the next build
    // until the cache is dropped.
    core->invalidate();
    ASSERT_TRUE(run_initial_build(*core, d, "job-b", false, lease));
    // Both observations are in the journal by now, so coverage that is still off shows that the
    // switch decided and not an empty file.
    EXPECT_FALSE(status().coverage.agent_observations);
    {
        std::lock_guard lock(settings_mutex);
        stored.agent_learning_enabled = true;
    }
    core->invalidate();
    // Replaces the source of the provider switches before the third build. The documentation
    // provider, which reported Unsupported in the first build, must now report something else.
    core->read_switches = [] { return std::optional<ProviderSwitches>(ProviderSwitches{true, false}); };
    ASSERT_TRUE(run_initial_build(*core, d, "job-c", false, lease));
    EXPECT_TRUE(status().coverage.agent_observations);
    std::set<std::string> claim_ids;
    for (auto const& claim : store->database->claims_for_project(d.project_key, d.workspace_key, 256))
        claim_ids.insert(claim.id);
    EXPECT_TRUE(claim_ids.contains("claim-observed"));
    EXPECT_FALSE(claim_ids.contains("claim-foreign"));
    for (auto const& source : status().sources)
        if (source.id == "documentation") EXPECT_NE(source.completion, CompletionState::Unsupported);

    // A cancelled lease stops the build before it writes anything.
    CancelToken cancelled;
    // This token stands apart from the registry: the real lease of the workspace stays alive, and
    // only the build that is handed this token sees a cancellation.
    cancelled.cancel();
    EXPECT_FALSE(run_initial_build(*core, d, "job-d", false, cancelled));
    EXPECT_TRUE(published("job-d").empty());
}

TEST_F(JobRunTest, IncrementalJobsRefreshOnlyWhatChanged) {
    ASSERT_TRUE(run_initial_build(*core, d, "job-build", false, lease));
    auto const built = source_runs();
    // The run times are compared as text with a limited resolution. The pause makes sure that a
    // provider that runs again gets a different time.
    std::this_thread::sleep_for(5ms);

    // A reconcile that finds nothing changed runs no provider.
    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::IdleReconcile, {}, "job-reconcile"), lease));
    using Step = std::pair<std::string, std::string>;
    // Two events and no stages in between: a reconcile starts from a complete index and keeps that
    // stage, so a user sees no build starting over.
    EXPECT_EQ(published("job-reconcile"), (std::vector<Step>{{"updating", "complete"}, {"ready", "complete"}}));
    EXPECT_EQ(source_runs(), built);
    EXPECT_FALSE(status().active_job_id);

    // An incremental job with nothing changed still runs every provider.
    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::GitHead, {}, "job-head"), lease));
    auto const refreshed = source_runs();
    // The opposite of the reconcile above: each provider's time must have moved, although no file
    // was changed.
    for (auto const& [id, at] : refreshed) EXPECT_NE(at, built.at(id)) << id;

    // A deleted path leaves the store and the remembered fingerprints.
    fs::remove(repo / "README.md");
    // One path of the job is deleted and the other modified, so a single run has to handle both a
    // removal and an update.
    test::write_text(repo / "src/main.cpp", "int main() { return 1; }\n");
    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::FileChange, {"README.md", "src/main.cpp"}, "job-files"), lease));
    auto store = core->lifecycle.store(d.project_key, d.workspace_key);
    auto const hashes = store->database->file_fingerprints(d.project_key, d.workspace_key);
    EXPECT_FALSE(hashes.contains("README.md"));
    EXPECT_TRUE(hashes.contains("src/main.cpp"));
    EXPECT_FALSE(core->prior_fingerprints(d.workspace_key).contains("README.md"));
    // The build had found two files, and one was removed, so one is left. The modified file is
    // replaced in the index and not counted twice.
    EXPECT_EQ(status().indexed_files, 1u);
    EXPECT_EQ(status().state, ProjectContextState::Ready);

    // A job whose token is cancelled ends after the scan: still updating, no job.
    CancelToken cancelled;
    cancelled.cancel();
    // Calls the incremental step directly, without the checks and the closing work that run_job
    // may put around it, to show the status that the step itself leaves behind.
    run_incremental(*core, d, job(JobTrigger::FileChange, {"src/main.cpp"}, "job-cancelled"), cancelled);
    EXPECT_EQ(status().state, ProjectContextState::Updating);
    EXPECT_FALSE(status().active_job_id);

    // Without an attached store nothing happens.
    auto const before = shell.events(kStatusChangedEvent).size();
    // The lease stays and only the store goes. The step must then return without an event, as the
    // unchanged number of events shows.
    core->lifecycle.detach_store(d.project_key, d.workspace_key);
    run_incremental(*core, d, job(JobTrigger::FileChange, {}, "job-detached"), lease);
    EXPECT_EQ(shell.events(kStatusChangedEvent).size(), before);
}

TEST_F(JobRunTest, PostTurnJobsHandQueuedObservationsToTheEnrichmentPass) {
    ASSERT_TRUE(run_initial_build(*core, d, "job-build", false, lease));
    Claim observed;
    observed.id = "observed-1";
    observed.authority = Authority::AgentObservation;
    // While enrichment is off the observation is turned away and not kept for later, so it has to
    // be handed in again after the switch is on.
    EXPECT_EQ(core->note_agent_observations_for_enrichment(d.workspace_key, {observed}), 0u);  // enrichment off
    {
        std::lock_guard lock(settings_mutex);
        stored.ai_enrichment_enabled = true;
    }
    core->invalidate();
    EXPECT_EQ(core->note_agent_observations_for_enrichment(d.workspace_key, {observed}), 1u);

    std::vector<EnrichmentRun> runs;
    // The hook stands in for the real pass and only keeps a copy of each run, so the test can look
    // at the claims each job passed on.
    core->enrichment = [&](EnrichmentHost&, EnrichmentRun const& run) { runs.push_back(run); };
    // The post-turn job has to run first: it is the one that takes the queued observation along,
    // and the file change after it must not carry the same claim.
    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::PostTurn, {"src/main.cpp"}, "job-turn"), lease));
    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::FileChange, {"src/main.cpp"}, "job-change"), lease));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].trigger, JobTrigger::PostTurn);
    EXPECT_TRUE(std::ranges::any_of(runs[0].claims, [](Claim const& c) { return c.id == "observed-1"; }));
    EXPECT_FALSE(std::ranges::any_of(runs[1].claims, [](Claim const& c) { return c.id == "observed-1"; }));
    EXPECT_TRUE(runs[0].store);

    // A settled call that reached the model refunds the unspent tokens and
    // stores its result; one that did not stores nothing.
    auto store = core->lifecycle.store(d.project_key, d.workspace_key);
    // Reserves the whole limit of 1000, so nothing more could be reserved until part of it is
    // given back. An error in the database counts as a refusal here and fails the check.
    ASSERT_TRUE(store->database->try_reserve_ai_tokens(d.project_key, d.workspace_key, 1000, 1000).value_or(false));
    ProviderResult enriched;
    enriched.provider_id = "ai_enrichment";
    enriched.completion = CompletionState::Complete;
    // 1000 tokens were reserved and 900 used, so 100 go back to the budget.
    EXPECT_TRUE(core->apply_ai_enrichment_outcome(*store->database, d, 1000, enriched, true, true, 900));
    EXPECT_TRUE(store->database->try_reserve_ai_tokens(d.project_key, d.workspace_key, 100, 1000).value_or(false));
    // The refund of 100 was used up by the line above, so not even one more token fits. With true
    // as the fallback, a database error fails this check instead of passing for a refusal.
    EXPECT_FALSE(store->database->try_reserve_ai_tokens(d.project_key, d.workspace_key, 1, 1000).value_or(true));
    // The ledger is charged with the 900 tokens that were used and not with the 1000 that had been
    // reserved.
    EXPECT_EQ(core->telemetry.token_ledger().llm_maintenance, 900u);
    auto const sources = status().sources;
    EXPECT_TRUE(std::ranges::any_of(sources, [](SourceStatus const& s) { return s.id == "ai_enrichment"; }));
}

TEST_F(JobRunTest, ARebuildSwapsTheStoreAndRestartsTheProjectsOtherWorkers) {
    auto const linked = *identity::describe(repo.string(), (dir / "linked").string());
    // The linked workspace needs a lease of its own before it can have a worker. It plays the
    // other user of the same store file, which the rebuild is about to replace.
    core->lifecycle.acquire_lease(linked);
    std::string const sibling = lease_key(linked.project_key, linked.workspace_key);
    ASSERT_TRUE(run_initial_build(*core, d, "job-build", false, lease));
    ASSERT_TRUE(core->ensure_worker(linked));
    // Holding the old handle keeps it alive during the rebuild, so the new one cannot get the same
    // address and the comparison below is meaningful.
    auto const before = core->lifecycle.store(d.project_key, d.workspace_key);
    ASSERT_TRUE(before);
    auto const old_cache = core->generic_content_cache(linked);

    // The rebuild runs on the thread of the test. The worker of the linked workspace has to stop
    // for the exchange of the store and must be running again when the job returns.
    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::UserRebuild, {}, "job-rebuild"), lease));
    auto const after = core->lifecycle.store(d.project_key, d.workspace_key);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);  // the rebuilt store was attached afresh
    EXPECT_EQ(status().stage, BuildStage::Complete);
    EXPECT_EQ(status().indexed_files, 2u);
    EXPECT_TRUE(core->worker_running(sibling));
    EXPECT_NE(core->generic_content_cache(linked), old_cache);  // the project's caches went with the old store

    // Without an attached store a rebuild is an initial build; no worker is stopped.
    core->lifecycle.detach_store(d.project_key, d.workspace_key);
    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::UserRebuild, {}, "job-rebuild-2"), lease));
    EXPECT_TRUE(core->lifecycle.store(d.project_key, d.workspace_key));
    EXPECT_EQ(published("job-rebuild-2").back(), (std::pair<std::string, std::string>{"ready", "complete"}));
    // The test started this worker, so it also stops it. The destructor of the fixture shuts down
    // only the pool.
    core->stop_workers({sibling});
}

TEST_F(JobRunTest, PruneHoldsTheJournalToItsCeiling) {
    ASSERT_TRUE(run_initial_build(*core, d, "job-build", false, lease));
    auto store = core->lifecycle.store(d.project_key, d.workspace_key);
    AgentObservation observation;
    observation.id = "obs";
    observation.project_key = d.project_key;
    observation.claim.id = "claim";
    // The long text makes each line more than 500 bytes, so the loop below reaches its size with a
    // moderate number of lines.
    observation.claim.claim_text = std::string(500, 'n');
    auto line = storage::encode_line(observation);
    ASSERT_TRUE(line);
    std::string text;
    while (text.size() <= 9u * 1024 * 1024) text += *line + "\n";
    // The file is written in one go past the journal's own append. It holds a little over 9 MiB of
    // valid lines, more than the ceiling of 8 MiB.
    test::write_text(store->journal->path(), text);

    ASSERT_TRUE(run_job(*core, d, job(JobTrigger::Maintenance, {}, "job-prune"), lease));
    auto const size = fs::file_size(store->journal->path());
    EXPECT_LE(size, 8u * 1024 * 1024);
    // An empty journal would also be below the ceiling, so this makes sure that the pruning kept
    // some of the lines.
    EXPECT_GT(size, 0u);
    EXPECT_TRUE(core->telemetry.last_disk_ceiling());
}

// A worker held inside the opening of its store while the project's local
// data is deleted: the deletion abandons it after its grace, and the opening
// it finishes afterwards must not make the deleted folder again.
TEST_F(JobRunTest, AWorkerAbandonedInItsStoreOpeningDoesNotMakeTheDeletedFolderAgain) {
    // The path is worked out before anything is deleted, so the last check looks at the same
    // folder the worker would make again.
    auto const folder = *storage::store_root(d.project_key);
    ASSERT_TRUE(storage::open_or_recover(d.project_key));  // an earlier run's store
    // A gate between the test and the worker. The worker reports that it has entered the opening,
    // waits until it is released, and reports when the opening has returned.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, released = false, returned = false;
        // Takes a pointer to the member, so one function serves the three flags. The flag is
        // changed under the mutex, so a waiter cannot miss it between its check and its sleep.
        void set(bool Hold::*flag) {
            {
                std::lock_guard lock(mutex);
                this->*flag = true;
            }
            changed.notify_all();
        }
        // Returns the value of the flag, so false means that the time ran out. A flag that was set
        // before the call is seen at once.
        bool wait(bool Hold::*flag, std::chrono::seconds limit) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, limit, [&] { return this->*flag; });
        }
    };
    // Shared and not a local object, because an abandoned worker may still be using it when the
    // test body has already ended. The hook below holds its own reference.
    auto hold = std::make_shared<Hold>();
    core->open_store = [hold](std::string_view key) {
        hold->set(&Hold::entered);
        (void)hold->wait(&Hold::released, 60s);
        // The real opening runs only after the release, which puts it as late as possible compared
        // with the deletion.
        auto opened = storage::open_or_recover(key);
        hold->set(&Hold::returned);
        return opened;
    };
    // Opens the gate however the test ends. Without it, an assertion that fails early would leave
    // the worker waiting for its full 60 seconds.
    struct Release {
        std::shared_ptr<Hold> hold;
        ~Release() { hold->set(&Hold::released); }
    } release_on_exit{hold};

    ASSERT_TRUE(core->ensure_worker(d));
    ASSERT_TRUE(hold->wait(&Hold::entered, 10s));  // the worker passed its lease check and opens the store
    std::atomic<bool> deleted = false;
    std::optional<storage::PcResult<storage::DeleteReport>> report;
    // The deletion needs a thread of its own because it may wait for the worker, and the worker
    // waits for this thread to open the gate. Called directly, it could not get past that point
    // before the gate's timeout.
    std::jthread deletion([&] {
        // Cancelling the leases comes first and its result is handed to the deletion. The flag is
        // set after the report, and the report itself is read only after the join.
        report = core->remove_local_data(d, core->lifecycle.cancel_project(d.project_key));
        deleted = true;
    });
    // The deletion either removed the folder already or waits for the opening.
    bool const reached = eventually([&] { return deleted || core->local_data.waiting(d.project_key) > 0; });
    hold->set(&Hold::released);
    // Joined before the first assertion that could leave the test, so the report is complete and
    // the thread no longer uses local variables.
    deletion.join();
    ASSERT_TRUE(reached);
    // The folder may be checked only after the late opening has returned. A check before that
    // would pass even if the opening made the folder again a moment later.
    ASSERT_TRUE(hold->wait(&Hold::returned, 10s));

    ASSERT_TRUE(report && *report);
    EXPECT_TRUE((*report)->removed);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(core->lifecycle.store(d.project_key, d.workspace_key));
}

TEST_F(JobRunTest, ReportedObservationsAreJournaledOnlyWhileTheProjectHoldsALease) {
    auto const folder = *storage::store_root(d.project_key);
    // A second journal object on the same file, used only for reading. It sees what the core
    // really wrote to disk.
    storage::ObservationJournal const journal(folder / std::string(storage::kJournalFileName));
    AgentObservation observation;
    observation.id = "obs-1";
    observation.project_key = d.project_key;
    observation.claim.id = "claim-1";
    observation.claim.claim_text = "the fixtures are generated";
    // The fixture holds a lease on the project, so the observation is accepted and the count of
    // written entries is 1.
    EXPECT_EQ(core->journal_observations(d.project_key, {observation}), 1u);
    EXPECT_EQ(journal.read_all().size(), 1u);

    ASSERT_TRUE(core->remove_local_data(d, core->lifecycle.cancel_project(d.project_key)));
    // The lease was cancelled with the deletion, so the late report is dropped and counts 0.
    // Writing it would have made the deleted folder again.
    EXPECT_EQ(core->journal_observations(d.project_key, {observation}), 0u);  // a late report
    EXPECT_FALSE(fs::exists(folder));

    core->lifecycle.acquire_lease(d);  // the project is used again
    EXPECT_EQ(core->journal_observations(d.project_key, {observation}), 1u);
    // One entry and not two: the one from before the deletion went with the folder, and the new
    // lease starts with an empty journal.
    EXPECT_EQ(journal.read_all().size(), 1u);
}

TEST(IncrementalProviderScan, TheWorkspaceAsLastKnownWithFreshRows) {
    // What was known of the workspace before: three files, each with its size first and its
    // content hash last. One will be seen afresh, one stays as it is, and one is deleted.
    RuntimeCore::Fingerprints prior{
        {"a.txt", {1, 10, "ha"}},
        {"docs/b.md", {2, 20, "hb"}},
        {"gone.txt", {3, 30, "hg"}},
    };
    scanner::ScanOutcome scan;
    storage::FileRow fresh;
    fresh.path = "a.txt";
    fresh.content_hash = "ha2";
    storage::FileRow added = fresh;
    // The digit sorts before the letters, so the new file must come first in the merged list and
    // not at its end.
    added.path = "0new.txt";
    scan.rows = {added, fresh};
    scan.incomplete = true;

    // Starts from the three known files, drops gone.txt, lets the fresh row replace a.txt and adds
    // 0new.txt. The result has three rows in path order, and providers see the whole workspace
    // although only two files were scanned.
    auto merged = incremental_provider_scan(scan, prior, {"gone.txt"}, false);
    std::vector<std::string> paths;
    for (auto const& row : merged.rows) paths.push_back(row.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"0new.txt", "a.txt", "docs/b.md"}));
    EXPECT_EQ(merged.rows[1].content_hash, "ha2");
    EXPECT_EQ(merged.rows[2].content_hash, "hb");
    // The row for docs/b.md is made up from the remembered fingerprint, with its size and hash.
    // The classification is not remembered there and is worked out from the path, as the next
    // check shows.
    EXPECT_EQ(merged.rows[2].size, 2u);
    EXPECT_EQ(merged.rows[2].classification, scanner::classify("docs/b.md"));
    // A scan that did not see everything stays marked as incomplete after the merge, so the rows
    // filled in from memory do not hide it.
    EXPECT_TRUE(merged.incomplete);

    // With the last argument true the scan is taken as the whole workspace. Nothing is added from
    // the earlier state, so docs/b.md is absent and only the two scanned rows remain.
    auto whole = incremental_provider_scan(scan, prior, {"gone.txt"}, true);
    EXPECT_EQ(whole.rows.size(), 2u);
    EXPECT_EQ(whole.rows[0].path, "0new.txt");
}

}  // namespace
}  // namespace ravel::project_context
