// The guarded handover writes, their checkpoints and notes, the merge
// resolution and the handover views where one of the git runs they decide
// from gives no answer (killed, cut short, out of memory, unable to load,
// ended by SIGSEGV): each answers an error naming that run, never a cause
// git did not state, and both checkouts are exactly as plain git read them
// before. A run that fails after a write moved a ref leaves the checkout
// whole too: the ref goes back, or the next start finishes the write.
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/checkout_state.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"
#include "support/unanswered_run.h"

namespace ravel::test {
namespace {

Harness::Options handover_options(std::filesystem::path const& dir) {
    return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
}

// A project checkout on main beside the feature branch in a linked worktree,
// one commit ahead; where conflicting, main changed the file feature changed,
// so a merge of either into the other conflicts.
struct HandoverProject {
    GitRepo repo;
    GitRepo work;
    std::string base;
    std::string tip;

    HandoverProject(std::filesystem::path const& dir, bool conflicting)
        : repo(dir / "project"), work(dir / "feature", false) {
        repo.write("a.txt", "a\n");
        repo.write("c.txt", "base\n");
        repo.write(".gitignore", "*.log\n");
        repo.commit_all("first");
        repo.git({"worktree", "add", "-q", "-b", "feature", work.path().string()});
        work.write("c.txt", "feature\n");
        tip = work.commit_all("feature");
        if (conflicting) {
            repo.write("c.txt", "main\n");
            repo.commit_all("main");
        }
        base = repo.git({"rev-parse", "HEAD"});
    }

    std::string path() const { return repo.path().string(); }
    std::string feature() const { return work.path().string(); }

    // Everything plain git shows of both checkouts and the repository's refs.
    std::map<std::string, std::string> state(bool with_reflogs = true) const {
        std::map<std::string, std::string> all;
        using Checkout = std::tuple<std::string, GitRepo const*, char const*>;
        for (auto const& [name, checkout, branch] :
             {Checkout{"project ", &repo, "main"}, Checkout{"feature ", &work, "feature"}}) {
            for (auto const& [what, value] : checkout_state(*checkout, branch)) {
                if (!with_reflogs && what.find("reflog") != std::string::npos) continue;
                all[name + what] = value;
            }
            // A linked worktree keeps its merge state in its own git folder.
            all[name + "MERGE_HEAD (git)"] = checkout->try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).out;
        }
        return all;
    }

    Json merge_args() const {
        return {{"projectPath", path()},
                {"sourceBranch", "feature"},
                {"sourceTip", tip},
                {"expectedBaseBranch", "main"},
                {"expectedBaseHead", base}};
    }

    Json resolution_args() const {
        return {{"worktreePath", feature()},
                {"expectedSourceBranch", "feature"},
                {"expectedSourceHead", tip},
                {"baseBranch", "main"},
                {"expectedBaseHead", base}};
    }

    // The reviewed checkpoint of an uncommitted file in the feature worktree.
    Json checkpoint_args() const {
        work.write("d.txt", "d\n");
        auto const index = work.git({"write-tree"});
        auto const scratch = (work.path().parent_path() / "scratch.index").string();
        work.git({"read-tree", "HEAD"}, {}, {"GIT_INDEX_FILE=" + scratch});
        work.git({"add", "-A"}, {}, {"GIT_INDEX_FILE=" + scratch});
        auto const tree = work.git({"write-tree"}, {}, {"GIT_INDEX_FILE=" + scratch});
        std::filesystem::remove(scratch);
        return {{"worktreePath", feature()},   {"expectedBranch", "feature"}, {"expectedHeadSha", tip},
                {"expectedIndexTreeSha", index}, {"expectedWorktreeTreeSha", tree}, {"message", "checkpoint"}};
    }

    // A handover note saved on a clean feature worktree.
    Json note_args() const {
        return {{"worktreePath", feature()},
                {"expectedBranch", "feature"},
                {"expectedHeadSha", tip},
                {"expectedWorktreeTreeSha", work.git({"rev-parse", "HEAD^{tree}"})},
                {"markdown", "# Next\nfinish it\n"}};
    }
};

// One write or view whose deciding read gives no answer.
struct HandoverRow {
    char const* name;
    std::string command;
    // The call's arguments, made (with every git answering) once the fixture stands.
    std::function<Json(Harness&, HandoverProject&)> args;
    // The run that fails: a substring of the arguments git gets (the read
    // guard puts "--no-ext-diff --no-textconv --submodule=short" right after
    // the command word of a diff).
    char const* match;
    GitFailure how;
    char const* names;  // what the answer names of that run
    bool conflicting = false;
};

Json merged_then_reconciled(Harness& h, HandoverProject& p) {
    auto merged = h.call("merge_handover_guarded", p.merge_args());
    EXPECT_TRUE(merged.contains("ok")) << merged.dump();
    return p.merge_args();
}

Json integrated_cleanup(Harness&, HandoverProject& p) {
    p.repo.git({"merge", "-q", "--ff-only", "feature"});
    return {{"projectPath", p.path()},
            {"sourceBranch", "feature"},
            {"expectedSourceTip", p.tip},
            {"baseBranch", "main"}};
}

Json saved_note(Harness&, HandoverProject& p) {
    p.work.write(".ravelthorn/handovers/next.md", "# Next\n");
    auto const commit = p.work.commit_all("note");
    return {{"projectPath", p.path()},
            {"artifactCommitSha", commit},
            {"artifactRelativePath", ".ravelthorn/handovers/next.md"}};
}

Json prepared_resolution(Harness& h, HandoverProject& p) {
    auto prepared = h.call("prepare_merge_resolution", p.resolution_args());
    EXPECT_TRUE(prepared.contains("ok")) << prepared.dump();
    p.work.write("c.txt", "resolved\n");
    p.work.git({"add", "c.txt"});
    auto args = p.resolution_args();
    args["expectedResolutionTreeSha"] = p.work.git({"write-tree"});
    args["message"] = "Merge main into feature";
    return args;
}

std::vector<HandoverRow> handover_rows() {
    auto const merge = [](Harness&, HandoverProject& p) { return p.merge_args(); };
    auto const checkpoint = [](Harness&, HandoverProject& p) { return p.checkpoint_args(); };
    auto const note = [](Harness&, HandoverProject& p) { return p.note_args(); };
    auto const resolution = [](Harness&, HandoverProject& p) { return p.resolution_args(); };
    auto const identity = [](Harness&, HandoverProject& p) -> Json { return {{"projectPath", p.feature()}}; };
    return {
        // The guarded handover merge: the branch, HEAD and tips it reviewed,
        // its merge state and markers, the merge it builds, the boundary.
        {"merge, the checkout's branch killed", "merge_handover_guarded", merge, "symbolic-ref -", GitFailure::Killed,
         "git symbolic-ref --quiet HEAD"},
        {"merge, HEAD out of memory", "merge_handover_guarded", merge, "rev-parse --verify HEAD^{commit}",
         GitFailure::OutOfMemory, "git rev-parse --verify HEAD^{commit}"},
        // A source tip unread is no branch gone.
        {"merge, the source tip killed", "merge_handover_guarded", merge, "refs/heads/feature^{commit}",
         GitFailure::Killed, "git rev-parse --verify refs/heads/feature^{commit}"},
        // The one run here left past its deadline (it costs the deadline).
        {"merge, the source tip past its deadline", "merge_handover_guarded", merge, "refs/heads/feature^{commit}",
         GitFailure::Hung, "git rev-parse --verify refs/heads/feature^{commit}"},
        {"merge, the merge state unable to load", "merge_handover_guarded", merge, "--verify MERGE_HEAD",
         GitFailure::CannotLoad, "git rev-parse --quiet --verify MERGE_HEAD"},
        // An unread marker check is no clean source.
        {"merge, the marker check killed", "merge_handover_guarded", merge, "--check", GitFailure::Killed,
         "git diff --check --no-ext-diff"},
        // A killed merge-tree is no older git.
        {"merge, the merge tree killed", "merge_handover_guarded", merge, "merge-tree --write-tree",
         GitFailure::Killed, "git merge-tree --write-tree"},
        {"merge, the merge commit's parents ended by SIGSEGV", "merge_handover_guarded", merge, "rev-list --parents",
         GitFailure::Segfault, "git rev-list --parents -n 1"},
        {"merge, the untracked files at its boundary cut short", "merge_handover_guarded", merge,
         "ls-files -z --others", GitFailure::Cut, "git ls-files -z --others --exclude-standard"},
        // Its recovery: an unread merge is no other merge.
        {"reconciliation, the merge's parents killed", "reconcile_handover_merge", merged_then_reconciled,
         "rev-list --parents", GitFailure::Killed, "git rev-list --parents -n 1"},
        // The cleanup: a worktree list unread is no branch free to delete.
        {"cleanup, the worktree list killed", "delete_integrated_branch_guarded", integrated_cleanup, "worktree list",
         GitFailure::Killed, "git worktree list --porcelain"},
        {"cleanup, the source branch out of memory", "delete_integrated_branch_guarded", integrated_cleanup,
         "show-ref --verify", GitFailure::OutOfMemory, "git show-ref --verify --quiet refs/heads/feature"},
        {"integration proof, the source branch killed", "verify_branch_integration", integrated_cleanup,
         "show-ref --verify", GitFailure::Killed, "git show-ref --verify --quiet refs/heads/feature"},
        // The reviewed checkpoint: an unread branch is no detached HEAD.
        {"checkpoint, the checkout's branch killed", "commit_handover_checkpoint", checkpoint, "symbolic-ref -",
         GitFailure::Killed, "git symbolic-ref -q HEAD"},
        {"checkpoint, the merge state killed", "commit_handover_checkpoint", checkpoint, "--verify MERGE_HEAD",
         GitFailure::Killed, "git rev-parse --quiet --verify MERGE_HEAD"},
        {"checkpoint, the unmerged files cut short", "commit_handover_checkpoint", checkpoint, "ls-files -u",
         GitFailure::Cut, "git ls-files -u -z --full-name"},
        {"checkpoint, the marker check out of memory", "commit_handover_checkpoint", checkpoint, "--check",
         GitFailure::OutOfMemory, "git diff --check --no-ext-diff"},
        // The handover note: an unread top is no folder outside git.
        {"note, the checkout's top killed", "commit_handover_artifact", note, "rev-parse --show-toplevel",
         GitFailure::Killed, "git rev-parse --show-toplevel"},
        {"note, its isolated index cut short", "commit_handover_artifact", note, "ls-files --stage", GitFailure::Cut,
         "git ls-files --stage --"},
        {"reading a note, its commit's type killed", "read_handover_artifact", saved_note, "cat-file -t",
         GitFailure::Killed, "git cat-file -t"},
        {"checkout identity, the branch killed", "get_handover_checkout_identity", identity, "symbolic-ref -",
         GitFailure::Killed, "git symbolic-ref --quiet HEAD"},
        // The merge resolution in the source worktree.
        {"resolution state, the merge state killed", "get_merge_resolution_state", resolution,
         "MERGE_HEAD^{commit}", GitFailure::Killed, "git rev-parse --quiet --verify MERGE_HEAD^{commit}", true},
        {"resolution preparation, the source tip out of memory", "prepare_merge_resolution", resolution,
         "refs/heads/feature^{commit}", GitFailure::OutOfMemory, "git rev-parse --verify refs/heads/feature^{commit}",
         true},
        // An unread marker check of the files is no clean resolution.
        {"resolution finalisation, the files' marker check cut short", "finalize_merge_resolution",
         prepared_resolution, "--check --no-ext-diff --", GitFailure::Cut, "git diff --check --no-ext-diff --", true},
    };
}

TEST(HandoverWithoutAnAnswer, EachRefusesNamingTheRunAndLeavesBothCheckoutsAsTheyWere) {
    isolate_git_config();
    TempDir dir;
    FailingGit failing(dir / "fake");
    Harness h(handover_options(dir.path()));
    int n = 0;
    for (auto const& row : handover_rows()) {
        SCOPED_TRACE(row.name);
        HandoverProject p(dir / ("row" + std::to_string(n++)), row.conflicting);
        Json const args = row.args(h, p);
        auto const before = p.state();
        auto const answer = call_with_unanswered_run(h, failing, row.command, args, row.match, row.how);
        EXPECT_EQ(p.state(), before);
        expect_unanswered_run_named(answer, row.names);
        EXPECT_EQ(answer["err"]["kind"], "unknown") << answer.dump();
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The shell that plans a failure of FailingGit's (in folder) from inside a
// run: the next run whose arguments hold match fails as how.
std::string plan_handover_failure(std::filesystem::path const& folder, std::string const& match, GitFailure how) {
    std::string const d = folder.string();
    return "printf %s " + std::string(failure_name(how)) + " > '" + d + "/mode'; : > '" + d +
           "/tokens/0'; printf %s '" + match + "' > '" + d + "/match'";
}

// A read that gives no answer after the write moved its ref: the merge and
// the checkpoint move the ref back (refs, index and files as before; the
// reflogs note both moves), and the answer names the run.
TEST(HandoverWithoutAnAnswer, AReadAfterTheRefMovedPutsTheRefBack) {
    isolate_git_config();
    TempDir dir;
    FailingGit failing(dir / "fake");
    struct PostMove {
        char const* name;
        std::string command;
        std::function<Json(HandoverProject&)> args;
        char const* moved;  // the ref move after which the read fails
        char const* match;
        char const* names;
    };
    std::vector<PostMove> const cases = {
        {"merge, the base checkout's index killed before it follows", "merge_handover_guarded",
         [](HandoverProject& p) { return p.merge_args(); }, "update-ref refs/heads/main", "diff-index --cached",
         "git diff-index --cached"},
        {"checkpoint, HEAD killed before the index follows", "commit_handover_checkpoint",
         [](HandoverProject& p) { return p.checkpoint_args(); }, "update-ref -m", "rev-parse --verify --quiet HEAD",
         "git rev-parse --verify --quiet HEAD"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const row = dir / ("post" + std::to_string(n++));
        HandoverProject p(row, false);
        Json const args = c.args(p);
        auto const before = p.state(false);
        GitInterposer arm(row / "arm",
                          {{c.moved, "", plan_handover_failure(dir / "fake", c.match, GitFailure::Killed)}});
        Harness h(handover_options(row));
        int const failed = failing.failures();
        auto const answer = h.call(c.command, args);
        failing.clear();
        EXPECT_EQ(failing.failures(), failed + 1) << "the planned run never came";
        EXPECT_EQ(p.state(false), before);
        expect_unanswered_run_named(answer, c.names);
        EXPECT_EQ(h.close_and_wait(), 0);
    }
}

// A handover note whose index entry git gave no answer to after the branch
// moved to it: the answer names the run, and the next start gives the
// checkout its entry, so the save ends whole as it does with git answering.
TEST(HandoverWithoutAnAnswer, ANoteWhoseIndexEntryWasUnansweredIsWholeAfterTheNextStart) {
    isolate_git_config();
    TempDir dir;
    FailingGit failing(dir / "fake");
    HandoverProject p(dir.path(), false);
    Json const args = p.note_args();
    std::string commit;
    {
        GitInterposer arm(dir / "arm", {{"update-ref refs/heads/feature", "",
                                         plan_handover_failure(dir / "fake", "update-index --add --cacheinfo",
                                                      GitFailure::Killed)}});
        Harness h(handover_options(dir.path()));
        auto const answer = h.call("commit_handover_artifact", args);
        failing.clear();
        expect_unanswered_run_named(answer, "git update-index --add --cacheinfo");
        EXPECT_EQ(h.close_and_wait(), 0);
        commit = p.work.git({"rev-parse", "feature"});
        EXPECT_NE(commit, p.tip);
    }
    Harness h(handover_options(dir.path()));
    ASSERT_TRUE(h.call("get_handover_checkout_identity", {{"projectPath", p.feature()}}).contains("ok"));
    EXPECT_EQ(p.work.git({"rev-parse", "feature"}), commit);
    EXPECT_EQ(p.work.git({"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
