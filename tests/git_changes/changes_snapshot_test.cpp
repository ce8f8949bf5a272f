/*
 * Checks the snapshot of a repository's changes and the proof that identifies its state: the HEAD
 * commit, an identity for the index and one for the working tree. Literal status records and JSON
 * cover the parsing, and real repositories cover unborn, detached, bare, renamed and conflicted
 * states. A write is handed the proof of the snapshot the user saw and is refused once the state
 * has moved on. Hence much of the file pins down when a proof must change, when it must stay the
 * same and when there must be none at all.
 */
#include <gtest/gtest.h>

#include "git_changes/change_diff.h"
#include "git_changes/changes_snapshot.h"
#include "git_changes/path_staging.h"
#include "json/json.h"
#include "support/failing_git.h"
#include "support/git_scenarios.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace git_changes;
using git::GitErrorKind;

// Returns the first entry with this path, or null. The pointer refers into the snapshot, so it
// must not be used after the snapshot is reassigned. Old names of renames are not searched.
GitChangeFile const* find(GitChangesSnapshot const& s, std::string const& path) {
    for (auto const& f : s.files)
        if (f.path == path) return &f;
    return nullptr;
}

TEST(PorcelainStatus, RecordsOfEveryShape) {
    std::string status;
    // The NUL is appended separately because it would end the literal. The path is whatever
    // follows the eighth field, so spaces in it must not split it.
    status += std::string("1 MM N... 100644 100644 100644 aaa bbb with space.txt") + '\0';
    // A rename has one more field, the score R100, and its old name follows as a record of its
    // own. If that were not consumed, it would be read as the next entry.
    status += std::string("2 R. N... 100644 100644 100644 aaa bbb R100 new name.txt") + '\0' + "old name.txt" + '\0';
    // An unmerged entry has ten fields before its path, two more than an ordinary one.
    status += std::string("u UU N... 100644 100644 100644 100644 aaa bbb ccc both ways.txt") + '\0';
    status += std::string("? dir/untracked file") + '\0';
    status += std::string("! ignored") + '\0';
    // Too few fields for a path: the record is skipped without stopping the parse. Together with
    // the ignored file this leaves five entries from seven records.
    status += std::string("1 short") + '\0';
    status += std::string("2 .R N... 100644 100644 100644 aaa bbb R100 last.txt") + '\0';
    auto files = parse_porcelain_status(status);
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0], (GitChangeFile{"with space.txt", std::nullopt, GitChangeKind::Modified, GitChangeKind::Modified,
                                       false, false}));
    EXPECT_EQ(files[1], (GitChangeFile{"new name.txt", "old name.txt", GitChangeKind::Renamed, std::nullopt, false, false}));
    // A conflicted file has neither a staged nor an unstaged kind, just the conflict flag, which
    // is the last member.
    EXPECT_EQ(files[2], (GitChangeFile{"both ways.txt", std::nullopt, std::nullopt, std::nullopt, false, true}));
    EXPECT_EQ(files[3], (GitChangeFile{"dir/untracked file", std::nullopt, std::nullopt, std::nullopt, true, false}));
    // A rename record at the very end has no source record left.
    EXPECT_EQ(files[4].path, "last.txt");
    // An empty string and not nullopt, which would compare unequal to "". The entry stays
    // recognizable as a rename although its source is gone.
    EXPECT_EQ(files[4].original_path, "");
}

TEST(StateProof, EqualityAndJsonForms) {
    GitStateProof a{std::nullopt, "t1", "w1"};
    EXPECT_EQ(a, (GitStateProof{std::nullopt, "t1", "w1"}));
    EXPECT_NE(a, (GitStateProof{"h", "t1", "w1"}));
    // A missing HEAD is written as null and the key is kept.
    EXPECT_EQ(json::Writer<GitStateProof>::write(a).dump(), R"({"headSha":null,"indexTreeSha":"t1","workingTreeSha":"w1"})");
    // The reader also takes an array, in the order HEAD, index, working tree. An object lacking
    // one of the keys is refused.
    auto from_array = json::Reader<GitStateProof>::read(Json::array({"h", "t", "w"}));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, (GitStateProof{"h", "t", "w"}));
    EXPECT_FALSE(json::Reader<GitStateProof>::read(Json{{"headSha", "h"}, {"indexTreeSha", "t"}}));
}

struct SnapshotTest : ::testing::Test {
    TempDir dir;
};

// A plain directory, a path that does not exist and a bare repository all give a successful, empty
// snapshot. None of them is an error, so a caller has to look at is_git_repo.
TEST_F(SnapshotTest, NotAWorkTreeGivesTheEmptySnapshot) {
    std::filesystem::create_directories(dir / "plain");
    GitRepo bare(dir / "bare", false);
    bare.git({"init", "-q", "--bare"});
    for (auto const& p : {dir / "plain", dir / "missing", dir / "bare"}) {
        auto s = get_git_changes(p);
        ASSERT_TRUE(s) << p;
        EXPECT_FALSE(s->is_git_repo);
        EXPECT_EQ(json::Writer<GitChangesSnapshot>::write(*s)["proof"].dump(),
                  R"({"headSha":null,"indexTreeSha":"","workingTreeSha":""})");
    }
}

TEST_F(SnapshotTest, UnbornDetachedAndRenamedRepositories) {
    // No commit exists yet, so the branch has a name while HEAD has no id.
    GitRepo unborn(dir / "unborn");
    unborn.write("new.txt", "x\n");
    auto s = get_git_changes(unborn.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->branch, "main");
    EXPECT_EQ(s->head_sha, std::nullopt);
    EXPECT_EQ(s->proof.head_sha, std::nullopt);
    EXPECT_EQ(s->untracked_count, 1u);
    EXPECT_FALSE(s->head_reachable_from_upstream);

    auto repo = committed_repo(dir / "repo", "old.txt", "content that is long enough to be a rename\n");
    repo.git({"mv", "old.txt", "new.txt"});
    // Git mv put the rename in the index, and this write changes the working file alone. The one
    // entry is therefore renamed on the staged side and modified on the unstaged side, and counts
    // once in both totals.
    repo.write("new.txt", "content that is long enough to be a rename\nmore\n");
    repo.write("dir/one.txt", "1");
    // With two files in a new directory, a listing that collapsed them into "dir/" would be
    // noticed.
    repo.write("dir/two.txt", "2");
    repo.write(".gitignore", "ignored.txt\n");
    repo.write("ignored.txt", "i");
    s = get_git_changes(repo.path());
    ASSERT_TRUE(s);
    auto const* renamed = find(*s, "new.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->original_path, "old.txt");
    EXPECT_EQ(renamed->staged, GitChangeKind::Renamed);
    EXPECT_EQ(renamed->unstaged, GitChangeKind::Modified);
    EXPECT_FALSE(find(*s, "old.txt"));
    EXPECT_TRUE(find(*s, "dir/one.txt") && find(*s, "dir/two.txt"));
    EXPECT_FALSE(find(*s, "ignored.txt"));
    EXPECT_EQ(s->staged_count, 1u);
    EXPECT_EQ(s->unstaged_count, 1u);
    // The ignore file itself and the two files in dir; ignored.txt is not counted.
    EXPECT_EQ(s->untracked_count, 3u);
    EXPECT_EQ(s->last_commit_subject, "first");

    repo.git({"checkout", "-q", "--detach"});
    s = get_git_changes(repo.path());
    ASSERT_TRUE(s);
    // A detached HEAD has a commit but no branch, the reverse of the unborn case.
    EXPECT_EQ(s->branch, std::nullopt);
    EXPECT_TRUE(s->head_sha);
}

TEST_F(SnapshotTest, UpstreamReachabilityAndEmptySubject) {
    auto repo = committed_repo(dir / "repo");
    repo.git({"branch", "upstream"});
    // A local branch serves as upstream, so no remote is needed. It points at HEAD, which makes
    // HEAD reachable from it.
    repo.git({"branch", "--set-upstream-to=upstream"});
    EXPECT_TRUE(get_git_changes(repo.path())->head_reachable_from_upstream);
    // The new commit puts HEAD one ahead of the upstream. Its empty message must give no subject
    // at all, not an empty one.
    repo.git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
    auto s = get_git_changes(repo.path());
    EXPECT_FALSE(s->head_reachable_from_upstream);
    EXPECT_EQ(s->last_commit_subject, std::nullopt);
}

TEST_F(SnapshotTest, UnmergedIndexHasADigestIdentity) {
    GitRepo repo(dir / "repo");
    repo.write("seed.txt", "s");
    repo.commit_all("seed");
    content_conflict(repo, "c d.txt");
    auto s = get_git_changes(repo.path());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->conflicted_count, 1u);
    EXPECT_EQ(s->files[0].path, "c d.txt");
    // The conflict counts in its own total and in neither of the others.
    EXPECT_EQ(s->staged_count + s->unstaged_count, 0u);
    auto const& id = s->proof.index_tree_sha;
    // Git can't write a tree from an unmerged index, so the identity is a prefix and 64 characters
    // instead. The prefix keeps it from being taken for a tree id.
    ASSERT_EQ(id.size(), std::string("unmerged:").size() + 64);
    EXPECT_TRUE(id.starts_with("unmerged:"));
}

// A lock left behind by a crashed git makes "git write-tree" fail; the index
// is complete all the same and must keep its tree id, or every write of the
// panel would be refused as stale.
TEST_F(SnapshotTest, StaleIndexLockKeepsTheTreeIdentity) {
    auto repo = committed_repo(dir / "repo");
    repo.write("a.txt", "two\n");
    repo.git({"add", "a.txt"});
    // Taken before the lock exists, as the id to expect later.
    auto tree = repo.git({"write-tree"});
    write_text(repo.path() / ".git" / "index.lock", "");
    // Shows that the lock really stops plain git; without this the test could pass without meeting
    // the problem.
    ASSERT_NE(repo.try_git({"write-tree"}).code, 0);
    auto id = index_tree_identity(repo.path());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, tree);
    // The lock may belong to a git that is still running, so finding the identity must not remove
    // it.
    EXPECT_TRUE(std::filesystem::exists(repo.path() / ".git" / "index.lock"));
}

// An index git gave no answer for has no identity: never the digest of its
// listing, which would stand for an unmerged index and take every later
// proof for stale.
TEST_F(SnapshotTest, AnIndexGitGaveNoAnswerForHasNoIdentity) {
    auto repo = committed_repo(dir / "repo");
    repo.write("a.txt", "two\n");
    repo.git({"add", "a.txt"});
    auto const tree = repo.git({"write-tree"});
    // An unmerged index is identified by its listing.
    GitRepo conflicted(dir / "conflicted");
    conflicted.write("seed.txt", "s");
    conflicted.commit_all("seed");
    content_conflict(conflicted, "c.txt");
    // The fallback "?" matches no identity, so an error fails the comparison instead of being
    // dereferenced.
    auto const unmerged = index_tree_identity(conflicted.path()).value_or("?");
    ASSERT_TRUE(unmerged.starts_with("unmerged:")) << unmerged;
    struct Case {
        // The git command to make fail; it also appears in the expected raw error.
        char const* match;
        GitRepo* repo;
        std::string identity;
    };
    FailingGit failing(dir / "failing-git");
    // The two commands an identity may rest on. For the merged index a killed write-tree must not
    // be read as "unmerged" and lead to the listing. For the conflicted one write-tree fails by
    // itself, and it is the listing that gets killed.
    for (auto const& c : {Case{"write-tree", &repo, tree}, Case{"ls-files --stage -z", &conflicted, unmerged}}) {
        SCOPED_TRACE(c.match);
        failing.fail(c.match, GitFailure::Killed, 0);
        auto id = index_tree_identity(c.repo->path());
        // Cleared before the assertions, so the last call of the round reaches a working git
        // again.
        failing.clear();
        ASSERT_FALSE(id) << *id;
        EXPECT_EQ(id.error().message, "Couldn't read the staged-file state.");
        EXPECT_EQ(id.error().raw, std::string("git ") + c.match + " gave no answer: git was ended by SIGKILL");
        // The same call now gives the earlier identity, so the error came from the killed command
        // and did not stick.
        EXPECT_EQ(index_tree_identity(c.repo->path()).value_or("?"), c.identity);
    }
}

TEST_F(SnapshotTest, ProofFollowsEveryChange) {
    auto repo = committed_repo(dir / "repo");
    auto p0 = *stable_state_proof(repo.path());
    // With nothing changing in between, the single reading and the stable one agree.
    EXPECT_EQ(*state_proof(repo.path()), p0);
    repo.write("u.txt", "untracked");
    auto p1 = *stable_state_proof(repo.path());
    // An untracked file changes the working-tree identity and leaves the index alone; adding it
    // below changes the index as well.
    EXPECT_NE(p1.working_tree_sha, p0.working_tree_sha);
    EXPECT_EQ(p1.index_tree_sha, p0.index_tree_sha);
    repo.git({"add", "u.txt"});
    auto p2 = *stable_state_proof(repo.path());
    EXPECT_NE(p2.index_tree_sha, p1.index_tree_sha);
    // The two proofs differ in their index, which is enough to be refused as stale.
    auto v = verify_proof(p2, p1);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, GitErrorKind::StalePreview);
    EXPECT_EQ(v.error().message, kStaleProofMessage);
}

TEST(ChangedFile, SourcesOfRenamesAreNotListed) {
    std::vector<GitChangeFile> files{{"new.txt", "old.txt", GitChangeKind::Renamed, std::nullopt, false, false}};
    EXPECT_TRUE(changed_file(files, "new.txt"));
    // The old name of a rename is no entry of its own, so asking for it fails, and the error names
    // the path that was asked for.
    auto missing = changed_file(files, "old.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "That file is no longer part of the reviewed changes. Refresh Git and try again.");
    EXPECT_EQ(missing.error().files, std::vector<std::string>{"old.txt"});
}

// A path git lists twice (a staged deletion and the untracked file left in
// its place, as "git rm --cached" leaves them) names its first entry: its
// diff is shown, and it is staged and unstaged like any other.
TEST(ChangesSnapshot, APathGitListsTwiceIsTakenByItsFirstEntry) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    repo.write("top.txt", "top\n");
    repo.write("other.txt", "other\n");
    repo.commit_all("base");
    // Removes the file from the index but leaves it on disk, so git reports a staged deletion and
    // an untracked file under one path.
    repo.git({"rm", "-q", "--cached", "top.txt"});
    auto const snapshot = get_git_changes(repo.path());
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->files.size(), 2u);

    auto const diff = get_git_change_diff(repo.path(), "top.txt", GitChangeArea::Staged);
    ASSERT_TRUE(diff) << diff.error().message;
    // The deletion shows that the staged entry was chosen and not the untracked one.
    EXPECT_NE(diff->diff.find("deleted file mode"), std::string::npos);

    auto const unstaged = unstage_git_paths(repo.path(), {"top.txt"}, snapshot->proof);
    ASSERT_TRUE(unstaged) << unstaged.error().message;
    // Unstaging has put the path back into the index.
    EXPECT_EQ(repo.git({"ls-files", "--", "top.txt"}), "top.txt");

    repo.git({"rm", "-q", "--cached", "top.txt"});
    // The unstage and the second removal changed the index after the first snapshot, so staging
    // works from a fresh proof.
    auto const listed_twice = get_git_changes(repo.path());
    ASSERT_TRUE(listed_twice);
    auto const staged = stage_git_paths(repo.path(), {"top.txt"}, listed_twice->proof);
    ASSERT_TRUE(staged) << staged.error().message;
    // Staging adds the file from disk, which still equals the committed one, so both entries
    // disappear.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace ravel::test
