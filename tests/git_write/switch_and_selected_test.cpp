/*
 * Runs branch switches, commits of selected files, message amends and repository init against real
 * git checkouts, then reads the result back through plain git. Most tests follow one path: collect
 * a preview or a change list, hand its hashes back in a request, and check that the operation acts
 * only if the checkout still matches them. Where the change must fall between the last check and
 * git's own commit, a GitInterposer runs a shell step just before the matching git command. Order
 * matters in these tests, since an edit made after the review is what turns a request stale.
 */
#include <gtest/gtest.h>

#include "git_write/branch_switch.h"
#include "git_write/commit_message.h"
#include "git_write/git_write_fixture.h"
#include "git_write/repository_init.h"
#include "git_write/selected_commit.h"
#include "git_write/undo.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"
#include "support/rearranging_neighbour.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;
using git_write::SwitchRequest;
using git_write::SwitchStrategy;

// Adds the review step to the shared fixture. The preview hashes the checkout as it stands at the
// call, so a test makes its edits first and calls reviewed() last, unless a stale request is what
// it wants.
struct Switch : GitWriteFixture {
    SwitchRequest reviewed(std::string const& name, std::optional<SwitchStrategy> strategy = std::nullopt,
                           bool remote = false) {
        auto p = git_write::switch_branch_preview(path, name, remote);
        EXPECT_TRUE(p) << p.error().message;
        // The values go in by position: the target's commit, then the source's HEAD, index tree
        // and working tree. The closing "wip" is the message of the commit that the Commit
        // strategy makes, and other tests look for that word in the log, the reflog and git's
        // command line, so it cannot change here alone.
        return SwitchRequest{name,
                             remote,
                             p->target_sha,
                             p->source_head_sha,
                             p->source_index_tree_sha,
                             p->source_working_tree_sha,
                             strategy,
                             std::string("wip")};
    }
};

// Tells dirty from colliding. Both files are dirty, but the other branch changes only a.txt, so
// a.txt alone stands in the way of the switch, while untracked.txt could come along.
TEST_F(Switch, PreviewListsDirtyAndCollidingFiles) {
    feature("other", "a.txt", "other\n");
    repo.write("a.txt", "local\n");
    repo.write("untracked.txt", "u\n");
    auto p = git_write::switch_branch_preview(path, "other", std::nullopt);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_TRUE(p->dirty);
    EXPECT_EQ(p->dirty_files, (std::vector<std::string>{"a.txt", "untracked.txt"}));
    EXPECT_EQ(p->collision_files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(p->local_branch_name, "other");
    EXPECT_EQ(p->source_head_sha, head());
}

// A switch makes no commit, so new_sha stays empty and the way back is carried by the undo record,
// which undo_git_op takes as it was returned. HEAD must end on the very commit it left, not merely
// on a branch of the same name.
TEST_F(Switch, ReviewedSwitchAndItsUndo) {
    feature("other", "o.txt", "o\n");
    auto before = head();
    auto r = git_write::switch_branch(path, reviewed("other"));
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(r->message, "Switched to \"other\".");
    EXPECT_FALSE(r->new_sha);
    EXPECT_EQ(branch(), "other");
    auto back = git_write::undo_git_op(path, *r->undo);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(branch(), "main");
    EXPECT_EQ(head(), before);
}

// Goes through three refusals on the same dirty checkout: hashes that no longer match, no strategy
// for the dirty files, and a strategy without any hashes.
TEST_F(Switch, StaleReviewsAndMissingStrategyRefuse) {
    feature("other", "o.txt", "o\n");
    auto req = reviewed("other");
    // The request was built on a clean tree, so this new file changes the working tree's hash and
    // nothing else: HEAD and the target still match.
    repo.write("late.txt", "changed after the preview\n");
    auto e = git_write::switch_branch(path, req);
    EXPECT_EQ(error_of(e).message, "The current checkout changed after the preview. Refresh and review the switch again.");
    // Holds the name alone, with neither hashes nor strategy. The dirty tree is reported first,
    // with the files to show the user.
    auto unreviewed = SwitchRequest{"other"};
    auto dirty = error_of(git_write::switch_branch(path, unreviewed));
    EXPECT_EQ(dirty.kind, GitErrorKind::DirtyTree);
    EXPECT_EQ(dirty.files, std::vector<std::string>{"late.txt"});
    // Choosing a strategy gets past the dirty-tree answer but does not stand in for a review: with
    // the hashes still unset the switch is refused as stale.
    unreviewed.strategy = SwitchStrategy::Carry;
    EXPECT_EQ(error_of(git_write::switch_branch(path, unreviewed)).kind, GitErrorKind::StalePreview);
    EXPECT_EQ(branch(), "main");
}

// Goes out and back in one checkout: main to other by stashing a.txt, then other to main by
// committing o.txt. The second half relies on the first having left a clean tree on other.
TEST_F(Switch, StashStrategyKeepsTheEntryAndCommitStrategyCommitsFirst) {
    feature("other", "o.txt", "o\n");
    repo.write("a.txt", "work in progress\n");
    auto stashed = git_write::switch_branch(path, reviewed("other", SwitchStrategy::Stash));
    ASSERT_TRUE(stashed) << stashed.error().message << " " << stashed.error().raw;
    EXPECT_EQ(stashed->message, "Stashed the current changes and switched to \"other\".");
    EXPECT_NE(repo.git({"stash", "list"}).find("Ravelthorn branch switch"), std::string::npos);

    repo.write("o.txt", "edited on other\n");
    // HEAD is on other here, so this is the tip of other before the switch commit. Finding it at
    // other~1 afterwards proves that exactly one commit was added, and that it went on the branch
    // being left, not on main.
    auto parent = head();
    auto committed = git_write::switch_branch(path, reviewed("main", SwitchStrategy::Commit));
    ASSERT_TRUE(committed) << committed.error().message << " " << committed.error().raw;
    EXPECT_EQ(committed->message, "Committed the current changes and switched to \"main\".");
    EXPECT_EQ(repo.git({"rev-parse", "other~1"}), parent);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "other"}), "wip");
}

// The hook replaces "needs formatting" with "formatted" and stages it, so git's commit succeeds
// but holds content nobody reviewed. That shows only once the commit exists, which is why HEAD has
// to be moved back rather than the commit just refused.
TEST_F(Switch, HookThatRewritesFilesRollsTheSwitchCommitBack) {
    feature("other", "o.txt", "o\n");
    repo.write("a.txt", "needs formatting\n");
    hook("pre-commit", "echo formatted > a.txt && git add a.txt");
    auto before = head();
    auto e = error_of(git_write::switch_branch(path, reviewed("other", SwitchStrategy::Commit)));
    EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
    EXPECT_EQ(e.message, "A Git hook changed the reviewed files while committing. The commit was rolled back and no "
                         "branch was switched.");
    EXPECT_EQ(head(), before);
    EXPECT_EQ(branch(), "main");
}

// The user switches branch or stages a file in a terminal right before git
// makes the switch commit: git never commits, on no branch, and the answer
// says the checkout changed, not that a hook did.
TEST_F(Switch, ASwitchCommitIsNeverMadeOnAnotherStateThanTheReviewedOne) {
    feature("other", "o.txt", "o\n");
    feature("side", "s.txt", "s\n");
    // Creating the two branches leaves main checked out, so head() is main's tip. Both tips are
    // recorded because the first case ends on side, where a misplaced commit would land.
    std::string const main = head();
    std::string const side = repo.git({"rev-parse", "side"});
    struct Case {
        char const* name;
        std::string user;    // shell, in the checkout, right before git commits
        std::string branch;  // checked out at the end
    };
    // The first step changes which branch HEAD names, the second only the index. The edit of a.txt
    // survives the switch to side because side differs from main in s.txt alone.
    std::vector<Case> const cases = {
        {"a switch to another branch", "\"$real\" switch -q side", "side"},
        {"a file staged after the proof", "echo more > more.txt && \"$real\" add more.txt", "main"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        repo.write("a.txt", "work in progress\n");
        auto const request = reviewed("other", SwitchStrategy::Commit);
        // The step is tied to the command line "commit -m wip", which follows from the message set
        // in reviewed(). It comes after the request's hashes were compared, so a check made only
        // at the start would miss it.
        GitInterposer user(dir / "interposer" / c.name, {{"commit -m wip", in_checkout(path, c.user), ""}});
        auto e = error_of(git_write::switch_branch(path, request));
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview) << e.raw;
        EXPECT_EQ(e.message,
                  "The checkout changed while preparing the commit. Nothing was committed or switched; refresh and "
                  "review it again.");
        EXPECT_EQ(branch(), c.branch);
        EXPECT_EQ(repo.git({"rev-parse", "main"}), main);
        EXPECT_EQ(repo.git({"rev-parse", "side"}), side);
        // Equal tips alone would also fit a commit that was made and then rolled back. The reflog
        // keeps a line for each move of a branch, so the absence of "wip" there shows that no such
        // commit ever moved it.
        for (auto const* b : {"main", "side"})
            EXPECT_EQ(repo.git({"log", "-g", "--format=%gs", std::string("refs/heads/") + b}).find("wip"),
                      std::string::npos)
                << b;
        EXPECT_EQ(read_text(path / "a.txt"), "work in progress\n");
        // Both cases share one checkout, so each round ends on a clean main: the forced switch
        // leaves side, the reset drops staged and edited content, and the clean removes untracked
        // files.
        repo.git({"switch", "-q", "-f", "main"});
        repo.git({"reset", "-q", "--hard"});
        repo.git({"clean", "-qfd"});
    }
}

// The review is current, so the refusal comes from the collision itself: a.txt is edited here and
// differs on other, and carrying it over would overwrite one of the two.
TEST_F(Switch, CarryRefusedByGitKeepsTheCheckout) {
    feature("other", "a.txt", "other\n");
    repo.write("a.txt", "local\n");
    auto e = error_of(git_write::switch_branch(path, reviewed("other", SwitchStrategy::Carry)));
    EXPECT_EQ(e.kind, GitErrorKind::DirtyTree);
    EXPECT_EQ(e.message, "Couldn't switch to \"other\". Your current checkout was kept.");
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read_text(path / "a.txt"), "local\n");
}

// Adds nothing to the fixture and only gives these tests a suite name of their own.
struct SelectedCommit : GitWriteFixture {};

// As a git pathspec, b*.txt would match bz.txt too, so the commit must take each path by its
// letters. The request also names a.txt twice, which has to count once, and staged.txt must stay
// staged without slipping into the commit.
TEST_F(SelectedCommit, CommitsOnlyThePickedPathsLiterally) {
    repo.write("a.txt", "picked\n");
    repo.write("b*.txt", "new, with a wildcard in its name\n");
    repo.write("bz.txt", "not picked\n");
    repo.write("staged.txt", "staged\n");
    repo.git({"add", "staged.txt"});
    // Collected after the last write and the staging, since the snapshot covers the whole checkout
    // and not just the picked files.
    auto changes = git::collect_worktree_source_changes(path);
    ASSERT_TRUE(changes);
    git_write::SelectedCommitRequest req{"pick", {"a.txt", "b*.txt", "a.txt"}, std::nullopt,
                                         changes->source_snapshot_sha, changes->head_sha};
    auto r = git_write::git_commit_selected_blocking_reviewed(path, req);
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(r->message, "Selected files committed on \"main\". Nothing was merged.");
    EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\nb*.txt");
    EXPECT_EQ(status(), "A  staged.txt\n?? bz.txt");
}

TEST_F(SelectedCommit, ReviewMismatchesRefuse) {
    repo.write("a.txt", "picked\n");
    auto changes = git::collect_worktree_source_changes(path);
    ASSERT_TRUE(changes);
    struct Case {
        char const* name;
        git_write::SelectedCommitRequest request;
        GitErrorKind kind;
        std::string message;
    };
    auto stale = changes->source_snapshot_sha;
    // Each request fills in only what its case is about. In the third, the reviewed list has a
    // second entry, x, that the picked paths lack; in the last, forty letters a are a well-formed
    // commit ID that HEAD does not have.
    std::vector<Case> cases = {
        {"empty path", {"m", {"a.txt", ""}}, GitErrorKind::InvalidName, "A selected file path is empty."},
        {"not changed", {"m", {"zzz.txt"}}, GitErrorKind::DirtyTree,
         "The selected files changed while you were reviewing them. Review the current list and try again."},
        {"extra reviewed entry",
         {"m", {"a.txt"}, std::vector<git::WorktreeSourceChange>{changes->changes[0], {"x"}}},
         GitErrorKind::DirtyTree,
         "The selected files changed while you were reviewing them. Review the current list and try again."},
        {"head given for an older review", {"m", {"a.txt"}, std::nullopt, std::nullopt, std::string(40, 'a')},
         GitErrorKind::DirtyTree,
         "The project branch changed while you were reviewing it. Review the current list and try again."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = error_of(git_write::git_commit_selected_blocking_reviewed(path, c.request));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
    }
    // other.txt is not among the picked files, yet it changes the snapshot, so the request is
    // refused although a.txt is just as it was reviewed.
    repo.write("other.txt", "an unpicked edit after the review\n");
    auto e = error_of(git_write::git_commit_selected_blocking_reviewed(
        path, {"m", {"a.txt"}, std::nullopt, stale, std::nullopt}));
    EXPECT_EQ(e.message, "The project files changed while you were reviewing them. Review the current list and try again.");
}

TEST_F(SelectedCommit, FailedCommitTakesTheNewFileOutOfTheIndexAgain) {
    repo.write("new.txt", "n\n");
    hook("pre-commit", "exit 1");
    auto e = error_of(git_write::git_commit_selected_blocking_reviewed(path, {"m", {"new.txt"}}));
    EXPECT_EQ(e.message, "Couldn't create the selected commit. Nothing was merged.");
    EXPECT_EQ(status(), "?? new.txt");
}

// In a temporary folder every user may write without the sticky bit, a
// neighbour renames an empty index over each private index it finds there
// before git writes its tree: the safety snapshot is taken of the index the
// application filled, and the new file's conflict markers still refuse the
// commit.
TEST_F(SelectedCommit, ANeighbourInAnOpenTemporaryFolderEmptiesNoPrivateIndex) {
    auto const tmp = open_temp_folder(dir);
    auto const empty = dir / "empty.index";
    // GIT_INDEX_FILE makes git write the empty index to a file of its own, so the checkout's real
    // index is not touched.
    ASSERT_EQ(std::system(("GIT_INDEX_FILE='" + empty.string() + "' git -C '" + path.string() + "' read-tree --empty")
                              .c_str()),
              0);
    // The conflict markers make the swap visible. A tree written from the emptied index would lack
    // new.txt, and there would be no markers to refuse.
    repo.write("new.txt", "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n");
    std::string const take = take_names_action(tmp, ".ravelthorn-selected.index.", empty);
    GitInterposer neighbour(dir / "interposer", std::vector<GitInterposer::Step>(4, {"write-tree", take, ""}));
    auto e = error_of(git_write::git_commit_selected_blocking_reviewed(path, {"m", {"new.txt"}}));
    EXPECT_NE(e.message.find("newly added conflict markers"), std::string::npos) << e.message;
    EXPECT_EQ(repo.git({"log", "--format=%s"}), "first");
    EXPECT_TRUE(names_in(tmp).empty());
}

// Covers what the expected HEAD may look like and when an amend is refused: capitals are accepted
// and the message is trimmed, while a replaced commit, a staged file or a shortened ID is turned
// down.
TEST_F(GitWriteFixture, AmendRewritesOnlyTheMessage) {
    auto tip = head();
    std::string upper = tip;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"});
    auto r = git_write::amend_commit_message_blocking(path, upper, " better words ");
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(r->message, "Commit message updated.");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "better words");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^{tree}"}), tree);
    // The amend gave HEAD a new commit, so the old tip is now a stale expectation even though the
    // tree is the same.
    EXPECT_EQ(error_of(git_write::amend_commit_message_blocking(path, tip, "again")).kind, GitErrorKind::StalePreview);
    // Git's amend takes in whatever is staged, so a staged a.txt would change the commit's content
    // along with its message.
    repo.write("a.txt", "staged later\n");
    repo.git({"add", "a.txt"});
    auto dirty = error_of(git_write::amend_commit_message_blocking(path, head(), "again"));
    EXPECT_EQ(dirty.kind, GitErrorKind::DirtyTree);
    EXPECT_EQ(dirty.files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(error_of(git_write::amend_commit_message_blocking(path, "abc", "again")).message,
              "The expected HEAD is not a complete Git commit ID.");
}

// The user switches branch or commits in a terminal right before git makes
// the selected commit or rewrites the message: git acts on that state, and
// never moves a branch there.
TEST_F(GitWriteFixture, ACommitOnAnotherStateThanTheReviewedOneIsNeverMade) {
    struct Case {
        char const* name;
        bool amend;
        std::string user;
        GitErrorKind kind;
        std::string message;
        std::string branch;  // checked out at the end
    };
    // Neither step touches a.txt: both branches hold the same a.txt, so a picked edit is carried
    // across the switch, and the user's own commit adds only u.txt.
    std::string const switched = "\"$real\" switch -q other";
    std::string const committed = "printf mine > u.txt && \"$real\" add u.txt && \"$real\" commit -q -m mine";
    std::vector<Case> const cases = {
        {"selected files after a switch", false, switched, GitErrorKind::DirtyTree,
         "The project branch changed while you were reviewing it. Review the current list and try again.", "other"},
        {"selected files after a commit of their own", false, committed, GitErrorKind::DirtyTree,
         "The project branch changed while you were reviewing it. Review the current list and try again.", "main"},
        {"a message after a switch", true, switched, GitErrorKind::StalePreview,
         "The branch moved after the commit was created. Its message was left as it was.", "other"},
        {"a message after a commit of their own", true, committed, GitErrorKind::StalePreview,
         "The branch moved after the commit was created. Its message was left as it was.", "main"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new repository, because the user's step moves main or HEAD for good.
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        r.commit_all("base");
        r.git({"switch", "-q", "-c", "other"});
        r.write("o.txt", "other\n");
        std::string const other = r.commit_all("other work");
        r.git({"switch", "-q", "main"});
        // Gives main a commit that other lacks, so the two tips differ and HEAD's commit changes
        // with the switch.
        std::string const main = r.commit_all("main work");
        if (!c.amend) r.write("a.txt", "picked\n");
        auto changes = git::collect_worktree_source_changes(r.path());
        ASSERT_TRUE(changes);
        // The pattern picks the git command the step comes before: the amend, or the commit
        // limited to given paths. The user's own "commit -q -m mine" matches neither.
        GitInterposer user(dir / "interposer" / c.name,
                           {{c.amend ? "commit --amend" : "commit --only", in_checkout(r.path(), c.user), ""}});
        auto done = c.amend ? git_write::amend_commit_message_blocking(r.path(), main, "better words")
                            : git_write::git_commit_selected_blocking_reviewed(
                                  r.path(), {"pick", {"a.txt"}, std::nullopt, changes->source_snapshot_sha, main});
        auto const e = error_of(done);
        EXPECT_EQ(e.kind, c.kind) << e.raw;
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), c.branch);
        // Checked in every case, but telling where the switch left HEAD on other: a commit or
        // amend made there would have moved this tip.
        EXPECT_EQ(r.git({"rev-parse", "other"}), other);
        // main holds its commit and the user's own on top, messages untouched.
        EXPECT_EQ(r.git({"log", "--format=%s", "main"}),
                  c.branch == "main" ? "mine\nmain work\nbase" : "main work\nbase");
        // Looks in the reflogs for the message the operation would have used, so a commit made and
        // then taken back would show too.
        for (auto const* branch : {"main", "other"}) {
            auto const logged = r.git({"log", "-g", "--format=%gs", std::string("refs/heads/") + branch});
            EXPECT_EQ(logged.find(c.amend ? "better words" : "pick"), std::string::npos) << branch << ": " << logged;
        }
        if (!c.amend) {
            EXPECT_EQ(read_text(r.path() / "a.txt"), "picked\n");
        }
    }
}

// Init in a subfolder must find the repository around it: it reports that repository's HEAD and
// creates no nested .git. A new folder does become a repository, and a second call there finds it.
TEST_F(GitWriteFixture, InitLeavesAnExistingRepositoryAlone) {
    ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
    std::filesystem::create_directories(path / "sub");
    auto inside = git_write::git_init_repository(path / "sub");
    ASSERT_TRUE(inside) << inside.error().message;
    EXPECT_EQ(inside->message, "This folder is already a Git repository.");
    EXPECT_EQ(inside->new_sha, head());
    EXPECT_FALSE(std::filesystem::exists(path / "sub" / ".git"));
    auto fresh = dir / "fresh";
    std::filesystem::create_directories(fresh);
    auto made = git_write::git_init_repository(fresh);
    ASSERT_TRUE(made);
    // A repository just created has no commit yet, so there is no ID to return, unlike the
    // existing one above.
    EXPECT_FALSE(made->new_sha);
    EXPECT_EQ(git_write::git_init_repository(fresh)->message, "This folder is already a Git repository.");
    ::unsetenv("RAVELTHORN_HOME");
}

}  // namespace
}  // namespace ravel::test
