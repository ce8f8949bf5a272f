/*
 * Checks which paths may be staged, then stages and unstages whole files in a real repository. An
 * action receives the paths and a proof from a snapshot, and the result is judged by its message
 * and by what git reports of the index. A successful action changes the index, so the next one
 * needs a proof read afterwards, while a refused one leaves the old proof usable. Renames,
 * conflicts and a branch without commits get their own cases because unstaging cannot simply copy
 * one entry back from HEAD there.
 */
#include <gtest/gtest.h>

#include "git_changes/path_staging.h"
#include "support/git_scenarios.h"
#include "support/private_home.h"

namespace ravel::test {
namespace {

using namespace git_changes;
using git::GitErrorKind;

TEST(PathRules, RefusalsAndAcceptedForms) {
    struct Case {
        std::string path;
        std::optional<std::string> message;  // none: accepted
    };
    std::string const outside = "The selected file is outside this repository.";
    std::string const internal = "Git's internal files cannot be changed here.";
    // The rules go by path components. "a/.." is refused although it stays inside the repository,
    // and a leading "./" is refused while "a/./b" passes. ".git" is matched in any letter case as
    // the first component, so ".gitignore" and "sub/.git" are accepted. The path with a NUL needs
    // its explicit length, or the string would end at "a".
    Case const cases[] = {
        {"", "The selected file path is invalid."},
        {std::string("a\0b", 3), "The selected file path is invalid."},
        {"./a.txt", outside},
        {"../x", outside},
        {"/etc/passwd", outside},
        {"a/../../b", outside},
        {"a/..", outside},
        {".git/config", internal},
        {".GIT/hooks/pre-commit", internal},
        {".Git", internal},
        {"a/./b", std::nullopt},
        {"dir//file", std::nullopt},
        {"dir/", std::nullopt},
        {".gitignore", std::nullopt},
        {".github/x.yml", std::nullopt},
        {"sub/.git", std::nullopt},
    };
    for (auto const& c : cases) {
        auto r = validate_relative_path(c.path);
        if (!c.message) {
            EXPECT_TRUE(r) << c.path;
            continue;
        }
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, GitErrorKind::InvalidName) << c.path;
        EXPECT_EQ(r.error().message, *c.message) << c.path;
    }
}

struct StagingTest : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo");

    // Takes a new snapshot per call, so call it after the last change to the files or the index.
    GitStateProof proof() { return snapshot_for_repo(repo.path())->proof; }
    std::string staged_names() { return repo.git({"diff", "--cached", "--name-only"}); }
};

TEST_F(StagingTest, PatternLikeNamesAreStagedLiterally) {
    repo.write("*.txt", "star\n");
    repo.write("b.txt", "b\n");
    repo.write("a.txt", "changed\n");
    // Read as a pattern, "*.txt" would also match a.txt and b.txt. Naming it twice still counts as
    // one file.
    auto r = stage_git_paths(repo.path(), {"*.txt", "*.txt"}, proof());
    ASSERT_TRUE(r) << r.error().message << r.error().raw;
    EXPECT_EQ(r->message, "Staged 1 file.");
    EXPECT_EQ(r->branch, "main");
    EXPECT_EQ(staged_names(), "*.txt");

    r = unstage_git_paths(repo.path(), {"*.txt"}, proof());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(staged_names(), "");
}

TEST_F(StagingTest, UnstagingARenameMovesItsSourceAlong) {
    repo.git({"mv", "a.txt", "renamed.txt"});
    auto s = snapshot_for_repo(repo.path());
    ASSERT_EQ(s->files.size(), 1u);
    EXPECT_EQ(s->files[0].original_path, "a.txt");
    // Just the new name is passed. If a.txt were not put back into the index as well, its deletion
    // would remain staged.
    auto r = unstage_git_paths(repo.path(), {"renamed.txt"}, s->proof);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->message, "Unstaged 1 file.");
    EXPECT_EQ(staged_names(), "");
    EXPECT_EQ(repo.git({"ls-files"}), "a.txt");
}

TEST_F(StagingTest, RefusalsLeaveTheIndexAlone) {
    repo.write("a.txt", "changed\n");
    repo.write("b.txt", "b\n");
    auto current = proof();
    GitStateProof stale = current;
    // One differing field makes the proof stale; the rest still matches the repository.
    stale.working_tree_sha = "0000";
    struct Case {
        std::string name;
        OpResult<git::GitOpResult> result;
        GitErrorKind kind;
        std::string message;
    };
    // The calls run in order while this array is built, before any result is checked. The first
    // row shows that the proof is judged before the paths, as empty paths alone give InvalidName.
    // b.txt is a real change, yet it is not staged when its companion "zzz" or "../a" is refused.
    Case cases[] = {
        {"stale proof with empty paths", stage_git_paths(repo.path(), {}, stale), GitErrorKind::StalePreview,
         std::string(kStaleProofMessage)},
        {"empty paths", stage_git_paths(repo.path(), {}, current), GitErrorKind::InvalidName,
         "Select at least one changed file."},
        {"unchanged path", stage_git_paths(repo.path(), {"b.txt", "zzz"}, current), GitErrorKind::StalePreview,
         "A selected file is no longer part of the reviewed changes. Refresh Git and try again."},
        {"escaping path", stage_git_paths(repo.path(), {"b.txt", "../a"}, current), GitErrorKind::InvalidName,
         "The selected file is outside this repository."},
        {"not staged", unstage_git_paths(repo.path(), {"a.txt"}, current), GitErrorKind::StalePreview,
         "A selected file is no longer staged. Refresh Git and try again."},
        {"nothing staged", unstage_all_git_changes(repo.path(), current), GitErrorKind::NothingToCommit,
         "There are no staged files to unstage."},
        {"stale stage all", stage_all_git_changes(repo.path(), stale), GitErrorKind::StalePreview,
         std::string(kStaleProofMessage)},
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().kind, c.kind) << c.name;
        EXPECT_EQ(c.result.error().message, c.message) << c.name;
    }
    EXPECT_EQ(staged_names(), "");
}

TEST_F(StagingTest, StageAllAndUnstageAllIncludingAnUnbornBranch) {
    auto clean = stage_all_git_changes(repo.path(), proof());
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().message, "There are no changes to stage.");
    repo.write("new.txt", "n\n");
    auto r = stage_all_git_changes(repo.path(), proof());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Staged all changes.");
    EXPECT_EQ(staged_names(), "new.txt");
    r = unstage_all_git_changes(repo.path(), proof());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Unstaged all files.");
    EXPECT_EQ(staged_names(), "");

    // With no commit there is no HEAD to take the old entry from, so unstaging means dropping the
    // path from the index. The file itself must stay on disk.
    GitRepo unborn(dir / "unborn");
    unborn.write("x.txt", "x\n");
    unborn.write("y.txt", "y\n");
    unborn.git({"add", "-A"});
    auto p = snapshot_for_repo(unborn.path())->proof;
    r = unstage_git_paths(unborn.path(), {"x.txt"}, p);
    ASSERT_TRUE(r) << r.error().message << r.error().raw;
    // A branch without commits has no commit id to report.
    EXPECT_EQ(r->new_sha, std::nullopt);
    EXPECT_EQ(unborn.git({"ls-files"}), "y.txt");
    EXPECT_TRUE(std::filesystem::exists(unborn.path() / "x.txt"));
    r = unstage_all_git_changes(unborn.path(), snapshot_for_repo(unborn.path())->proof);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(unborn.git({"ls-files"}), "");
}

TEST_F(StagingTest, ConflictedPathsStageButDoNotUnstage) {
    content_conflict(repo);
    auto s = snapshot_for_repo(repo.path());
    auto r = unstage_git_paths(repo.path(), {"c.txt"}, s->proof);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().files, std::vector<std::string>{"c.txt"});
    // The refusal above changed nothing, so the same proof still holds.
    r = stage_git_paths(repo.path(), {"c.txt"}, s->proof);
    ASSERT_TRUE(r) << r.error().message;
    // "ls-files -u" lists unmerged entries; empty output means that staging replaced the
    // conflict's entries with a single resolved one.
    EXPECT_EQ(repo.git({"ls-files", "-u"}), "");
}

}  // namespace
}  // namespace ravel::test
