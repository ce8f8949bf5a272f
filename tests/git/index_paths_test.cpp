#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "git/index_paths.h"
#include "git/output_text.h"
#include "git/worktree_snapshot.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

std::string index_bytes(GitRepo const& repo) {
    auto bytes = read_file(repo.path() / ".git" / "index");
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
}

// A repository whose paths exercise the version-4 prefix compression and
// the version-2 padding (names of every length around a multiple of eight).
struct IndexPaths : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "repo"};

    void SetUp() override {
        for (std::string name : {"a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "dir/sub/x", "dir/sub/xy", "dir/z",
                                 "sp ace", "\xC3\xA9t\xC3\xA9"})
            repo.write(name, name + "\n");
        repo.commit_all("first");
    }
};

TEST_F(IndexPaths, ReadsEveryFormatVersionAsGitListsIt) {
    std::string const listing = repo.git({"ls-files", "-z"});
    auto const listed = split_nul(listing);
    for (char const* version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        repo.git({"update-index", "--index-version", version});
        auto paths = plain_index_paths(index_bytes(repo));
        ASSERT_TRUE(paths);
        std::vector<std::string> want(listed.begin(), listed.end());
        EXPECT_EQ(*paths, want);
    }
}

TEST_F(IndexPaths, FindsTheSubmoduleEntriesOfEveryFormat) {
    std::string const commit = repo.git({"rev-parse", "HEAD"});
    for (char const* link : {"dir/sub/mod", "m", "zz/a longer submodule name"})
        repo.git({"update-index", "--add", "--cacheinfo", std::string("160000,") + commit + "," + link});
    std::vector<std::string> const want = {"dir/sub/mod", "m", "zz/a longer submodule name"};
    for (char const* version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        repo.git({"update-index", "--index-version", version});
        auto links = index_gitlinks(index_bytes(repo), 20);
        ASSERT_TRUE(links);
        EXPECT_EQ(links->paths, want);
        EXPECT_FALSE(links->shared_index);
        EXPECT_FALSE(index_gitlinks(index_bytes(repo), 32)) << "read with the wrong size of object id";
    }

    GitRepo sha256(dir / "sha256", false);
    sha256.git({"init", "-q", "-b", "main", "--object-format=sha256"});
    sha256.write("f", "f\n");
    std::string const long_id = sha256.commit_all("first");
    sha256.git({"update-index", "--add", "--cacheinfo", "160000," + long_id + ",sub"});
    auto links = index_gitlinks(read_file(sha256.path() / ".git/index").value_or(""), 32);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->paths, std::vector<std::string>{"sub"});

    // A split index names its shared part, which holds the entries it does
    // not repeat.
    repo.git({"update-index", "--split-index"});
    repo.git({"update-index", "--add", "--cacheinfo", std::string("160000,") + commit + ",later"});
    links = index_gitlinks(index_bytes(repo), 20);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->paths, std::vector<std::string>{"later"});
    ASSERT_TRUE(links->shared_index);
    auto shared = index_gitlinks(read_file(repo.path() / ".git" / ("sharedindex." + *links->shared_index)).value_or(""), 20);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->paths, want);
}

// Entries that the copy of the index must not stand in for HEAD's tree with.
TEST_F(IndexPaths, RefusesEntriesThatAreNotPlain) {
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
    } const cases[] = {
        {"intent to add", [](GitRepo& r) { r.write("new", "n\n"); r.git({"add", "-N", "new"}); }},
        {"skip-worktree", [](GitRepo& r) { r.git({"update-index", "--skip-worktree", "a"}); }},
        {"assume-unchanged", [](GitRepo& r) { r.git({"update-index", "--assume-unchanged", "ab"}); }},
        {"split index", [](GitRepo& r) { r.git({"update-index", "--split-index"}); }},
        {"conflict stages",
         [](GitRepo& r) {
             std::string const blob = r.git({"hash-object", "-w", "--stdin"}, "other\n");
             r.git({"update-index", "--index-info"}, "100644 " + blob + " 1\tc\n100644 " + blob + " 2\tc\n");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        GitRepo r(d / "r");
        r.write("a", "a\n");
        r.write("ab", "ab\n");
        r.commit_all("first");
        ASSERT_TRUE(plain_index_paths(index_bytes(r)));
        c.make(r);
        EXPECT_FALSE(plain_index_paths(index_bytes(r)));
    }
}

TEST_F(IndexPaths, RefusesDamagedFiles) {
    std::string const good = index_bytes(repo);
    ASSERT_TRUE(plain_index_paths(good));
    std::string bad_signature = good;
    bad_signature[0] = 'X';
    std::string more_entries = good;
    more_entries[11] = static_cast<char>(more_entries[11] + 1);
    for (std::string const& bytes : {std::string(), good.substr(0, 40), good.substr(0, good.size() / 2),
                                     bad_signature, more_entries})
        EXPECT_FALSE(plain_index_paths(bytes));
}

// The snapshot equals the tree of a private index with HEAD's tree read into
// it, then "add -A": with staged changes of every kind, ignored files among
// them, and entries whose flags hide a working file from git.
TEST(SnapshotOfStagedStates, MatchesTheTreeReadFromHeadThenAddedTo) {
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
    } const cases[] = {
        {"clean", [](GitRepo&) {}},
        {"staged and unstaged edits, untracked and ignored files",
         [](GitRepo& r) {
             r.write("kept.txt", "staged\n");
             r.git({"add", "kept.txt"});
             r.write("kept.txt", "staged then edited\n");
             r.write("sub/edit.txt", "edited\n");
             r.write("fresh.txt", "untracked\n");
             r.write("noise.log", "ignored\n");
         }},
        {"ignored file staged as new",
         [](GitRepo& r) { r.write("forced.log", "forced\n"); r.git({"add", "-f", "forced.log"}); }},
        {"tracked file removed from the index and now ignored",
         [](GitRepo& r) { r.git({"rm", "-q", "--cached", "tracked.log"}); }},
        {"ignored file marked intent to add",
         [](GitRepo& r) { r.write("later.log", "later\n"); r.git({"add", "-f", "-N", "later.log"}); }},
        {"edited file marked assume-unchanged",
         [](GitRepo& r) {
             r.git({"update-index", "--assume-unchanged", "kept.txt"});
             r.write("kept.txt", "edited behind git's back\n");
         }},
        {"deleted file and a file in its place's folder",
         [](GitRepo& r) {
             std::filesystem::remove(r.path() / "sub" / "edit.txt");
             r.write("sub/other.txt", "other\n");
         }},
        {"index in version 4 with a staged edit",
         [](GitRepo& r) {
             r.git({"update-index", "--index-version", "4"});
             r.write("sub/edit.txt", "staged\n");
             r.git({"add", "sub/edit.txt"});
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        GitRepo r(d / "r");
        r.write(".gitignore", "*.log\n");
        r.write("kept.txt", "kept\n");
        r.write("sub/edit.txt", "base\n");
        r.commit_all("first");
        r.write("tracked.log", "tracked despite the pattern\n");
        r.git({"add", "-f", "tracked.log"});
        r.git({"commit", "-q", "-m", "second"});
        c.make(r);

        std::vector<std::string> const env = {"GIT_INDEX_FILE=" + (d / "reference.index").string()};
        r.git({"read-tree", "HEAD"}, {}, env);
        r.git({"add", "-A"}, {}, env);
        std::string const want = r.git({"write-tree"}, {}, env);

        std::string const status_before = r.git({"status", "--porcelain=v1", "-uall"});
        EXPECT_EQ(snapshot_working_tree(r.path()), want);
        EXPECT_EQ(snapshot_working_tree_and_query(r.path(), {"ls-files"}).tree, want);
        EXPECT_EQ(r.git({"status", "--porcelain=v1", "-uall"}), status_before) << "the snapshot touched the index";
    }
}

}  // namespace
}  // namespace ravel::git
