// The run file of an instance: slots written and freed in place, the file
// grown ahead of its runs in blocks of its own (so a full disk meets the
// instance's start, not its runs), the lock held for the instance's life,
// the file gone with an instance that left no run, and what a reader
// refuses.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <limits>
#include <set>
#include <thread>

#include "ledger_fixture.h"
#include "process/child_cgroups.h"
#include "process/family_lock.h"
#include "process/run_records.h"
#include "support/cgroup_folders.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/small_volume.h"
#include "support/strangers.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

struct RunRecordsTest : LedgerTest {
    pt::AppOwnerIdentity owner = dead_owner();

    std::shared_ptr<pt::RunRecords> open_records() {
        auto records = pt::RunRecords::create(paths, owner, std::nullopt);
        if (!records) throw std::runtime_error(records.error().message());
        return *records;
    }
    std::filesystem::path file() const { return pt::run_records_dir(paths) / pt::run_file_name(owner.process); }
    pt::RunFileContent content() const {
        auto parsed = pt::parse_run_file(read_text(file()));
        if (!parsed) throw std::runtime_error(parsed.error());
        return *parsed;
    }
    static pt::RecordedRunEntry entry(std::uint32_t pid, std::chrono::milliseconds deadline = 10s) {
        return {{pid, "proc-linux-start:boot:" + std::to_string(pid)}, 1000u + pid, deadline};
    }
};

TEST_F(RunRecordsTest, ARunIsInItsSlotUntilReleasedAndTheSlotIsTakenAgain) {
    auto records = open_records();
    auto const size = std::filesystem::file_size(file());
    {
        auto run = records->record(entry(41, 120s));
        ASSERT_TRUE(run) << run.error().message();
        auto seen = content();
        EXPECT_EQ(seen.owner, owner.process);
        EXPECT_EQ(seen.instance_id, owner.instance_id);
        ASSERT_EQ(seen.runs.size(), 1u);
        EXPECT_EQ(seen.runs[0], entry(41, 120s));
        EXPECT_EQ(seen.runs[0].deadline_at_ns(), 1041u + 120'000'000'000u);
    }
    EXPECT_TRUE(content().runs.empty());
    auto again = records->record(entry(42));
    ASSERT_TRUE(again);
    EXPECT_EQ(content().runs, std::vector{entry(42)});
    // Freed slots are written over: the file does not grow run after run.
    EXPECT_EQ(std::filesystem::file_size(file()), size);
}

TEST_F(RunRecordsTest, RunsAtOnceTakeSlotsOfTheirOwnAndTheFileGrowsForThem) {
    auto records = open_records();
    constexpr int kRuns = 2 * static_cast<int>(pt::kRunSlotsAtStart);
    std::vector<pt::RecordedRun> runs(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&, i] {
            auto run = records->record(entry(static_cast<std::uint32_t>(100 + i)));
            if (run) runs[static_cast<std::size_t>(i)] = std::move(*run);
        });
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> pids;
    for (auto const& run : content().runs) pids.insert(run.leader.pid);
    EXPECT_EQ(pids.size(), std::size_t{kRuns});
    runs.clear();
    EXPECT_TRUE(content().runs.empty());
}

// The slots the file holds, and whether each of its bytes lies in a block
// of its own (no hole a write would need a new block for).
struct FileRoom {
    std::size_t slots = 0;
    bool whole = false;
};
FileRoom room_of(std::filesystem::path const& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_size < 256) return {};
    return {static_cast<std::size_t>(st.st_size - 256) / 192, st.st_blocks * 512 >= st.st_size};
}

TEST_F(RunRecordsTest, TheFileHoldsFreeSlotsAheadOfItsRunsInBlocksOfItsOwn) {
    auto records = open_records();
    EXPECT_EQ(room_of(file()).slots, pt::kRunSlotsAtStart);
    EXPECT_TRUE(room_of(file()).whole);
    std::vector<pt::RecordedRun> runs;
    for (std::uint32_t pid = 100; runs.size() < 3 * pt::kRunSlotsAtStart; ++pid) {
        auto run = records->record(entry(pid));
        ASSERT_TRUE(run) << run.error().message();
        runs.push_back(std::move(*run));
        auto const room = room_of(file());
        ASSERT_GE(room.slots, runs.size() + pt::kRunSlotsAhead) << "after run " << runs.size();
        ASSERT_TRUE(room.whole) << "after run " << runs.size();
    }
    EXPECT_EQ(content().runs.size(), runs.size());
    runs.clear();
    EXPECT_TRUE(content().runs.empty());
}

// On a disk with no room left, the runs take the slots the file was made
// with; past them a run is refused (not a slot cut short), a freed slot
// serves again, the failure to grow is told once, and once there is room
// the file grows again.
TEST_F(RunRecordsTest, OnAFullDiskRunsTakeTheSlotsTheFileHoldsAndItGrowsOnceThereIsRoom) {
    test::SmallVolume const volume(dir / "volume", 256u << 10);
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small volume: " << volume.why_unmounted();
    paths = pt::TrackerPaths::under(volume.path() / "data");
    auto records = open_records();
    ASSERT_TRUE(volume.fill_leaving(0));
    test::WarningCapture warnings;

    std::vector<pt::RecordedRun> runs;
    for (std::uint32_t pid = 100; runs.size() < pt::kRunSlotsAtStart; ++pid) {
        auto run = records->record(entry(pid));
        ASSERT_TRUE(run) << "run " << runs.size() + 1 << ": " << run.error().message();
        runs.push_back(std::move(*run));
    }
    for (int i = 0; i < 3; ++i) {
        auto refused = records->record(entry(900));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("No space left on device"), std::string::npos)
            << refused.error().message();
    }
    EXPECT_EQ(content().runs.size(), pt::kRunSlotsAtStart);
    EXPECT_EQ(room_of(file()).slots, pt::kRunSlotsAtStart);
    auto const told = warnings.text();
    EXPECT_NE(told.find("could not grow"), std::string::npos) << told;
    EXPECT_EQ(told.find("could not grow"), told.rfind("could not grow")) << told;

    runs.pop_back();
    auto again = records->record(entry(901));
    ASSERT_TRUE(again) << again.error().message();
    runs.push_back(std::move(*again));

    std::filesystem::remove(volume.path() / "filler");
    auto grown = records->record(entry(902));
    ASSERT_TRUE(grown) << grown.error().message();
    runs.push_back(std::move(*grown));
    EXPECT_GE(room_of(file()).slots, runs.size() + pt::kRunSlotsAhead);
    EXPECT_EQ(content().runs.size(), runs.size());
}

TEST_F(RunRecordsTest, TheFileIsLockedWhileItsInstanceLivesAndGoesWithAnInstanceThatLeftNoRun) {
    Child git = start_shell("exec sleep 60");
    pt::RecordedRunEntry const live{identity_of(git.pid()), pt::boot_clock_ns(), 10s};
    {
        auto records = open_records();
        UniqueFd other(::open(file().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(other);
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "another start would take a live instance for gone";
        EXPECT_FALSE(pt::runs_left_by(paths, owner.process));
        auto run = records->record(live);
        ASSERT_TRUE(run);
        EXPECT_TRUE(pt::runs_left_by(paths, owner.process));
    }
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(pt::runs_left_by(paths, owner.process));

    // A run kept for the next start keeps the file, and the lock goes with
    // the instance; the run counts while its group lives.
    {
        auto records = open_records();
        auto run = records->record(live);
        ASSERT_TRUE(run);
        run->keep();
    }
    ASSERT_TRUE(std::filesystem::exists(file()));
    EXPECT_EQ(content().runs, std::vector{live});
    UniqueFd other(::open(file().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(pt::runs_left_by(paths, owner.process));
    git.signal(SIGKILL);
    (void)git.wait();
    EXPECT_FALSE(pt::runs_left_by(paths, owner.process));
    // A file that cannot be read may name a live run.
    write_text(file(), "damaged");
    EXPECT_TRUE(pt::runs_left_by(paths, owner.process));
}

// Only the application's own run file is read: whatever else stands at its
// name (a gone instance's file reached through a link, another user's file,
// a pipe, a folder) may name a live run. One with another name too (a
// hard-link copy of the data folder) is read as it is: its run is gone.
TEST_F(RunRecordsTest, AStrangerAtTheFilesNameMayNameALiveRun) {
    Child git = start_shell("exec sleep 60");
    {
        auto records = open_records();
        auto run = records->record({identity_of(git.pid()), pt::boot_clock_ns(), 10s});
        ASSERT_TRUE(run);
        run->keep();
    }
    git.signal(SIGKILL);
    (void)git.wait();
    ASSERT_FALSE(pt::runs_left_by(paths, owner.process));
    auto const outside = paths.records_dir.parent_path() / "elsewhere.runs";
    std::filesystem::rename(file(), outside);
    for (auto const& c : kFileStrangers) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file());
        if (!c.plant(file(), outside)) continue;
        EXPECT_EQ(within_pipe_deadline(file(), [&] { return pt::runs_left_by(paths, owner.process); }),
                  !is_second_name(c));
    }
}

// The folder of run files, or the ledger's folder it is in, a link to a
// folder of the user's, and exchanged for one again and again while
// instances make and remove their files: the link is refused as the
// settling start refuses it, and nothing is made, removed or made private in
// the user's folder.
TEST_F(RunRecordsTest, TheFileIsNeverMadeThroughALink) {
    auto const runs = pt::run_records_dir(paths);
    for (auto const& folder : {runs, runs.parent_path()}) {
        SCOPED_TRACE(folder.filename().string());
        std::filesystem::create_directories(runs);
        {
            UsersFolder users(dir / "users");
            users.link_at(folder);
            auto records = pt::RunRecords::create(paths, owner, std::nullopt);
            EXPECT_FALSE(records);
            if (!records)
                EXPECT_NE(records.error().message().find(folder.string() + " is a symbolic link"), std::string::npos)
                    << records.error().message();
            records = {};
            EXPECT_TRUE(users.untouched());
        }
        std::filesystem::remove_all(dir / "users");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(runs);
        {
            UsersFolder users(dir / "users");
            {
                FolderSwapper swapper(folder, users.path());
                for (int i = 0; i < 200; ++i) (void)pt::RunRecords::create(paths, owner, std::nullopt);
                EXPECT_GT(swapper.swaps(), 0u);
            }
            EXPECT_TRUE(users.untouched());
        }
        std::filesystem::remove_all(dir / "users");
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder.string() + ".swap-link");
    }
}

TEST_F(RunRecordsTest, ARunOfAnIdentityThatFitsNoSlotIsRefused) {
    auto records = open_records();
    for (auto const& bad : {pt::OsProcessIdentity{0, "proc-linux-start:b:1"}, pt::OsProcessIdentity{5, "with blank"},
                            pt::OsProcessIdentity{5, std::string(400, 'x')}, pt::OsProcessIdentity{5, ""}}) {
        SCOPED_TRACE(bad.birth_identity);
        EXPECT_FALSE(records->record({bad, 1, 10s}));
    }
    EXPECT_TRUE(content().runs.empty());
}

// Each gated git starts in the cgroup its run file names; where it cannot
// (that cgroup is gone), the file stops naming it before that git runs.
TEST_F(RunRecordsTest, AGitStartsInTheCgroupItsFileNamesOrTheFileStopsNamingIt) {
    auto family = pt::activate_family_lock(context());
    ASSERT_TRUE(family) << family.error().message();
    if (!family->active || !family->cgroups_why_not.empty())
        GTEST_SKIP() << family->why_not << family->cgroups_why_not;
    auto const gate = pt::start_gate_beside_executable();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(pt::activate_run_records(context(), gate));
    struct Deactivate {
        ~Deactivate() { pt::deactivate_run_records(); }
    } deactivate;
    auto const records = pt::active_run_records();
    auto const named = records->cgroup();
    ASSERT_TRUE(named);
    auto const read = [&] { return *pt::parse_run_file(read_text(records->file())); };
    EXPECT_EQ(read().cgroup, named);
    auto const folder = pt::this_instance_cgroups();
    ASSERT_TRUE(folder);

    // The cgroup /proc shows a git started through the file in.
    auto start = [&] {
        SpawnOptions o{.argv = {"/bin/sh", "-c", "grep ^0:: /proc/$$/cgroup"}, .out = Stdio::Pipe, .err = Stdio::Null};
        o.start_gate = records->start_gate();
        records->hand_to(o);
        auto child = spawn(o);
        if (!child) throw std::runtime_error(child.error().message());
        if (!child->admit()) throw std::runtime_error("not let through");
        auto out = read_line(child->stdout_pipe().get(), 10s);
        (void)child->wait();
        return out.value_or("");
    };
    EXPECT_EQ(start(), "0::/" + folder->path + "/gits");

    // Its cgroup replaced by another of its name: the next git starts where
    // it may, and the file names no cgroup from then on.
    auto const where = *named_cgroup_folder(folder->text());
    std::filesystem::remove(where / "gits");
    std::filesystem::create_directory(where / "gits");
    EXPECT_NE(start(), "0::/" + folder->path + "/gits");
    EXPECT_FALSE(records->cgroup());
    EXPECT_FALSE(read().cgroup);
    EXPECT_EQ(read().family, records->family());
    // A file made from now on names the cgroup that stands there now.
    EXPECT_NE(pt::runs_cgroup(), named);
}

TEST(RunFileText, WhatIsNotARunFileIsRefusedAndHolesReadAsFree) {
    auto header = [](std::string lines) {
        lines.resize(255, ' ');
        return lines + "\n";
    };
    auto slot = [](std::string line) {
        line.resize(191, ' ');
        return line + "\n";
    };
    std::string const good = header("ravelthorn-runs 1\nowner 12 proc-linux-start:b:9\ninstance i-1");
    std::string const run = slot("run 30 proc-linux-start:b:77 5000 10000");

    auto parsed = pt::parse_run_file(good + std::string(192, '\0') + run + slot("free"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->owner, (pt::OsProcessIdentity{12, "proc-linux-start:b:9"}));
    ASSERT_EQ(parsed->runs.size(), 1u);
    EXPECT_EQ(parsed->runs[0].leader.pid, 30u);
    EXPECT_EQ(parsed->runs[0].deadline_at_ns(), 5000u + 10'000'000'000u);
    // A file without a family line (an earlier build's) names no family lock.
    EXPECT_FALSE(parsed->family);
    auto family =
        pt::parse_run_file(header("ravelthorn-runs 1\nowner 12 proc-linux-start:b:9\ninstance i-1\nfamily 77"));
    ASSERT_TRUE(family) << family.error();
    EXPECT_EQ(family->family, pt::FamilyLockRef{77});
    EXPECT_FALSE(family->cgroup);
    // Its gits' cgroup, in the folder the family file names.
    auto cgroup = pt::parse_run_file(
        header("ravelthorn-runs 1\nowner 12 proc-linux-start:b:9\ninstance i-1\nfamily 77\ncgroup 1013"));
    ASSERT_TRUE(cgroup) << cgroup.error();
    EXPECT_EQ(cgroup->cgroup, (pt::CgroupRef{"gits", 1013}));
    // A start time at the end of the clock does not wrap round to the past.
    auto late = pt::parse_run_file(good + slot("run 30 proc-linux-start:b:77 18446744073709551000 10000"));
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(late->runs.at(0).deadline_at_ns(), std::numeric_limits<std::uint64_t>::max());

    struct Case {
        char const* name;
        std::string text;
        char const* reason;
    } const cases[] = {
        {"empty", "", "shorter than its header"},
        {"another format", header("ravelthorn-runs 2\nowner 12 x\ninstance i"), "format line"},
        {"no owner", header("ravelthorn-runs 1\ninstance i"), "names no owner"},
        {"owner pid 0", header("ravelthorn-runs 1\nowner 0 x\ninstance i"), "pid is invalid"},
        {"unknown header line", header("ravelthorn-runs 1\nowner 1 x\ninstance i\nmore"), "unknown line"},
        {"family that is no inode", header("ravelthorn-runs 1\nowner 1 x\ninstance i\nfamily x"), "unknown line"},
        {"two families", header("ravelthorn-runs 1\nowner 1 x\ninstance i\nfamily 1\nfamily 2"), "unknown line"},
        {"a cgroup without a family", header("ravelthorn-runs 1\nowner 1 x\ninstance i\ncgroup 5"), "but no family"},
        {"a cgroup that is no id", header("ravelthorn-runs 1\nowner 1 x\ninstance i\nfamily 1\ncgroup g"),
         "unknown line"},
        {"slot cut short", good + run.substr(0, 100), "cut short"},
        {"slot that is no run", good + slot("run 30 x"), "not a run"},
        {"slot with pid 0", good + slot("run 0 b 1 2"), "invalid pid"},
        {"slot with a huge pid", good + slot("run 2147483648 b 1 2"), "invalid pid"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = pt::parse_run_file(c.text);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find(c.reason), std::string::npos) << refused.error();
    }
}

}  // namespace
}  // namespace ravel::test
