#include "process/record_scan_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>

#include "process/ledger_fixture.h"
#include "process/ownership_ledger.h"
#include "support/build_paths.h"
#include "support/fd_lines.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using pt::OwnedProcessKind;

struct RecordScanCacheTest : LedgerTest {
    pt::RecordScanCache& cache = pt::record_scan_cache();

    /// One full scan: the records read well, by file name.
    std::map<std::string, pt::PersistedProcessRecord> scan() {
        std::map<std::string, pt::PersistedProcessRecord> seen;
        std::lock_guard lock(pt::local_operation_lock());
        auto done = cache.scan(paths, [&](fs::path const& path, pt::TrackerResult<pt::RecordReadOutcome> const& read) {
            if (read) seen.emplace(path.filename(), pt::outcome_record(*read));
            return true;
        });
        EXPECT_TRUE(done);
        return seen;
    }

    /// Waits until the coarse clock has passed the last change of every
    /// record file, so a read now can vouch for their content.
    void wait_until_settled() {
        timespec latest{};
        for (auto const& e : fs::directory_iterator(paths.records_dir)) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            if (std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) > std::pair(latest.tv_sec, latest.tv_nsec))
                latest = st.st_ctim;
        }
        ASSERT_TRUE(wait_until([&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            if (latest.tv_nsec == 0) return now.tv_sec >= latest.tv_sec + 2;
            return std::pair(now.tv_sec, now.tv_nsec) > std::pair(latest.tv_sec, latest.tv_nsec);
        }));
    }

    static pt::OsProcessIdentity fake_child(std::uint32_t pid) { return {pid, "proc-linux-start:test:1"}; }
};

TEST_F(RecordScanCacheTest, UnchangedFilesAreReadOnceAndEveryChangeIsSeen) {
    std::vector<pt::PersistedProcessRecord> records;
    for (std::uint32_t pid : {100001u, 100002u, 100003u})
        records.push_back(write_record(make_record(dead_owner(), fake_child(pid), OwnedProcessKind::BuildProcess)));
    write_text(paths.records_dir / "0b000000-0000-4000-8000-000000000000.json", "{ not json");
    wait_until_settled();

    auto reads = cache.file_reads();
    auto first = scan();
    EXPECT_EQ(cache.file_reads() - reads, 4u);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[records[0].record_id + ".json"], records[0]);

    // Nothing changed: the records come from memory; the bad file is read again.
    reads = cache.file_reads();
    EXPECT_EQ(scan(), first);
    EXPECT_EQ(cache.file_reads() - reads, 1u);

    // A record rewritten in place with the same size (same inode), a record
    // removed and a record added are all seen by the next scan.
    records[0].child.pid = 100009;
    write_text(record_file(records[0].record_id), pt::record_file_text(records[0]));
    fs::remove(record_file(records[1].record_id));
    records.push_back(write_record(make_record(dead_owner(), fake_child(100004), OwnedProcessKind::BuildProcess)));
    reads = cache.file_reads();
    auto after = scan();
    EXPECT_EQ(cache.file_reads() - reads, 3u);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[records[0].record_id + ".json"].child.pid, 100009u);
    EXPECT_FALSE(after.contains(records[1].record_id + ".json"));
    EXPECT_EQ(after[records[3].record_id + ".json"], records[3]);
}

TEST_F(RecordScanCacheTest, AChangeAfterAScanThatEndedEarlyIsSeen) {
    std::vector<pt::PersistedProcessRecord> records;
    for (std::uint32_t pid : {100011u, 100012u})
        records.push_back(write_record(make_record(dead_owner(), fake_child(pid), OwnedProcessKind::BuildProcess)));
    wait_until_settled();
    EXPECT_EQ(scan().size(), 2u);

    // Both files change; a scan that stops at the first one still leaves the
    // second to be read again.
    for (auto& r : records) {
        r.child.pid += 100;
        write_text(record_file(r.record_id), pt::record_file_text(r));
    }
    {
        std::lock_guard lock(pt::local_operation_lock());
        ASSERT_TRUE(cache.scan(paths, [](fs::path const&, auto const&) { return false; }));
    }
    auto after = scan();
    ASSERT_EQ(after.size(), 2u);
    for (auto const& r : records) EXPECT_EQ(after[r.record_id + ".json"].child.pid, r.child.pid);
}

TEST_F(RecordScanCacheTest, RegistrationSeesARecordAnotherInstanceWroteMeanwhile) {
    // This instance registers first, so its scan has the ledger in memory.
    Child own = start_shell("exec sleep 100");
    ASSERT_TRUE(pt::register_process(static_cast<std::uint32_t>(own.pid()), OwnedProcessKind::BuildProcess));

    fs::create_directories(dir / "ws");
    auto helper = spawn(SpawnOptions{.argv = {test::build_program("ravel_ledger_owner_helper").string(), (dir / "ws").string()},
                                     .out = Stdio::Pipe,
                                     .err = Stdio::Inherit});
    ASSERT_TRUE(helper);
    std::vector<pid_t> helper_children;
    struct KillOnExit {
        Child& helper;
        std::vector<pid_t>& pids;
        ~KillOnExit() {
            for (pid_t p : pids) ::kill(p, SIGKILL);
            helper.signal(SIGKILL);
            (void)helper.wait();
        }
    } guard{*helper, helper_children};
    auto line = read_line(helper->stdout_pipe().get(), 10s);
    ASSERT_TRUE(line) << "the helper did not report its children";
    Json info = Json::parse(*line);
    pid_t const agent = info["agent"]["pid"];
    helper_children = {agent, info["terminal"]["pid"], info["escapee"]["pid"]};
    for (auto const& m : info["terminal"]["members"]) helper_children.push_back(m.get<pid_t>());

    // The helper's live record of its agent blocks this instance's claim on it.
    auto refused = pt::register_process(static_cast<std::uint32_t>(agent), OwnedProcessKind::ClaudeAuthProbe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), pt::TrackerErrorKind::RecordMismatch);
    EXPECT_EQ(refused.error().record_id(), info["agent"]["record"].get<std::string>());
    own.signal(SIGKILL);
    (void)own.wait();
}

}  // namespace
}  // namespace ravel::test
