// The journal of multi-step git writes: a record lives exactly as long as
// its write, and the recovery pass settles only the records of owners that
// are gone, by the recovery of their kind: by their pid, or where that
// cannot tell, by the family lock of their instance.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/random.h"
#include "git/owned_lock.h"
#include "git/write_intent.h"
#include "json/json.h"
#include "process/child_cgroups.h"
#include "process/family_lock.h"
#include "process/process_probe.h"
#include "process/run_records.h"
#include "process/subprocess.h"
#include "support/fd_lines.h"
#include "support/cgroup_folders.h"
#include "support/file_strangers.h"
#include "support/git_repo.h"
#include "support/pid_namespace.h"
#include "support/pipe_deadline.h"
#include "support/private_write_folders.h"
#include "support/stranded_temporaries.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

namespace stdfs = std::filesystem;
using test::finished_pid;
using test::read_text;
using test::TempDir;
using test::write_text;

struct WriteIntentTest : ::testing::Test {
    TempDir dir;
    test::PrivateWriteFolders folders{dir.path()};

    std::size_t records() const { return folders.write_records(); }

    // A record as an application that was killed would have left it.
    static std::string record_text(std::string const& id, std::string const& kind, Json owner_pid,
                                   std::int64_t created_ms = 1, std::string const& repository = "/repo") {
        Json record = {{"schemaVersion", 1},        {"kind", "ravelthorn-git-write-intent"},
                       {"id", id},                  {"writeKind", kind},
                       {"repository", repository},  {"ownerPid", owner_pid},
                       {"ownerBirthIdentity", proc::birth_identity_text(1)}, {"ownerInstanceId", "y"},
                       {"createdMs", created_ms},   {"details", {{"step", kind}}}};
        return dump_json(record);
    }
    void plant(std::string const& id, std::string const& kind, Json owner_pid, std::int64_t created_ms = 1,
               std::string const& repository = "/repo") {
        write_text(folders.data() / "git-write-intents" / (id + ".json"),
                   record_text(id, kind, owner_pid, created_ms, repository));
    }
};

TEST_F(WriteIntentTest, ARecordLivesAsLongAsItsWrite) {
    {
        auto intent = WriteIntent::begin("commitAll", "/repo", {{"newSha", "abc"}});
        ASSERT_TRUE(intent) << intent.error().raw;
        EXPECT_EQ(records(), 1u);
        ASSERT_TRUE(intent->advance({{"newSha", "abc"}, {"step", "moved"}}));
        auto read = read_write_intents("commitAll");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].details["step"], "moved");
        EXPECT_EQ(read[0].repository, stdfs::path("/repo"));
        // The live owner's record is never handed to a recovery.
        EXPECT_TRUE(interrupted_intents("commitAll", "/repo").empty());
        bool called = false;
        auto report = recover_interrupted_writes({{"commitAll", [&](PendingIntent const&) {
                                                       called = true;
                                                       return std::expected<RecoveryOutcome, std::string>(
                                                           RecoveryOutcome::Settled);
                                                   }}});
        EXPECT_FALSE(called);
        EXPECT_EQ(report.owner_running, 1u);
    }
    EXPECT_EQ(records(), 0u);
}

// A record is read only from the application's own file: whatever else
// stands at a record's name (a record reached through a link, another
// user's file, a pipe, a folder) is none, at once. A record with another
// name too (a hard-link copy of the data folder) is its write's record.
TEST_F(WriteIntentTest, AStrangerAtARecordsNameIsNoRecord) {
    plant("r1", "commitAll", 1);
    auto const path = folders.data() / "git-write-intents" / "r1.json";
    ASSERT_EQ(read_write_intents().size(), 1u);
    auto const outside = dir / "outside.json";
    stdfs::rename(path, outside);
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(path);
        if (!c.plant(path, outside)) continue;
        auto const read = test::within_pipe_deadline(path, [] { return read_write_intents(); });
        if (test::is_second_name(c)) {
            ASSERT_EQ(read.size(), 1u);
            EXPECT_EQ(read[0].id, "r1");
            EXPECT_EQ(read[0].kind, "commitAll");
            continue;
        }
        EXPECT_TRUE(read.empty());
    }
}

TEST_F(WriteIntentTest, RecoverySettlesTheRecordsOfGoneOwnersByKind) {
    pid_t const gone = finished_pid();
    plant("00000000-0000-4000-8000-000000000001", "settles", gone);
    plant("00000000-0000-4000-8000-000000000002", "later", gone);
    plant("00000000-0000-4000-8000-000000000003", "fails", gone);
    plant("00000000-0000-4000-8000-000000000004", "unknown", gone);
    write_text(folders.data() / "git-write-intents" / "not-a-record.json", "{\"half\":");
    write_text(folders.data() / "git-write-intents" / test::stranded_temporary_name("x.json", gone), "{");

    ASSERT_EQ(interrupted_intents("settles", "/repo").size(), 1u);
    std::map<std::string, int, std::less<>> calls;
    auto count = [&](RecoveryOutcome outcome) {
        return [&, outcome](PendingIntent const& p) -> std::expected<RecoveryOutcome, std::string> {
            ++calls[p.kind];
            EXPECT_EQ(p.details["step"], p.kind);
            return outcome;
        };
    };
    std::map<std::string, IntentRecovery, std::less<>> recoveries{
        {"settles", count(RecoveryOutcome::Settled)},
        {"later", count(RecoveryOutcome::Later)},
        {"fails", [&](PendingIntent const&) -> std::expected<RecoveryOutcome, std::string> {
             ++calls["fails"];
             return std::unexpected(std::string("git is gone"));
         }}};
    auto report = recover_interrupted_writes(recoveries);
    EXPECT_EQ(report.settled, 1u);
    EXPECT_EQ(report.later, 1u);
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.unknown_kind, 1u);
    // Each record handed to a recovery has its line, naming its repository.
    EXPECT_EQ(report.lines, (std::vector<std::string>{
                                "00000000-0000-4000-8000-000000000001 (settles) in /repo: settled",
                                "00000000-0000-4000-8000-000000000002 (later) in /repo: left for later",
                                "00000000-0000-4000-8000-000000000003 (fails) in /repo: git is gone",
                                "00000000-0000-4000-8000-000000000004 (unknown): no recovery for this kind; kept"}));
    EXPECT_EQ(calls, (std::map<std::string, int, std::less<>>{{"settles", 1}, {"later", 1}, {"fails", 1}}));
    // What was not settled stays for the next pass, and so does a file that is no record.
    auto left = read_write_intents();
    EXPECT_EQ(left.size(), 3u);
    EXPECT_EQ(records(), 4u);
    EXPECT_TRUE(stdfs::exists(folders.data() / "git-write-intents" / "not-a-record.json"));
}

// What is no file of the application's own at a record's name (a folder of
// the user's, another user's file, a link) is never read as a record, handed
// to a recovery or removed, whatever it holds; nor is anything in a folder
// of the user's linked in the journal's place. A record with another name
// too is recovered, and the file the other name keeps stays.
TEST_F(WriteIntentTest, WhatIsNoneOfItsOwnFilesIsNeitherReadNorRemoved) {
    std::string const id = "00000000-0000-4000-8000-000000000009";
    std::string const text = record_text(id, "settles", finished_pid());
    bool called = false;
    std::map<std::string, IntentRecovery, std::less<>> const recoveries{
        {"settles", [&](PendingIntent const&) -> std::expected<RecoveryOutcome, std::string> {
             called = true;
             return RecoveryOutcome::Settled;
         }}};
    stdfs::path const journal = folders.data() / "git-write-intents";
    for (auto const kind : test::kStrangerKinds) {
        SCOPED_TRACE(test::describe(kind));
        auto stranger = test::plant_stranger(kind, journal / (id + ".json"), dir / "outside", text);
        if (!stranger) continue;  // not here
        called = false;
        auto report = recover_interrupted_writes(recoveries);
        if (kind == test::StrangerKind::SecondName) {
            // A hard-link copy of the data folder: the record is its write's,
            // recovered and settled by this name alone.
            EXPECT_TRUE(called);
            EXPECT_EQ(report.settled, 1u);
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(stranger->at)));
            EXPECT_EQ(test::read_text(stranger->holds), text);
            stdfs::remove_all(journal);
            stdfs::remove_all(dir / "outside");
            continue;
        }
        EXPECT_FALSE(called);
        EXPECT_EQ(report.settled, 0u);
        EXPECT_TRUE(test::stands_as_planted(*stranger));
        stdfs::remove_all(journal);
        stdfs::remove_all(dir / "outside");
    }
    write_text(dir / "users" / (id + ".json"), text);
    stdfs::create_directory_symlink(dir / "users", journal);
    called = false;
    (void)recover_interrupted_writes(recoveries);
    EXPECT_FALSE(called);
    EXPECT_EQ(test::read_text(dir / "users" / (id + ".json")), text);
}

// The journal a link to a folder of the user's, and exchanged for one again
// and again while writes begin, advance and settle: the link is refused as
// the journal's reads refuse it, with nothing changed, and no record is ever
// written, or removed, where it leads.
TEST_F(WriteIntentTest, NoRecordIsWrittenThroughAJournalThatIsALink) {
    stdfs::path const journal = folders.data() / "git-write-intents";
    {
        test::UsersFolder users(dir / "users");
        users.link_at(journal);
        if (auto intent = WriteIntent::begin_at("commitAll", "/repo", {{"newSha", "abc"}}); !intent) {
            EXPECT_EQ(intent.error().message, "Couldn't record the Git write before starting it. Nothing was changed.");
            EXPECT_NE(intent.error().raw.find(journal.string() + " is a symbolic link"), std::string::npos)
                << intent.error().raw;
        } else {
            ADD_FAILURE() << "the write was recorded through the link";
        }
        EXPECT_TRUE(users.untouched());
    }
    stdfs::remove_all(dir / "users");
    stdfs::remove_all(journal);
    {
        test::UsersFolder users(dir / "users");
        {
            stdfs::create_directories(journal);
            test::FolderSwapper swapper(journal, users.path());
            for (int i = 0; i < 200; ++i) {
                auto intent = WriteIntent::begin_at("commitAll", "/repo", {{"step", "begun"}});
                if (intent) (void)intent->advance({{"step", "moved"}});
            }
            EXPECT_GT(swapper.swaps(), 0u);
        }
        EXPECT_TRUE(users.untouched());
    }
}

// A gone owner whose git run no start has proven gone yet (its run file is
// still there) may still be writing through that git: its records wait.
TEST_F(WriteIntentTest, AGoneOwnerWhoseGitMayStillRunKeepsItsRecords) {
    pid_t const gone = finished_pid();
    plant("00000000-0000-4000-8000-000000000005", "settles", gone);
    auto const runs = pid_tracker::run_records_dir(pid_tracker::TrackerPaths::under(folders.data())) /
                      pid_tracker::run_file_name({static_cast<std::uint32_t>(gone), proc::birth_identity_text(1)});
    write_text(runs, "left by the killed instance");
    EXPECT_TRUE(interrupted_intents("settles", "/repo").empty());
    bool called = false;
    auto recover = [&](PendingIntent const&) -> std::expected<RecoveryOutcome, std::string> {
        called = true;
        return RecoveryOutcome::Settled;
    };
    EXPECT_EQ(recover_interrupted_writes({{"settles", recover}}).owner_running, 1u);
    EXPECT_FALSE(called);
    stdfs::remove(runs);
    EXPECT_EQ(recover_interrupted_writes({{"settles", recover}}).settled, 1u);
    EXPECT_TRUE(called);
}

// A write and the lock it held, both left by a dead owner: the lock goes
// first, so the write's recovery finds no lock of the dead owner's standing.
TEST_F(WriteIntentTest, TheLocksOfAGoneOwnerAreReleasedBeforeItsWritesAreJudged) {
    pid_t const gone = finished_pid();
    plant("00000000-0000-4000-8000-000000000001", "branchMove", gone, 1);
    plant("00000000-0000-4000-8000-000000000002", std::string(kOwnedLockIntent), gone, 2);
    std::vector<std::string> order;
    auto note = [&](PendingIntent const& p) -> std::expected<RecoveryOutcome, std::string> {
        order.push_back(p.kind);
        return RecoveryOutcome::Settled;
    };
    auto report = recover_interrupted_writes({{"branchMove", note}, {std::string(kOwnedLockIntent), note}});
    EXPECT_EQ(report.settled, 2u);
    EXPECT_EQ(order, (std::vector<std::string>{std::string(kOwnedLockIntent), "branchMove"}));
}

// A write asked in a folder inside a checkout is recorded under the top of
// the checkout, so its recovery finds the checkout once that folder is gone,
// and the next write asked in any folder of it settles the record first.
TEST_F(WriteIntentTest, ARecordNamesTheTopOfTheCheckoutWhateverFolderTheWriteWasAskedIn) {
    test::isolate_git_config();
    test::GitRepo repo(dir / "repo");
    repo.write("old/x.txt", "x\n");
    repo.commit_all("first");
    test::GitRepo bare(dir / "bare.git", false);
    bare.git({"init", "-q", "--bare"});
    struct Case {
        char const* name;
        stdfs::path asked;
        stdfs::path recorded;
    };
    std::vector<Case> const cases = {
        {"the top", repo.path(), repo.path()},
        {"a folder inside", repo.path() / "old", repo.path()},
        {"a bare repository", bare.path(), bare.path()},
        {"a folder that is not there", dir / "gone", dir / "gone"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto intent = WriteIntent::begin("commitAll", c.asked, Json::object());
        ASSERT_TRUE(intent) << intent.error().raw;
        EXPECT_EQ(intent->record().repository, c.recorded);
        ASSERT_TRUE(intent->settle());
    }
    pid_t const gone = finished_pid();
    plant("00000000-0000-4000-8000-000000000006", "settles", gone, 1, repo.path().string());
    EXPECT_EQ(interrupted_intents("settles", repo.path() / "old").size(), 1u);
    EXPECT_EQ(interrupted_intents("settles", repo.path()).size(), 1u);
    EXPECT_TRUE(interrupted_intents("settles", bare.path()).empty());
}

// Where no checkout stands at the folder a record names (it was moved or
// deleted, or holds no repository any more), the recovery cannot judge what
// the write left: the record stays until the checkout is back, and the
// first start that finds it so says so; later starts count it without a line.
TEST_F(WriteIntentTest, ARecordWhoseCheckoutCannotBeFoundIsKeptAndToldOnce) {
    test::isolate_git_config();
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    stdfs::create_directories(dir / "plain");
    EXPECT_EQ(recovery_outside_work_tree(repo.path()), std::nullopt);
    EXPECT_EQ(recovery_outside_work_tree(repo.path() / "inside"), RecoveryOutcome::Unfound);
    EXPECT_EQ(recovery_outside_work_tree(dir / "plain"), RecoveryOutcome::Unfound);
    EXPECT_EQ(recovery_outside_work_tree(dir / "gone"), RecoveryOutcome::Unfound);

    pid_t const gone = finished_pid();
    std::string const id = "00000000-0000-4000-8000-000000000007";
    plant(id, "inCheckout", gone, 1, (dir / "moved").string());
    auto const recover = [](PendingIntent const& p) -> std::expected<RecoveryOutcome, std::string> {
        if (auto outside = recovery_outside_work_tree(p.repository)) return *outside;
        return RecoveryOutcome::Settled;
    };
    auto const first = recover_interrupted_writes({{"inCheckout", recover}});
    EXPECT_EQ(first.unfound, 1u);
    EXPECT_EQ(first.settled, 0u);
    ASSERT_EQ(first.lines.size(), 1u);
    EXPECT_EQ(first.lines[0], id + " (inCheckout) in " + (dir / "moved").string() +
                                  ": no checkout stands there (moved or deleted?); nothing was changed, and the "
                                  "record is kept until the checkout is back there and can be judged");
    auto const second = recover_interrupted_writes({{"inCheckout", recover}});
    EXPECT_EQ(second.unfound, 1u);
    EXPECT_TRUE(second.lines.empty());
    EXPECT_EQ(records(), 1u);
    // Back where the record names it, the checkout is judged.
    stdfs::rename(repo.path(), dir / "moved");
    auto const back = recover_interrupted_writes({{"inCheckout", recover}});
    EXPECT_EQ(back.settled, 1u);
    EXPECT_EQ(back.lines,
              (std::vector<std::string>{id + " (inCheckout) in " + (dir / "moved").string() + ": settled"}));
    EXPECT_EQ(records(), 0u);
}

// Where the instance holds a family lock, a record names it for its owner;
// read back, it is the owner's, and the journal lists the families its
// records name. A record without it (an earlier build's) names none, and one
// whose family is malformed is no record.
TEST_F(WriteIntentTest, ARecordNamesTheFamilyLockOfItsInstanceWhereItHoldsOne) {
    auto const file_of = [&](WriteIntent const& intent) { return read_text(intent.record().file); };
    {
        auto without = WriteIntent::begin_at("commitAll", "/repo", Json::object());
        ASSERT_TRUE(without) << without.error().raw;
        EXPECT_EQ(file_of(*without).find("ownerFamily"), std::string::npos);
        EXPECT_EQ(read_write_intents("commitAll").at(0).owner.family, std::nullopt);
    }
    auto context = pid_tracker::TrackerContext::global();
    ASSERT_TRUE(context) << context.error().message();
    auto activated = pid_tracker::activate_family_lock(*context);
    ASSERT_TRUE(activated && activated->active) << (activated ? activated->why_not : activated.error().message());
    struct ::stat family {};
    ASSERT_EQ(::stat((context->paths.families_dir / pid_tracker::family_file_name(context->owner.instance_id)).c_str(),
                     &family),
              0);
    pid_tracker::InstanceFamily const named{context->owner.instance_id, {static_cast<std::uint64_t>(family.st_ino)}};

    auto intent = WriteIntent::begin_at("commitAll", "/repo", Json::object());
    ASSERT_TRUE(intent) << intent.error().raw;
    EXPECT_EQ(intent->record().owner.family, named);
    auto read = read_write_intents("commitAll");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].owner, intent->record().owner);
    EXPECT_EQ(families_named_by_write_records(), (std::set<std::string>{named.instance_id}));

    // A family that is not one makes the record none, and the journal's
    // families unknown: the sweep keeps them all.
    Json bad = parse_json(file_of(*intent)).value();
    bad["id"] = "00000000-0000-4000-8000-00000000000b";
    bad["ownerFamily"] = {{"instanceId", named.instance_id}, {"inode", "7"}};
    write_text(folders.data() / "git-write-intents" / "00000000-0000-4000-8000-00000000000b.json", dump_json(bad));
    EXPECT_EQ(read_write_intents("commitAll").size(), 1u);
    EXPECT_FALSE(families_named_by_write_records());
}

// A start in a pid namespace beside the one the owners of the records ran in
// (a container's next run, a sandbox's next launch): runs this test binary
// there, where it recovers the journal and takes two locks of git's names.
TEST(WriteIntentInASiblingPidNamespace, RecoversAndTakesLocksAsAStartThere) {
    char const* out = std::getenv("RAVEL_SIBLING_JUDGE_OUT");
    if (!out) GTEST_SKIP() << "started only by the test below";
    auto const settle = [](PendingIntent const&) -> std::expected<RecoveryOutcome, std::string> {
        return RecoveryOutcome::Settled;
    };
    auto const report = recover_interrupted_writes({{"settles", settle}});
    Json locks = Json::object();
    for (char const* name : {"free.lock", "held.lock"}) {
        auto taken = OwnedLock::acquire(stdfs::path(std::getenv("RAVEL_SIBLING_LOCKS")) / name,
                                        {"ravelthorn-test-lock", "no test lock record"});
        locks[name] = taken ? std::string("taken") : taken.error().text;
    }
    write_text(out, dump_json(Json{{"settled", report.settled}, {"lines", report.lines}, {"locks", locks}}));
}

TEST_F(WriteIntentTest, AStartInASiblingPidNamespaceJudgesOwnersItCannotSeeByTheirFamilyLock) {
    auto const unshare = test::pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    auto const paths = pid_tracker::TrackerPaths::under(folders.data());
    stdfs::create_directories(paths.families_dir);
    auto const family = [&](std::string const& id) {
        stdfs::path const file = paths.families_dir / (id + ".family");
        write_text(file, "");
        ::chmod(file.c_str(), 0600);
        struct ::stat st {};
        ::stat(file.c_str(), &st);
        return static_cast<std::uint64_t>(st.st_ino);
    };
    std::string const free_id = uuid_v4(), held_id = uuid_v4(), replaced_id = uuid_v4();
    auto const free_inode = family(free_id), held_inode = family(held_id), replaced_inode = family(replaced_id);
    auto const held_file = paths.families_dir / (held_id + ".family");
    // A copy of the data folder: a file of that name its instance never locked.
    family(replaced_id + ".copy");
    stdfs::rename(paths.families_dir / (replaced_id + ".copy.family"), paths.families_dir / (replaced_id + ".family"));
    // Held by a process of that instance's family that lingers.
    auto holder = spawn(SpawnOptions{.argv = {"/bin/sh", "-c", "exec 9<\"$1\"; flock -x 9; echo held; exec sleep 100",
                                              "sh", held_file.string()},
                                     .out = Stdio::Pipe,
                                     .err = Stdio::Null,
                                     .new_process_group = true});
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_EQ(test::read_line(holder->stdout_pipe().get(), std::chrono::seconds(10)), "held");
    struct Stop {
        Child& child;
        ~Stop() {
            child.signal(SIGKILL);
            (void)child.wait();
        }
    } stop{*holder};

    auto const owner_family = [](std::string const& id, std::uint64_t inode) {
        return Json{{"instanceId", id}, {"inode", inode}};
    };
    // An owner gone (its family lock free) that left a git running on in the
    // cgroup its run file names: a folder of cgroups beside this process's
    // own, which the owner's family file names, whose "gits" holds a sleep.
    std::optional<stdfs::path> git_cgroups;
    pid_t const left_a_git = finished_pid();
    std::string const running_id = uuid_v4();
    std::uint64_t running_inode = 0;
    std::optional<Child> lingering_git;
    struct StopGit {
        std::optional<Child>& child;
        std::optional<stdfs::path> const& folder;
        ~StopGit() {
            if (child) {
                child->signal(SIGKILL);
                (void)child->wait();
            }
            if (folder) {
                ::rmdir((*folder / "gits").c_str());
                ::rmdir(folder->c_str());
            }
        }
    } stop_git{lingering_git, git_cgroups};
    if (pid_tracker::this_instance_cgroups() || pid_tracker::activate_child_cgroups(uuid_v4()).active) {
        auto const ours = *pid_tracker::this_instance_cgroups();
        pid_tracker::CgroupFolder folder{
            ours.root, 0, stdfs::path(ours.path).parent_path().append("ravelthorn-" + running_id).string()};
        git_cgroups = test::named_cgroup_folder(ours.text())->parent_path() / ("ravelthorn-" + running_id);
        stdfs::create_directories(*git_cgroups / "gits");
        struct ::stat st {};
        ::stat(git_cgroups->c_str(), &st);
        folder.id = st.st_ino;
        ::stat((*git_cgroups / "gits").c_str(), &st);
        pid_tracker::CgroupRef const gits{"gits", static_cast<std::uint64_t>(st.st_ino)};
        auto sleeping = spawn(SpawnOptions{.argv = {"sleep", "100"}, .out = Stdio::Null, .err = Stdio::Null});
        ASSERT_TRUE(sleeping) << sleeping.error().message();
        lingering_git = std::move(*sleeping);
        write_text(*git_cgroups / "gits" / "cgroup.procs", std::to_string(lingering_git->pid()));
        stdfs::path const file = paths.families_dir / (running_id + ".family");
        write_text(file, folder.text() + "\n");
        ::chmod(file.c_str(), 0600);
        ::stat(file.c_str(), &st);
        running_inode = st.st_ino;
        auto runs = pid_tracker::RunRecords::create(
            paths, {running_id, {static_cast<std::uint32_t>(left_a_git), proc::birth_identity_text(1)}},
            pid_tracker::start_gate_beside_executable(), pid_tracker::FamilyLockRef{running_inode}, gits);
        ASSERT_TRUE(runs) << runs.error().message();
        auto run = (*runs)->record({{static_cast<std::uint32_t>(lingering_git->pid()),
                                     proc::birth_identity(lingering_git->pid()).value_or("")},
                                    pid_tracker::boot_clock_ns(),
                                    std::chrono::seconds(100)});
        ASSERT_TRUE(run) << run.error().message();
        run->keep();
    }
    // The owners ran in this pid namespace, which the start does not see.
    pid_t const gone = finished_pid();
    struct Row {
        char const* name;
        std::uint32_t pid;
        Json family;  // null: none named
        std::string line;  // what the start says of it after "in /repo: "; empty: kept unsaid
    };
    std::vector<Row> rows = {
        {"its family lock free", static_cast<std::uint32_t>(gone), owner_family(free_id, free_inode), "settled"},
        {"its family lock held", static_cast<std::uint32_t>(gone), owner_family(held_id, held_inode),
         "could not verify owner process {pid}; kept: it was made in a pid namespace this process does not see, and "
         "its instance's family lock is held, so a process of that instance may still run; end that instance's "
         "sandbox or container (or what it left running), or remove {file} once you know its processes have ended"},
        {"no family named (an earlier build's record)", static_cast<std::uint32_t>(gone), nullptr,
         "could not verify owner process {pid}; kept: it was made in a pid namespace this process does not see, and "
         "it names no family lock of its instance; remove {file} once you know its process has ended"},
        {"its family file replaced", static_cast<std::uint32_t>(gone), owner_family(replaced_id, replaced_inode),
         "could not verify owner process {pid}; kept: it was made in a pid namespace this process does not see, and "
         "its family file " +
             (paths.families_dir / (replaced_id + ".family")).string() +
             " is not the one its instance locked; remove {file} once you know its process has ended"},
        // The start is pid 1 of its namespace: the same number is another process.
        {"the start's own pid number, its family lock held", 1, owner_family(held_id, held_inode),
         "could not verify owner process {pid}; kept: it was made in a pid namespace this process does not see, and "
         "its instance's family lock is held, so a process of that instance may still run; end that instance's "
         "sandbox or container (or what it left running), or remove {file} once you know its processes have ended"},
    };
    // Its family lock proves the owner gone, not the git it left: the git's
    // cgroup does, and holds a process.
    if (git_cgroups)
        rows.push_back({"its family lock free, a git it recorded running on", static_cast<std::uint32_t>(left_a_git),
                        owner_family(running_id, running_inode), ""});
    std::vector<std::string> want;
    std::int64_t created = 1;
    for (auto const& row : rows) {
        std::string const id = uuid_v4();
        Json record = parse_json(record_text(id, "settles", row.pid, created++)).value();
        if (!row.family.is_null()) record["ownerFamily"] = row.family;
        stdfs::path const file = folders.data() / "git-write-intents" / (id + ".json");
        write_text(file, dump_json(record));
        std::string line = row.line;
        for (auto [key, value] : {std::pair<std::string, std::string>{"{pid}", std::to_string(row.pid)},
                                  {"{file}", file.string()}})
            if (auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
        if (!line.empty()) want.push_back(id + " (settles) in /repo: " + line);
    }
    // Locks of git's names the owners left.
    stdfs::path const locks = dir / "locks";
    stdfs::create_directories(locks);
    for (auto [name, named] : {std::pair{"free.lock", owner_family(free_id, free_inode)},
                               std::pair{"held.lock", owner_family(held_id, held_inode)}}) {
        Json lock = {{"schemaVersion", 1},
                     {"kind", "ravelthorn-test-lock"},
                     {"ownerPid", gone},
                     {"ownerBirthIdentity", proc::birth_identity_text(1)},
                     {"ownerInstanceId", uuid_v4()},
                     {"transactionId", uuid_v4()},
                     {"ownerFamily", named}};
        write_text(locks / name, dump_json(lock) + "\n");
    }

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("RAVEL_SIBLING_JUDGE_OUT=" + (dir / "judged.json").string());
    env.push_back("RAVEL_SIBLING_LOCKS=" + locks.string());
    auto argv = *unshare;
    argv.insert(argv.end(), {"--", stdfs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=WriteIntentInASiblingPidNamespace.RecoversAndTakesLocksAsAStartThere"});
    auto ran = run_with_deadline(SpawnOptions{.argv = argv, .env = std::move(env)}, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_TRUE(ran->status.success()) << ran->stdout_text << ran->stderr_text;
    Json const judged = parse_json(read_text(dir / "judged.json")).value();

    EXPECT_EQ(judged["settled"], 1) << dump_json(judged);
    EXPECT_EQ(judged["lines"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(records(), rows.size() - 1);
    EXPECT_EQ(judged["locks"]["free.lock"], "taken");
    EXPECT_EQ(judged["locks"]["held.lock"],
              "it was made in a pid namespace this process does not see, and its instance's family lock is held, so "
              "a process of that instance may still run; end that instance's sandbox or container (or what it left "
              "running), or remove " +
                  (locks / "held.lock").string() + " once you know its processes have ended");
    EXPECT_FALSE(stdfs::exists(locks / "free.lock"));
    EXPECT_TRUE(stdfs::exists(locks / "held.lock"));
}

}  // namespace
}  // namespace ravel::git
