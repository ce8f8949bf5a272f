#include <gtest/gtest.h>

#include <algorithm>

#include "git_write/git_write_fixture.h"
#include "git_write/merge.h"
#include "git_write/undo.h"
#include "git/git_runner.h"
#include "handover/merge_guards.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;
using git_write::merge_branch;
using git_write::merge_branch_preview;
using git_write::MergeRequest;

struct Merge : GitWriteFixture {
    MergeRequest reviewed(std::string const& source) {
        auto p = merge_branch_preview(path, source);
        EXPECT_TRUE(p) << p.error().message;
        return MergeRequest{source, p->target_branch, p->source_sha, p->target_sha, std::nullopt};
    }
};

TEST_F(Merge, PreviewOfTheOwnBranchIsUpToDate) {
    auto p = merge_branch_preview(path, "main");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->up_to_date);
    EXPECT_TRUE(p->fast_forward);
    EXPECT_FALSE(p->will_conflict);
    EXPECT_EQ(p->files_changed, 0u);
    EXPECT_EQ(p->fork_sha, p->source_sha);
    EXPECT_EQ(p->target_sha, p->source_sha);
}

TEST_F(Merge, PreviewPredictsConflictsWithoutGitsMessages) {
    feature("topic", "a.txt", "theirs\n");
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    auto p = merge_branch_preview(path, "topic");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->will_conflict);
    EXPECT_EQ(p->conflict_files, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(p->fast_forward);
    EXPECT_EQ(p->commits_brought, 1u);
    EXPECT_EQ(status(), "");
}

TEST_F(Merge, PreviewRunsNoMergeDriverTheRepositoryNames) {
    auto const canary = dir / "CANARY";
    repo.write(".gitattributes", "*.txt merge=evil\n");
    repo.commit_all("attributes");
    repo.git({"config", "merge.evil.driver", "touch '" + canary.string() + "'; false"});
    struct Case {
        char const* name;
        std::string theirs, ours;
        bool conflict;  ///< as git's own text merge finds it
    };
    std::vector<Case> const cases = {
        {"one line changed on both sides", "one\nTWO\nthree\n", "one\n2\nthree\n", true},
        {"different lines changed", "ONE\ntwo\nthree\n", "one\ntwo\nTHREE\n", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        (void)repo.try_git({"branch", "-q", "-D", "topic"});
        auto const base = head();
        feature("topic", "a.txt", c.theirs);
        repo.write("a.txt", c.ours);
        repo.commit_all("ours");
        auto p = merge_branch_preview(path, "topic");
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(p->will_conflict, c.conflict);
        EXPECT_EQ(p->conflict_files, c.conflict ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
        auto legacy = handover::legacy_merge_tree_conflicts(path, p->target_sha, p->source_sha);
        EXPECT_EQ(legacy.conflict, c.conflict);
        EXPECT_FALSE(std::filesystem::exists(canary));
        EXPECT_EQ(status(), "");
        repo.git({"reset", "-q", "--hard", base});
    }
    // The merge the user asks for runs the repository's driver as git does.
    (void)repo.try_git({"branch", "-q", "-D", "topic"});
    feature("topic", "a.txt", cases[0].theirs);
    repo.write("a.txt", cases[0].ours);
    repo.commit_all("ours");
    (void)merge_branch(path, reviewed("topic"));
    EXPECT_TRUE(std::filesystem::exists(canary));
}

// Conflicted names that git quotes in a plain listing, or that a trim would
// change, are named as they stand; bytes that are not UTF-8 show as U+FFFD.
TEST_F(Merge, PreviewNamesConflictedFilesAsTheyStand) {
    struct Case {
        std::string name, shown;
    };
    std::vector<Case> const cases = {
        {" lead.txt", " lead.txt"},
        {"trail.txt ", "trail.txt "},
        {"tab\tx.txt", "tab\tx.txt"},
        {"nl\nx.txt", "nl\nx.txt"},
        {"quo\"te.txt", "quo\"te.txt"},
        {"back\\slash.txt", "back\\slash.txt"},
        {"caf\u00e9.txt", "caf\u00e9.txt"},
        {"lat\xe9.txt", "lat\ufffd.txt"},
        {"   ", "   "},
    };
    for (auto const& c : cases) repo.write(c.name, "base\n");
    repo.commit_all("odd names");
    repo.git({"switch", "-q", "-c", "topic"});
    for (auto const& c : cases) repo.write(c.name, "theirs\n");
    repo.commit_all("theirs");
    repo.git({"switch", "-q", "main"});
    for (auto const& c : cases) repo.write(c.name, "ours\n");
    repo.commit_all("ours");

    auto p = merge_branch_preview(path, "topic");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->will_conflict);
    EXPECT_EQ(p->files_changed, cases.size());
    auto shown = p->conflict_files;
    std::ranges::sort(shown);
    std::vector<std::string> expected;
    for (auto const& c : cases) expected.push_back(c.shown);
    std::ranges::sort(expected);
    EXPECT_EQ(shown, expected);
}

TEST_F(Merge, PreviewRefusals) {
    repo.git({"switch", "-q", "--orphan", "empty"});
    auto e = error_of(merge_branch_preview(path, "main"));
    EXPECT_EQ(e.kind, GitErrorKind::DetachedHead);
    EXPECT_EQ(e.message, "The destination checkout has no commit to merge into.");
    repo.git({"switch", "-q", "main"});
    repo.git({"switch", "-q", "--detach"});
    EXPECT_EQ(error_of(merge_branch_preview(path, "main")).message,
              "Switch the destination checkout to a branch before previewing a merge.");
    EXPECT_EQ(error_of(merge_branch_preview(path, "nope")).message, "Branch \"nope\" no longer exists.");
}

TEST_F(Merge, MergesWithACommitAndUndoesBackToThePreviewedHead) {
    auto source = feature("topic", "b.txt", "b\n");
    auto before = head();
    auto r = merge_branch(path, reviewed("topic"));
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(r->message, "Merged \"topic\" into \"main\".");
    EXPECT_NE(*r->new_sha, source);  // --no-ff even where a fast-forward would do
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-n1", "HEAD"}).size(), 3 * 40 + 2);
    ASSERT_TRUE(r->undo);
    EXPECT_EQ(r->undo->prev_sha, before);
    auto undone = git_write::undo_git_op(path, *r->undo);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(undone->new_sha, before);
    EXPECT_FALSE(undone->undo);
}

TEST_F(Merge, StaleOrMissingReviewRefusesBeforeMerging) {
    feature("topic", "b.txt", "b\n");
    auto req = reviewed("topic");
    auto before = head();
    struct Case {
        char const* name;
        MergeRequest request;
        std::string message;
        std::string raw;
    };
    auto no_target_sha = req;
    no_target_sha.expected_target_sha.reset();
    auto moved = req;
    moved.expected_source_sha = std::string(40, '0');
    std::vector<Case> cases = {
        {"missing destination commit", no_target_sha, "Refresh the merge preview before merging.",
         "The reviewed destination commit was missing."},
        {"source moved", moved,
         "The source or destination received new commits after the preview. Refresh and review the merge again.", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = error_of(merge_branch(path, c.request));
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
        EXPECT_EQ(e.message, c.message);
        if (!c.raw.empty()) {
            EXPECT_EQ(e.raw, c.raw);
        }
        EXPECT_EQ(head(), before);
    }
}

TEST_F(Merge, DirtyCheckoutAndAlreadyMerged) {
    repo.git({"branch", "same"});
    repo.write("a.txt", "dirty\n");
    auto e = error_of(merge_branch(path, reviewed("same")));
    EXPECT_EQ(e.kind, GitErrorKind::DirtyTree);  // the dirty check comes before the count
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    repo.git({"checkout", "--", "a.txt"});
    auto r = merge_branch(path, reviewed("same"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Branch \"same\" is already merged into \"main\".");
    EXPECT_FALSE(r->undo);
}

TEST_F(Merge, ConflictsPauseTheMergeAndTheNextOneIsRefused) {
    feature("topic", "a.txt", "theirs\n");
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    auto e = error_of(merge_branch(path, reviewed("topic")));
    EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(e.message, "Some changes overlap and need a careful merge.");
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(std::filesystem::exists(path / ".git" / "MERGE_HEAD"));
    auto again = MergeRequest{"topic", "main", std::string(), std::string(), std::nullopt};
    EXPECT_EQ(error_of(merge_branch(path, again)).message,
              "A merge is still being resolved. Finish or abort it before saving another checkpoint.");
}

TEST_F(Merge, HookThatStopsTheCommitLeavesThePendingMerge) {
    feature("topic", "b.txt", "b\n");
    hook("pre-merge-commit", "exit 1");
    auto e = error_of(merge_branch(path, reviewed("topic")));
    EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(e.message,
              "Git paused before completing the merge. Review or abort the pending merge before continuing.");
    EXPECT_TRUE(e.files.empty());
    EXPECT_TRUE(std::filesystem::exists(path / ".git" / "MERGE_HEAD"));
}

// The user acts in a terminal right before git starts the merge. git merges
// what the checkout holds then; a merge on anything but the reviewed branch
// at the reviewed commits never moves a branch, and the answer says what
// moved.
TEST_F(Merge, AMergeOnAnotherStateThanTheReviewedOneIsNeverMade) {
    struct Case {
        char const* name;
        std::string before;  // shell, in the checkout, right before git merge starts
        std::string after;   // right after it returned
        std::string message;
        std::string branch;  // checked out at the end
        bool user_commits_on_main = false;
    };
    std::vector<Case> const cases = {
        {"a switch to another branch", "\"$real\" switch -q other", "",
         "The merge target changed to \"other\" after the preview. Refresh and review the merge again.", "other"},
        {"a switch to a branch where the merge conflicts", "\"$real\" switch -q clash", "",
         "The merge target changed to \"clash\" after the preview. Refresh and review the merge again.", "clash"},
        {"a commit on the destination", "\"$real\" commit -q --allow-empty -m mine", "",
         "The source or destination received new commits after the preview. Refresh and review the merge again.",
         "main", true},
        {"a commit on the source",
         "\"$real\" update-ref refs/heads/topic $(\"$real\" commit-tree -p topic -m more 'topic^{tree}')", "",
         "The source or destination received new commits after the preview. Refresh and review the merge again.",
         "main"},
        {"a commit on top right after the merge", "", "\"$real\" commit -q --allow-empty -m mine", "", "main", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        r.commit_all("base");
        r.git({"branch", "other"});
        r.git({"switch", "-q", "-c", "clash"});
        r.write("t.txt", "clash\n");
        std::string const clash = r.commit_all("clash");
        r.git({"switch", "-q", "-c", "topic", "main"});
        r.write("t.txt", "topic\n");
        r.commit_all("topic");
        r.git({"switch", "-q", "main"});
        r.write("a.txt", "main\n");
        std::string const main = r.commit_all("main work");
        std::string const other = r.git({"rev-parse", "other"});
        auto p = merge_branch_preview(r.path(), "topic");
        ASSERT_TRUE(p) << p.error().message;
        MergeRequest const request{"topic", p->target_branch, p->source_sha, p->target_sha, std::nullopt};
        GitInterposer user(dir / "interposer" / c.name,
                           {{"merge --no-ff", c.before.empty() ? "" : in_checkout(r.path(), c.before),
                             c.after.empty() ? "" : in_checkout(r.path(), c.after)}});
        auto merged = merge_branch(r.path(), request);
        EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), c.branch);
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "MERGE_HEAD"));
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
        EXPECT_EQ(r.git({"rev-parse", "other"}), other);
        EXPECT_EQ(r.git({"rev-parse", "clash"}), clash);
        if (c.message.empty()) {
            ASSERT_TRUE(merged) << merged.error().message << " " << merged.error().raw;
            EXPECT_EQ(merged->message, "Merged \"topic\" into \"main\".");
            EXPECT_EQ(r.git({"rev-parse", "main^"}), merged->new_sha.value_or(""));
            EXPECT_EQ(r.git({"rev-parse", merged->new_sha.value_or("") + "^1"}), main);
            continue;
        }
        auto const e = error_of(merged);
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview) << e.raw;
        EXPECT_EQ(e.message, c.message);
        // No merge of topic is left on any branch, nor was one ever there.
        EXPECT_EQ(r.git({"rev-list", "--merges", "--all"}), "");
        for (auto const* branch : {"main", "other", "clash"})
            EXPECT_EQ(r.git({"log", "-g", "--format=%gs", std::string("refs/heads/") + branch}).find("merge"),
                      std::string::npos)
                << branch;
        // The user's own commit stays.
        EXPECT_EQ(r.git({"rev-parse", c.user_commits_on_main ? "main^" : "main"}), main);
    }
}

TEST_F(Merge, RestorationIsProvenStepByStep) {
    feature("topic", "b.txt", "b\n");
    auto snapshot = handover::capture_merge_destination(path);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(git_write::restore_failed_merge(path, *snapshot), "merge failed before changing the destination");
    repo.git({"merge", "-q", "--no-ff", "--no-commit", "topic"});
    EXPECT_EQ(git_write::restore_failed_merge(path, *snapshot), "git merge --abort restored the exact destination");
    EXPECT_EQ(status(), "");
    repo.write("c.txt", "moved on\n");  // the destination itself moved: never proven
    auto failed = git_write::restore_failed_merge(path, *snapshot);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("restoration proof: expected branch"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

// A git without the write-tree mode of merge-tree: the preview falls back to
// the three-argument prediction.
TEST_F(Merge, PreviewFallsBackToTheLegacyPrediction) {
    feature("topic", "a.txt", "theirs\n");
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    auto shim = dir / "shim";
    std::filesystem::create_directories(shim);
    write_text(shim / "git", "#!/bin/sh\nif [ \"$1\" = merge-tree ] && [ \"$2\" = --write-tree ]; then\n"
                             "  echo 'usage: git merge-tree <base-tree> <branch1> <branch2>' >&2; exit 129\nfi\n"
                             "exec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
    std::string const old_path = std::getenv("PATH");
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    auto p = merge_branch_preview(path, "topic");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->will_conflict);
    EXPECT_EQ(p->conflict_files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(p->commits_brought, 1u);
    // The shim really hid the write-tree mode.
    ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
    auto hidden = git::run_git_full(path, {"merge-tree", "--write-tree", "main", "topic"});
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(hidden.exit_code, 129);
    auto legacy = handover::legacy_merge_tree_conflicts(path, head(), repo.git({"rev-parse", "topic"}));
    EXPECT_EQ(legacy.files, std::vector<std::string>{"a.txt"});
}

// The older listing writes a path unquoted after three fields: every byte
// after them is the name, spaces included.
TEST_F(Merge, TheLegacyPredictionNamesFilesAsTheyStand) {
    std::vector<std::string> const names = {"my file.txt", " lead.txt", "trail.txt ", "tab\tx.txt", "lat\xe9.txt"};
    for (auto const& name : names) repo.write(name, "base\n");
    repo.commit_all("odd names");
    repo.git({"switch", "-q", "-c", "topic"});
    for (auto const& name : names) repo.write(name, "theirs\n");
    repo.commit_all("theirs");
    repo.git({"switch", "-q", "main"});
    for (auto const& name : names) repo.write(name, "ours\n");
    repo.commit_all("ours");
    auto legacy = handover::legacy_merge_tree_conflicts(path, head(), repo.git({"rev-parse", "topic"}));
    EXPECT_TRUE(legacy.conflict);
    auto found = legacy.files;
    std::ranges::sort(found);
    std::vector<std::string> expected = {"my file.txt", " lead.txt", "trail.txt ", "tab\tx.txt", "lat\ufffd.txt"};
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace ravel::test
