// The recoveries a start (or the next write of the checkout) runs for the
// handover writes a kill cut short, where a read they decide from gives no
// answer: each waits for a later pass (Later, the record kept), changes
// nothing, and settles the checkout once git answers again.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/sha256_text.h"
#include "git/write_intent.h"
#include "handover/artifact_recovery.h"
#include "handover/branch_move.h"
#include "handover/checkpoint_commit.h"
#include "handover/merge_resolution_recovery.h"
#include "json/read.h"
#include "resolution_fixture.h"
#include "support/checkout_state.h"
#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// A record as the journal hands it to its recovery, of a writer long gone.
git::PendingIntent record_of(std::string_view kind, std::filesystem::path const& checkout, Json details) {
    // The recovery gets nothing but this record, so whatever it needs to tell how far the write
    // came must be in the details or be read from the checkout.
    git::PendingIntent intent;
    intent.id = "cut-short";
    intent.kind = std::string(kind);
    intent.repository = checkout;
    intent.details = std::move(details);
    return intent;
}

// A checkout whose write was cut short, its record, and what the checkout
// holds once the recovery finished.
struct CutShort {
    git::PendingIntent intent;
    // Called twice with the same intent: once while a read fails and once when git answers.
    std::function<std::expected<git::RecoveryOutcome, std::string>(git::PendingIntent const&)> recover;
    // A snapshot by name, compared before and after the recovery that has to wait; any entry that
    // differs fails the case.
    std::function<std::map<std::string, std::string>()> state;
    std::function<void()> expect_settled;
};

// main at a, then b committed: the branch moved to b, the index and the files
// left at a.
CutShort branch_move(std::filesystem::path const& root) {
    // The lambdas returned below run long after this function has ended, so they share ownership
    // of the repository. Capturing a local by reference would leave them dangling.
    auto repo = std::make_shared<GitRepo>(root);
    repo->write("a.txt", "a\n");
    auto const a = repo->commit_all("a");
    repo->write("b.txt", "b\n");
    auto const b = repo->commit_all("b");
    // The hard reset takes branch, index and files back to a; the update-ref after it moves the
    // branch ref alone. Its last argument is the expected old value, so git refuses the move
    // unless main is still at a.
    repo->git({"reset", "-q", "--hard", a});
    repo->git({"update-ref", "refs/heads/main", b, a});
    return {record_of(handover::kBranchMoveIntent, repo->path(), {{"branch", "main"}, {"from", a}, {"to", b}}),
            handover::recover_branch_move, [repo] { return checkout_state(*repo); },
            [repo, b] {
                // Before the recovery HEAD is b while the index lacks b.txt, which status shows as
                // a staged deletion. An empty status therefore means that both the index and the
                // files caught up with b.
                EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), b);
                EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            }};
}

// The checkpoint of an untracked file: the branch moved to its commit, the
// index still the parent's tree.
CutShort checkpoint(std::filesystem::path const& root) {
    auto repo = std::make_shared<GitRepo>(root);
    repo->write("a.txt", "a\n");
    auto const parent = repo->commit_all("a");
    // Taken before d.txt exists, so this is the parent's tree, the one the real index keeps
    // holding until the recovery.
    auto const index = repo->git({"write-tree"});
    repo->write("d.txt", "d\n");
    // The scratch index lies beside the checkout, not in it, or the add -A below would pick it up
    // as an untracked file.
    auto const scratch = (root.parent_path() / "checkpoint.index").string();
    // GIT_INDEX_FILE points these three commands at the scratch index. It starts with the parent's
    // entries and gains d.txt, so the tree written holds a.txt and d.txt while the checkout's own
    // index stays as it was.
    repo->git({"read-tree", "HEAD"}, {}, {"GIT_INDEX_FILE=" + scratch});
    repo->git({"add", "-A"}, {}, {"GIT_INDEX_FILE=" + scratch});
    auto const tree = repo->git({"write-tree"}, {}, {"GIT_INDEX_FILE=" + scratch});
    // commit-tree only stores the commit object. The branch is moved by the separate update-ref,
    // and neither touches the index, which gives the half-done state wanted here.
    auto const commit = repo->git({"commit-tree", tree, "-p", parent, "-m", "checkpoint"});
    repo->git({"update-ref", "refs/heads/main", commit, parent});
    // Both trees go into the record: tree is what the index has to become, indexTree what it held
    // when the write began.
    Json details{{"branch", "main"}, {"parent", parent}, {"commit", commit},
                 {"tree", tree},     {"indexTree", index}, {"step", "moving"}};
    return {record_of(handover::kCheckpointCommitIntent, repo->path(), details), handover::recover_checkpoint_commit,
            [repo] { return checkout_state(*repo); },
            [repo, tree] {
                // This write-tree runs without the scratch index, so it shows that the checkout's
                // own index now holds d.txt as well.
                EXPECT_EQ(repo->git({"write-tree"}), tree);
                EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            }};
}

// A resolution committed and its branch moved, the merge state still there.
CutShort resolution(std::filesystem::path const& root) {
    auto layout = std::make_shared<ResolutionLayout>(root);
    handover::ResolutionExpectation const e{"feature", layout->source_head, "main", layout->base_head};
    // Starts the real merge, which stops at the conflict in c.txt and leaves MERGE_HEAD behind. An
    // ASSERT cannot be used here because it returns without a value, and this function has to
    // return one.
    EXPECT_TRUE(handover::prepare_merge_resolution_inner(layout->source.path(), e));
    layout->source.write("c.txt", "resolved\n");
    layout->source.git({"add", "c.txt"});
    // write-tree fails while the index has unmerged entries, so c.txt must be added first.
    auto const tree = layout->source.git({"write-tree"});
    // The source tip comes first, so it is the first parent, as in a merge made on feature. Unlike
    // git commit, commit-tree does not clear MERGE_HEAD.
    auto const commit = layout->source.git(
        {"commit-tree", tree, "-p", layout->source_head, "-p", layout->base_head, "-m", "Merge main into feature"});
    layout->source.git({"update-ref", "refs/heads/feature", commit, layout->source_head});
    // The branch tip and the status join the merge files, so a recovery that moved the branch or
    // touched the index or files while it should wait is noticed too.
    auto const state = [layout] {
        auto files = merge_files(layout->repo, layout->source);
        files["feature"] = layout->source.git({"rev-parse", "feature"});
        files["status"] = layout->source.git({"status", "--porcelain"});
        return files;
    };
    return {record_of(handover::kMergeResolutionIntent, layout->source.path(),
                      handover::merge_resolution_record(e, commit, tree)),
            handover::recover_merge_resolution, state,
            [layout] {
                EXPECT_EQ(merge_files(layout->repo, layout->source).at("MERGE_HEAD"), "(none)");
                EXPECT_EQ(layout->source.git({"status", "--porcelain"}), "");
            }};
}

// A handover note committed on its branch by a private index, the branch
// moved to it, the checkout's index still without its entry.
CutShort handover_note(std::filesystem::path const& root) {
    auto repo = std::make_shared<GitRepo>(root);
    repo->write("a.txt", "a\n");
    auto const head = repo->commit_all("a");
    std::string const text = "# Next\n";
    std::string const path = ".ravelthorn/handovers/next.md";
    repo->write(path, text);
    // Stores the note's content as a blob without entering it in any index.
    auto const blob = repo->git({"hash-object", "-w", path});
    auto const scratch = (root.parent_path() / "note.index").string();
    std::vector<std::string> const env{"GIT_INDEX_FILE=" + scratch};
    repo->git({"read-tree", "HEAD"}, {}, env);
    // The entry is made from mode, blob and path, without reading the file. The option --add is
    // needed because the path is not yet in this index.
    repo->git({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + path}, {}, env);
    auto const commit = repo->git({"commit-tree", repo->git({"write-tree"}, {}, env), "-p", head, "-m", "note"});
    repo->git({"update-ref", "refs/heads/main", commit, head});
    // Size and hash come from the same text that was written to the file, here 7 bytes, so the
    // record agrees with the note on disk.
    handover::HandoverNoteRecord const record{.branch = "main",
                                              .head = head,
                                              .file_name = "next.md",
                                              .content_bytes = text.size(),
                                              .content_sha256 = sha256_text_hex(text),
                                              .commit = commit,
                                              .blob = blob};
    // Until the index has its entry, the note shows both as a staged deletion and as an untracked
    // file; an empty status rules out both.
    return {record_of(handover::kHandoverNoteWriteKind, repo->path(), json::write(record)),
            handover::settle_interrupted_handover_note, [repo] { return checkout_state(*repo); },
            [repo] { EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), ""); }};
}

TEST(RecoveriesWithoutAnAnswer, EachWaitsChangingNothingAndSettlesOnceGitAnswers) {
    isolate_git_config();
    TempDir dir;
    ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    FailingGit failing(dir / "fake");
    struct Case {
        char const* name;
        std::function<CutShort(std::filesystem::path const&)> make;
        char const* match;  // the deciding read that gives no answer
        GitFailure how;
    };
    // Each of the four layouts comes twice, with a different read failing, so that a recovery is
    // stopped at more than one of its decisions.
    std::vector<Case> const cases = {
        {"a branch move, the branch's commit killed", branch_move, "rev-parse --verify --quiet refs/heads/main",
         GitFailure::Killed},
        {"a branch move, HEAD out of memory", branch_move, "rev-parse --verify --quiet HEAD", GitFailure::OutOfMemory},
        {"a checkpoint, the branch's commit killed", checkpoint, "rev-parse --verify --quiet refs/heads/main",
         GitFailure::Killed},
        {"a checkpoint, the checkout's branch cut short", checkpoint, "symbolic-ref -", GitFailure::Cut},
        {"a merge resolution, the branch's ref lock killed", resolution, "--git-path refs/heads/feature",
         GitFailure::Killed},
        {"a merge resolution, the index lock unable to load", resolution, "--git-path index.lock",
         GitFailure::CannotLoad},
        {"a handover note, the checkout's branch killed", handover_note, "symbolic-ref -", GitFailure::Killed},
        {"a handover note, its index entry ended by SIGSEGV", handover_note, "ls-files --stage", GitFailure::Segfault},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, such as 0/checkout and 1/checkout, also keeps apart the scratch
        // indexes written beside the checkouts.
        auto cut = c.make(dir / std::to_string(n++) / "checkout");
        // Taken before a failure is planned, since taking a snapshot runs git as well.
        auto const before = cut.state();
        // The count runs on across the cases, so each case compares with its own starting value.
        int const failed = failing.failures();
        failing.fail(c.match, c.how);
        auto const outcome = cut.recover(cut.intent);
        failing.clear();
        // Exactly one planned failure must have struck. Without this check a match text that no
        // longer fits any command would go unnoticed.
        EXPECT_EQ(failing.failures(), failed + 1) << "the planned run never came";
        // A missing answer is not an error of the recovery: it must return a value, and that value
        // is Later.
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, git::RecoveryOutcome::Later);
        EXPECT_EQ(cut.state(), before);
        // The same record again, now with git answering. This succeeds only if the first pass left
        // behind all that the recovery decides from.
        auto const settled = cut.recover(cut.intent);
        ASSERT_TRUE(settled) << settled.error();
        EXPECT_EQ(*settled, git::RecoveryOutcome::Settled);
        cut.expect_settled();
    }
}

}  // namespace
}  // namespace ravel::test
