/*
 * Checks the steps that the advanced Git writes share: validating ids, names and messages,
 * resolving a reviewed ref to its commit, comparing state proofs, and asking for admission under
 * the lock. Those tests run on the fixture's repository with one commit, and they tell refusals
 * apart by error kind and text. The parsing tests need no repository and feed hand-made,
 * NUL-separated git output straight to the parsers.
 */
#include <functional>

#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/expert_frame.h"
#include "git_expert/force_push.h"
#include "git_expert/history.h"
#include "git_expert/mutation_lock.h"
#include "git_expert/sequencer.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct ExpertFrameTest : test::ExpertFixture {};

TEST_F(ExpertFrameTest, CommitIdsAreCheckedBeforeGitAndResolvedToFullIds) {
    std::string const full = head();
    struct Case {
        std::string text;
        std::optional<GitErrorKind> error;
    };
    // Six characters are too few and seven are enough; 65 are too many. "abcdefg" has a fitting
    // length, but g is not a hex digit. The full id with one more digit and the ten zeros pass the
    // form check, so they fail only when git is asked for the commit.
    for (auto const& c : std::vector<Case>{
             {full.substr(0, 6), GitErrorKind::InvalidName},
             {full + "0", GitErrorKind::BranchNotFound},  // well-formed, but no such commit
             {std::string(65, 'a'), GitErrorKind::InvalidName},
             {"abcdefg", GitErrorKind::InvalidName},
             {full.substr(0, 7), std::nullopt},
             {"0000000000", GitErrorKind::BranchNotFound},
         }) {
        SCOPED_TRACE(c.text);
        auto r = resolve_commit_oid(path, c.text);
        // A case without an error must resolve, and the seven-character id has to come back as the
        // full one.
        if (!c.error) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, full);
            continue;
        }
        auto e = error_of(r);
        EXPECT_EQ(e.kind, *c.error);
        // For a malformed id the raw text is the input itself, as there is no git output to show.
        if (*c.error == GitErrorKind::InvalidName) {
            EXPECT_EQ(e.message, "The selected commit id is invalid.");
            EXPECT_EQ(e.raw, c.text);
        } else {
            EXPECT_EQ(e.message, "The selected commit no longer exists.");
        }
    }
}

TEST_F(ExpertFrameTest, ReferenceNamesAndMessages) {
    // A leading dash is refused because git could take such a name for an option. The third
    // argument only fills in the message: "tag" here, "Git ref" in the next check.
    auto dash = error_of(validate_ref_name(path, "-refs/tags/x", "tag"));
    EXPECT_EQ(dash.message, "The tag name is invalid.");
    EXPECT_EQ(dash.raw, "-refs/tags/x");
    EXPECT_EQ(error_of(validate_ref_name(path, "refs/heads/a..b", "Git ref")).message, "The Git ref name is invalid.");
    EXPECT_EQ(error_of(validate_ref_name(path, "", "tag")).kind, GitErrorKind::InvalidName);
    EXPECT_TRUE(validate_ref_name(path, "refs/tags/v1.0", "tag"));

    struct Case {
        std::string text;
        bool allow_empty;
        std::optional<std::string> accepted;
    };
    // The limit of 8192 applies after trimming: the first case is 8195 bytes long with its spaces
    // and newline, yet it is accepted. One byte more of real text is refused, even where an empty
    // message is allowed.
    std::string const max(8192, 'm');
    for (auto const& c : std::vector<Case>{
             {"  " + max + "\n", false, max},
             {max + "m", true, std::nullopt},
             {"   ", true, ""},
             {"   ", false, std::nullopt},
             {std::string("a\0b", 3), true, std::nullopt},
             {" note ", false, "note"},
         }) {
        // Traces the length instead of the text, which can be over 8000 characters long.
        SCOPED_TRACE(c.text.size());
        auto r = validate_message(c.text, "tag annotation", c.allow_empty);
        if (c.accepted) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.accepted);
        } else {
            auto e = error_of(r);
            EXPECT_EQ(e.message, "The tag annotation is empty or too long.");
            // Both texts are the same for each refusal, whether the message is empty, too long or
            // holds a NUL.
            EXPECT_EQ(e.raw, "invalid message length or NUL byte");
        }
    }
}

TEST_F(ExpertFrameTest, ReviewedTargetsMustStillNameTheirCommit) {
    std::string const first = head();
    repo.git({"tag", "v1"});
    repo.git({"branch", "gone"});
    repo.write("b.txt", "b\n");
    std::string const second = repo.commit_all("second");
    // Writes the remote-tracking ref directly, so no remote or fetch is needed.
    repo.git({"update-ref", "refs/remotes/origin/main", first});

    EXPECT_EQ(resolve_target(path, {ExpertRefKind::Tag, "v1", first}).value(), first);
    EXPECT_EQ(resolve_target(path, {ExpertRefKind::RemoteBranch, "origin/main", first}).value(), first);
    // A commit target may be named by a short id; it is resolved first and then compared with the
    // reviewed full id.
    EXPECT_EQ(resolve_target(path, {ExpertRefKind::Commit, second.substr(0, 12), second}).value(), second);

    // The tag still exists but names another commit, which counts as stale. A ref that is gone, as
    // below, gets a different error kind.
    repo.git({"tag", "-f", "v1", second});
    auto moved = error_of(resolve_target(path, {ExpertRefKind::Tag, "v1", first}));
    EXPECT_EQ(moved.kind, GitErrorKind::StalePreview);
    EXPECT_EQ(moved.message, "The selected Git ref changed after it was reviewed. Refresh Git and try again.");

    repo.git({"update-ref", "refs/heads/-d", first});  // only plumbing can make such a branch
    // The ref exists and points at the reviewed commit, so only the check of its name can refuse
    // it.
    auto dashed = error_of(resolve_target(path, {ExpertRefKind::LocalBranch, "-d", first}));
    EXPECT_EQ(dashed.message, "The Git ref name is invalid.");
    EXPECT_EQ(dashed.raw, "-d");

    repo.git({"branch", "-D", "gone"});
    auto gone = error_of(resolve_target(path, {ExpertRefKind::LocalBranch, "gone", first}));
    EXPECT_EQ(gone.kind, GitErrorKind::BranchNotFound);
    EXPECT_EQ(gone.message, "The selected ref 'gone' no longer exists.");

    auto summary = commit_summary(path, second);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->subject, "second");
    EXPECT_EQ(summary->author, "Test Author");
    // The short id is the first ten characters of the full one, not the shortest unique form git
    // might choose.
    EXPECT_EQ(summary->short_oid, second.substr(0, 10));
    EXPECT_EQ(summary->parent_oids, std::vector<std::string>{first});
}

TEST_F(ExpertFrameTest, StateProofsCompareEveryFieldAndDirtyTreesListTheirPaths) {
    auto reviewed = proof();
    EXPECT_TRUE(verify_state(path, reviewed));
    using Change = std::function<GitStateProof(GitStateProof)>;
    // Each function takes its own copy of the proof and spoils one field, so a comparison that
    // skipped that field would fail its own turn of the loop.
    for (Change const& changed : std::vector<Change>{[](GitStateProof p) { p.head_sha.reset(); return p; },
                         [](GitStateProof p) { p.index_tree_sha += "0"; return p; },
                         [](GitStateProof p) { p.working_tree_sha += "0"; return p; }}) {
        auto e = error_of(verify_state(path, changed(reviewed)));
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
        EXPECT_EQ(e.message, "The repository state changed after it was reviewed. Refresh Git and try again.");
    }

    // An untracked file is enough to make the tree dirty, and its path is listed in the error.
    repo.write("new.txt", "untracked\n");
    auto snap = snapshot(path);
    ASSERT_TRUE(snap);
    auto dirty = error_of(require_clean(snap->files, "applying a stash"));
    EXPECT_EQ(dirty.kind, GitErrorKind::DirtyTree);
    EXPECT_EQ(dirty.message, "Commit, stash, or discard local changes before applying a stash.");
    EXPECT_EQ(dirty.files, std::vector<std::string>{"new.txt"});

    // This path lies beside the project folder and not inside it, so no repository is found.
    auto outside = error_of(snapshot(dir / "tmp"));
    EXPECT_EQ(outside.kind, GitErrorKind::NotARepo);
    EXPECT_EQ(outside.message, "This folder is not a Git repository.");
}

TEST(ExpertParsing, NameStatusLines) {
    using namespace std::string_literals;
    // Renames and copies take two paths, old and then new; other states take one. Spaces and tabs
    // in a path are kept, and the invalid byte \xe9 becomes U+FFFD. The last rename has only one
    // path, so it is dropped and five of the six records remain.
    auto files = parse_name_status(
        "R087\0old.txt\0new.txt\0D\0gone.txt\0C050\0a\0b\0M\0 tab\there \0A\0caf\xe9.txt\0R100\0only-one\0"s);
    ASSERT_EQ(files.files.size(), 5u);
    EXPECT_EQ(files.files[0], (ExpertFileSummary{"R087", "new.txt", "old.txt"}));
    EXPECT_EQ(files.files[1], (ExpertFileSummary{"D", "gone.txt", std::nullopt}));
    EXPECT_EQ(files.files[2], (ExpertFileSummary{"C050", "b", "a"}));
    EXPECT_EQ(files.files[3], (ExpertFileSummary{"M", " tab\there ", std::nullopt}));
    EXPECT_EQ(files.files[4], (ExpertFileSummary{"A", "caf\ufffd.txt", std::nullopt}));
    EXPECT_FALSE(files.truncated);

    // The list is capped at 500 entries. Exactly 500 is complete; with 501 the last entry is
    // dropped and the result is marked as truncated.
    for (int lines : {500, 501}) {
        std::string out;
        for (int i = 0; i < lines; ++i) out += "A"s + '\0' + "f" + std::to_string(i) + '\0';
        auto many = parse_name_status(out);
        EXPECT_EQ(many.files.size(), 500u);
        EXPECT_EQ(many.truncated, lines == 501);
    }
}

TEST(ExpertParsing, CommitRecords) {
    using namespace std::string_literals;
    // A record is one line of id, parents, subject, author and time. The literal is split before
    // 2024 because "\0" followed by a 2 would read as a longer octal escape. The second line has
    // an empty id and is dropped; the third ends after the subject, and its missing author reads
    // as empty.
    std::string out = "aaaa\0p1 p2\0subject\0Ann\0"s + "2024-01-01T00:00:00+01:00\r\n" +
                      std::string("\0x\0y\n", 5) + std::string("bbbb\0\0only subject", 18);
    auto commits = parse_commit_summaries(out);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].parent_oids, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(commits[0].timestamp, "2024-01-01T00:00:00+01:00");
    EXPECT_EQ(commits[1].oid, "bbbb");
    EXPECT_EQ(commits[1].subject, "only subject");
    EXPECT_TRUE(commits[1].parent_oids.empty());
    EXPECT_EQ(commits[1].author, "");

    // The limit is clamped at both ends: 0 is raised to 1, and 1000 is lowered to 200.
    EXPECT_EQ(commit_limit(0), 1u);
    EXPECT_EQ(commit_limit(1000), 200u);
    // A time one hour before the epoch gives 0, not a negative number.
    EXPECT_EQ(millis_since_epoch(std::chrono::system_clock::time_point(-std::chrono::hours(1))), 0);
    EXPECT_EQ(millis_since_epoch(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234))), 1234);
}

TEST_F(ExpertFrameTest, TheAdmissionRefusesAfterTheLockAndReleasesIt) {
    WriteAdmission refuse = [](std::string const&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Supervised Git integration run-1 owns this repository/worktree."));
    };
    // The admission's own text reaches the caller as the raw error, so the user can be told who
    // holds the repository.
    auto refused = error_of(lock_mutation(path, refuse));
    EXPECT_EQ(refused.kind, GitErrorKind::BranchMismatch);
    EXPECT_EQ(refused.raw, "Supervised Git integration run-1 owns this repository/worktree.");
    EXPECT_TRUE(lock_mutation(path, {}));  // the refusal released the lock
}

// The writes that finish, revert and force-push ask before they look at
// anything they were sent.
TEST_F(ExpertFrameTest, HistoryAndForcePushWritesAskTheAdmission) {
    int asked = 0;
    WriteAdmission refuse = [&](std::string const&) -> std::expected<void, std::string> {
        ++asked;
        return std::unexpected(std::string("owned"));
    };
    // Only the operation is filled in, and the proofs below are empty. If a write checked its
    // input before asking, these would fail with some other error than BranchMismatch.
    CommitHistoryPreview revert;
    revert.operation = CommitHistoryOperation::Revert;
    std::vector<GitOpError> const errors = {
        error_of(continue_git_sequence(path, GitSequencerProof{}, refuse)),
        error_of(execute_revert_commit(path, revert, refuse)),
        error_of(force_push_with_lease(path, ForcePushProof{}, "", refuse)),
    };
    // Each of the three writes asks exactly once.
    EXPECT_EQ(asked, 3);
    for (auto const& e : errors) {
        EXPECT_EQ(e.kind, GitErrorKind::BranchMismatch);
        EXPECT_EQ(e.raw, "owned");
    }
}

}  // namespace
}  // namespace ravel::git_expert
