// The workspace watcher's event handling, batch validation and a real
// inotify watcher whose channel overflows; the change tracking that records
// its batches.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "project_context/identity.h"
#include "project_context/manager.h"
#include "project_context/runtime_core.h"
#include "project_context/watcher.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

namespace fs = std::filesystem;
using test::write_text;
using namespace std::chrono_literals;

// Takes what is queued right now without blocking and keeps the batch borders, one inner list per
// batch. It also empties the channel, so the next check starts from nothing.
std::vector<std::vector<std::string>> drain(WatcherInbox& inbox) {
    std::vector<std::vector<std::string>> out;
    while (auto batch = inbox.channel->try_recv()) out.push_back(batch->paths);
    return out;
}

TEST(WatcherEvents, BatchesFlagsAndTheirLimits) {
    fs::path const root = "/ws/root";
    auto [sender, inbox] = watcher_channel(128, root);
    auto event = [&](WatchEventKind kind, std::vector<fs::path> paths) {
        handle_watch_event(sender, WatchEvent{kind, std::move(paths)});
    };
    // The stored paths are relative to the root, normalised, sorted and free of duplicates:
    // "a/./x.rs" becomes "a/x.rs", the second "b.txt" disappears and the path outside the root is
    // dropped. Duplicates are merged only within one event, so the next event for "b.txt" gives a
    // batch of its own.
    event(WatchEventKind::ModifyData, {root / "b.txt", root / "a/./x.rs", root / "b.txt", "/elsewhere/c"});
    event(WatchEventKind::ModifyData, {root / "b.txt"});
    EXPECT_EQ(drain(inbox), (std::vector<std::vector<std::string>>{{"a/x.rs", "b.txt"}, {"b.txt"}}));

    // These four events are ignored: an access, a creation or data change of the root itself, and
    // a path outside it. They must neither queue a batch nor ask for a rescan.
    event(WatchEventKind::Access, {root / "a"});
    event(WatchEventKind::Create, {root});
    event(WatchEventKind::ModifyData, {root});
    event(WatchEventKind::Create, {"/elsewhere"});
    EXPECT_TRUE(drain(inbox).empty());
    EXPECT_FALSE(inbox.flags->rescan_needed);

    std::vector<fs::path> many;
    // 256 paths are the largest event still delivered as a batch. The extra path added below makes
    // 257, and that list becomes a rescan.
    for (int i = 0; i < 256; ++i) many.push_back(root / ("f" + std::to_string(i)));
    event(WatchEventKind::Create, many);
    EXPECT_EQ(drain(inbox).at(0).size(), 256u);
    struct Case {
        WatchEventKind kind;
        std::vector<fs::path> paths;
    };
    many.push_back(root / "one-more");
    // Each case must raise the rescan flag and queue nothing, not even the part that would be
    // usable. Root / "x" is lost beside the root in the Any event, and "ok" is lost beside a name
    // that is not valid UTF-8.
    for (auto const& c : std::vector<Case>{{WatchEventKind::Create, many},
                                           {WatchEventKind::Create, {}},
                                           {WatchEventKind::Remove, {root}},
                                           {WatchEventKind::Rename, {root}},
                                           {WatchEventKind::Other, {root}},
                                           {WatchEventKind::Any, {root, root / "x"}},
                                           {WatchEventKind::Create, {root / "ok", root / "bad\xff"}}}) {
        // The flag stays up until the reader clears it. Without this reset, every case after the
        // first would find it already set and prove nothing.
        inbox.flags->rescan_needed = false;
        event(c.kind, c.paths);
        EXPECT_TRUE(inbox.flags->rescan_needed.load());
        EXPECT_TRUE(drain(inbox).empty());
    }
    // The last case left the flag up, so an event that would otherwise give a batch adds nothing
    // to the channel.
    event(WatchEventKind::Create, {root / "ignored-while-flagged"});
    EXPECT_TRUE(drain(inbox).empty());
    inbox.flags->rescan_needed = false;
    // An empty optional instead of an event sets both flags. The rescan flag was cleared just
    // before, so it is this call that raises it.
    handle_watch_event(sender, std::nullopt);
    EXPECT_TRUE(inbox.flags->delivery_lost.load());
    EXPECT_TRUE(inbox.flags->rescan_needed.load());
}

TEST(WatcherEvents, FullChannelRaisesRescanAndDrainsAfterwards) {
    auto [sender, inbox] = watcher_channel(128, "/ws");
    // The channel holds 128 batches and nobody reads, so the 129th send finds it full and raises
    // the flag. The 128 batches queued before it stay readable.
    for (int i = 0; i < 129; ++i) handle_watch_event(sender, WatchEvent{WatchEventKind::Create, {"/ws/f" + std::to_string(i)}});
    // Reads and clears the flag in one step. Clearing matters for the later "/ws/again" event,
    // because a raised flag would make the handler skip it.
    EXPECT_TRUE(inbox.flags->rescan_needed.exchange(false));
    EXPECT_EQ(drain(inbox).size(), 128u);
    handle_watch_event(sender, WatchEvent{WatchEventKind::Create, {"/ws/again"}});
    EXPECT_EQ(drain(inbox).size(), 1u);
}

TEST(WatcherValidation, KeepsWhatResolvesInsideTheRoot) {
    test::TempDir dir;
    fs::create_directories(dir / "ws/src");
    fs::create_directories(dir / "outside");
    write_text(dir / "outside/secret", "x");
    fs::create_symlink(dir / "outside/secret", dir / "ws/link");
    auto valid = validate_worker_batch(dir / "ws", WatcherBatch{{"src/deleted.rs", "gone/dir/file.rs", "link", "../x"}, 3});
    ASSERT_TRUE(valid);
    // The dangling link itself lies inside; a link that resolves elsewhere is dropped.
    fs::create_directories(dir / "ws/sub");
    // The link sits in the middle of the path: "sub/out/secret" looks as if it were inside the
    // root, but resolves into the outside directory.
    fs::create_directory_symlink(dir / "outside", dir / "ws/sub/out");
    valid = validate_worker_batch(dir / "ws", WatcherBatch{{"src/deleted.rs", "gone/dir/file.rs", "sub/out/secret", "../x"}, 3});
    ASSERT_TRUE(valid);
    // A path need not exist to be kept, since a deletion is a change too. That holds even for
    // "gone/dir/file.rs", whose parent directories are missing as well. The survivors keep their
    // order.
    EXPECT_EQ(valid->paths, (std::vector<std::string>{"src/deleted.rs", "gone/dir/file.rs"}));
    // The event count passes through unchanged, although only two of the four paths remain.
    EXPECT_EQ(valid->event_count, 3u);
    // A root that does not exist gives no result at all, which differs from a valid batch with no
    // paths.
    EXPECT_FALSE(validate_worker_batch(dir / "missing", WatcherBatch{{"a"}, 1}));
}

TEST(WatcherInotify, ReportsChangesAndTurnsAFloodIntoOneRescan) {
    test::TempDir dir;
    fs::create_directories(dir / "ws/node_modules");
    auto [sender, inbox] = watcher_channel(128, dir / "ws");
    auto watcher = WorkspaceWatcher::start(dir / "ws", sender);
    ASSERT_TRUE(watcher) << watcher.error();
    write_text(dir / "ws/a.txt", "a");
    // These directories appear after the watcher has started, so the file inside them is reported
    // only if the watcher also follows new directories.
    fs::create_directories(dir / "ws/new/deeper");
    write_text(dir / "ws/new/deeper/b.txt", "b");
    write_text(dir / "ws/node_modules/ignored.js", "x");
    std::set<std::string> seen;
    auto const until = std::chrono::steady_clock::now() + 5s;
    // The two paths may arrive in different batches, so they are gathered in a set. Each receive
    // waits at most 100 ms, which lets the loop check its five second limit again.
    while (std::chrono::steady_clock::now() < until && !(seen.contains("a.txt") && seen.contains("new/deeper/b.txt"))) {
        if (auto batch = inbox.channel->recv_until(std::chrono::steady_clock::now() + 100ms))
            seen.insert(batch->paths.begin(), batch->paths.end());
    }
    EXPECT_TRUE(seen.contains("a.txt"));
    EXPECT_TRUE(seen.contains("new/deeper/b.txt"));
    EXPECT_FALSE(seen.contains("node_modules/ignored.js"));

    // Nobody drains the channel: the flood becomes a rescan, nothing blocks.
    for (int i = 0; i < 300; ++i) write_text(dir / "ws" / ("f" + std::to_string(i)), "x");
    // The flag is raised on the watcher's own thread, so it is polled up to a limit instead of
    // being checked once.
    auto const flood_until = std::chrono::steady_clock::now() + 5s;
    while (!inbox.flags->rescan_needed && std::chrono::steady_clock::now() < flood_until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(inbox.flags->rescan_needed.load());
    EXPECT_LE(inbox.channel->size(), 128u);
    watcher->reset();  // stops its thread
}

TEST(ChangeTracking, SafePathsAndEpochs) {
    struct Case {
        std::string path;
        bool safe;
    };
    // A leading "./", doubled slashes and backslashes are tolerated. A ".." is refused even where
    // the path would stay inside, as in "src/../a", and so is a path with nothing left, such as
    // "././/".
    for (auto const& c : std::vector<Case>{{"src/a.rs", true},
                                           {"./src//a.rs", true},
                                           {"src\\a.rs", true},
                                           {"../a", false},
                                           {"src/../a", false},
                                           {"/abs", false},
                                           {"C:/x", false},
                                           {"   ", false},
                                           {"././/", false}})
        EXPECT_EQ(safe_relative_event_path(c.path), c.safe) << c.path;

    ProjectContextConfig config;
    config.enabled = true;
    ProjectContextManager manager([config]() -> std::optional<ProjectContextConfig> { return config; });
    // Neither path counts as a change, so the call returns false and the workspace gets no epoch.
    EXPECT_FALSE(manager.note_file_change_batch("ws", 1, {"../x", "node_modules/a.js"}));
    EXPECT_FALSE(manager.workspace_change_epoch("ws"));
    // The batch reports 64 events but names one file twice. The event count is what pauses the
    // governor, while the queued job lists the file once.
    EXPECT_TRUE(manager.note_file_change_batch("ws", 64, {"src/a.rs", "src/a.rs"}));
    EXPECT_EQ(manager.workspace_change_epoch("ws"), (WorkspaceEpoch{2, true}));
    EXPECT_TRUE(manager.governor().should_pause_at(std::chrono::steady_clock::now()));  // a storm of 64
    auto jobs = manager.scheduler().queued_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].trigger, JobTrigger::FileChange);
    EXPECT_EQ(jobs[0].paths, (std::vector<std::string>{"src/a.rs"}));
}

TEST(ChangeTracking, RepositoryEventsQueueAJobPerLeasedWorkspace) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.commit_all("first");
    // The linked worktree shares its repository with the main checkout, so one repository event
    // concerns both workspaces.
    repo.git({"worktree", "add", "-q", "-b", "side", (dir / "linked").string()});
    ProjectContextConfig config;
    config.enabled = true;
    ProjectContextManager manager([config]() -> std::optional<ProjectContextConfig> { return config; });
    auto main = *identity::describe((dir / "repo").string(), std::nullopt);
    auto side = *identity::describe((dir / "repo").string(), (dir / "linked").string());
    manager.registry().acquire_lease(main);
    manager.registry().acquire_lease(side);
    // The event names only the main checkout, yet both leased workspaces get an incremental job.
    manager.note_repository_event(RepositoryEventKind::Commit, (dir / "repo").string());
    auto jobs = manager.scheduler().queued_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].trigger, JobTrigger::Commit);
    EXPECT_EQ(jobs[0].kind, JobKind::Incremental);
    // The new jobs are not merged with the waiting commit jobs: two more join the first two. The
    // last one is a bootstrap, where the commit had asked for incremental work.
    manager.note_repository_event(RepositoryEventKind::WorktreeChange, (dir / "repo").string());
    jobs = manager.scheduler().queued_jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[3].kind, JobKind::Bootstrap);
    // A blank repository path queues nothing, so the count stays at four.
    manager.note_repository_event(RepositoryEventKind::Commit, "  ");
    EXPECT_EQ(manager.scheduler().queued(), 4u);
}

}  // namespace
}  // namespace ravel::project_context
