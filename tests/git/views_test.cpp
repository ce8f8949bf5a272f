#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "git/diff_view.h"
#include "git/kept_readings.h"
#include "git/log_view.h"
#include "git/status_view.h"
#include "git/worktree_snapshot_basis.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

struct ViewsTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "repo"};
};

// A change set git cannot make (the committed version of a changed file is
// missing from the repository) is an error with git's reason, never an
// empty diff of no files.
TEST_F(ViewsTest, ADiffGitCannotMakeIsAnError) {
    repo.write("a.txt", "committed\n");
    repo.commit_all("base");
    auto const blob = repo.git({"rev-parse", "HEAD:a.txt"});
    std::filesystem::remove(repo.path() / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));
    repo.write("a.txt", "changed\n");
    auto const diff = get_git_diff(repo.path(), std::nullopt);
    ASSERT_FALSE(diff) << diff->diff;
    EXPECT_TRUE(diff.error().starts_with("Couldn't load the project's diff: ")) << diff.error();
}

TEST_F(ViewsTest, OutsideARepositoryEveryViewAnswersItsEmptyRecord) {
    for (auto path : {dir / "plain", dir / "missing"}) {
        SCOPED_TRACE(path.string());
        if (path.filename() == "plain") std::filesystem::create_directories(path);
        auto status = get_git_status_blocking(path).value();
        EXPECT_TRUE(status.path_exists);
        EXPECT_FALSE(status.is_git_repo);
        EXPECT_EQ(status.branch, std::nullopt);
        EXPECT_FALSE(get_git_branch_blocking(path).value().is_git_repo);
        EXPECT_TRUE(get_git_log(path, 10).value().empty());
        auto diff = get_git_diff(path, std::nullopt).value();
        EXPECT_EQ(json::write(diff).dump(),
                  R"({"isGitRepo":false,"diff":"","added":0,"removed":0,"files":0,"truncated":false,)"
                  R"("headSha":null,"indexTreeSha":null,"snapshotSha":null,"stagedDiff":"","unstagedDiff":""})");
    }
    // Inside the git directory git prints "false".
    EXPECT_FALSE(get_git_branch_blocking(repo.path() / ".git").value().is_git_repo);
}

TEST_F(ViewsTest, RepositoryWithoutCommits) {
    repo.write("staged.txt", "s\n");
    repo.git({"add", "staged.txt"});
    repo.write("untracked.txt", "u\n");
    auto branch = get_git_branch_blocking(repo.path()).value();
    EXPECT_TRUE(branch.is_git_repo);
    EXPECT_EQ(branch.branch, "main");
    auto status = get_git_status_blocking(repo.path()).value();
    EXPECT_EQ(status.uncommitted_changes, 2u);
    EXPECT_EQ(status.last_commit_time, std::nullopt);
    EXPECT_EQ(status.last_push_time, std::nullopt);
    auto diff = get_git_diff(repo.path(), std::nullopt).value();
    EXPECT_TRUE(diff.is_git_repo);
    EXPECT_EQ(diff.head_sha, std::nullopt);
    ASSERT_TRUE(diff.snapshot_sha);
    EXPECT_EQ(diff.files, 2u);  // both files against the empty tree
    EXPECT_EQ(diff.added, 2u);
    EXPECT_NE(diff.staged_diff.find("staged.txt"), std::string::npos);
    EXPECT_TRUE(get_git_log(repo.path(), 5).value().empty());
}

TEST_F(ViewsTest, StatusCountsDistinctPathsAndReportsTimes) {
    repo.write("a.txt", "1\n");
    repo.write("b.txt", "1\n");
    repo.commit_all("first");
    repo.write("a.txt", "2\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "3\n");  // staged and unstaged: one path
    repo.write("new file é.txt", "n\n");
    auto status = get_git_status_blocking(repo.path()).value();
    EXPECT_TRUE(status.is_git_repo);
    EXPECT_EQ(status.branch, "main");
    EXPECT_EQ(status.uncommitted_changes, 2u);
    ASSERT_TRUE(status.last_commit_time);
    EXPECT_EQ(*status.last_commit_time, repo.git({"log", "-1", "--format=%cI"}));
    EXPECT_EQ(status.last_push_time, std::nullopt);

    // An upstream gives the commit date of its tip.
    GitRepo remote(dir / "remote.git", false);
    remote.git({"init", "-q", "--bare", "-b", "main"});
    repo.git({"remote", "add", "origin", remote.path().string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    status = get_git_status_blocking(repo.path()).value();
    EXPECT_EQ(status.last_push_time, repo.git({"log", "-1", "--format=%cI", "origin/main"}));
    EXPECT_EQ(json::write(status).begin().key(), "path_exists");
}

TEST_F(ViewsTest, DetachedHeadIsReportedAsHEAD) {
    repo.write("a", "a");
    repo.commit_all("one");
    repo.write("a", "b");
    repo.commit_all("two");
    repo.git({"checkout", "-q", "--detach", "HEAD~1"});
    EXPECT_EQ(get_git_branch_blocking(repo.path()).value().branch, "HEAD");
    EXPECT_EQ(get_git_status_blocking(repo.path()).value().branch, "HEAD");
}

TEST_F(ViewsTest, LogIsClampedAndParsed) {
    // 55 empty commits in one fast-import run.
    std::string stream;
    for (int i = 0; i < 55; ++i) {
        std::string msg = "commit " + std::to_string(i);
        stream += "commit refs/heads/main\ncommitter Test Author <author@example.com> " + std::to_string(1700000000 + i) +
                  " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n\n";
    }
    repo.git({"fast-import", "--quiet"}, stream);
    struct Case {
        std::uint32_t asked;
        std::size_t got;
    } const cases[] = {{0, 1}, {1, 1}, {7, 7}, {50, 50}, {500, 50}};
    for (auto c : cases) EXPECT_EQ(get_git_log(repo.path(), c.asked).value().size(), c.got) << c.asked;
    auto log = get_git_log(repo.path(), 2).value();
    EXPECT_EQ(log[0].message, "commit 54");
    EXPECT_EQ(log[0].author, "Test Author");
    EXPECT_EQ(log[0].hash, repo.git({"rev-parse", "--short", "HEAD"}));
    EXPECT_EQ(json::write(log[0]).dump().substr(0, 9), R"({"hash":")");
}

TEST_F(ViewsTest, DiffCoversStagedUnstagedUntrackedAndBinaryFiles) {
    repo.write("text.txt", "one\ntwo\n");
    repo.write("bin.dat", std::string("\0\1\2\3", 4));
    repo.commit_all("base");
    repo.write("text.txt", "one\nthree\nfour\n");
    repo.git({"add", "text.txt"});
    repo.write("bin.dat", std::string("\0\1\2\4", 4));
    repo.write("dir with space/ü.txt", "x\n");
    std::string index_before = repo.git({"ls-files", "--stage", "-z"});

    auto d = get_git_diff(repo.path(), std::nullopt).value();
    EXPECT_EQ(d.head_sha, repo.git({"rev-parse", "HEAD"}));
    EXPECT_EQ(d.index_tree_sha, repo.git({"write-tree"}));
    ASSERT_TRUE(d.snapshot_sha);
    EXPECT_EQ(d.files, 3u);
    EXPECT_EQ(d.added, 3u);   // two in text.txt, one in the new file; binary adds nothing
    EXPECT_EQ(d.removed, 1u);
    EXPECT_FALSE(d.truncated);
    EXPECT_NE(d.staged_diff.find("+three"), std::string::npos);
    EXPECT_NE(d.unstaged_diff.find("bin.dat"), std::string::npos);
    EXPECT_NE(d.diff.find("dir with space/\\303\\274.txt"), std::string::npos);
    // The snapshot never changes what the repository's own index records.
    EXPECT_EQ(repo.git({"ls-files", "--stage", "-z"}), index_before);
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "text.txt");
}

// Names git quotes, or that a trim would change, keep their counts and their
// patch, whether the repository quotes bytes past ASCII or not.
TEST_F(ViewsTest, DiffCountsAndPatchesEveryOddName) {
    std::vector<std::string> const names = {" lead.txt", "trail.txt ", "tab\tx.txt", "nl\nx.txt", "quo\"te.txt",
                                            "back\\slash.txt", "caf\u00e9.txt", "lat\xe9.txt", "   "};
    for (auto const& name : names) repo.write(name, "one\ntwo\n");
    repo.write("gone \t.txt", "a\nb\nc\n");
    repo.write("old \"name\".txt", "same\ntext\nhere\n");
    repo.commit_all("odd names");
    // Each modified name adds i + 1 lines and removes one; one file is
    // deleted (three lines) and one renamed unchanged.
    std::uint32_t added = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string text = "one\n";
        for (std::size_t k = 0; k <= i; ++k) text += "new " + std::to_string(k) + "\n";
        repo.write(names[i], text);
        added += static_cast<std::uint32_t>(i + 1);
    }
    std::filesystem::remove(repo.path() / "gone \t.txt");
    std::filesystem::rename(repo.path() / "old \"name\".txt", repo.path() / "new\tname\xff.txt");
    for (char const* quote : {"true", "false"}) {
        SCOPED_TRACE(std::string("core.quotePath=") + quote);
        repo.git({"config", "core.quotePath", quote});
        auto d = get_git_diff(repo.path(), kMaxDiffBytes).value();
        EXPECT_EQ(d.files, names.size() + 2);
        EXPECT_EQ(d.added, added);
        EXPECT_EQ(d.removed, names.size() + 3);
        std::size_t headers = 0;
        for (auto at = d.diff.find("diff --git "); at != std::string::npos; at = d.diff.find("diff --git ", at + 1))
            ++headers;
        EXPECT_EQ(headers, names.size() + 2);
        EXPECT_NE(d.diff.find("rename to "), std::string::npos);
    }
}

TEST_F(ViewsTest, DiffTextsAreCutOnCharacterBoundaries) {
    repo.write("a.txt", "start\n");
    repo.commit_all("base");
    repo.write("a.txt", "start\n" + std::string(100, 'x') + "\n");
    auto whole = get_git_diff(repo.path(), std::nullopt).value();
    EXPECT_FALSE(whole.truncated);
    auto cut = get_git_diff(repo.path(), 10).value();
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.diff, whole.diff.substr(0, 10) + "\n\u2026[diff truncated]\u2026");
    EXPECT_EQ(cut.unstaged_diff, whole.unstaged_diff.substr(0, 10) + "\n\u2026[diff truncated]\u2026");
    EXPECT_EQ(cut.staged_diff, "");

    std::string text = "\u00e9\u00e9";  // two 2-byte characters
    EXPECT_TRUE(truncate_diff_text(text, 3));
    EXPECT_EQ(text, "\u00e9\n\u2026[diff truncated]\u2026");
    text = "\u00e9";
    EXPECT_TRUE(truncate_diff_text(text, 1));
    EXPECT_EQ(text, "\n\u2026[diff truncated]\u2026");
    text = "ab";
    EXPECT_FALSE(truncate_diff_text(text, 2));
}

// The diff view's snapshot starts from the checkout's kept reading: each
// change of the table, made between two views that share kept readings, must
// give exactly the answer of a view without them; with nothing changed, the
// kept reading itself stands.
TEST(DiffViewKeptReadings, AChangeSinceTheKeptReadingIsSeen) {
    namespace fs = std::filesystem;
    auto same = [](GitDiffResult const& a, GitDiffResult const& b) {
        EXPECT_EQ(a.is_git_repo, b.is_git_repo);
        EXPECT_EQ(a.diff, b.diff);
        EXPECT_EQ(a.added, b.added);
        EXPECT_EQ(a.removed, b.removed);
        EXPECT_EQ(a.files, b.files);
        EXPECT_EQ(a.truncated, b.truncated);
        EXPECT_EQ(a.head_sha, b.head_sha);
        EXPECT_EQ(a.index_tree_sha, b.index_tree_sha);
        EXPECT_EQ(a.snapshot_sha, b.snapshot_sha);
        EXPECT_EQ(a.staged_diff, b.staged_diff);
        EXPECT_EQ(a.unstaged_diff, b.unstaged_diff);
    };
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> change;
        bool snapshot_changes = true;
        std::optional<bool> look_stands = false;  // the kept look itself stands for the second view (none: either)
    } const cases[] = {
        {"nothing", [](GitRepo&) {}, false, true},
        // Same size, right after the kept reading (within its clock tick
        // the stat data may not tell; the bytes do).
        {"a tracked file edited, same size", [](GitRepo& r) { r.write("a.txt", "A\n"); }},
        {"a changed file edited again, same size", [](GitRepo& r) { r.write("b.txt", "B2\n"); }},
        {"a changed file edited again, its times put back", [](GitRepo& r) {
             struct stat st {};
             ::stat((r.path() / "b.txt").c_str(), &st);
             r.write("b.txt", "B3\n");
             timespec const times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, (r.path() / "b.txt").c_str(), times, 0);
         }},
        {"a new untracked file in a known folder", [](GitRepo& r) { r.write("dir/new.txt", "n\n"); }},
        {"a new untracked file in a new folder", [](GitRepo& r) { r.write("fresh/deep/new.txt", "n\n"); }},
        {"a new file the ignore rules leave out", [](GitRepo& r) { r.write("dir/x.log", "l\n"); }, false, true},
        {"a tracked file deleted", [](GitRepo& r) { fs::remove(r.path() / "dir/keep.txt"); }},
        {"an untracked file deleted", [](GitRepo& r) { fs::remove(r.path() / "u.txt"); }},
        {"an executable bit", [](GitRepo& r) {
             fs::permissions(r.path() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         }},
        // The index alone changes: the snapshot stands (the kept look too,
        // unless git's write of the index left its records unclear).
        {"a change staged", [](GitRepo& r) { r.git({"add", "b.txt"}); }, false, std::nullopt},
        {"the ignore rules outside the working tree", [](GitRepo& r) {
             r.write(".git/info/exclude", "u.txt\n");
         }},
        // The snapshot is the tree git add stages on the index, which HEAD
        // does not change; the diff against HEAD does.
        {"HEAD moved", [](GitRepo& r) { test::move_head_to_index_tree(r); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        GitRepo repo(dir / "repo");
        test::write_kept_reading_checkout(repo);

        KeptReadings kept;
        auto const first = get_git_diff(repo.path(), std::nullopt, &kept).value();
        auto const first_look = kept.last(repo.path());
        ASSERT_TRUE(first_look && first_look->worktree.basis);
        c.change(repo);
        auto const again = get_git_diff(repo.path(), std::nullopt, &kept).value();
        auto const fresh = get_git_diff(repo.path(), std::nullopt).value();
        same(again, fresh);
        EXPECT_EQ(again.snapshot_sha != first.snapshot_sha, c.snapshot_changes);
        auto const second_look = kept.last(repo.path());
        ASSERT_TRUE(second_look);
        if (c.look_stands) {
            // A look that stands is the kept one, or a copy of it that holds
            // git's later refresh of the index: the same look, taken then.
            auto const& a = *second_look->worktree.basis;
            auto const& b = *first_look->worktree.basis;
            bool const stood = &a == &b || (a.looked_at.tv_sec == b.looked_at.tv_sec &&
                                            a.looked_at.tv_nsec == b.looked_at.tv_nsec && a.tree == b.tree);
            EXPECT_EQ(stood, *c.look_stands);
        }
    }
}

}  // namespace
}  // namespace ravel::git
