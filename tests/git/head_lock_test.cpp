/*
 * Tests HeadLock, which guards a checkout through .git/HEAD.lock, the same file git takes before
 * it moves HEAD. The file holds a text record of its owner: a pid, a birth identity and two ids.
 * Most tests plant a file at that path and then call acquire, which takes over a lock whose owner
 * is proven gone and otherwise refuses and leaves it in place. release removes the file only while
 * it still carries that lock's own record.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/random.h"
#include "git/head_lock.h"
#include "support/git_repo.h"
#include "process/process_probe.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using git::HeadLock;
using git::HeadLockOwner;

// lock is built from repo.path() and repo from dir, so the three members must stay in this order.
struct HeadLockTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::filesystem::path lock = repo.path() / ".git" / "HEAD.lock";

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
    }
    std::string read_lock() const { return read_text(lock); }
};

TEST_F(HeadLockTest, HoldsTheCheckoutAndReleasesExactly) {
    auto held = HeadLock::acquire(repo.path());
    ASSERT_TRUE(held) << held.error().message << " " << held.error().raw;
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the file's user alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_lock(), git::head_lock_owner_text(held->owner()));
    EXPECT_EQ(read_lock().back(), '\n');
    EXPECT_NE(repo.try_git({"switch", "-q", "-c", "other"}).code, 0);  // git cannot move HEAD meanwhile
    // The same process is not let in twice: its pid is alive and its first transaction is still
    // open, so the lock counts as held.
    auto second = HeadLock::acquire(repo.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Another Git operation is changing this checkout. Try again after it finishes.");
    ASSERT_TRUE(held->release());
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(HeadLockTest, LocksOfDeadOwnersAreRecoveredOthersKept) {
    // A child that exits leaves a pid that is proven gone.
    HeadLockOwner dead{static_cast<std::uint32_t>(finished_pid()), proc::birth_identity_text(1), uuid_v4(), uuid_v4()};
    write_text(lock, git::head_lock_owner_text(dead));
    auto recovered = HeadLock::acquire(repo.path());
    ASSERT_TRUE(recovered) << recovered.error().raw;
    ASSERT_TRUE(recovered->release());

    // This process, with another birth identity: the pid was reused.
    HeadLockOwner reused{static_cast<std::uint32_t>(::getpid()), proc::birth_identity_text(1), uuid_v4(), uuid_v4()};
    // The pid alone would make the owner look alive, since it is the running test. Only the
    // differing birth identity shows that the recorded process is gone.
    write_text(lock, git::head_lock_owner_text(reused));
    auto taken = HeadLock::acquire(repo.path());
    ASSERT_TRUE(taken) << taken.error().raw;
    ASSERT_TRUE(taken->release());

    // An empty message marks a lock that acquire is expected to recover instead of refusing.
    struct Case {
        char const* name;
        std::string content;
        std::string message;
    };
    // The first two contents are not exact owner records: a bare object id, and a record with one
    // key too many. Pid 0 and an empty birth identity single out no process, so the owner cannot
    // be proven gone. The last entry is the exception to the list's name: 0x7fffffff is
    // 2147483647, a pid expected to belong to no process, so its lock is recovered.
    std::vector<Case> kept = {
        {"git's own lock", "0123456789012345678901234567890123456789\n",
         "Another Git operation is changing this checkout. Try again after it finishes."},
        {"extra key", R"({"schemaVersion":1,"kind":"ravelthorn-guarded-git-transaction","ownerPid":1,)"
                      R"("ownerBirthIdentity":"b","ownerInstanceId":"00000000-0000-4000-8000-000000000000",)"
                      R"("transactionId":"00000000-0000-4000-8000-000000000001","x":1})",
         "Another Git operation is changing this checkout. Try again after it finishes."},
        {"pid 0", git::head_lock_owner_text(HeadLockOwner{0, "b", uuid_v4(), uuid_v4()}),
         "Another Git operation is changing this checkout. Try again after it finishes."},
        {"no birth identity", git::head_lock_owner_text(HeadLockOwner{1, "", uuid_v4(), uuid_v4()}),
         "Another Git operation is changing this checkout. Try again after it finishes."},
        {"dead pid",
         git::head_lock_owner_text(HeadLockOwner{0x7fffffffu, proc::birth_identity_text(1), uuid_v4(), uuid_v4()}),
         ""},
    };
    for (auto const& c : kept) {
        SCOPED_TRACE(c.name);
        write_text(lock, c.content);
        auto refused = HeadLock::acquire(repo.path());
        if (c.message.empty()) {  // recovered: its owner is proven gone
            ASSERT_TRUE(refused) << refused.error().raw;
            ASSERT_TRUE(refused->release());
            continue;
        }
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.message);
        // A refused acquire must leave the other owner's file unchanged, byte for byte.
        EXPECT_EQ(read_lock(), c.content);
    }
}

// Another process's lock is kept while that process lives, and recovered
// once it was killed without releasing it.
TEST_F(HeadLockTest, AKilledOwnersLockIsRecoveredAndALiveOnesKept) {
    pid_t child = 0;
    // The child has to outlive the first acquire. The 30 seconds also bound how long it stays
    // around if an assertion ends the test early.
    char const* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The record needs the child's real birth identity. With a made-up one the lock would be taken
    // for that of a reused pid and recovered while the child still runs.
    auto birth = proc::birth_identity_with_retry(child);
    ASSERT_TRUE(birth);
    std::string const record =
        git::head_lock_owner_text(HeadLockOwner{static_cast<std::uint32_t>(child), *birth, uuid_v4(), uuid_v4()});
    write_text(lock, record);
    auto refused = HeadLock::acquire(repo.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Another Git operation is changing this checkout. Try again after it finishes.");
    EXPECT_EQ(read_lock(), record);
    ::kill(child, SIGKILL);
    // A killed child keeps its pid as a zombie until it is reaped, so waitpid must come before the
    // next acquire for the owner to be gone.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto recovered = HeadLock::acquire(repo.path());
    ASSERT_TRUE(recovered) << recovered.error().raw;
    // The file exists again, now with the new owner's record in place of the child's.
    EXPECT_NE(read_lock(), record);
    ASSERT_TRUE(recovered->release());
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(HeadLockTest, OnlyABoundedRegularFileIsRead) {
    auto const raw = lock.string() + " is not a bounded regular Ravelthorn lock file";
    // Each case puts something at the lock path that must be turned down for its size or type. The
    // link's target is a small regular file, so the check has to look at the link itself and not
    // follow it.
    std::vector<std::pair<char const*, std::function<void()>>> const cases = {
        {"oversized", [&] { write_text(lock, std::string(4097, ' ')); }},
        {"directory", [&] { std::filesystem::create_directory(lock); }},
        {"link", [&] {
             write_text(dir / "elsewhere", "x");
             std::filesystem::create_symlink(dir / "elsewhere", lock);
         }},
    };
    for (auto const& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        // Clears what the previous case left behind; remove_all also takes a directory, and
        // removes a link without touching its target.
        std::filesystem::remove_all(lock);
        prepare();
        auto read = git::read_head_lock_owner(lock);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().raw, raw);
        EXPECT_FALSE(HeadLock::acquire(repo.path()));
        // symlink_status does not follow links, so this shows that the link itself survived the
        // refused acquire.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(lock)));
    }
    std::filesystem::remove_all(lock);
}

TEST_F(HeadLockTest, ReleaseKeepsALockThatChangedOwner) {
    auto held = HeadLock::acquire(repo.path());
    ASSERT_TRUE(held);
    HeadLockOwner someone = held->owner();
    // Only lock_id changes, while pid and birth identity still match this process. release
    // therefore has to compare more than the process before it deletes the file.
    someone.lock_id = uuid_v4();
    write_text(lock, git::head_lock_owner_text(someone));
    auto released = held->release();
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().message, "The checkout lock changed ownership and was preserved.");
    EXPECT_TRUE(std::filesystem::exists(lock));
    // The record names this process and a transaction that is no longer
    // registered, so the next acquisition recovers it.
    auto next = HeadLock::acquire(repo.path());
    EXPECT_TRUE(next) << next.error().raw;
}

}  // namespace
}  // namespace ravel::test
