// Lock files the application takes itself: the record is placed whole or not
// at all, a taken name is never overwritten, and only the exact record of an
// owner that is gone is ever removed, by the next acquisition or by the
// recovery of the next start.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/random.h"
#include "git/owned_lock.h"
#include "process/process_probe.h"
#include "support/poorer_fs_calls.h"
#include "support/killed_instance.h"
#include "support/private_write_folders.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"
#include "support/write_kill.h"

namespace ravel::git {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr LockKind kKind{"ravelthorn-test-lock", "index.lock does not hold a test lock record"};

struct OwnedLockTest : ::testing::Test {
    TempDir dir;
    stdfs::path folder = dir / "git";
    stdfs::path lock = folder / "index.lock";

    test::PrivateWriteFolders write_folders{dir.path()};

    void SetUp() override { stdfs::create_directories(folder); }

    std::vector<std::string> entries() const { return test::names_in(folder); }
    static std::size_t journal_records() { return read_write_intents(kOwnedLockIntent).size(); }
    static IntentRecoveryReport recover() {
        return recover_interrupted_writes({{std::string(kOwnedLockIntent), recover_owned_lock}});
    }

    // Runs this test binary as an application instance that takes the lock
    // and is killed while it holds it.
    void take_and_die() const {
        ASSERT_TRUE(test::run_killed_instance("OwnedLockKilledInstance.TakesTheLockAndDies",
                                              {"RAVEL_OWNED_LOCK_CHILD=" + lock.string()}));
    }
};

// The instance killed while it holds the lock. Skipped unless started by
// take_and_die().
TEST(OwnedLockKilledInstance, TakesTheLockAndDies) {
    char const* path = std::getenv("RAVEL_OWNED_LOCK_CHILD");
    if (!path) GTEST_SKIP() << "started only by the tests below";
    auto held = OwnedLock::acquire(path, kKind);
    ASSERT_TRUE(held) << held.error().text;
    ::kill(::getpid(), SIGKILL);
}

TEST_F(OwnedLockTest, TheRecordIsPlacedWholeAndReleasedExactly) {
    auto held = OwnedLock::acquire(lock, kKind);
    ASSERT_TRUE(held) << held.error().text;
    std::string const record = read_text(lock);
    EXPECT_EQ(record, lock_record_text(kKind, held->owner()));
    EXPECT_EQ(record.back(), '\n');
    EXPECT_TRUE(record.starts_with(R"({"schemaVersion":1,"kind":"ravelthorn-test-lock","ownerPid":)")) << record;
    auto read = read_lock_record(lock, kKind);
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(*read, held->owner());
    EXPECT_EQ(held->owner().pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(held->owner().instance_id, IntentOwner::self().instance_id);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"index.lock"});  // no temporary beside it
    // The journal names the held lock and its exact record.
    auto journal = read_write_intents(kOwnedLockIntent);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].details["lockPath"], lock.string());
    EXPECT_EQ(journal[0].details["record"], record);
    // A second acquisition in this process refuses the held lock.
    auto second = OwnedLock::acquire(lock, kKind);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().reason, LockFailure::Reason::Live);

    ASSERT_TRUE(held->release());
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(journal_records(), 0u);
}

TEST_F(OwnedLockTest, OnlyAWholeRecordOfItsKindIsRead) {
    LockOwner const owner{static_cast<std::uint32_t>(::getpid()), "b", uuid_v4(), uuid_v4()};
    struct Case {
        char const* name;
        std::string content;
    };
    std::vector<Case> const cases = {
        {"another kind", lock_record_text({"ravelthorn-other-lock", ""}, owner)},
        {"cut short", lock_record_text(kKind, owner).substr(0, 40)},
        {"lock id not a UUID", lock_record_text(kKind, LockOwner{owner.pid, "b", owner.instance_id, "x"})},
        {"extra key", R"({"schemaVersion":1,"kind":"ravelthorn-test-lock","ownerPid":1,"ownerBirthIdentity":"b",)"
                      R"("ownerInstanceId":"00000000-0000-4000-8000-000000000000",)"
                      R"("transactionId":"00000000-0000-4000-8000-000000000001","x":1})"},
        {"family that names no instance",
         R"({"schemaVersion":1,"kind":"ravelthorn-test-lock","ownerPid":1,"ownerBirthIdentity":"b",)"
         R"("ownerInstanceId":"00000000-0000-4000-8000-000000000000",)"
         R"("transactionId":"00000000-0000-4000-8000-000000000001","ownerFamily":{"instanceId":"x","inode":7}})"},
        {"family without its inode",
         R"({"schemaVersion":1,"kind":"ravelthorn-test-lock","ownerPid":1,"ownerBirthIdentity":"b",)"
         R"("ownerInstanceId":"00000000-0000-4000-8000-000000000000",)"
         R"("transactionId":"00000000-0000-4000-8000-000000000001",)"
         R"("ownerFamily":{"instanceId":"00000000-0000-4000-8000-000000000002"}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(lock, c.content);
        auto read = read_lock_record(lock, kKind);
        ASSERT_FALSE(read);
        EXPECT_FALSE(read.error().missing);
    }
    write_text(lock, lock_record_text(kKind, owner));
    EXPECT_TRUE(read_lock_record(lock, kKind));
    // The owner's family lock is read with it; a record without one (an
    // earlier build's) names none.
    EXPECT_EQ(read_lock_record(lock, kKind)->family, std::nullopt);
    LockOwner with_family = owner;
    with_family.family = pid_tracker::InstanceFamily{uuid_v4(), {42}};
    write_text(lock, lock_record_text(kKind, with_family));
    auto read = read_lock_record(lock, kKind);
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(*read, with_family);
}

// git's own lock, an empty file, or another live owner's record: the name is
// taken, nothing there is touched and nothing is left beside it.
TEST_F(OwnedLockTest, ATakenNameIsNeverOverwritten) {
    pid_t sleeper = 0;
    char const* argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    auto birth = proc::birth_identity_with_retry(sleeper);
    ASSERT_TRUE(birth);
    struct Case {
        char const* name;
        std::string content;
        LockFailure::Reason reason;
    };
    std::vector<Case> const cases = {
        {"git's index", std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(20, '\x11'),
         LockFailure::Reason::Foreign},
        {"empty", "", LockFailure::Reason::Foreign},
        {"a live owner", lock_record_text(kKind, {static_cast<std::uint32_t>(sleeper), *birth, uuid_v4(), uuid_v4()}),
         LockFailure::Reason::Live},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(lock, c.content);
        auto taken = OwnedLock::acquire(lock, kKind);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().reason, c.reason);
        EXPECT_EQ(read_text(lock), c.content);
        EXPECT_EQ(entries(), std::vector<std::string>{"index.lock"});
        EXPECT_EQ(journal_records(), 0u);
    }
    ::kill(sleeper, SIGKILL);
    int status = 0;
    ::waitpid(sleeper, &status, 0);
}

// A lock left by an instance that was killed holding it: the next start
// removes it; had the name been taken since by someone else (the user's git
// among them), it stays theirs. The log says which.
TEST_F(OwnedLockTest, TheStartRemovesOnlyTheExactRecordOfAGoneOwner) {
    take_and_die();
    std::string const left = read_text(lock);
    ASSERT_TRUE(read_lock_record(lock, kKind));
    ASSERT_EQ(journal_records(), 1u);
    std::optional<test::WarningCapture> log(std::in_place, test::WarningCapture::From::Information);
    auto report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(journal_records(), 0u);
    EXPECT_NE(log->text().find("[git] the hold of " + lock.string() +
                               " was left by a process that is gone; it is released"),
              std::string::npos)
        << log->text();

    // Another program's lock stands at the name by the time of the start.
    take_and_die();
    std::string const git_own = "0123456789012345678901234567890123456789\n";
    write_text(lock, git_own);
    log.emplace(test::WarningCapture::From::Information);
    report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_EQ(read_text(lock), git_own);
    EXPECT_EQ(journal_records(), 0u);
    EXPECT_NE(log->text().find("it is left as it stands: a lock of another's stands there since"), std::string::npos)
        << log->text();
    stdfs::remove(lock);

    // The same owner's record of another acquisition is not the one recorded.
    take_and_die();
    auto other = *read_lock_record(lock, kKind);
    other.lock_id = uuid_v4();
    write_text(lock, lock_record_text(kKind, other));
    report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_EQ(read_text(lock), lock_record_text(kKind, other));
    EXPECT_NE(read_text(lock), left);
    stdfs::remove(lock);

    // The user removed the lock as git's refusal told them to.
    take_and_die();
    stdfs::remove(lock);
    log.emplace(test::WarningCapture::From::Information);
    report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_NE(log->text().find("nothing of it is left: no lock stands there"), std::string::npos) << log->text();
}

// The next acquisition recovers a gone owner's record at once; a record
// half-written by a writer that died (a temporary of its own name beside the
// lock) never stands in the way, and the next start sweeps it.
TEST_F(OwnedLockTest, AGoneOwnerNeverBlocksTheNextAcquisition) {
    take_and_die();
    std::string const left = read_text(lock);
    auto const stray = test::stranded_temporary_name("index.lock");
    write_text(folder / stray, left.substr(0, 20));

    auto held = OwnedLock::acquire(lock, kKind);
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_NE(read_text(lock), left);
    // The gone owner's journal record went with its lock.
    EXPECT_EQ(journal_records(), 1u);
    ASSERT_TRUE(held->release());

    EXPECT_EQ(entries(), std::vector<std::string>{stray});
    take_and_die();
    auto report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_TRUE(entries().empty());
}

// Wherever git can take its own lock, the application takes this one: by the
// no-replace rename, by an exclusive hard link, or (with neither) by an
// exclusive creation of the name with the record written into it; the name
// holds the whole record, and nothing is left beside it.
TEST_F(OwnedLockTest, TheLockIsTakenOnEveryFileSystemGitWorksOn) {
    for (auto const& fs : test::every_fs_personality()) {
        SCOPED_TRACE(fs.name);
        auto held = OwnedLock::acquire(lock, kKind, fs.calls);
        ASSERT_TRUE(held) << held.error().text;
        EXPECT_EQ(read_text(lock), lock_record_text(kKind, held->owner()));
        struct stat st {};
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(entries(), std::vector<std::string>{"index.lock"});
        auto second = OwnedLock::acquire(lock, kKind, fs.calls);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().reason, LockFailure::Reason::Live);
        ASSERT_TRUE(held->release());
        EXPECT_TRUE(entries().empty());
        EXPECT_EQ(journal_records(), 0u);
    }
}

// Killed after the name was created and before its record was written into
// it (no rename flags, no hard links): the next start removes the empty lock,
// which the temporary holding the whole record vouches for; an empty lock
// nothing vouches for (git's own, just created) stays.
TEST_F(OwnedLockTest, ALockCutShortWhileItsRecordIsWrittenIsRemovedByTheNextStart) {
    for (bool const vouched : {true, false}) {
        SCOPED_TRACE(vouched ? "vouched for" : "nothing vouches for it");
        auto const end = test::kill_at_write(
            [&] { (void)OwnedLock::acquire(lock, kKind, test::kNoRenameFlagsNoLinks); }, lock.string(), 1);
        ASSERT_TRUE(end.killed()) << end.exit_code;
        ASSERT_TRUE(stdfs::exists(lock));
        EXPECT_EQ(read_text(lock), "");
        ASSERT_EQ(entries().size(), 2u);  // the lock and the temporary with the record
        if (!vouched) {
            for (auto const& name : entries())
                if (name != "index.lock") stdfs::remove(folder / name);
        }
        auto report = recover();
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_EQ(entries(), vouched ? std::vector<std::string>{} : std::vector<std::string>{"index.lock"});
        stdfs::remove(lock);
    }
}

}  // namespace
}  // namespace ravel::git
