// The index's own record of its tree against "git write-tree", and its
// plainness, over index files git itself wrote in the states that matter.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/cached_tree.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

// One index state and what must be read from it. The two flags are independent: a flagged entry
// can leave the whole tree recorded and still make the index not plain. The setup also gets the
// temporary directory because the submodule case needs a second repository.
struct IndexCase {
    char const* name;
    std::function<void(GitRepo&, TempDir&)> setup;
    bool tree_recorded;  // the tree cache holds the whole tree
    bool plain;
};

// The nested directories give the tree cache subtrees as well as a root, so a change in dir/deep
// has parents to invalidate.
void committed(GitRepo& r) {
    r.write("a.txt", "a\n");
    r.write("dir/b.txt", "b\n");
    r.write("dir/deep/c.txt", "c\n");
    r.commit_all("base");
}

IndexCase const kIndexCases[] = {
    {"after_a_commit", [](GitRepo& r, TempDir&) { committed(r); }, true, true},
    {"staged_change_invalidates_the_cache",
     [](GitRepo& r, TempDir&) {
         // Staging a file drops the cached trees of dir/deep, dir and the root. No write-tree
         // follows, so the whole tree stays unrecorded.
         committed(r);
         r.write("dir/deep/c.txt", "changed\n");
         r.git({"add", "dir/deep/c.txt"});
     },
     false, true},
    {"written_again_after_staging",
     [](GitRepo& r, TempDir&) {
         committed(r);
         r.write("dir/new.txt", "n\n");
         // The add invalidates the cache, and write-tree then computes the trees and stores them
         // back in the index.
         r.git({"add", "dir/new.txt"});
         r.git({"write-tree"});
     },
     true, true},
    {"version_4_index",
     [](GitRepo& r, TempDir&) {
         committed(r);
         // Version 4 shortens each path against the one before it, so the entries under dir/deep
         // test the reading of shared prefixes.
         r.git({"update-index", "--index-version", "4"});
         r.write("dir/deep/d.txt", "d\n");
         r.git({"add", "dir/deep/d.txt"});
         r.git({"write-tree"});
     },
     true, true},
    {"intent_to_add",
     [](GitRepo& r, TempDir&) {
         committed(r);
         r.git({"write-tree"});
         r.write("later.txt", "l\n");
         // An intent-to-add entry has no staged content. Git leaves it out of the tree it writes
         // and keeps the cache invalid, so even the second write-tree records nothing.
         r.git({"add", "-N", "later.txt"});
         r.git({"write-tree"});
     },
     false, false},
    {"assume_unchanged",
     [](GitRepo& r, TempDir&) {
         committed(r);
         // The flag changes how git treats the file, not the tree, so the tree is recorded while
         // the index stops being plain.
         r.git({"update-index", "--assume-unchanged", "a.txt"});
         r.git({"write-tree"});
     },
     true, false},
    {"skip_worktree",
     [](GitRepo& r, TempDir&) {
         committed(r);
         r.git({"update-index", "--skip-worktree", "a.txt"});
         r.git({"write-tree"});
     },
     true, false},
    {"unmerged",
     [](GitRepo& r, TempDir&) {
         committed(r);
         std::string const blob = r.git({"hash-object", "-w", "a.txt"});
         // The zero id takes its length from a real one, 40 or 64 digits, so the same lines work
         // in both object formats. Mode 0 removes the old entry before stages 1 to 3 are added.
         std::string const zero(blob.size(), '0');
         // a.txt's entry replaced by the three stages of a conflict.
         r.git({"update-index", "--index-info"}, "0 " + zero + "\ta.txt\n100644 " + blob + " 1\ta.txt\n100644 " +
                                                     blob + " 2\ta.txt\n100644 " + blob + " 3\ta.txt\n");
     },
     false, false},
    {"submodule",
     [](GitRepo& r, TempDir& dir) {
         // The submodule must use the object format of the repository that holds it, so the format
         // is asked from r.
         GitRepo sub = test::repo_in_format(dir / "sub", r.git({"rev-parse", "--show-object-format"}));
         sub.write("s.txt", "s\n");
         sub.commit_all("s");
         committed(r);
         r.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.path().string(), "mod"});
         r.commit_all("with submodule");
     },
     true, false},
    {"split_index",
     [](GitRepo& r, TempDir&) {
         committed(r);
         // A split index keeps its base entries in a separate shared file, so the bytes of
         // .git/index alone do not describe the whole index.
         r.git({"update-index", "--split-index"});
         r.write("a.txt", "changed\n");
         r.git({"add", "a.txt"});
         r.git({"write-tree"});
     },
     false, false},
};

// Each state in a repository of each object format, read with its ids.
class CachedTreeTest : public ::testing::TestWithParam<std::tuple<IndexCase, ObjectFormat>> {};

TEST_P(CachedTreeTest, RecordedTreeIsTheOneGitWrites) {
    auto const& [c, format] = GetParam();
    TempDir dir;
    GitRepo repo = test::repo_in_format(dir / "repo", format == ObjectFormat::Sha256 ? "sha256" : "sha1");
    c.setup(repo, dir);
    // The bytes are read before the write-tree below, which may itself update the index and hide
    // the state that setup made.
    auto bytes = read_file(repo.path() / ".git" / "index");
    ASSERT_TRUE(bytes);
    auto facts = read_cached_index_facts(*bytes, format);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->plain, c.plain);
    ASSERT_EQ(facts->tree.has_value(), c.tree_recorded);
    if (facts->tree) {
        EXPECT_EQ(*facts->tree, repo.git({"write-tree"}));
    }
}

INSTANTIATE_TEST_SUITE_P(IndexStates, CachedTreeTest,
                         ::testing::Combine(::testing::ValuesIn(kIndexCases),
                                            ::testing::Values(ObjectFormat::Sha1, ObjectFormat::Sha256)),
                         [](auto const& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == ObjectFormat::Sha256 ? "_sha256" : "_sha1");
                         });

TEST(CachedTree, BytesThatAreNoIndexGiveNothing) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    committed(repo);
    auto bytes = read_file(repo.path() / ".git" / "index");
    ASSERT_TRUE(bytes);
    std::string const index = *bytes;
    // In turn: nothing at all, a signature without the rest of its header, an index cut in half,
    // and a full index with a wrong signature.
    for (std::string const& broken : {std::string(), std::string("DIRC"), index.substr(0, index.size() / 2),
                                      "XXXX" + index.substr(4)}) {
        EXPECT_FALSE(read_cached_index_facts(broken)) << broken.size();
    }
}

}  // namespace
}  // namespace ravel::git
