/*
 * Checks the snapshot of a repository from three sides. The ref parser is fed a hand-made listing,
 * with no repository involved. The snapshot as a whole is then compared with what git itself
 * reports for HEAD, refs and stashes, and its retry loop is driven by a callback that writes to
 * the working tree while a snapshot is being taken. What ties these together is the proof: a
 * snapshot is returned when the proof held still during an attempt, and is refused after three
 * attempts that were disturbed.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/expert_snapshot.h"
#include "git_expert/history.h"
#include "git_expert/sequencer.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct ExpertSnapshotTest : test::ExpertFixture {};

// Returns a pointer into the refs of s, so it is valid only while that snapshot lives. An unknown
// name gives null.
ExpertRefEntry const* find_ref(GitExpertSnapshot const& s, std::string const& full) {
    for (auto const& r : s.refs)
        if (r.full_ref == full) return &r;
    return nullptr;
}

TEST(ExpertRefLines, ClassifiedByPrefixWithoutRemoteHeadPointers) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes, which a plain literal would end at. The fields
    // are ref name, object id, peeled id and type; for v1 that is t1 for the tag object and c1 for
    // the commit behind it.
    std::string const out = "refs/heads/main\0c1\0\0commit\n"s
                            "refs/remotes/origin/HEAD\0c1\0\0commit\n"s
                            "refs/remotes/up/feature/HEAD\0c1\0\0commit\n"s
                            "refs/remotes/origin/main\0c1\0\0commit\r\n"s
                            "refs/tags/v1\0t1\0c1\0tag\n"s
                            "refs/tags/tree\0tr\0\0tree\n"s
                            "refs/notes/commits\0n1\0\0commit\n"s
                            "\0c2\0\0commit\n"s
                            "refs/heads/nameless\0\0\0commit\n"s
                            "refs/heads/short\0c3\n"s;
    auto refs = parse_expert_refs(out);
    // Remote names ending in /HEAD, notes, and rows with an empty name or id are dropped. The row
    // with just two fields stays, with an empty target.
    std::vector<ExpertRefEntry> const expected = {
        {ExpertRefKind::LocalBranch, "main", "refs/heads/main", "c1", "c1"},
        {ExpertRefKind::RemoteBranch, "origin/main", "refs/remotes/origin/main", "c1", "c1"},
        {ExpertRefKind::Tag, "v1", "refs/tags/v1", "t1", "c1"},
        {ExpertRefKind::Tag, "tree", "refs/tags/tree", "tr", ""},  // resolved by git afterwards
        {ExpertRefKind::LocalBranch, "short", "refs/heads/short", "c3", ""},
    };
    EXPECT_EQ(refs, expected);
}

TEST_F(ExpertSnapshotTest, OnePictureOfHeadRefsAndStashes) {
    add_origin();
    repo.git({"remote", "set-head", "origin", "main"});
    std::string const commit = head();
    repo.git({"tag", "-a", "-m", "release", "v1"});
    std::string const tree = repo.git({"rev-parse", "HEAD^{tree}"});
    repo.git({"tag", "on-tree", tree});
    repo.git({"tag", "light"});
    repo.write("a.txt", "stashed\n");
    repo.git({"stash", "push", "-q", "-m", "wip"});

    auto snap = get_git_expert_snapshot(path);
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->branch, "main");
    EXPECT_EQ(snap->head_sha, commit);
    EXPECT_EQ(snap->proof, proof());
    EXPECT_GT(snap->captured_at, 0);
    std::vector<std::string> names;
    for (auto const& r : snap->refs) names.push_back(r.full_ref);
    // Sorted by full name. The origin/HEAD pointer made by set-head above is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/main", "refs/remotes/origin/main", "refs/tags/light",
                                               "refs/tags/on-tree", "refs/tags/v1"}));
    auto const* annotated = find_ref(*snap, "refs/tags/v1");
    ASSERT_TRUE(annotated);
    EXPECT_EQ(annotated->ref_oid, repo.git({"rev-parse", "refs/tags/v1"}));
    EXPECT_EQ(annotated->target_oid, commit);
    // The parser alone leaves this target empty, as the test above shows; the snapshot fills in
    // the tree id.
    EXPECT_EQ(find_ref(*snap, "refs/tags/on-tree")->target_oid, tree);
    EXPECT_EQ(find_ref(*snap, "refs/tags/light")->target_oid, commit);
    ASSERT_EQ(snap->stashes.size(), 1u);
    EXPECT_EQ(snap->stashes[0].message, "On main: wip");

    // With no branch checked out the branch is empty, yet the commit is still given.
    repo.git({"switch", "-q", "--detach"});
    auto detached = get_git_expert_snapshot(path);
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->branch, std::nullopt);
    EXPECT_EQ(detached->head_sha, commit);
}

TEST_F(ExpertSnapshotTest, OutsideARepository) {
    std::filesystem::create_directories(dir / "plain");
    auto const plain = dir / "plain";
    for (auto const& e : {error_of(get_git_expert_snapshot(plain)),
                          error_of(preview_commit_history_operation(plain, "abcdef0", CommitHistoryOperation::Revert))}) {
        EXPECT_EQ(e.kind, GitErrorKind::NotARepo);
        EXPECT_EQ(e.message, "This folder is not a Git repository.");
    }
    auto state = sequencer_state_impl(plain);  // nothing is in progress there
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->in_progress);
    EXPECT_FALSE(state->proof);
}

TEST_F(ExpertSnapshotTest, AWriterBetweenTheScansCausesAnotherAttempt) {
    struct Case {
        int disturbed_attempts;
        bool answered;
    };
    // One disturbed attempt means two calls, and two mean three. With three disturbed the formula
    // gives 4, which the limit of three attempts cuts to 3.
    for (auto c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.disturbed_attempts);
        int calls = 0;
        auto writer = [&](int attempt) {
            ++calls;
            if (attempt > c.disturbed_attempts) return;
            // The text differs for each attempt and case, so a write never repeats the content
            // already there.
            std::ofstream(path / "a.txt") << "written during attempt " << attempt << " of " << c.disturbed_attempts;
        };
        auto snap = get_git_expert_snapshot(path, writer);
        EXPECT_EQ(calls, std::min(c.disturbed_attempts + 1, 3));
        if (c.answered) {
            ASSERT_TRUE(snap) << snap.error().message;
            EXPECT_EQ(snap->proof, proof());  // the picture of the last, undisturbed attempt
        } else {
            auto e = error_of(snap);
            EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
            EXPECT_EQ(e.message,
                      "The repository kept changing while expert Git state was loading. Wait for the current writer, "
                      "then refresh.");
            EXPECT_EQ(e.raw, "repository proof changed during three snapshot attempts");
        }
    }
}

}  // namespace
}  // namespace ravel::git_expert
