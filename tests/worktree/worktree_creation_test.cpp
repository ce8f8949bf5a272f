/*
 * Drives the creation of isolated checkouts from start to failure handling, with the application's
 * home redirected into a temporary directory. The tests follow one request through name checks,
 * the optional comparison with a reviewed source state, the admission callback and the final git
 * add. They then check what is left behind when a step refuses: normally no branch and no
 * checkout. The last test covers clearing the target folder and undoing an add, where work found
 * on disk takes priority over tidying up.
 */
#include <gtest/gtest.h>

#include "git/source_changes.h"
#include "json/json.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "worktree/add_rollback.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_creation.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {
namespace {

using test::GitRepo;
using test::TempDir;

struct CreationTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<GitRepo> repo;
    std::string head;
    void SetUp() override {
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        // The environment variables are set before any creation call, so managed checkouts land
        // under this test's directory and not the user's home.
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("app/main.txt", "main\n");
        repo->write("README", "r\n");
        // The tip of main, which new branches should start from when no base is given.
        head = repo->commit_all("base");
    }
    void TearDown() override { ::unsetenv("RAVELTHORN_HOME"); }
    // Mirrors the location derived from the home variable in SetUp, so the two must change
    // together.
    std::filesystem::path root() { return dir / "rh" / "worktrees"; }
};

TEST_F(CreationTest, CreatesARegisteredCheckoutOnANewBranch) {
    // Surrounding spaces are trimmed. The branch keeps its slash while the folder name turns it
    // into a hyphen, giving zq/feature-one and zq-feature-one.
    auto info = create_worktree(repo->path(), "  zq/feature-one ", std::nullopt);
    ASSERT_TRUE(info) << info.error().message << " / " << info.error().raw;
    // Checkouts are grouped in a folder per repository, named by the fingerprint of its path.
    auto expected = root() / repo_fingerprint(repo->path().string()) / "zq-feature-one";
    EXPECT_EQ(info->path, expected.string());
    EXPECT_EQ(info->branch, "zq/feature-one");
    EXPECT_EQ(info->head_sha, head);
    EXPECT_TRUE(info->managed);
    EXPECT_FALSE(info->is_main);
    EXPECT_TRUE(std::filesystem::exists(expected / "app" / "main.txt"));
    auto listed = list_worktrees(repo->path()).value();
    // Git lists the main checkout first, so the new one is at index 1.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[1].managed);
    EXPECT_EQ(json::write(listed[1]).dump().substr(0, 7), R"({"path")");
    EXPECT_TRUE(is_linked_worktree(expected).value());
    EXPECT_FALSE(is_linked_worktree(repo->path()).value());
    // A subfolder of the project maps to the same subfolder in the checkout, and the result is a
    // resolved path.
    auto mapped = resolve_worktree_project_path(repo->path() / "app", expected);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(*mapped, (std::filesystem::canonical(expected) / "app").string());
    // Any folder inside a linked checkout identifies it, but the main checkout is refused even
    // though git lists it.
    auto linked = registered_linked_worktree(repo->path(), expected / "app");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->branch, "zq/feature-one");
    EXPECT_EQ(registered_linked_worktree(repo->path(), repo->path()).error(),
              "Fleet merge source must be an isolated worker checkout.");
}

TEST_F(CreationTest, RefusalsBeforeTheAdd) {
    // A repository without a commit has no HEAD for a new branch to start from.
    GitRepo empty(dir / "empty");
    std::filesystem::create_directories(dir / "plain");
    repo->git({"branch", "taken"});
    // Problems with the project or the branch name each report their own kind, while an unusable
    // base gives Unknown and a general message. The base "--no-checkout" must fail as a revision
    // and not reach git as an option.
    struct Case {
        std::filesystem::path project;
        std::string branch;
        std::optional<std::string> base;
        git::GitErrorKind kind;
        std::string message;
    } const cases[] = {
        {dir / "plain", "b", std::nullopt, git::GitErrorKind::NotARepo, "This folder is not a Git repository."},
        {empty.path(), "b", std::nullopt, git::GitErrorKind::NoCommits,
         "Save a first checkpoint before creating an isolated workspace."},
        {repo->path(), "   ", std::nullopt, git::GitErrorKind::InvalidName, "Give the isolated workspace a branch name."},
        {repo->path(), "bad..name", std::nullopt, git::GitErrorKind::InvalidName,
         "That branch name won't work \u2014 avoid spaces and symbols like ~ ^ : ? *."},
        {repo->path(), "-x", std::nullopt, git::GitErrorKind::InvalidName,
         "That branch name won't work \u2014 avoid spaces and symbols like ~ ^ : ? *."},
        {repo->path(), "taken", std::nullopt, git::GitErrorKind::BranchExists, "A branch called \"taken\" already exists."},
        {repo->path(), "new", std::string("--no-checkout"), git::GitErrorKind::Unknown,
         "Couldn't create the isolated workspace."},
        {repo->path(), "new", std::string("no-such-ref"), git::GitErrorKind::Unknown,
         "Couldn't create the isolated workspace."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.branch + " " + c.project.string());
        auto r = create_worktree(c.project, c.branch, c.base);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The two bad bases used the branch name "new", so a leftover branch would show that a failed
    // request had already changed the repository.
    EXPECT_FALSE(read_branch_tip(repo->path(), "new").value().has_value());
    EXPECT_EQ(list_worktrees(repo->path()).value().size(), 1u);
    // A subfolder is accepted as the project as long as the commit being checked out contains it.
    auto sub = create_worktree(dir / "project" / "app", "x", std::nullopt);
    EXPECT_TRUE(sub) << sub.error().raw;
    // This folder exists on disk but in no commit, so a checkout of HEAD would lack it and the
    // request is refused.
    repo->write("untracked/file.txt", "x");
    auto missing = create_worktree(repo->path() / "untracked", "y", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().raw, "Git revision \"HEAD\" does not contain project path \"untracked\".");
}

TEST_F(CreationTest, RootInsideTheProjectIsRefused) {
    ::setenv("RAVELTHORN_HOME", (repo->path() / "inner").c_str(), 1);
    // The managed root now lies inside the project itself, where a checkout would end up nested in
    // the tree it was made from.
    auto r = create_worktree(repo->path(), "b", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The isolated workspace location overlaps the project.");
}

TEST_F(CreationTest, SourcePreconditionAndAdmission) {
    // The three hashes describe the project as it was reviewed. Creation compares them with the
    // current state before it adds anything.
    auto reviewed = git::collect_worktree_source_changes(repo->path());
    ASSERT_TRUE(reviewed);
    SourcePrecondition good{reviewed->head_sha, reviewed->source_snapshot_sha, reviewed->source_state_sha};
    auto ok_admission = [] { return std::expected<void, std::string>{}; };

    // The flag demands a precondition, so leaving it empty is refused even though the tree is
    // clean.
    auto required = create_worktree_checked_with_admission(repo->path(), "a", std::nullopt, true, {}, ok_admission);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().kind, git::GitErrorKind::DirtyTree);
    EXPECT_TRUE(required.error().message.starts_with("WORKTREE_SOURCE_STALE: Review"));
    // A precondition with only some of its hashes is rejected as malformed, even when none was
    // demanded.
    auto partial = create_worktree_checked_with_admission(repo->path(), "a", std::nullopt, false,
                                                          SourcePrecondition{head, std::nullopt, std::nullopt},
                                                          ok_admission);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind, git::GitErrorKind::InvalidName);
    // The source check passes here, so the refusal is the callback's own, and its text comes back
    // unchanged as the message.
    auto refused = create_worktree_checked_with_admission(
        repo->path(), "a", std::nullopt, true, good,
        [] { return std::expected<void, std::string>(std::unexpected("lowDiskSpace:{}")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "lowDiskSpace:{}");

    // The edit is not committed, so HEAD still matches the review and only the other hashes can
    // reveal the change.
    repo->write("README", "edited after review\n");
    auto stale = create_worktree_checked_with_admission(repo->path(), "a", std::nullopt, true, good, ok_admission);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().message.starts_with("WORKTREE_SOURCE_STALE: The project changed after you reviewed it."));
    // All the attempts so far used the name "a", and none of them may have created it, or the
    // final attempt would find the branch taken.
    EXPECT_FALSE(read_branch_tip(repo->path(), "a").value().has_value());

    // Restoring the original text makes the old precondition valid again, so what counts is the
    // content and not that the file was written to.
    repo->write("README", "r\n");
    auto created = create_worktree_checked_with_admission(repo->path(), "a", std::nullopt, true, good, ok_admission);
    ASSERT_TRUE(created) << created.error().message << " " << created.error().raw;
    EXPECT_EQ(created->head_sha, head);
}

TEST_F(CreationTest, TargetPreparationAndRollback) {
    auto target = root() / repo_fingerprint(repo->path().string()) / "b";
    // An empty folder at the target is what an interrupted add can leave, and it may be removed
    // because nothing is lost.
    std::filesystem::create_directories(target);
    auto outcome = clear_empty_worktree_debris(target);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, WorktreeDebrisOutcome::RemovedEmpty);
    EXPECT_EQ(*clear_empty_worktree_debris(target), WorktreeDebrisOutcome::Missing);
    test::write_text(target / "keep.txt", "work");
    // A single file is enough to keep the folder, and the error names the path and the reason it
    // was preserved.
    auto occupied = create_worktree(repo->path(), "b", std::nullopt);
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error().message, "The isolated workspace location already exists. Ravelthorn kept it unchanged.");
    EXPECT_EQ(occupied.error().raw, "Preserved " + target.string() + " (PreservedOccupied)");
    EXPECT_EQ(test::read_text(target / "keep.txt"), "work");
    std::filesystem::create_directories(dir / "outside");
    // This folder is empty as well, but it lies outside the managed root, so it is not touched.
    EXPECT_EQ(*clear_empty_worktree_debris(dir / "outside"), WorktreeDebrisOutcome::PreservedOutsideManagedRoot);

    // A checkout with work in it is kept with its branch; a clean one is removed.
    auto made = create_worktree(repo->path(), "c", std::nullopt);
    ASSERT_TRUE(made);
    test::write_text(std::filesystem::path(made->path) / "new.txt", "unsaved");
    // The recorded tip matches, so the untracked file alone stops the cleanup.
    EXPECT_FALSE(cleanup_failed_worktree_add(repo->path(), made->path, "c", FailedAddBranch{true, head}));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(made->path) / "new.txt"));
    std::filesystem::remove(std::filesystem::path(made->path) / "new.txt");
    // The checkout is clean now, but without a recorded tip nothing shows that the branch is still
    // where the add left it, so both are kept.
    EXPECT_FALSE(cleanup_failed_worktree_add(repo->path(), made->path, "c", FailedAddBranch{true, std::nullopt}));
    EXPECT_TRUE(read_branch_tip(repo->path(), "c").value().has_value());
    // With a clean checkout and a matching tip, the folder and the branch are removed together.
    EXPECT_TRUE(cleanup_failed_worktree_add(repo->path(), made->path, "c", FailedAddBranch{true, head}));
    EXPECT_FALSE(read_branch_tip(repo->path(), "c").value().has_value());
    EXPECT_FALSE(std::filesystem::exists(made->path));

    // An incomplete rollback replaces the default text with a prefixed JSON message that tells the
    // caller what remains and that a retry will not help.
    EXPECT_EQ(failed_worktree_add_message("Default", std::nullopt, false, "/p", "b", "create"),
              R"(worktreeAddRollbackIncomplete:{"operation":"create","worktreePath":"/p","branch":"b","retryable":false})");
    // Once the rollback is complete, the specific detail is preferred over the default text.
    EXPECT_EQ(failed_worktree_add_message("Default", std::string("detail"), true, "/p", "b", "create"), "detail");
    // Letter case does not matter, but the wording must be specific: "no space" alone could mean
    // something else and does not count.
    for (auto [text, full] : {std::pair{"fatal: No space left on device", true}, {"Disk Full", true},
                              {"ENOSPC", true}, {"no space", false}, {"os error 112", true}})
        EXPECT_EQ(git_error_reports_full_disk(text), full) << text;
    auto tip = read_branch_tip(repo->path(), "main");
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the branch exists. A missing branch is therefore a successful read with no value.
    ASSERT_TRUE(tip && *tip);
    EXPECT_EQ(**tip, head);
    EXPECT_EQ(*read_branch_tip(repo->path(), "missing"), std::nullopt);
}

}  // namespace
}  // namespace ravel::worktree
