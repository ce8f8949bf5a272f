#include "orchestration/gates/review_snapshots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::orchestration {
namespace {

namespace fs = std::filesystem;
using ravel::test::GitRepo;
using ravel::test::TempDir;

constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The record of the snapshot of session kSession, for commit of repo, in the
// root below temp_dir.
ReviewSnapshotCleanup snapshot_record(GitRepo const& repo, fs::path const& temp_dir, std::string const& commit) {
    return {fs::canonical(repo.path()).string(), review_snapshot_path_in(kSession, temp_dir).value(), commit};
}

mode_t mode_of(fs::path const& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(ReviewSnapshotRoot, IsCreatedPrivateRepairedWhenOpenAndRefusedWhenALink) {
    TempDir tmp;
    auto root = canonical_review_snapshot_root(tmp.path());
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, fs::canonical(tmp.path()) / "ravelthorn-orchestration-reviews");
    EXPECT_EQ(mode_of(*root), 0700u);
    ::chmod(root->c_str(), 0755);
    ASSERT_TRUE(canonical_review_snapshot_root(tmp.path()));
    EXPECT_EQ(mode_of(*root), 0700u);

    TempDir linked;
    fs::create_directory(linked / "elsewhere");
    fs::create_directory_symlink(linked / "elsewhere", linked / "ravelthorn-orchestration-reviews");
    EXPECT_EQ(canonical_review_snapshot_root(linked.path()).error(),
              "Review snapshot root is a symbolic link or Windows reparse point");
    TempDir filed;
    ravel::test::write_text(filed / "ravelthorn-orchestration-reviews", "x");
    EXPECT_EQ(canonical_review_snapshot_root(filed.path()).error(), "Review snapshot root is not a directory");
}

TEST(ReviewSnapshotRoot, OnlyTheCanonicalUuidNameUnderTheRootIsASnapshot) {
    TempDir tmp;
    fs::path const root = canonical_review_snapshot_root(tmp.path()).value();
    fs::create_directory(root / "a1b2c3d4-0000-4000-8000-000000000001");
    ravel::test::write_text(root / "a1b2c3d4-0000-4000-8000-000000000002", "x");
    fs::create_directory_symlink(tmp.path(), root / "a1b2c3d4-0000-4000-8000-000000000003");
    struct Case {
        fs::path target;
        std::string want;
    };
    Case const cases[] = {
        {root / "a1b2c3d4-0000-4000-8000-000000000001", "exists"},
        {root / std::string(kSession), "absent"},
        {root / "A1B2C3D4-0000-4000-8000-000000000001", "Review snapshot cleanup target is outside the managed root"},
        {root / "a1b2c3d4000040008000000000000001", "Review snapshot cleanup target is outside the managed root"},
        {root / "not-a-uuid", "Review snapshot cleanup target has an invalid UUID name"},
        {tmp / std::string(kSession), "Review snapshot cleanup target is outside the managed root"},
        {root / "a1b2c3d4-0000-4000-8000-000000000002", "Review snapshot target is not a directory"},
        {root / "a1b2c3d4-0000-4000-8000-000000000003",
         "Review snapshot target is a symbolic link or Windows reparse point"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target.string());
        auto got = validate_review_snapshot_target_in(c.target, tmp.path());
        EXPECT_EQ(got ? (*got ? "exists" : "absent") : got.error(), c.want);
    }
    EXPECT_EQ(review_snapshot_path_in("nope", tmp.path()).error(), "Review session id must be a valid UUID");
    EXPECT_EQ(review_snapshot_path_in("{0F8FAD5B-D9CB-469F-A165-70867728950E}", tmp.path()).value(),
              (root / std::string(kSession)).string());
}

TEST(ReviewSnapshot, IsADetachedCleanCopyAndItsRemovalLeavesOtherCheckoutsRegistered) {
    ravel::test::isolate_git_config();
    TempDir dir;
    TempDir tmp;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "one\n");
    std::string const first = repo.commit_all("one");
    repo.write("a.txt", "two\n");
    repo.commit_all("two");
    // A checkout of the user's whose folder is away for the moment.
    repo.git({"worktree", "add", "-q", (dir / "away").string(), "-b", "side"});
    fs::rename(dir / "away", dir / "moved");

    ReviewSnapshotCleanup const record = snapshot_record(repo, tmp.path(), first);
    ASSERT_TRUE(create_review_snapshot_in(record, first, tmp.path()));
    EXPECT_EQ(ravel::test::read_text(fs::path(record.snapshot_path) / "a.txt"), "one\n");
    EXPECT_EQ(GitRepo(record.snapshot_path, false).git({"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
    EXPECT_EQ(create_review_snapshot_in(record, first, tmp.path()).error(),
              "Review snapshot path already exists: " + record.snapshot_path);

    ASSERT_TRUE(cleanup_review_snapshot_in(record, tmp.path()));
    EXPECT_FALSE(fs::exists(record.snapshot_path));
    std::string const listed = repo.git({"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.find(record.snapshot_path), std::string::npos);
    EXPECT_NE(listed.find((dir / "away").string()), std::string::npos);
    EXPECT_TRUE(fs::exists(repo.path() / ".git" / "worktrees" / "away" / "HEAD"));
    // Removing what is gone is still a success.
    EXPECT_TRUE(cleanup_review_snapshot_in(record, tmp.path()));

    // A snapshot directory deleted behind git's back loses its registration too.
    ASSERT_TRUE(create_review_snapshot_in(record, first, tmp.path()));
    fs::remove_all(record.snapshot_path);
    ASSERT_TRUE(cleanup_review_snapshot_in(record, tmp.path()));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(record.snapshot_path), std::string::npos);
    EXPECT_TRUE(fs::exists(repo.path() / ".git" / "worktrees" / "away" / "HEAD"));
}

// A snapshot git shows changed as soon as it is made (here by the
// repository's post-checkout hook; so does an end-of-line rule or a filter
// over the commit's files, while the checkout's index is racily clean) is
// refused as no clean copy, and goes again as it was made: nothing of it is
// left standing or registered for a later start to keep.
TEST(ReviewSnapshot, OneChangedFromTheStartIsRefusedAndLeavesNothing) {
    ravel::test::isolate_git_config();
    TempDir dir;
    TempDir tmp;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "one\n");
    std::string const commit = repo.commit_all("one");
    fs::path const hook = repo.path() / ".git" / "hooks" / "post-checkout";
    ravel::test::write_text(hook, "#!/bin/sh\necho made > made-at-checkout.txt\n");
    fs::permissions(hook, fs::perms::owner_all);

    ReviewSnapshotCleanup const record = snapshot_record(repo, tmp.path(), commit);
    auto const created = create_review_snapshot_in(record, commit, tmp.path());
    ASSERT_FALSE(created);
    EXPECT_FALSE(fs::exists(record.snapshot_path)) << created.error();
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(record.snapshot_path), std::string::npos);
    EXPECT_TRUE(cleanup_review_snapshot_in(record, tmp.path()));
}

// A cleanup whose look at git's registry gave no answer says so: it removes
// nothing it could not see, and a later cleanup finishes it.
TEST(ReviewSnapshot, ACleanupWhoseRegistryGaveNoAnswerSaysSoAndALaterOneFinishes) {
    ravel::test::isolate_git_config();
    TempDir dir;
    TempDir tmp;
    GitRepo repo(dir / "project");
    std::string const first = repo.commit_all("one");
    ReviewSnapshotCleanup const record = snapshot_record(repo, tmp.path(), first);
    ASSERT_TRUE(create_review_snapshot_in(record, first, tmp.path()));
    fs::remove_all(record.snapshot_path);
    {
        ravel::test::FailingGit failing(dir / "fake");
        failing.fail("worktree list --porcelain", ravel::test::GitFailure::Killed);
        auto cleaned = cleanup_review_snapshot_in(record, tmp.path());
        ASSERT_FALSE(cleaned);
        EXPECT_EQ(cleaned.error(),
                  "Cannot verify the review snapshot's registration: git worktree list --porcelain gave no answer: git "
                  "was ended by SIGKILL");
    }
    EXPECT_NE(repo.git({"worktree", "list", "--porcelain"}).find(record.snapshot_path), std::string::npos);
    ASSERT_TRUE(cleanup_review_snapshot_in(record, tmp.path()));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(record.snapshot_path), std::string::npos);
}

// The same review's snapshot made in another temporary folder (one an earlier
// start judged right) is not taken for removed where it is missing here: the
// cleanup names where it stands and leaves it registered. A registration of
// it whose folder is gone goes with the cleanup.
TEST(ReviewSnapshot, ASnapshotStandingElsewhereIsNeverTakenForRemoved) {
    ravel::test::isolate_git_config();
    TempDir dir;
    TempDir made_in;
    TempDir looked_in;
    GitRepo repo(dir / "project");
    std::string const first = repo.commit_all("one");
    ReviewSnapshotCleanup const made = snapshot_record(repo, made_in.path(), first);
    ReviewSnapshotCleanup const looked = snapshot_record(repo, looked_in.path(), first);
    ASSERT_TRUE(create_review_snapshot_in(made, first, made_in.path()));

    auto cleaned = cleanup_review_snapshot_in(looked, looked_in.path());
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error(), "Review snapshot " + std::string(kSession) + " stands at " + made.snapshot_path +
                                   ", not at " + looked.snapshot_path + " where it was looked for");
    EXPECT_TRUE(fs::is_directory(made.snapshot_path));
    EXPECT_NE(repo.git({"worktree", "list", "--porcelain"}).find(made.snapshot_path), std::string::npos);

    // Removed where it was made, its path names where that is.
    ASSERT_TRUE(cleanup_review_snapshot(made));
    EXPECT_FALSE(fs::exists(made.snapshot_path));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(made.snapshot_path), std::string::npos);

    ASSERT_TRUE(create_review_snapshot_in(made, first, made_in.path()));
    fs::remove_all(made.snapshot_path);
    ASSERT_TRUE(cleanup_review_snapshot_in(looked, looked_in.path()));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(made.snapshot_path), std::string::npos);
}

// A look at what stands at the path that git gave no answer for is no proof
// of the snapshot: the removal says so and leaves it, and a later one, with
// git answering, removes it.
TEST(ReviewSnapshot, ALookGitGaveNoAnswerForRemovesNothing) {
    ravel::test::isolate_git_config();
    TempDir dir;
    TempDir tmp;
    GitRepo repo(dir / "project");
    std::string const head = repo.commit_all("one");
    ReviewSnapshotCleanup const record = snapshot_record(repo, tmp.path(), head);
    ASSERT_TRUE(create_review_snapshot_in(record, head, tmp.path()));
    struct Row {
        char const* match;
        char const* command;
    };
    Row const rows[] = {
        {"--show-toplevel", "rev-parse --path-format=absolute --show-toplevel --absolute-git-dir --git-common-dir"},
        {"symbolic-ref", "symbolic-ref -q HEAD"},
        {"status --porcelain", "status --porcelain -z --untracked-files=normal --ignore-submodules=none"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.match);
        ravel::test::FailingGit failing(dir / "fake");
        failing.fail(row.match, ravel::test::GitFailure::Killed);
        auto cleaned = cleanup_review_snapshot_in(record, tmp.path());
        EXPECT_EQ(cleaned ? std::string("removed") : cleaned.error(),
                  fmt::format("Cannot tell what stands at review snapshot {}: git {} gave no answer: git was ended by "
                              "SIGKILL",
                              record.snapshot_path, row.command));
        EXPECT_TRUE(fs::is_directory(record.snapshot_path));
        EXPECT_NE(repo.git({"worktree", "list", "--porcelain"}).find(record.snapshot_path), std::string::npos);
    }
    ASSERT_TRUE(cleanup_review_snapshot_in(record, tmp.path()));
    EXPECT_FALSE(fs::exists(record.snapshot_path));
}

// What stands at a snapshot's path is removed only while it is the snapshot
// the review made, as it made it. A checkout of the user's made there again
// (on a new branch, or detached at the very commit of the snapshot), the
// user's work in the snapshot, a HEAD moved elsewhere, a clone or a folder
// of the user's stays whole and registered as it was, and the removal names
// what stands there. Ignored files go with the snapshot, as with git's own
// removal.
TEST(ReviewSnapshot, OnlyTheSnapshotAsTheReviewMadeItIsRemoved) {
    ravel::test::isolate_git_config();
    TempDir dir;
    TempDir tmp;
    GitRepo repo(dir / "project");
    repo.write("README.md", "hello\n");
    repo.write(".gitignore", "*.log\n");
    std::string const first = repo.commit_all("one");
    repo.write("README.md", "hello again\n");
    std::string const head = repo.commit_all("two");
    std::string const project = fs::canonical(repo.path()).string();

    struct Row {
        char const* name;
        std::function<void(std::string const& at)> change;
        std::string what;  // what the removal names ({}: the snapshot's path); empty: removed
    };
    auto const made_again = [&](std::vector<std::string> add) {
        return [&repo, add](std::string const& at) {
            repo.git({"worktree", "remove", "--force", at});
            std::vector<std::string> args{"worktree", "add", "-q"};
            args.insert(args.end(), add.begin(), add.end());
            args.insert(args.end() - 1, at);
            repo.git(args);
        };
    };
    auto const user_work = [](std::string const& at) {
        ravel::test::write_text(fs::path(at) / "README.md", "mine\n");
        ravel::test::write_text(fs::path(at) / "work.txt", "work\n");
    };
    Row const rows[] = {
        {"the user's checkout of a new branch",
         [&](std::string const& at) {
             made_again({"-b", "mine", "HEAD"})(at);
             user_work(at);
         },
         "a checkout of branch mine"},
        {"the user's detached checkout at HEAD",
         [&](std::string const& at) {
             made_again({"--detach", "HEAD"})(at);
             user_work(at);
         },
         fmt::format("a detached checkout at {} that carries no mark of the snapshot the review made", head)},
        {"the user's work in the snapshot", user_work,
         "a checkout with uncommitted changes or untracked files (README.md, work.txt)"},
        {"an untracked file the configuration hides from git status",
         [&](std::string const& at) {
             repo.git({"config", "status.showUntrackedFiles", "no"});
             ravel::test::write_text(fs::path(at) / "work.txt", "work\n");
         },
         "a checkout with uncommitted changes or untracked files (work.txt)"},
        {"the snapshot moved to another commit",
         [&](std::string const& at) { GitRepo(at, false).git({"checkout", "-q", "--detach", first}); },
         fmt::format("a detached checkout at {}, not at {} the review recorded", first, head)},
        {"a clone of the project",
         [&](std::string const& at) {
             repo.git({"worktree", "remove", "--force", at});
             repo.git({"clone", "-q", project, at});
         },
         "a checkout of another repository ({}/.git)"},
        {"a folder of the user's",
         [&](std::string const& at) {
             repo.git({"worktree", "remove", "--force", at});
             ravel::test::write_text(fs::path(at) / "work.txt", "work\n");
         },
         "a folder that is no checkout of " + project},
        {"an ignored file in the snapshot",
         [](std::string const& at) { ravel::test::write_text(fs::path(at) / "build.log", "log\n"); }, ""},
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const session = fmt::format("{:08x}-d9cb-469f-a165-70867728950e", ++n);
        ReviewSnapshotCleanup const record{project, review_snapshot_path_in(session, tmp.path()).value(), head};
        fs::path const at(record.snapshot_path);
        ASSERT_TRUE(create_review_snapshot_in(record, head, tmp.path()));
        row.change(record.snapshot_path);
        auto const files = [&] {
            std::string text;
            for (char const* name : {"README.md", "work.txt"})
                if (fs::exists(at / name)) text += std::string(name) + ": " + ravel::test::read_text(at / name);
            return text;
        };
        std::string const had = files();
        std::string const listed = repo.git({"worktree", "list", "--porcelain"});

        auto cleaned = cleanup_review_snapshot_in(record, tmp.path());
        repo.try_git({"config", "--unset", "status.showUntrackedFiles"});
        if (row.what.empty()) {
            EXPECT_TRUE(cleaned) << cleaned.error();
            EXPECT_FALSE(fs::exists(at));
            EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(record.snapshot_path), std::string::npos);
            continue;
        }
        std::string const what = fmt::format(fmt::runtime(row.what), record.snapshot_path);
        EXPECT_EQ(cleaned ? std::string("removed") : cleaned.error(),
                  "Review snapshot " + record.snapshot_path + " is " + what + "; it is left as it stands");
        EXPECT_EQ(files(), had);
        EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}), listed);
    }
}

}  // namespace
}  // namespace ravel::orchestration
