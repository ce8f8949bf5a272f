/*
 * Runs real git in a temporary repository, stops it halfway through a rebase, cherry-pick or
 * revert, and checks what may then be done about it. sequencer_state_impl reads the stopped
 * operation and yields a proof; skip, abort and continue take that proof back and answer
 * StalePreview when the repository no longer matches it. The proof therefore has to be read after
 * the last change to the repository and before the step that uses it. Two tests go one level
 * lower, to hash_path_entry, which feeds files and folders into a SHA-256.
 */
#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_changes/digest.h"
#include "git_expert/sequencer.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

// Both helpers check with EXPECT, so a failed set-up marks the test as failed but lets it run on.
struct SequencerTest : test::ExpertFixture {
    /// side rebased onto main, stopped at the conflict in c.txt.
    void stopped_rebase() {
        diverge();
        repo.git({"switch", "-q", "side"});
        // This commit gives the rebase something to replay after the conflicting one, so a skip
        // still has a commit to land.
        repo.write("d.txt", "second side commit\n");
        repo.commit_all("side second");
        // A rebase that went through would leave nothing in progress, so the non-zero exit code is
        // part of the set-up.
        EXPECT_NE(repo.try_git({"rebase", "main"}).code, 0);
    }
    // Reads the state afresh on each call, so the proof fits the repository as it is now. On
    // failure it returns an empty proof rather than dereference a missing one.
    GitSequencerProof reviewed() {
        auto state = sequencer_state_impl(path);
        EXPECT_TRUE(state && state->proof);
        return state && state->proof ? *state->proof : GitSequencerProof{};
    }
};

TEST_F(SequencerTest, NothingInProgressRefusesEveryStep) {
    auto state = sequencer_state_impl(path);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->in_progress);
    EXPECT_FALSE(state->proof);
    EXPECT_TRUE(ensure_no_sequencer(path));
    // A proof with plausible fields, the digest at its usual 64 characters, so that the refusal
    // comes from there being no operation to match.
    GitSequencerProof any{GitSequencerKind::Rebase, proof(), "main", head(), head(), std::string(64, '0')};
    for (auto const& r : {skip_git_sequence(path, any, allow()), abort_git_sequence(path, any, allow())}) {
        auto e = error_of(r);
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
        EXPECT_EQ(e.message, "The in-progress Git operation changed after it was reviewed. Refresh Git and try again.");
    }
}

TEST_F(SequencerTest, AStoppedRebaseIsProvenAndBlocksOtherHistoryOperations) {
    diverge();
    repo.git({"switch", "-q", "side"});
    repo.write("d.txt", "second\n");
    // Both tips are noted before the rebase starts, because it detaches HEAD and the proof must
    // still lead back to them.
    std::string const side_tip = repo.commit_all("side second");
    std::string const main_tip = repo.git({"rev-parse", "main"});
    EXPECT_NE(repo.try_git({"rebase", "main"}).code, 0);

    auto state = sequencer_state_impl(path);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->in_progress);
    EXPECT_EQ(state->kind, GitSequencerKind::Rebase);
    EXPECT_EQ(state->conflicted_files, std::vector<std::string>{"c.txt"});
    // Two commits of side are replayed: the one on c.txt is where git stopped, and the one on
    // d.txt is still waiting, which makes 1.
    EXPECT_EQ(state->remaining_steps, 1u);
    ASSERT_TRUE(state->proof);
    EXPECT_EQ(state->proof->branch, "side");  // HEAD is detached; the rebase's head-name tells
    EXPECT_EQ(state->proof->original_head_sha, side_tip);
    EXPECT_EQ(state->proof->target_oid, main_tip);
    EXPECT_EQ(state->proof->metadata_sha256.size(), 64u);

    auto blocked = error_of(ensure_no_sequencer(path));
    EXPECT_EQ(blocked.kind, GitErrorKind::MergeConflict);
    // Here the kind is wrapped as Some(Rebase), while the refusal to skip a cherry-pick gives it
    // bare; both texts are pinned as they are.
    EXPECT_EQ(blocked.raw, "active sequencer: Some(Rebase)");
    EXPECT_EQ(blocked.files, std::vector<std::string>{"c.txt"});

    // Skip only applies to a rebase; a changed in-progress file is stale.
    auto as_cherry_pick = *state->proof;
    // The other fields still match the running rebase. The false kind alone makes the proof stale,
    // which is a different answer from the InvalidName that a real cherry-pick gets.
    as_cherry_pick.kind = GitSequencerKind::CherryPick;
    EXPECT_EQ(error_of(skip_git_sequence(path, as_cherry_pick, allow())).kind, GitErrorKind::StalePreview);
    auto const dir_of_rebase = path / ".git" / "rebase-merge";
    // An extra file in git's rebase folder stands for progress made elsewhere: the branch and both
    // commits are unchanged, and only the metadata digest can tell.
    test::write_text(dir_of_rebase / "extra", "x");
    EXPECT_NE(reviewed().metadata_sha256, state->proof->metadata_sha256);
    EXPECT_EQ(error_of(abort_git_sequence(path, *state->proof, allow())).kind, GitErrorKind::StalePreview);
    std::filesystem::remove(dir_of_rebase / "extra");
    // Adding and removing the file changed the folder's modification time, yet the digest is back
    // to its old value, so it rests on names and contents and not on times. The first proof is
    // valid again, and the abort below uses it.
    EXPECT_EQ(reviewed().metadata_sha256, state->proof->metadata_sha256);

    auto aborted = abort_git_sequence(path, *state->proof, allow());
    ASSERT_TRUE(aborted) << aborted.error().message;
    EXPECT_EQ(aborted->message, "Aborted the pending rebase operation.");
    // The abort puts side back on the tip it had before the rebase, with HEAD attached to it
    // again.
    EXPECT_EQ(aborted->new_sha, side_tip);
    EXPECT_EQ(aborted->branch, "side");
}

TEST_F(SequencerTest, ARebaseOfADetachedHeadNamesNoBranch) {
    diverge();
    // With HEAD on the commit itself, the rebase has no branch to return to. The proof must then
    // hold no name at all, rather than some placeholder text, while the original commit is still
    // recorded.
    repo.git({"switch", "-q", "--detach", "side"});
    EXPECT_NE(repo.try_git({"rebase", "main"}).code, 0);
    auto proof = reviewed();
    EXPECT_EQ(proof.kind, GitSequencerKind::Rebase);
    EXPECT_EQ(proof.branch, std::nullopt);
    EXPECT_EQ(proof.original_head_sha, repo.git({"rev-parse", "side"}));
}

TEST_F(SequencerTest, SkippingTheLastConflictingStepFinishesTheRebase) {
    stopped_rebase();
    auto skipped = skip_git_sequence(path, reviewed(), allow());
    ASSERT_TRUE(skipped) << skipped.error().message << " " << skipped.error().raw;
    EXPECT_EQ(skipped->message, "Skipped the reviewed rebase step.");
    EXPECT_EQ(skipped->branch, "side");
    // Skipping drops the c.txt commit, and git goes on to replay the d.txt commit without a
    // conflict, so one skip ends the whole rebase.
    EXPECT_FALSE(sequencer_state_impl(path)->in_progress);
    // Before, side had two commits of its own; now the replayed d.txt commit sits directly on
    // main.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), repo.git({"rev-parse", "main"}));
}

TEST_F(SequencerTest, ACherryPickCannotBeSkippedFromThePanel) {
    diverge();
    std::string const pick = repo.git({"rev-parse", "side"});
    EXPECT_NE(repo.try_git({"cherry-pick", pick}).code, 0);
    auto proof = reviewed();
    EXPECT_EQ(proof.kind, GitSequencerKind::CherryPick);
    // For a cherry-pick the target is the commit being picked, whereas for a rebase it is the
    // commit being rebased onto.
    EXPECT_EQ(proof.target_oid, pick);
    // A cherry-pick leaves HEAD attached, so the branch is simply the one checked out.
    EXPECT_EQ(proof.branch, "main");
    // The proof was just read and matches, so the refusal is about the kind of operation and not
    // about staleness.
    auto e = error_of(skip_git_sequence(path, proof, allow()));
    EXPECT_EQ(e.kind, GitErrorKind::InvalidName);
    EXPECT_EQ(e.message, "Only a rebase step can be skipped from this action.");
    EXPECT_EQ(e.raw, "active sequencer: CherryPick");
    EXPECT_TRUE(sequencer_state_impl(path)->in_progress);
}

TEST_F(SequencerTest, FingerprintEntries) {
    auto root = dir / "root";
    std::filesystem::create_directories(root / "d");
    test::write_text(root / "d" / "empty", "");
    git_changes::Sha256 actual;
    ASSERT_TRUE(hash_path_entry(root, root / "d", actual));
    // Both calls feed the same digest, so a missing path is a success that must leave it as it
    // was.
    ASSERT_TRUE(hash_path_entry(root, root / "missing", actual));  // adds nothing
    git_changes::Sha256 expected;
    // Names go in relative to the root, a folder as its name alone, a file as its name, an
    // eight-byte size and its contents. The empty file therefore ends with eight zero bytes.
    expected.update("d");
    expected.update("d/empty");
    expected.update(std::string(8, '\0'));
    EXPECT_EQ(actual.hex(), expected.hex());

    // A link is hashed as its target text and never followed: a link back to
    // the root does not make the walk go round.
    std::filesystem::create_directory_symlink(root, root / "d" / "loop");
    git_changes::Sha256 linked;
    ASSERT_TRUE(hash_path_entry(root, root / "d", linked));
    // The prefix counts as part of the hashed text, so the size written before it covers
    // "symlink:" as well as the target.
    std::string const target = "symlink:" + root.string();
    std::string size(8, '\0');
    // The size is written lowest byte first: a length of 300 (0x012c) gives 0x2c, then 0x01, then
    // six zero bytes.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<char>((target.size() >> (8 * i)) & 0xff);
    std::string const empty_size(8, '\0');
    git_changes::Sha256 expected_linked;
    // The digest depends on order, and a directory iterator promises none, so "d/empty" before
    // "d/loop" pins a walk in name order. The sizes and the target are named variables because the
    // views point into them.
    for (std::string_view part : {std::string_view("d"), std::string_view("d/empty"), std::string_view(empty_size),
                                  std::string_view("d/loop"), std::string_view(size), std::string_view(target)})
        expected_linked.update(part);
    EXPECT_EQ(linked.hex(), expected_linked.hex());
}

TEST_F(SequencerTest, TheMetadataWalkCannotRunAway) {
    auto root = dir / "root";
    std::filesystem::path deep = root / "rebase-merge";
    // Ten nested folders are more than enough: counted from rebase-merge, the eighth "n" is still
    // allowed and the ninth is the one the error names.
    for (int i = 0; i < 10; ++i) deep /= "n";
    std::filesystem::create_directories(deep);
    std::filesystem::create_directories(dir / "elsewhere");
    // The length is given because a plain C string would end at the NUL and come out empty.
    std::string const nul("\0", 1);
    struct Case {
        char const* name;
        std::filesystem::path path;
        std::string raw;
    };
    Case const cases[] = {
        // The system reads a path only up to its NUL: this one would name the
        // root again at every level.
        {"a NUL byte", std::filesystem::path(root.string() + nul + "/../x"),
         "\"" + root.string() + "\\0/../x\" holds a NUL byte"},
        {"outside the Git directory", dir / "elsewhere", (dir / "elsewhere").string() + " lies outside the Git directory"},
        {"too deep", root / "rebase-merge",
         (root / "rebase-merge/n/n/n/n/n/n/n/n/n").string() + " lies more than 8 levels deep in the in-progress metadata"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        git_changes::Sha256 digest;
        auto hashed = hash_path_entry(root, c.path, digest);
        ASSERT_FALSE(hashed);
        // The message is the same for all three refusals; only the raw text tells which limit was
        // hit.
        EXPECT_EQ(hashed.error().message, "Couldn't fingerprint Git's in-progress operation state.");
        EXPECT_EQ(hashed.error().raw, c.raw);
    }
}

// Each kind of operation stopped at a conflict: continuing waits for the
// resolution, takes only a proof of the resolved state, and commits without an
// editor or a signature although the repository asks for signed commits.
TEST_F(SequencerTest, ContinuingFinishesEachKindOnceItsConflictsAreStaged) {
    struct Case {
        GitSequencerKind kind;
        std::string message;
    };
    Case const cases[] = {
        {GitSequencerKind::CherryPick, "Completed the pending cherry-pick operation."},
        {GitSequencerKind::Revert, "Completed the pending revert operation."},
        {GitSequencerKind::Rebase, "Completed the pending rebase operation."},
    };
    // The diverged history is made once and shared, so each case has to begin by putting main
    // back.
    diverge();
    std::string const main_tip = head();
    repo.git({"config", "commit.gpgsign", "true"});
    repo.git({"config", "gpg.program", "false"});  // any attempt to sign fails
    // An editor inherited from the environment takes precedence over git's
    // configuration; the continue of a rebase would ask it for the message.
    ::setenv("GIT_EDITOR", "false", 1);
    // As a destructor this also runs when an ASSERT leaves the test early, so later tests in the
    // process don't inherit the editor.
    struct Unset {
        ~Unset() { ::unsetenv("GIT_EDITOR"); }
    } unset;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(git_label(c.kind)));
        // The forced switch leaves the branch of the case before, and the reset then takes off the
        // commits that a cherry-pick or revert added to main.
        repo.git({"switch", "-q", "-f", "main"});
        repo.git({"reset", "-q", "--hard", main_tip});
        std::string expected_parent = main_tip;
        std::string expected_branch = "main";
        switch (c.kind) {
            case GitSequencerKind::CherryPick:
                EXPECT_NE(repo.try_git({"cherry-pick", "side"}).code, 0);
                break;
            case GitSequencerKind::Revert:
                repo.write("c.txt", "main again\n");
                // Signing is turned off for this set-up commit, which would otherwise fail on the
                // configured signing program. Changing c.txt again makes the revert of the commit
                // before it conflict, and this commit becomes the expected parent.
                repo.git({"-c", "commit.gpgsign=false", "commit", "-q", "-am", "main again"});
                expected_parent = head();
                EXPECT_NE(repo.try_git({"-c", "core.editor=true", "revert", "HEAD~1"}).code, 0);
                break;
            case GitSequencerKind::Rebase:
                // The rebase works on a copy of the branch, so side stays where diverge() put it.
                repo.git({"switch", "-q", "-C", "rebased", "side"});
                expected_branch = "rebased";
                // Started as the panel starts one: a rebase keeps the signing
                // choice it began with for every later step.
                EXPECT_NE(repo.try_git({"-c", "commit.gpgsign=false", "rebase", "main"}).code, 0);
                break;
        }
        auto const unresolved = reviewed();
        ASSERT_EQ(unresolved.kind, c.kind);
        auto e = error_of(continue_git_sequence(path, unresolved, allow()));
        EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
        EXPECT_EQ(e.message, "Resolve and stage every conflicted file before continuing.");
        EXPECT_EQ(e.raw, "unmerged index entries remain");
        EXPECT_EQ(e.files, std::vector<std::string>{"c.txt"});
        EXPECT_TRUE(sequencer_state_impl(path)->in_progress);

        repo.write("c.txt", "resolved\n");
        repo.git({"add", "c.txt"});
        // Staging the file changed the state under review, so the proof taken during the conflict
        // is refused even though nothing is unmerged any more.
        EXPECT_EQ(error_of(continue_git_sequence(path, unresolved, allow())).message,
                  "The in-progress Git operation changed after it was reviewed. Refresh Git and try again.");
        auto const resolved = reviewed();
        auto done = continue_git_sequence(path, resolved, allow());
        ASSERT_TRUE(done) << done.error().message << " " << done.error().raw;
        EXPECT_EQ(done->message, c.message);
        EXPECT_EQ(done->new_sha, head());
        EXPECT_EQ(done->branch, expected_branch);
        EXPECT_FALSE(done->undo);
        EXPECT_FALSE(sequencer_state_impl(path)->in_progress);
        // Git prints N for a commit without a signature.
        EXPECT_EQ(repo.git({"show", "-s", "--format=%G?", "HEAD"}), "N");
        // Continuing adds exactly one commit on top of the expected parent, in the rebase case
        // too, since the branch has a single commit to replay.
        EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), expected_parent);
        EXPECT_EQ(repo.git({"show", "HEAD:c.txt"}), "resolved");

        // Another client finished it first.
        EXPECT_EQ(error_of(continue_git_sequence(path, resolved, allow())).kind, GitErrorKind::StalePreview);
    }
}

}  // namespace
}  // namespace ravel::git_expert
