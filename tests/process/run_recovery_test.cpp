// The start-up's settlement of the git runs of gone instances: it waits for
// a run until the run's own deadline and goes on as soon as the group is
// gone, ends a group still running at its deadline (TERM, then KILL), never
// signals a pid that now names another process, and leaves live instances
// and their runs alone. Asked to stop, it stops its waits at once and keeps
// what it has not settled; a file it settled stays held (another start
// waits for it) until it is released.
#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "ledger_fixture.h"
#include "process/run_records.h"
#include "process/run_recovery.h"
#include "support/other_owner.h"
#include "support/strangers.h"

namespace ravel::test {
namespace {

using Clock = std::chrono::steady_clock;

struct RunRecoveryTest : LedgerTest {
    pt::RunRecoveryOptions options{.term_grace = 300ms, .kill_wait = 5s, .on_wait = {}};

    // The run file of an instance that is gone, with one kept run per entry.
    std::filesystem::path leave_runs(pt::AppOwnerIdentity const& owner, std::vector<pt::RecordedRunEntry> const& runs) {
        auto records = pt::RunRecords::create(paths, owner, std::nullopt);
        if (!records) throw std::runtime_error(records.error().message());
        for (auto const& entry : runs) {
            auto run = (*records)->record(entry);
            if (!run) throw std::runtime_error(run.error().message());
            run->keep();
        }
        return (*records)->file();
    }
    static pt::RecordedRunEntry run_of(pid_t leader, std::chrono::milliseconds deadline) {
        return {identity_of(leader), pt::boot_clock_ns(), deadline};
    }
    pt::RunRecoveryReport settle() {
        auto report = pt::settle_runs_of_gone_instances(paths, identity_of(::getpid()), options);
        if (!report) throw std::runtime_error(report.error().message());
        return *report;
    }
    // How a child ended, once it has.
    static std::optional<int> end_signal(Child& child) {
        auto st = child.wait_for(5s);
        if (!st || !*st) return std::nullopt;
        return (*st)->signal;
    }
    // The settlement, with unblock called when it has not returned within
    // limit (as a start that trusts what the file says would not), so such
    // a start fails the test instead of holding it for a day.
    pt::RunRecoveryReport settle_within(std::chrono::milliseconds limit, std::function<void()> const& unblock) {
        auto pending = std::async(std::launch::async, [this] { return settle(); });
        if (pending.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the settlement had not returned after " << limit.count() << " ms";
            unblock();
        }
        return pending.get();
    }
    static void end(Child& child) {
        child.signal(SIGKILL);
        (void)child.wait();
    }
};

TEST_F(RunRecoveryTest, ARunIsWaitedForUntilItsDeadlineThenItsGroupIsEnded) {
    struct Case {
        char const* name;
        char const* script;                 // the run's group leader
        std::chrono::milliseconds deadline;  // from now
        std::size_t pt::RunRecoveryReport::*count;
        std::optional<int> ended_by;  // the signal that ended the leader
    } const cases[] = {
        {"a run that ends by itself during the wait", "sleep 0.3", 60s, &pt::RunRecoveryReport::ended_alone,
         std::nullopt},
        {"a run past its deadline", "exec sleep 60", 0ms, &pt::RunRecoveryReport::ended_at_deadline, SIGTERM},
        {"a run that ignores TERM", "trap '' TERM; sleep 60; exit 0", 200ms,
         &pt::RunRecoveryReport::ended_at_deadline, SIGKILL},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const owner = dead_owner();  // a run starts after its instance
        Child leader = start_shell(c.script);
        auto const file = leave_runs(owner, {run_of(leader.pid(), c.deadline)});
        std::size_t told = 0;
        options.on_wait = [&](std::size_t runs, std::chrono::milliseconds) { told = runs; };
        auto const started = Clock::now();
        auto report = settle();
        auto const took = Clock::now() - started;
        EXPECT_EQ(report.*c.count, 1u) << report.describe();
        EXPECT_EQ(report.unsettled, 0u);
        EXPECT_EQ(report.files_removed, 1u);
        EXPECT_EQ(told, 1u);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(process_alive(leader.pid()));
        EXPECT_EQ(end_signal(leader), c.ended_by);
        // Well before the deadline of the run that ended by itself.
        EXPECT_LT(took, 30s);
    }
}

TEST_F(RunRecoveryTest, AGroupWhoseLeaderExitedIsEndedThroughItsMembers) {
    auto const marker = dir / "member.pid";
    auto const owner = dead_owner();
    Child leader = start_shell("sleep 60 & echo $! > '" + marker.string() + "'; exit 0");
    auto const recorded = identity_of(leader.pid());  // unreaped, it is still the leader's
    ASSERT_TRUE(wait_until([&] { return !read_text(marker).empty(); }));
    pid_t const member = std::stoi(read_text(marker));
    ASSERT_TRUE(end_signal(leader) == std::nullopt);  // exited by itself; its member runs on
    auto const file = leave_runs(owner, {{recorded, pt::boot_clock_ns(), 0ms}});
    auto report = settle();
    EXPECT_EQ(report.ended_at_deadline, 1u) << report.describe();
    EXPECT_TRUE(wait_until([&] { return !process_alive(member); }));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RunRecoveryTest, APidThatNamesAnotherProcessIsNeverSignalled) {
    // An unrelated process that leads a group under the recorded pid: the
    // run's own process, born after its instance, is gone and the kernel
    // gave its pid away.
    Child unrelated = start_shell("exec sleep 60");
    auto const owner = dead_owner();
    auto const owner_born = proc::parse_birth_identity(owner.process.birth_identity);
    ASSERT_TRUE(owner_born);
    pt::RecordedRunEntry reused{{static_cast<std::uint32_t>(unrelated.pid()),
                                 proc::birth_identity_text(owner_born->start_ticks + 1)},
                                pt::boot_clock_ns(),
                                0ms};
    auto const file = leave_runs(owner, {reused});
    auto report = settle();
    EXPECT_EQ(report.already_gone, 1u) << report.describe();
    EXPECT_EQ(report.ended_at_deadline, 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    auto st = unrelated.try_wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(*st) << "the unrelated process was signalled";
    EXPECT_TRUE(process_alive(unrelated.pid()));
    unrelated.signal(SIGKILL);
    (void)unrelated.wait();
}

// A gone instance's file that names a run the runner could not have made
// is no run file: it is quarantined with its reason at once, nothing is
// waited for and nothing it names is signalled. Each row's leader is a live
// process that a start trusting the file would signal, or wait for a day.
TEST_F(RunRecoveryTest, ARunTheRunnerCouldNotHaveMadeIsQuarantinedAndNothingIsSignalled) {
    struct Case {
        char const* name;
        bool leader_first;                   // the leader started before the instance
        bool own_group;                      // the leader leads a group of its own
        char const* boot;                    // the boot its identity names (null: this one)
        std::chrono::milliseconds deadline;  // the run's deadline
        char const* reason;
    } const cases[] = {
        {"a leader born before its instance", true, true, nullptr, 0ms, "was born before the instance"},
        {"a leader that leads no group", false, false, nullptr, 0ms, "does not lead its process group"},
        {"a deadline of a day", false, true, nullptr, 24h, "longer than any run is given (120000 ms)"},
        {"a leader of another boot", false, true, "00000000-0000-4000-8000-000000000000", 0ms,
         "no birth identity of the boot its instance ran in"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Child> early;
        if (c.leader_first) early.emplace(start_shell("exec sleep 60"));
        auto owner = dead_owner();
        // Born in a later clock tick than the early leader: strictly after it.
        auto const ticks = [](pt::OsProcessIdentity const& id) {
            return proc::parse_birth_identity(id.birth_identity).value().start_ticks;
        };
        if (early) {
            ASSERT_TRUE(wait_until([&] {
                if (ticks(owner.process) > ticks(identity_of(early->pid()))) return true;
                owner = dead_owner();
                return false;
            }));
        }
        Child leader = early ? std::move(*early) : start_shell("exec sleep 60", c.own_group);
        auto entry = run_of(leader.pid(), c.deadline);
        if (c.boot) {
            auto const born = proc::parse_birth_identity(entry.leader.birth_identity);
            ASSERT_TRUE(born);
            entry.leader.birth_identity = fmt::format("proc-linux-start:{}:{}", c.boot, born->start_ticks);
        }
        auto const file = leave_runs(owner, {entry});
        options.on_wait = [](std::size_t, std::chrono::milliseconds) { ADD_FAILURE() << "the run was waited for"; };
        auto const started = Clock::now();
        auto report = settle_within(20s, [&] { end(leader); });
        EXPECT_LT(Clock::now() - started, 10s);
        EXPECT_EQ(report.quarantined, 1u) << report.describe();
        EXPECT_EQ(report.ended_at_deadline + report.ended_alone + report.already_gone + report.unsettled, 0u);
        EXPECT_EQ(report.errors.size(), 1u) << report.describe();
        for (auto const& error : report.errors) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            EXPECT_NE(error.find("nothing was signalled"), std::string::npos) << error;
        }
        EXPECT_FALSE(std::filesystem::exists(file));
        auto const names = quarantine_names(paths);
        EXPECT_TRUE(std::ranges::any_of(names, [](auto const& n) { return n.starts_with("invalid-git-runs-"); }));
        auto st = leader.try_wait();
        EXPECT_TRUE(st && !*st) << "the leader was signalled";
        end(leader);
        std::filesystem::remove_all(paths.quarantine_dir);
    }
}

// A gone instance's file that another process holds locked (another start
// settling it, or any process at all) is waited for no longer than the
// runner's longest deadline and the graces, whatever the file says; one that
// names no run of the runner's is not waited for at all. The file stays
// with its holder either way.
TEST_F(RunRecoveryTest, AFileAnotherProcessHoldsIsWaitedForNoLongerThanAnyRunTakes) {
    struct Case {
        char const* name;
        std::chrono::nanoseconds started;  // from now
        std::chrono::milliseconds deadline;
        std::chrono::milliseconds least, most;  // how long the start may wait
        char const* error;
    } const cases[] = {
        {"a run with a deadline of a day", 0ns, 24h, 0ms, 5s, "another process holds them"},
        {"a run said to start a day from now", 24h, 1s, 1s, 15s, "stay with the start that is settling them"},
    };
    options = {.term_grace = 100ms, .kill_wait = 100ms, .on_wait = {}, .longest_run = 1s};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const owner = dead_owner();
        pt::RecordedRunEntry const entry{dead_identity(),
                                         pt::boot_clock_ns() + static_cast<std::uint64_t>(c.started.count()),
                                         c.deadline};
        auto const file = leave_runs(owner, {entry});
        Child holder = hold_claim_in_another_process(file);
        auto const started = Clock::now();
        auto report = settle_within(30s, [&] { end(holder); });
        auto const took = Clock::now() - started;
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        EXPECT_EQ(report.errors.size(), 1u) << report.describe();
        for (auto const& error : report.errors) EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(report.files_removed + report.quarantined, 0u) << report.describe();
        EXPECT_TRUE(std::filesystem::exists(file));
        end(holder);
        std::filesystem::remove(file);
    }
}

// An end of the start asked for during a wait, for a run of the gone
// instance or for another start that holds its file: the settlement
// returns at once, signals nothing, and the file stays for a later start.
TEST_F(RunRecoveryTest, AStopEndsTheWaitAndLeavesTheRunForALaterStart) {
    for (bool held_by_another : {false, true}) {
        SCOPED_TRACE(held_by_another ? "another start holds the file" : "this start waits for the run");
        auto const owner = dead_owner();
        Child leader = start_shell("exec sleep 60");
        auto const file = leave_runs(owner, {run_of(leader.pid(), 60s)});
        std::optional<Child> holder;
        if (held_by_another) holder.emplace(hold_claim_in_another_process(file));
        std::atomic<std::size_t> told{0};
        options.on_wait = [&](std::size_t runs, std::chrono::milliseconds) { told = runs; };
        options.stop_requested = [&] { return told.load() > 0; };
        auto const started = Clock::now();
        auto report = settle_within(20s, [&] { end(leader); });
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_EQ(told.load(), 1u);
        EXPECT_TRUE(report.stopped) << report.describe();
        EXPECT_EQ(report.left_at_stop, held_by_another ? 0u : 1u) << report.describe();
        EXPECT_EQ(report.files_removed + report.ended_at_deadline + report.ended_alone, 0u) << report.describe();
        EXPECT_TRUE(std::filesystem::exists(file));
        auto st = leader.try_wait();
        EXPECT_TRUE(st && !*st) << "the run was signalled";
        end(leader);
        if (holder) end(*holder);
        std::filesystem::remove(file);
    }
    options.stop_requested = {};
}

// A settled file stays held until it is released: another start that meets
// it waits (it is not that start's to settle), and finds it settled once it
// is let go.
TEST_F(RunRecoveryTest, ASettledFileIsHeldUntilReleasedAndAnotherStartFindsItSettled) {
    auto const owner = dead_owner();
    Child leader = start_shell("exec sleep 60");
    pt::RecordedRunEntry const run = run_of(leader.pid(), 60s);
    end(leader);  // gone before the start
    auto const file = leave_runs(owner, {run});
    auto first = pt::settle_and_hold_runs_of_gone_instances(paths, identity_of(::getpid()), options);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->report.already_gone, 1u) << first->report.describe();
    EXPECT_EQ(first->report.files_removed, 1u);
    EXPECT_TRUE(std::filesystem::exists(file)) << "removed before it was released";

    auto second = std::async(std::launch::async, [this] { return settle(); });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second start did not wait";
    EXPECT_TRUE(first->files.release().empty());
    auto const report = second.get();
    EXPECT_EQ(report.settled_elsewhere, 1u) << report.describe();
    EXPECT_EQ(report.files_removed + report.already_gone, 0u) << report.describe();
    EXPECT_TRUE(report.worth_telling());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RunRecoveryTest, ALiveInstanceAndItsRunsAreLeftAlone) {
    struct Case {
        char const* name;
        bool holds_its_lock;
    } const cases[] = {{"it holds its file's lock", true}, {"its lock is gone", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Child instance = start_shell("exec sleep 60");
        Child git = start_shell("exec sleep 60");
        pt::AppOwnerIdentity const owner = live_owner(instance.pid());
        std::shared_ptr<pt::RunRecords> records;
        std::filesystem::path file;
        if (c.holds_its_lock) {
            records = *pt::RunRecords::create(paths, owner, std::nullopt);
            auto run = records->record(run_of(git.pid(), 0ms));
            ASSERT_TRUE(run);
            run->keep();
            file = records->file();
        } else {
            file = leave_runs(owner, {run_of(git.pid(), 0ms)});
        }
        options.on_wait = [](std::size_t, std::chrono::milliseconds) { ADD_FAILURE() << "a live instance's run was waited for"; };
        auto report = settle();
        EXPECT_EQ(report.live_instances, 1u) << report.describe();
        EXPECT_EQ(report.files_removed, 0u);
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_TRUE(process_alive(git.pid()));
        for (Child* child : {&git, &instance}) {
            child->signal(SIGKILL);
            (void)child->wait();
        }
        records.reset();
        std::filesystem::remove(file);
    }
}

// Only the application's own run files are settled: a gone instance's
// file that is another user's names no run of the application's; its group
// is not waited for nor signalled, and the file stays. One with another name
// too (a hard-link copy of the data folder) is the gone instance's: its run
// is ended and this name of it removed, the other name keeping its file.
TEST_F(RunRecoveryTest, ARunFileThatIsNotTheApplicationsOwnIsLeftAlone) {
    using std::filesystem::path;
    struct Case {
        char const* name;
        bool (*plant)(path const& file, path const& elsewhere);  // false where this process cannot
        bool settled;                                            // whether it is settled as the instance's
    } const cases[] = {
        {"a second name of a file elsewhere",
         [](path const& file, path const& elsewhere) {
             std::filesystem::create_hard_link(elsewhere, file);
             return true;
         },
         true},
        {"another user's file",
         [](path const& file, path const& elsewhere) {
             std::filesystem::rename(elsewhere, file);
             return ::geteuid() != kOtherOwner && ::chown(file.c_str(), kOtherOwner, kOtherOwner) == 0;
         },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const owner = dead_owner();  // born before the run it records
        Child git = start_shell("exec sleep 60");
        auto const file = leave_runs(owner, {run_of(git.pid(), 0ms)});
        auto const elsewhere = paths.records_dir.parent_path() / "elsewhere.runs";
        std::filesystem::rename(file, elsewhere);
        bool const planted = c.plant(file, elsewhere);
        if (planted && c.settled) {
            auto report = settle();
            EXPECT_EQ(report.files_removed, 1u) << report.describe();
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_TRUE(std::filesystem::exists(elsewhere));
            EXPECT_FALSE(process_alive(git.pid())) << "the gone instance's run was left running";
        } else if (planted) {
            auto report = settle();
            EXPECT_EQ(report.files_removed, 0u) << report.describe();
            EXPECT_TRUE(std::filesystem::exists(file));
            EXPECT_TRUE(process_alive(git.pid())) << "a run of a file not the application's was ended";
        }
        end(git);
        std::filesystem::remove(file);
        std::filesystem::remove(elsewhere);
    }
}

TEST_F(RunRecoveryTest, WhatIsNotARunFileIsQuarantinedAndAStrandedCreationRemoved) {
    auto const dir_of_runs = pt::run_records_dir(paths);
    std::filesystem::create_directories(dir_of_runs);
    write_text(dir_of_runs / "1-00.runs", "not a run file");
    write_text(dir_of_runs / ".2-00.runs.tmp", "ravelthorn-runs 1\n");
    write_text(dir_of_runs / "notes.txt", "left alone");
    auto report = settle();
    EXPECT_EQ(report.quarantined, 1u) << report.describe();
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_NE(report.errors[0].find("unreadable"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_of_runs / "1-00.runs"));
    EXPECT_FALSE(std::filesystem::exists(dir_of_runs / ".2-00.runs.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir_of_runs / "notes.txt"));
    bool moved = false;
    for (auto const& e : std::filesystem::directory_iterator(paths.quarantine_dir))
        moved |= e.path().filename().string().starts_with("invalid-git-runs-");
    EXPECT_TRUE(moved);
    // An instance that left no run, a folder of nothing else, or none: nothing to tell.
    auto const exited = dead_owner();
    std::string header = fmt::format("ravelthorn-runs 1\nowner {} {}\ninstance {}", exited.process.pid,
                                     exited.process.birth_identity, exited.instance_id);
    header.resize(255, ' ');
    write_text(dir_of_runs / pt::run_file_name(exited.process), header + "\n");
    auto removed = settle();
    EXPECT_EQ(removed.files_removed, 1u);
    EXPECT_FALSE(removed.worth_telling()) << removed.describe();
    std::filesystem::remove_all(dir_of_runs);
    EXPECT_FALSE(settle().worth_telling());
}

// Only the application's own files are run files: a folder of the user's,
// another user's file and a link at a run file's or a temporary's name stay
// as they are, each told, and nothing is quarantined. A second name of a
// file outside is judged as the application's own (quarantined as no run
// file, or removed as a temporary whose maker is gone) by this name alone,
// the file outside keeping its text.
TEST_F(RunRecoveryTest, WhatIsNoneOfItsOwnFilesIsLeftAndTold) {
    auto const dir_of_runs = pt::run_records_dir(paths);
    for (auto const kind : kStrangerKinds) {
        for (std::string const name : {"1-00.runs", ".2-00.runs.tmp"}) {
            SCOPED_TRACE(std::string(describe(kind)) + " at " + name);
            std::filesystem::create_directories(dir_of_runs);
            auto stranger = plant_stranger(kind, dir_of_runs / name, dir / "outside");
            if (!stranger) continue;  // not here
            auto report = settle();
            if (kind == StrangerKind::SecondName) {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_of_runs / name)));
                EXPECT_EQ(read_text(stranger->holds), stranger->text);
                EXPECT_EQ(report.quarantined, name.ends_with(".tmp") ? 0u : 1u) << report.describe();
                std::filesystem::remove_all(paths.quarantine_dir);
                std::filesystem::remove_all(dir_of_runs);
                std::filesystem::remove_all(dir / "outside");
                continue;
            }
            EXPECT_TRUE(stands_as_planted(*stranger));
            EXPECT_EQ(report.quarantined, 0u) << report.describe();
            EXPECT_TRUE(quarantine_names(paths).empty());
            ASSERT_EQ(report.errors.size(), 1u) << report.describe();
            EXPECT_NE(report.errors[0].find((dir_of_runs / name).string() + " is left as it is"), std::string::npos)
                << report.errors[0];
            std::filesystem::remove_all(dir_of_runs);
            std::filesystem::remove_all(dir / "outside");
        }
    }
}

// The folder of run files a link to a folder of the user's: nothing is
// listed, opened or removed through it.
TEST_F(RunRecoveryTest, AFolderOfRunFilesThatIsALinkIsNotSwept) {
    auto const dir_of_runs = pt::run_records_dir(paths);
    std::filesystem::create_directories(dir_of_runs.parent_path());
    write_text(dir / "users" / "1-00.runs", "not a run file");
    write_text(dir / "users" / ".2-00.runs.tmp", "ravelthorn-runs 1\n");
    std::filesystem::create_directory_symlink(dir / "users", dir_of_runs);
    auto settled = pt::settle_runs_of_gone_instances(paths, identity_of(::getpid()), options);
    ASSERT_FALSE(settled);
    EXPECT_NE(settled.error().message().find("is a symbolic link"), std::string::npos) << settled.error().message();
    EXPECT_EQ(read_text(dir / "users" / "1-00.runs"), "not a run file");
    EXPECT_EQ(read_text(dir / "users" / ".2-00.runs.tmp"), "ravelthorn-runs 1\n");
    EXPECT_TRUE(quarantine_names(paths).empty());
}

}  // namespace
}  // namespace ravel::test
