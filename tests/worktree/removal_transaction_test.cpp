/*
 * Exercises the removal of a worktree checkout from preview to recovery. A removal checks the
 * checkout, writes an intent record, moves the checkout into `.cleanup-staging`, proves it again
 * there, renames it once more, deletes it and prunes its registration. The first tests call these
 * steps directly and compare the outcome with what is left on disk and in git's registry. The
 * later ones kill a removal at a chosen git command or deletion, run the recovery of the next
 * start, and check that the record is settled and that the checkout is either gone or back. The
 * last one leaves no room for the record and expects nothing to move.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "git/write_intent.h"
#include "support/failing_git.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "support/unlink_kill.h"
#include "support/whole_second_volume.h"
#include "worktree/removal_recovery.h"
#include "worktree/removal_transaction.h"
#include "worktree/worktree_sweep.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using test::LogCapture;
using test::write_text;
using Outcome = WorktreeSweepOutcome;

struct RemovalTransactionTest : test::WorktreeFixture {
    // Commits a file that holds its own name. The branch then has a commit the project lacks,
    // which is what makes a checkout count as unmerged.
    void commit_in(std::filesystem::path const& wt, std::string const& file) {
        write_text(wt / file, file);
        git_in(wt, {"add", file});
        git_in(wt, {"commit", "-q", "-m", file});
    }
    // Looks for the path as a substring of git's listing, so checkouts that exist together in a
    // test need names that do not begin one another: a path ending in `c1` would also be found in
    // one ending in `c10`.
    bool registered(std::filesystem::path const& wt) {
        return git_in(project(), {"worktree", "list", "--porcelain"}).find(wt.string()) != std::string::npos;
    }
};

TEST_F(RemovalTransactionTest, UserConfirmedReclaimRemovesOnlyARedundantCheckout) {
    // With installed dependencies in the project and its package files committed, checkouts share
    // the project's node_modules through a link. The removal then has to drop the link and leave
    // its target.
    std::filesystem::create_directories(project() / "node_modules" / "dep");
    repo->write("package.json", "{}\n");
    repo->write("package-lock.json", "{}\n");
    repo->commit_all("deps");
    auto clean = checkout("clean");
    auto dirty = checkout("dirty");
    auto ahead = checkout("ahead");
    // Build output under `dist` does not hold a checkout back, while the changed tracked file in
    // `dirty` does.
    write_text(clean / "dist" / "out.js", "regenerable");
    write_text(dirty / "a.txt", "uncommitted");
    commit_in(ahead, "new.txt");

    struct Case {
        std::filesystem::path path;
        // The forecast only: the preflight deletes nothing, so `clean` is answered Removed here
        // and is still there to be reclaimed further down.
        Outcome preflight;
    } const cases[] = {{clean, Outcome::Removed}, {dirty, Outcome::KeptDirty}, {ahead, Outcome::KeptUnmerged},
                       {root / "missing", Outcome::Skipped}, {project(), Outcome::Skipped}};
    for (auto const& c : cases)
        EXPECT_EQ(preflight_redundant_worktree_with_authority(project(), c.path, std::nullopt,
                                                              CleanupAuthority::UserConfirmed),
                  c.preflight)
            << c.path;

    // The user's consent does not override the checks: uncommitted or unmerged work is kept even
    // when the removal was confirmed.
    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), dirty, "dirty"), Outcome::KeptDirty);
    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), ahead, "ahead"), Outcome::KeptUnmerged);
    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), clean, "clean"), Outcome::Removed);
    EXPECT_FALSE(std::filesystem::exists(clean));
    EXPECT_FALSE(registered(clean));
    EXPECT_TRUE(std::filesystem::exists(project() / "node_modules" / "dep"));  // the shared target stays
    EXPECT_TRUE(std::filesystem::exists(dirty / "a.txt"));
    EXPECT_TRUE(registered(ahead));
    // Nothing is left in the staging area; the repository folder still holds the others.
    EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
}

TEST_F(RemovalTransactionTest, AutomaticAuthorityNeverRemoves) {
    auto wt = checkout("s1");
    LogCapture log;
    // The checkout is clean and would go under the user's authority, so these answers come from
    // the Automatic authority alone. The three sweep calls and the preflight agree on it.
    EXPECT_EQ(sweep_worktree(project(), wt), Outcome::KeptDebris);
    EXPECT_EQ(sweep_worktree_with_lifecycle_held(project(), wt), Outcome::KeptDebris);
    EXPECT_EQ(sweep_worktree_if_redundant_with_lifecycle_held(project(), wt, "s1"), Outcome::KeptDebris);
    EXPECT_EQ(preflight_redundant_worktree_with_authority(project(), wt, std::nullopt, CleanupAuthority::Automatic),
              Outcome::KeptDebris);
    EXPECT_TRUE(log.contains("kept fail-closed (Automatic)"));
    EXPECT_TRUE(std::filesystem::exists(wt / "a.txt"));
    // A path that does not exist is Skipped, not KeptDebris: there is nothing to keep.
    EXPECT_EQ(sweep_worktree(project(), root / "gone"), Outcome::Skipped);
    // The sweep preview: a clean checkout may go, leftovers only when empty.
    EXPECT_EQ(preflight_worktree_sweep(project(), wt), Outcome::Removed);
    // Folders that hold only empty folders count as empty, however deep; a single file below them,
    // as written next, turns the answer into KeptDebris.
    std::filesystem::create_directories(root / "left" / "a" / "b");
    EXPECT_EQ(preflight_worktree_sweep(project(), root / "left"), Outcome::Removed);
    write_text(root / "left" / "a" / "f", "x");
    EXPECT_EQ(preflight_worktree_sweep(project(), root / "left"), Outcome::KeptDebris);
}

TEST_F(RemovalTransactionTest, RefusalsBeforeTheMoveChangeNothing) {
    auto wt = checkout("s1");
    std::filesystem::create_directories(root / "alias");
    // The link leads to a registered checkout that could be removed by its own path. It is refused
    // all the same, because the path given is itself a link.
    std::filesystem::create_symlink(wt, root / "alias" / "link");
    std::filesystem::create_directories(root / "plain");
    // Registered with git, but made by hand outside the folder that holds the managed checkouts,
    // so it is not the removal's to take.
    git_in(project(), {"worktree", "add", "-q", "-b", "mine", (dir / "mine").string()});
    for (auto const& path : {project(), dir / "mine", root / "plain", root / "alias" / "link"})
        EXPECT_EQ(remove_registered_worktree_atomically(project(), path, std::nullopt, CleanupAuthority::UserConfirmed),
                  Outcome::KeptDebris)
            << path;
    EXPECT_TRUE(std::filesystem::exists(wt / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "mine" / "a.txt"));
    // The identity is taken of the path itself without following it, so a link is an error even
    // when its target is a directory.
    EXPECT_EQ(cleanup_directory_identity(root / "alias" / "link").error(),
              "Cleanup root is not a regular directory: " + (root / "alias" / "link").string());
}

TEST_F(RemovalTransactionTest, AFailedProofMovesTheCheckoutBack) {
    auto wt = checkout("s1");
    std::string head = git_in(wt, {"rev-parse", "HEAD"});
    // A link out of the checkout makes the proof answer KeptDebris, where the ordinary new file
    // further down gives KeptDirty.
    std::filesystem::create_symlink("/", wt / "escape");
    LogCapture log;
    // Straight to the transaction: the proof on the moved copy refuses.
    EXPECT_EQ(remove_registered_worktree_atomically(project(), wt, std::nullopt, CleanupAuthority::UserConfirmed),
              Outcome::KeptDebris);
    EXPECT_TRUE(std::filesystem::is_symlink(wt / "escape"));
    // The way back has to restore git's registry as well as the folder: the checkout is listed at
    // its old path and its HEAD still resolves.
    EXPECT_TRUE(registered(wt));
    EXPECT_EQ(git_in(wt, {"rev-parse", "HEAD"}), head);
    EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
    EXPECT_FALSE(log.contains("could not be restored")) << log.text();

    // Work made after the preview is found on the moved copy too.
    std::filesystem::remove(wt / "escape");
    // The link was removed first, so that this file alone decides the answer.
    write_text(wt / "late.txt", "late work");
    EXPECT_EQ(remove_registered_worktree_atomically(project(), wt, std::nullopt, CleanupAuthority::UserConfirmed),
              Outcome::KeptDirty);
    EXPECT_EQ(test::read_text(wt / "late.txt"), "late work");

    // A revalidation against a registration that changed since it was read.
    auto before = registered_linked_worktree(project(), wt);
    ASSERT_TRUE(before);
    // Only the copy of the registration is altered; the checkout stays as it is. `late.txt` is
    // still uncommitted, so KeptDebris rather than KeptDirty shows that the changed registration
    // decides.
    before->head_sha = std::string(40, '0');
    EXPECT_EQ(registered_cleanup_revalidation(project(), wt, *before, std::nullopt, CleanupAuthority::UserConfirmed)
                  .error(),
              Outcome::KeptDebris);
}

TEST_F(RemovalTransactionTest, TreeDeletionNeverFollowsLinks) {
    std::filesystem::create_directories(dir / "outside");
    write_text(dir / "outside" / "keep.txt", "keep");
    std::filesystem::create_directories(dir / "victim" / "sub");
    write_text(dir / "victim" / "sub" / "f", "x");
    // The link sits one level down, so it is met while the tree is being walked. It has to be
    // unlinked as an entry, and `keep.txt` behind it has to survive.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "victim" / "sub" / "link");
    // Taken before the deletion and handed to it, which ties the deletion to this very directory
    // and not to whatever later stands at the path.
    auto identity = cleanup_directory_identity(dir / "victim");
    ASSERT_TRUE(identity);
    EXPECT_TRUE(remove_directory_tree(dir / "victim", *identity));
    EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
    EXPECT_EQ(test::read_text(dir / "outside" / "keep.txt"), "keep");
    // A directory with another identity than the one proven is not deleted.
    std::filesystem::create_directories(dir / "victim" / "inside");
    // `outside` exists at the same time as the new `victim`, so the two identities differ. The
    // refusal comes before any content is deleted, as `inside` is still there.
    EXPECT_FALSE(remove_directory_tree(dir / "victim", cleanup_directory_identity(dir / "outside").value()));
    EXPECT_TRUE(std::filesystem::exists(dir / "victim" / "inside"));
}

// The instance that reclaims a checkout until the interposed git kills it.
// Skipped unless started by WorktreeFixture::reclaim_killed_at.
TEST(WorktreeRemovalKilledInstance, ReclaimsUntilKilled) {
    // In an ordinary run of the suite the variable is not set, and this test steps aside.
    char const* checkout = std::getenv("RAVEL_REMOVAL_CHILD_CHECKOUT");
    if (!checkout) GTEST_SKIP() << "started only by the killed-removal tests";
    ::setenv("RAVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
    (void)reclaim_worktree_with_user_consent(std::getenv("RAVEL_REMOVAL_CHILD_PROJECT"), checkout,
                                             std::string(std::getenv("RAVEL_REMOVAL_CHILD_BRANCH")));
    // Reached only when the reclaim returned, which means that the kill never came.
    FAIL() << "the interposed git did not stop this instance";
}

// The instance puts its own process id in this variable before it reclaims, and the shell started
// by the interposed git inherits it. Signal 9 cannot be caught, so no destructor or clean-up of
// the instance runs, as in a real crash.
constexpr char kKill[] = "kill -9 \"$RAVEL_TEST_VICTIM\"";
// Kills the instance before git runs, and git does not run.
std::string const kKillFirst = std::string(kKill) + "; exit 1";

// For each case a fresh checkout is reclaimed by an instance that is killed at `step`, `meanwhile`
// changes the disk as the user or git might have, and the recovery runs. The log, the records, the
// staging area and git's registry are then compared with the end the case expects.
TEST_F(RemovalTransactionTest, ARemovalKilledAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
    auto const staging = root / ".cleanup-staging";
    // The user's own entry there is never touched.
    write_text(staging / "mine" / "notes.txt", "mine");
    struct Case {
        char const* name;
        // The git command to wait for, then the shell to run before it and the shell to run after
        // it. Thus "worktree move" with the kill in second place dies with the checkout unmoved,
        // and in third place with it staged.
        test::GitInterposer::Step step;
        // What else happened to the staged checkout before the next start.
        std::function<void(std::filesystem::path const& checkout, std::filesystem::path const& staged)> meanwhile;
        // True when the checkout must be gone and unregistered. False when one must stand at its
        // path with its branch, be it the old one moved back or the user's new one.
        bool removed;
        // A file made in the checkout after its proof, kept at its own path.
        std::optional<std::string> kept = std::nullopt;
        std::string told = {};  // how the log says it ended
    };
    // Declared ahead of the table because one case's lambda captures it by reference. The loop
    // sets it before that lambda runs; a copy taken here would still be empty.
    std::string branch;  // the case's
    // The first two cases die at the same point and leave the same kind of record. They differ
    // only in where the folder is, since the second renames it without git's registry following,
    // so the recovery has to look at the disk and not at the record alone.
    std::vector<Case> const cases = {
        {"killed before the move", {"worktree move", kKillFirst, ""}, nullptr, false, std::nullopt,
         "nothing of it is left"},
        {"moved by git, not yet recorded by it", {"worktree move", kKillFirst, ""},
         [](auto const& checkout, auto const& staged) { std::filesystem::rename(checkout, staged); }, false,
         std::nullopt, "it is taken back: the checkout is back at"},
        {"staged", {"worktree move", "", kKill}, nullptr, true, std::nullopt, "it is finished: "},
        {"staged, then work appeared in it", {"worktree move", "", kKill},
         [](auto const&, auto const& staged) { write_text(staged / "late.txt", "late work"); }, false, std::nullopt,
         "as it holds changes of the user's that are not committed"},
        {"staged, then a committed file edited in it", {"worktree move", "", kKill},
         [](auto const&, auto const& staged) { write_text(staged / "a.txt", "edited in the staged checkout"); },
         false, std::nullopt, "as it holds changes of the user's that are not committed"},
        {"set aside and half deleted", {"worktree move", "", kKill},
         [](auto const&, auto const& staged) {
             // Repeats by hand what a removal does after its proof: rename the staged checkout to
             // its removal path, then start deleting. With `a.txt` gone, the expected end is a
             // finished removal and not a return.
             auto const doomed = removal_path_for(staged);
             std::filesystem::rename(staged, doomed);
             std::filesystem::remove(doomed / "a.txt");
         },
         true, std::nullopt, "was cut short while it deleted the checkout; it is finished"},
        {"set aside and half deleted, work made in it meanwhile", {"worktree move", "", kKill},
         [](auto const&, auto const& staged) {
             auto const doomed = removal_path_for(staged);
             std::filesystem::rename(staged, doomed);
             std::filesystem::remove(doomed / "a.txt");
             // This file was not there when the proof was made, so it is the user's: it is kept at
             // the checkout's path while the rest goes.
             write_text(doomed / "late" / "notes.txt", "late work");
         },
         true, "late/notes.txt", "the user's changes are kept as the user has them: late/notes.txt (kept in"},
        // The user's new checkout at the same path is none of the removal's,
        // and the line says so.
        {"set aside and half deleted, then pruned by the user's git and added anew at its path",
         {"worktree move", "", kKill},
         [&](auto const& checkout, auto const& staged) {
             // The registration still points to the staged path, which the rename leaves empty, so
             // the prune drops it and the branch is free to be added again. The recovery must then
             // leave the new checkout alone.
             auto const doomed = removal_path_for(staged);
             std::filesystem::rename(staged, doomed);
             std::filesystem::remove(doomed / "a.txt");
             git_in(project(), {"worktree", "prune"});
             git_in(project(), {"worktree", "add", "-q", checkout.string(), branch});
         },
         false, std::nullopt,
         "was cut short while it deleted the checkout, and a checkout git registers stands at "},
        {"deleted, its registration left", {"worktree prune", kKillFirst, ""}, nullptr, true, std::nullopt,
         "nothing of it is left"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        branch = "c" + std::to_string(n++);
        auto const wt = checkout(branch);
        reclaim_killed_at(c.step, wt, branch);
        // A fatal assertion inside a helper leaves only that helper, so the test has to ask for it
        // before it goes on.
        ASSERT_FALSE(HasFatalFailure());
        auto records = git::read_write_intents(kWorktreeRemovalWriteKind);
        // Exactly one: the killed removal left its record, and the records of the earlier rounds
        // were settled.
        ASSERT_EQ(records.size(), 1u);
        // The staged path is read from the record, which is also what the recovery has to go by.
        std::filesystem::path const staged = records[0].details["target"].get<std::string>();
        if (c.meanwhile) c.meanwhile(wt, staged);

        test::LogCapture log;
        auto report =
            git::recover_interrupted_writes({{std::string(kWorktreeRemovalWriteKind), recover_interrupted_worktree_removal}});
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_TRUE(log.contains("the removal of the checkout " + wt.string())) << log.text();
        EXPECT_TRUE(log.contains(c.told)) << log.text();
        EXPECT_TRUE(git::read_write_intents(kWorktreeRemovalWriteKind).empty());
        // The user's `mine` entry stays in the staging area throughout, so the check is for that
        // one name and not for an empty folder.
        std::vector<std::string> left;
        for (auto const& e : std::filesystem::directory_iterator(staging)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"mine"});
        EXPECT_EQ(test::read_text(staging / "mine" / "notes.txt"), "mine");
        EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}).find(".cleanup-staging"), std::string::npos);
        if (c.kept) {
            EXPECT_EQ(test::read_text(wt / *c.kept), "late work");
            // What stands at the path is a plain folder with the kept file, no longer a checkout:
            // git's link file is gone along with the registration.
            EXPECT_FALSE(std::filesystem::exists(wt / ".git"));
            EXPECT_FALSE(registered(wt));
            git_in(project(), {"branch", "-D", branch});
        } else if (c.removed) {
            EXPECT_FALSE(std::filesystem::exists(wt));
            EXPECT_FALSE(registered(wt));
            // Nothing holds the branch any more.
            git_in(project(), {"branch", "-D", branch});
        } else {
            EXPECT_TRUE(std::filesystem::exists(wt / "a.txt"));
            EXPECT_TRUE(registered(wt));
            EXPECT_EQ(git_in(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
            // The case's name selects the extra check: "work" in it means that `late.txt` must
            // have survived, "edited" that `a.txt` must hold the edit. Renaming a case can
            // therefore drop its check without a failure.
            if (c.meanwhile && std::string(c.name).find("work") != std::string::npos)
                EXPECT_EQ(test::read_text(wt / "late.txt"), "late work");
            if (c.meanwhile && std::string(c.name).find("edited") != std::string::npos)
                EXPECT_EQ(test::read_text(wt / "a.txt"), "edited in the staged checkout");
        }
    }
}

// A removal killed before it pruned the deleted checkout's registration: the
// next start prunes it from git's registry only; where "worktree list" gives
// no answer the record waits for a later pass, nothing pruned.
TEST_F(RemovalTransactionTest, ThePruneLeftByAKilledRemovalWaitsForGitsRegistry) {
    auto const wt = checkout("left");
    reclaim_killed_at({"worktree prune", kKillFirst, ""}, wt, "left");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(git::read_write_intents(kWorktreeRemovalWriteKind).size(), 1u);
    // Taken after the kill, so it still lists the deleted checkout; the failed pass has to leave
    // exactly this listing.
    std::string const before = git_in(project(), {"worktree", "list", "--porcelain"});
    auto const recover = [] {
        return git::recover_interrupted_writes(
            {{std::string(kWorktreeRemovalWriteKind), recover_interrupted_worktree_removal}});
    };
    {
        // Git fails only inside this block. The second call of `recover` below meets a working git
        // and the same record.
        test::FailingGit failing(dir / "failing");
        failing.fail("worktree list", test::GitFailure::Killed);
        auto report = recover();
        EXPECT_EQ(report.later, 1u) << report.describe();
    }
    // The record must outlive the failed pass, since it is what makes the next pass try the prune
    // again.
    EXPECT_EQ(git::read_write_intents(kWorktreeRemovalWriteKind).size(), 1u);
    EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}), before);
    auto report = recover();
    EXPECT_EQ(report.settled, 1u) << report.describe();
    EXPECT_FALSE(registered(wt));
}

// A removal killed while it empties the checkout's folders (here its own
// installed dependencies), at each of these steps, then the next start: the
// checkout is gone and git knows it no more, and of all it held only what
// the user made in it during the removal is kept, at its own path. Deleting
// the removal's entries moved its folders' times; that is no work of the user's.
struct KilledWhileEmptyingFoldersTest : RemovalTransactionTest {
    // Runs the whole table on the file system the checkouts are on at the time, so that both tests
    // below can share it. Each round starts with no record pending and an empty staging area, and
    // leaves them so.
    void kill_at_each_step() {
        struct Case {
            char const* name;
            // The deletion at which the process dies. In the second case that is the removal of
            // `pkg-1` from node_modules, when its files are gone and its folder still stands.
            test::UnlinkStep step;
            std::string user;  // shell, in the moved checkout right after its proof
            std::set<std::string> kept;
        };
        // The first four kill points go from the inside outwards: within a package, at the
        // package, at node_modules, at the checkout's own folder. The last repeats the second with
        // files that the user made after the proof.
        Case const cases[] = {
            {"a package partly emptied", {".removing/node_modules/pkg-1", "", false, 2}, "", {}},
            {"a package emptied, before its own removal", {".removing/node_modules", "pkg-1", true, 1}, "", {}},
            {"the dependencies emptied, before their own removal", {".removing", "node_modules", true, 1}, "", {}},
            {"everything deleted but the checkout's folder", {".cleanup-staging", ".removing", true, 1}, "", {}},
            {"a package emptied, the user's files made meanwhile", {".removing/node_modules", "pkg-1", true, 1},
             "echo late > late.txt; echo mine > node_modules/pkg-2/mine.js",
             {"late.txt", "node_modules/pkg-2/mine.js"}},
        };
        int n = 0;
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            std::string const branch = "e" + std::to_string(n++);
            auto const wt = checkout(branch);
            // Gives the checkout dependencies of its own, nine files in three folders, instead of
            // a link to the project's. The removal has to empty these folders one by one, which is
            // where the kills land.
            for (char const* package : {"pkg-1", "pkg-2", "pkg-3"})
                for (char const* file : {"index.js", "lib.js", "package.json"})
                    write_text(wt / "node_modules" / package / file, std::string(package) + file);
            test::ChildEnd end;
            {
                // The shell acts only where git runs inside the staging area, so the status checks
                // at the checkout's own path pass without the user's files being made.
                std::string const shell = "case \"$PWD\" in */.cleanup-staging/*) " + c.user + " ;; esac";
                std::vector<test::GitInterposer::Step> steps;
                // Given four times because the first status calls are the preflight's; a later one
                // is the proof on the moved checkout. A case without a user's action installs no
                // step at all.
                if (!c.user.empty()) steps.assign(4, {"status --porcelain=v1", "", shell});
                test::GitInterposer user(dir / ("interposer-" + branch), steps);
                // The reclaim runs in a child process, so the kill ends that child and this test
                // goes on to inspect what it left.
                end = test::kill_at_unlink([&] { (void)reclaim_worktree_with_user_consent(project(), wt, branch); },
                                           c.step);
            }
            ASSERT_TRUE(end.killed()) << "exit " << end.exit_code;
            ASSERT_EQ(git::read_write_intents(kWorktreeRemovalWriteKind).size(), 1u);

            // The interposer went out of scope with the block above, so the recovery runs without
            // the user's shell making new files.
            auto report = git::recover_interrupted_writes(
                {{std::string(kWorktreeRemovalWriteKind), recover_interrupted_worktree_removal}});
            EXPECT_EQ(report.settled, 1u) << report.describe();
            EXPECT_TRUE(git::read_write_intents(kWorktreeRemovalWriteKind).empty());
            if (c.kept.empty()) {
                EXPECT_FALSE(std::filesystem::exists(wt)) << test::entries_below(wt).size() << " entries left";
            } else {
                EXPECT_EQ(test::entries_below(wt), c.kept);
                // Only one case keeps anything, and it has this file; `echo` adds the newline.
                EXPECT_EQ(test::read_text(wt / "late.txt"), "late\n");
                std::filesystem::remove_all(wt);
            }
            EXPECT_FALSE(registered(wt));
            EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
            // Git will not delete a branch that a worktree has checked out, so this also relies on
            // the registration being gone.
            git_in(project(), {"branch", "-D", branch});
        }
    }
};

TEST_F(KilledWhileEmptyingFoldersTest, TheCheckoutEndsGoneKeepingOnlyTheUsersFiles) { kill_at_each_step(); }

// With times kept to the second, the user's write and the removal's own deletions can carry the
// same time, so a folder's or file's time alone cannot tell whose change it was.
TEST_F(KilledWhileEmptyingFoldersTest, OnAFileSystemOfWholeSecondTimesToo) {
    // Mounted before the first checkout is made, and kept until the test returns because `volume`
    // is a local. The size, 64u << 20, comes to 67,108,864.
    test::WholeSecondVolume const volume(dir / "ext4.img", dir / "rh", 64u << 20);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    kill_at_each_step();
}

TEST_F(RemovalTransactionTest, WithoutRoomForItsRecordTheRemovalMovesNothing) {
    auto wt = checkout("full");
    // A volume of its own for the application data. The checkout stays outside it, so filling it
    // up can make the record fail but not the move.
    test::SmallVolume const volume(dir / "full-data", 256u << 10);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    auto const& data = volume.path();
    ::setenv("RAVELTHORN_APP_DATA_DIR", data.c_str(), 1);
    // Without this the record would be written and the removal would simply succeed.
    ASSERT_TRUE(volume.fill_leaving(0));

    LogCapture log;
    // The record comes before the move because the recovery finds an interrupted removal by it: a
    // checkout moved without one would stay in the staging area after a crash. So a record that
    // cannot be written stops the removal.
    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), wt, "full"), Outcome::KeptDebris);
    EXPECT_TRUE(log.contains("Couldn't record the Git write before starting it. Nothing was changed.")) << log.text();
    EXPECT_TRUE(registered(wt));
    EXPECT_EQ(test::read_text(wt / "a.txt"), "a\n");
    EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));

    // With room again the same call goes through, so the refused attempt left nothing behind that
    // stands in its way.
    std::filesystem::remove(data / "filler");
    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), wt, "full"), Outcome::Removed);
    EXPECT_FALSE(std::filesystem::exists(wt));
}

}  // namespace
}  // namespace ravel::worktree
