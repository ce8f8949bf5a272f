/*
 * Runs single-hunk staging and unstaging against a real repository, then drives the index
 * publication beneath those actions by hand. A test writes an edit, reads a diff, and passes a
 * hunk's id together with that diff's proof back to the action; git's own output then shows what
 * the index holds. The proof describes the repository as it was read, so the diff has to come
 * after the last edit and be read again once the index has changed. The later tests capture the
 * index, publish a prepared one under index.lock, and check how it is rolled back or restored.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include "core/temporary_files.h"
#include "git_changes/change_diff.h"
#include "git_changes/hunk_staging.h"
#include "git_changes/index_publication.h"
#include "support/git_scenarios.h"
#include "support/private_home.h"
#include "support/stranded_temporaries.h"

namespace ravel::test {
namespace {

using namespace git_changes;
using git::GitErrorKind;

std::string const kBase = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n";
std::string const kEdited = "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n";

struct HunkTest : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    // Declared before repo, whose initializer builds its path from it; members are also destroyed
    // in reverse order, so the directory outlives the repository object.
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo", "f.txt", kBase);
    std::filesystem::path git_dir() const { return repo.path() / ".git"; }

    GitChangeDiff diff(GitChangeArea area) {
        auto d = get_git_change_diff(repo.path(), "f.txt", area);
        EXPECT_TRUE(d) << d.error().message;
        return *d;
    }
    // Nothing of a hunk action may stay behind in the git directory.
    void expect_no_leftovers() {
        // The iterator does not descend, so this covers direct entries of .git. The look-alike in
        // the first test starts with a dot and has no recognised maker, so it passes here.
        for (auto const& e : std::filesystem::directory_iterator(git_dir())) {
            std::string const name = e.path().filename().string();
            EXPECT_FALSE(name.starts_with("ravelthorn-") || temporary_maker(name)) << e.path();
        }
        EXPECT_FALSE(std::filesystem::exists(git_dir() / "index.lock"));
    }
};

TEST_F(HunkTest, StageOneHunkThenUnstageIt) {
    // What a hunk action killed by a crash left in the git directory goes at
    // the next one; a look-alike of another name stays.
    std::string const stranded = stranded_temporary_name("ravelthorn-hunk-index");
    write_text(git_dir() / stranded, "half an index");
    write_text(git_dir() / ".ravelthorn-hunk-index.tmp", "not ours");
    repo.write("f.txt", kEdited);
    auto d = diff(GitChangeArea::Unstaged);
    ASSERT_EQ(d.hunks.size(), 2u);
    auto r = stage_git_hunk(repo.path(), "f.txt", d.hunks[1].id, d.proof);
    ASSERT_TRUE(r) << r.error().message << "\n" << r.error().raw;
    EXPECT_EQ(r->message, "Staged one hunk in f.txt.");
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve");
    expect_no_leftovers();
    EXPECT_EQ(read_text(git_dir() / ".ravelthorn-hunk-index.tmp"), "not ours");
    std::filesystem::remove(git_dir() / ".ravelthorn-hunk-index.tmp");

    // Staging changed the index, so the earlier ids and proof no longer serve; the undo takes both
    // from the staged diff.
    auto staged = diff(GitChangeArea::Staged);
    ASSERT_EQ(staged.hunks.size(), 1u);
    r = unstage_git_hunk(repo.path(), "f.txt", staged.hunks[0].id, staged.proof);
    ASSERT_TRUE(r) << r.error().message << "\n" << r.error().raw;
    EXPECT_EQ(r->message, "Unstaged one hunk in f.txt.");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    expect_no_leftovers();
}

TEST_F(HunkTest, StaleIdentitiesAndProofsAreRefused) {
    repo.write("f.txt", kEdited);
    auto d = diff(GitChangeArea::Unstaged);
    // An uppercased id still passes the check of its form but matches no hunk, so it is refused as
    // StalePreview, while "xyz" fails the form check with InvalidName.
    std::string upper = d.hunks[0].id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string id;
        GitStateProof proof;
        GitErrorKind kind;
        std::string message;
    };
    // Clearing just the HEAD part shows that one differing field is enough to refuse a proof, even
    // with a valid hunk id.
    GitStateProof stale = d.proof;
    stale.head_sha = std::nullopt;
    Case const cases[] = {
        {"xyz", d.proof, GitErrorKind::InvalidName, "That hunk identity is invalid. Refresh the diff and try again."},
        {upper, d.proof, GitErrorKind::StalePreview,
         "That hunk changed after you reviewed it. Refresh the diff and try again."},
        {d.hunks[0].id, stale, GitErrorKind::StalePreview, std::string(kStaleProofMessage)},
    };
    for (auto const& c : cases) {
        auto r = stage_git_hunk(repo.path(), "f.txt", c.id, c.proof);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

TEST_F(HunkTest, AForeignIndexLockIsReportedAndLeftInPlace) {
    repo.write("f.txt", kEdited);
    auto d = diff(GitChangeArea::Unstaged);
    // Git takes this file's existence as the lock, so empty content will do. It is created after
    // the diff, which leaves the proof current.
    write_text(git_dir() / "index.lock", "");
    auto r = stage_git_hunk(repo.path(), "f.txt", d.hunks[0].id, d.proof);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Git is already updating the staged-file selection. Wait for it to finish, then refresh Git.");
    EXPECT_TRUE(std::filesystem::exists(git_dir() / "index.lock"));
    std::filesystem::remove(git_dir() / "index.lock");
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

TEST_F(HunkTest, AfterPublicationANewerIndexIsKeptAndOurOwnIsRolledBack) {
    repo.write("f.txt", kEdited);
    auto snapshot = IndexSnapshot::capture(repo.path());
    ASSERT_TRUE(snapshot);
    auto d = get_git_change_diff(repo.path(), "f.txt", GitChangeArea::Unstaged);
    auto s = snapshot_for_repo(repo.path());
    auto raw = raw_change_diff(repo.path(), "f.txt", GitChangeArea::Unstaged, s->files[0], s->files);
    ASSERT_TRUE(raw);
    // std::get throws if the preparation returned its other alternative, which ends the test here.
    auto const hunks = std::get<std::vector<PreparedGitHunk>>(prepare_text_hunks(GitChangeArea::Unstaged, "f.txt", *raw));
    auto prepared = prepare_expected_hunk_index(repo.path(), *snapshot, hunks[0].patch, false);
    ASSERT_TRUE(prepared) << prepared.error();
    // The hunk was applied to the same index tree that the diff's proof names.
    EXPECT_EQ(prepared->captured_tree, d->proof.index_tree_sha);
    {
        // The publication holds index.lock for the length of this block; the check after the block
        // relies on its destruction.
        auto publication = publish_expected_index_with(*snapshot, *prepared);
        ASSERT_TRUE(publication);
        auto tree = publication->verified_tree_sha(repo.path());
        ASSERT_TRUE(tree) << tree.error();
        EXPECT_EQ(*tree, prepared->prepared_tree);
        // The live index is still the published one, so this call puts the captured bytes back and
        // returns the caller's own message.
        auto e = hunk_error_after_index_publication(*publication, GitErrorKind::Unknown, "m", "d");
        EXPECT_EQ(e.message, "m");
        EXPECT_EQ(read_text(git_dir() / "index"), *snapshot->contents);
    }
    EXPECT_FALSE(std::filesystem::exists(git_dir() / "index.lock"));
    {
        // The same snapshot and prepared index can be used again because the rollback restored the
        // index byte for byte.
        auto publication = publish_expected_index_with(*snapshot, *prepared);
        ASSERT_TRUE(publication);
        // Another writer replaces the index while the lock is held.
        write_text(git_dir() / "index", *snapshot->contents + "x");
        // The live index no longer matches what was published. Rolling back would destroy the
        // other writer's work, so the file stays and the kind turns from Unknown to StalePreview.
        auto e = hunk_error_after_index_publication(*publication, GitErrorKind::Unknown, "m", "d");
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
        EXPECT_EQ(read_text(git_dir() / "index"), *snapshot->contents + "x");
    }
}

// The index is replaced by a rename, never rewritten in place (a crash
// mid-write must not leave a truncated index), and keeps its permission bits;
// an index that did not exist is removed again.
TEST_F(HunkTest, IndexRestoreIsAtomicAndKeepsTheMode) {
    auto snapshot = IndexSnapshot::capture(repo.path());
    ASSERT_TRUE(snapshot && snapshot->contents);
    repo.write("g.txt", "g");
    repo.git({"add", "g.txt"});
    ::chmod((git_dir() / "index").c_str(), 0640);
    std::string const newer = read_text(git_dir() / "index");
    // A second name of the live file sees every in-place write.
    std::filesystem::create_hard_link(git_dir() / "index", dir / "index-link");
    ASSERT_TRUE(snapshot->restore());
    // A rename gives the name "index" a new file and leaves the link on the old one, so the link
    // still reads the newer bytes. An in-place write would have shown the snapshot's bytes here.
    EXPECT_EQ(read_text(dir / "index-link"), newer);
    struct stat after {};
    ::stat((git_dir() / "index").c_str(), &after);
    // The mode was set after the capture, so the restore takes it from the file it replaces and
    // not from the snapshot.
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_EQ(read_text(git_dir() / "index"), *snapshot->contents);

    IndexSnapshot absent{git_dir() / "index", std::nullopt};
    ASSERT_TRUE(absent.restore());
    EXPECT_FALSE(std::filesystem::exists(git_dir() / "index"));
    // Restoring an absent index when there is nothing to remove is a success, so the call can be
    // repeated.
    ASSERT_TRUE(absent.restore());
}

}  // namespace
}  // namespace ravel::test
