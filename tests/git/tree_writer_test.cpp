// Trees written in-process against "git write-tree" of the same index: the
// ids must agree and git must be able to read every object written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <string>

#include "core/fs.h"
#include "git/tree_writer.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;
namespace fs = std::filesystem;

std::string index_file_of(GitRepo const& repo) { return read_file(repo.path() / ".git" / "index").value_or(""); }

TEST(TreeWriter, WritesTheTreesGitWrites) {
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
    } const cases[] = {
        {"empty index", [](GitRepo&) {}},
        {"modes, links and nested folders",
         [](GitRepo& r) {
             r.write("a.txt", "a\n");
             r.write("dir/sub/deep/x", "x\n");
             r.write("dir/y", "y\n");
             r.write("run.sh", "#!/bin/sh\n");
             fs::permissions(r.path() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
             fs::create_symlink("dir/y", r.path() / "link");
             r.git({"add", "-A"});
         }},
        {"names sorting around '/'",
         [](GitRepo& r) {
             // A folder sorts as if its name ended in "/": "a-b" < "a" folder
             // < "a.c" < "a0", and "a/b" beside "a.b/c".
             for (char const* p : {"a-b", "a/x", "a.c", "a0", "a.b/c", "b/a/b", "b/a-b", "b/a.c/d", "c d/e f"})
                 r.write(p, std::string(p) + "\n");
             r.git({"add", "-A"});
         }},
        {"a submodule (gitlink)",
         [](GitRepo& r) {
             r.write("top", "t\n");
             r.git({"update-index", "--add", "--cacheinfo",
                    "160000,0123456789012345678901234567890123456789,modules/lib"});
             r.git({"add", "top"});
         }},
        {"intent-to-add entry left out",
         [](GitRepo& r) {
             r.write("kept", "k\n");
             r.write("later", "l\n");
             r.git({"add", "kept"});
             r.git({"add", "-N", "later"});
         }},
        {"index format 4 with skip-worktree",
         [](GitRepo& r) {
             r.write("p/q", "q\n");
             r.write("p/r", "r\n");
             r.git({"add", "-A"});
             r.git({"update-index", "--index-version", "4"});
             r.git({"update-index", "--skip-worktree", "p/q"});
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        GitRepo repo(dir / "repo");
        c.make(repo);
        auto store = object_store_of(repo.path() / ".git");
        ASSERT_TRUE(store);
        std::optional<std::string> bytes;
        if (fs::exists(repo.path() / ".git" / "index")) bytes = index_file_of(repo);
        auto ours = write_tree_of_index(*store, bytes);
        ASSERT_TRUE(ours);
        // git finds every tree object the writer wrote, then writes the same.
        auto listed = repo.try_git({"ls-tree", "-r", "-t", *ours});
        EXPECT_EQ(listed.code, 0) << listed.err;
        auto verified = repo.try_git({"fsck", "--no-dangling", "--connectivity-only"});
        EXPECT_EQ(verified.code, 0) << verified.err;
        EXPECT_EQ(*ours, repo.git({"write-tree"}));
    }
}

TEST(TreeWriter, LeavesToGitWhatItWouldNotWriteTheSameWay) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    repo.write("f", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("f", "other\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", "main"});
    repo.write("f", "main\n");
    repo.commit_all("main");
    (void)repo.try_git({"merge", "other"});
    auto store = object_store_of(repo.path() / ".git");
    ASSERT_TRUE(store);
    // Unmerged entries: git refuses to write a tree, and so does the writer.
    EXPECT_FALSE(write_tree_of_index(*store, index_file_of(repo)));

    // A shared repository's objects get git's group permissions.
    repo.git({"merge", "--abort"});
    repo.git({"config", "core.sharedRepository", "group"});
    EXPECT_FALSE(object_store_of(repo.path() / ".git"));
}

// A repository with one commit and a linked worktree of it.
struct LinkedCheckout {
    explicit LinkedCheckout(fs::path const& dir) : repo(dir / "repo"), linked(dir / "linked", false) {
        repo.write("f", "f\n");
        repo.commit_all("base");
        repo.git({"worktree", "add", "-q", linked.path().string()});
        git_dir = fs::path(linked.git({"rev-parse", "--absolute-git-dir"}));
    }
    GitRepo repo;
    GitRepo linked;
    fs::path git_dir;  ///< the linked worktree's own git folder
};

TEST(TreeWriter, FindsTheMainObjectStoreOfALinkedWorktree) {
    TempDir dir;
    LinkedCheckout const c(dir.path());
    c.linked.write("g/h", "h\n");
    c.linked.git({"add", "-A"});
    auto store = object_store_of_index(c.git_dir / "index");
    ASSERT_TRUE(store);
    EXPECT_EQ(fs::canonical(store->objects), fs::canonical(c.repo.path() / ".git" / "objects"));
    auto ours = write_tree_of_index(*store, read_file(c.git_dir / "index").value_or(""));
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, c.linked.git({"write-tree"}));
}

// The linked worktree's "commondir" is read as git reads it: a name padded
// past any small bound with line ends still names the main folder, and a
// trailing space is part of the name, so the objects go where git looks.
TEST(TreeWriter, ReadsALinkedWorktreesCommonFolderAsGitDoes) {
    TempDir dir;
    LinkedCheckout const c(dir.path());
    fs::path const main_git = c.repo.path() / ".git";
    // A copy of the main folder under the same name with a space after it.
    fs::copy(main_git, dir / "repo" / ".git ", fs::copy_options::recursive);

    struct Case {
        char const* name;
        std::string commondir;
        fs::path expected;
    };
    Case const cases[] = {
        {"padded with line ends", main_git.string() + std::string(std::size_t{2} << 20, '\n'), main_git},
        {"a trailing space", main_git.string() + " \n", dir / "repo" / ".git "},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(atomic_write_file(c.git_dir / "commondir", row.commondir));
        std::string const from_git = c.linked.git({"rev-parse", "--path-format=absolute", "--git-common-dir"});
        ASSERT_EQ(fs::canonical(from_git), fs::canonical(row.expected));
        auto store = object_store_of(c.git_dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(fs::canonical(store->objects), fs::canonical(row.expected / "objects"));
    }
}

// A configuration that is a named pipe is judged at once: no in-process
// store, and no wait for a writer that never comes.
TEST(TreeWriter, AConfigurationThatIsAPipeIsLeftToGitAtOnce) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    repo.write("f", "f\n");
    repo.commit_all("base");
    fs::path const config = repo.path() / ".git" / "config";
    fs::remove(config);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    auto judged = std::async(std::launch::async, [&] { return object_store_of(repo.path() / ".git").has_value(); });
    bool const prompt = judged.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!prompt) ::close(::open(config.c_str(), O_WRONLY | O_CLOEXEC));  // lets a reader that waits go on
    ASSERT_TRUE(prompt);
    EXPECT_FALSE(judged.get());
}

}  // namespace
}  // namespace ravel::git
