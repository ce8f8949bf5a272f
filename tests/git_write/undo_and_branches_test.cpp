/*
 * Runs undo, branch creation and branch deletion against real repositories and checks both the
 * answer (error kind, message, files) and what the refs and files hold afterwards. An undo is
 * driven by a token: some tests build one by hand to reach a particular refusal, others take the
 * one a creation or deletion returned and feed it back. What a token expects of the branch and
 * HEAD is compared with the repository at undo time, so the order of commits, switches and token
 * building matters in each test. Races are staged by an interposer that runs a shell command next
 * to a chosen git run. The last test covers the JSON forms of tokens, results and errors.
 */
#include <gtest/gtest.h>

#include "git/branch_references.h"
#include "git/git_operation_json.h"
#include "git_write/branch_creation.h"
#include "git_write/branch_deletion.h"
#include "git_write/git_write_fixture.h"
#include "git_write/undo.h"
#include "json/record.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;
using git::UndoToken;
using git_write::create_branch;
using git_write::CreateBranchRequest;
using git_write::undo_git_op;

struct Undo : GitWriteFixture {
    // The token of a write that left HEAD where it is now.
    UndoToken token(std::string op, std::string prev) {
        // Both the branch to go back to and the branch expected now are main, and the expected
        // commit is HEAD at the time of the call. Build the token after the commit it is to undo,
        // and with main checked out unless a mismatch is wanted.
        return UndoToken{std::move(op), "main", std::move(prev), std::nullopt, true, "main", head(), std::nullopt};
    }
};

TEST_F(Undo, ContextRefusals) {
    // The tokens go back to this commit while HEAD stands one commit further on, so an undo that
    // slipped through would show as a moved HEAD.
    auto first = head();
    repo.write("b.txt", "b\n");
    repo.commit_all("second");
    struct Case {
        char const* name;
        UndoToken token;
        std::function<void()> arrange;
        GitErrorKind kind;
        std::string message;
    };
    // Each variant spoils one field of an otherwise valid token, so the refusal can come from that
    // field alone.
    auto no_expected = token("merge", first);
    no_expected.expected_sha.reset();
    auto stale = token("merge", first);
    // The token claims the action ended at the first commit, but HEAD is at the second, which
    // reads as a commit made since.
    stale.expected_sha = first;
    auto not_undoable = token("merge", first);
    not_undoable.undoable = false;
    // The rows share one repository and run in order, so what a row's arrange step leaves behind
    // is still there for the next. The row that dirties the checkout comes last for that reason.
    std::vector<Case> cases = {
        {"no expected head", no_expected, [] {}, GitErrorKind::UnsafeUndo,
         "This Undo action is no longer current. Review the repository before changing history."},
        {"new commits", stale, [] {}, GitErrorKind::UnsafeUndo,
         "New commits were created after this action, so Undo was not run."},
        {"not undoable", not_undoable, [] {}, GitErrorKind::Unknown, "This action can't be undone."},
        {"unknown op", token("rebase", first), [] {}, GitErrorKind::Unknown, "Don't know how to undo that."},
        {"other branch at the same commit", token("merge", first), [&] { repo.git({"switch", "-q", "-c", "side"}); },
         GitErrorKind::UnsafeUndo, "The checkout is no longer on branch \"main\", so Undo was not run."},
        {"uncommitted file", token("commit", first),
         [&] {
             // The row before left the checkout on side. Without going back to main, the branch
             // check would refuse first and the uncommitted file would not be reached.
             repo.git({"switch", "-q", "main"});
             repo.write("c.txt", "c\n");
         },
         GitErrorKind::UnsafeUndo, "There are new uncommitted files. Commit or discard them before undoing this Git action."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Read after the arrange step, so the comparison below covers the undo alone.
        auto before = head();
        auto e = error_of(undo_git_op(path, c.token));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(head(), before);
    }
}

// A status that cannot be read must not let a hard reset through.
TEST_F(Undo, UnreadableStatusRefusesTheHardReset) {
    auto first = head();
    repo.write("b.txt", "b\n");
    repo.commit_all("merged");
    repo.write("work.txt", "uncommitted work\n");
    auto t = token("merge", first);
    // Git can no longer parse the index, so asking for the status fails, while refs still resolve
    // and HEAD can be read for the last check.
    write_text(path / ".git" / "index", "not an index");
    auto e = error_of(undo_git_op(path, t));
    EXPECT_EQ(e.kind, GitErrorKind::Unknown);
    EXPECT_EQ(e.message, "Git could not read the checkout's uncommitted files. Nothing was changed.");
    // The message is fixed text, so the details of the failure have to be carried in raw.
    EXPECT_FALSE(e.raw.empty());
    EXPECT_TRUE(std::filesystem::exists(path / "work.txt"));
    // Going back to the first commit is what the merge's undo would have done, so HEAD being
    // elsewhere shows that the reset did not go through.
    EXPECT_NE(head(), first);
}

// The user acts in a terminal right before the undo locks the checkout, or
// right before it moves the branch (at the first git run that names the
// commit the undo goes back to): what they did stays, and the answer says
// what the undo did. While the branch moves the undo holds git's index lock,
// so a git of the user's that would commit or switch refuses, as beside any
// running git, and the undo is made.
TEST_F(Undo, TheUsersOwnMoveJustBeforeTheUndoIsKept) {
    // Text found in the git run that comes before the checkout is locked. A user's move made here
    // is already in place when the undo checks the branch and HEAD, so it is refused, whereas one
    // made at the later step meets the lock.
    std::string const locks = "--git-path HEAD";
    struct Case {
        char const* name;
        char const* op;
        std::string user;  // shell run right before the undo's step, in the checkout
        bool undone;
        std::string message;
        std::vector<std::string> files;
        std::string step = {};  // the undo's git run the user acts before; empty: its act
    };
    // The two merge rows differ in the file saved: t.txt came in with the merge and would be taken
    // away by the undo, so the save blocks it. a.txt is the same in the base and the merge, so the
    // undo can go ahead around the save.
    std::vector<Case> const cases = {
        {"a commit of their own on top", "commit", "\"$real\" commit -q --allow-empty -m mine", false,
         "New commits were created after this action, so Undo was not run.", {}, locks},
        {"a switch to a new branch", "commit", "\"$real\" switch -q -c mine", false,
         "The checkout is no longer on branch \"main\", so Undo was not run.", {}, locks},
        {"a commit of their own as the branch moves", "commit", "\"$real\" commit -q --allow-empty -m mine", true,
         "Commit undone — your file changes are kept.", {}},
        {"a switch to another branch as the branch moves", "commit", "\"$real\" switch -q other", true,
         "Commit undone — your file changes are kept.", {}},
        {"a save of a file the undo takes back", "merge", "printf saved > t.txt", false,
         "There are new uncommitted files. Commit or discard them before undoing this Git action.", {"t.txt"}},
        {"a save of a file the undo leaves alone", "merge", "printf saved > a.txt", true,
         "Undone — back to where you were.", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        std::string const base = r.commit_all("base");
        r.git({"switch", "-q", "-c", "other"});
        r.write("o.txt", "other\n");
        std::string const other = r.commit_all("other work");
        r.git({"switch", "-q", "main"});
        if (std::string_view(c.op) == "commit") {
            r.write("t.txt", "app\n");
            r.commit_all("the application's commit");
        } else {
            // The topic branch starts at the base while main has not moved, so a plain merge would
            // fast-forward. --no-ff forces a merge commit whose first parent is the base.
            r.git({"switch", "-q", "-c", "topic", base});
            r.write("t.txt", "topic\n");
            r.commit_all("topic");
            r.git({"switch", "-q", "main"});
            r.git({"merge", "-q", "--no-ff", "-m", "merge", "topic"});
        }
        std::string const made = r.git({"rev-parse", "HEAD"});
        UndoToken const t{c.op, "main", base, std::nullopt, true, "main", made, std::nullopt};
        // With no step given, the base commit's id is the pattern, which matches the git run that
        // names the commit to go back to. The user's command runs before that run.
        GitInterposer user(dir / "interposer" / c.name,
                           {{c.step.empty() ? base : c.step, in_checkout(r.path(), c.user), ""}});
        auto undone = undo_git_op(r.path(), t);
        std::string const main_now = r.git({"rev-parse", "main"});
        if (c.undone) {
            ASSERT_TRUE(undone) << undone.error().message << " " << undone.error().raw;
            EXPECT_EQ(undone->message, c.message);
            // Being exactly at the base also shows that the user's commit did not land: with the
            // index lock held, their git refused, and main carries nothing on top.
            EXPECT_EQ(main_now, base);
        } else {
            auto const e = error_of(undone);
            EXPECT_EQ(e.kind, GitErrorKind::UnsafeUndo) << e.raw;
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.files, c.files);
            // The branch holds the write and whatever the user put on top.
            EXPECT_EQ(r.git({"merge-base", "--is-ancestor", made, "main"}), "");
        }
        EXPECT_EQ(r.git({"rev-parse", "other"}), other);
        if (std::string_view(c.op) == "merge") {
            // Of the merge rows, the one undone saved a.txt and the one refused saved t.txt, so
            // the outcome is enough to pick the file. A further merge row has to fit this pairing
            // or the check must change.
            EXPECT_EQ(read_text(r.path() / (c.undone ? "a.txt" : "t.txt")), "saved");
        }
        // Neither a refusal nor a success may leave the lock on HEAD or a write record behind, as
        // either would outlast the undo.
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
        EXPECT_EQ(write_records(), 0u);
    }
}

TEST_F(Undo, BranchCreationAndDeletionRoundTrip) {
    auto start = head();
    // The blanks around the name are trimmed before the branch is made. The third field asks for a
    // switch to the new branch, and the last is the commit the start point is expected to be at.
    auto created = create_branch(path, CreateBranchRequest{"  feature  ", std::nullopt, true, std::nullopt, start});
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->message, "Created branch \"feature\".");
    EXPECT_EQ(branch(), "feature");
    EXPECT_EQ(created->undo->expected_branch, "feature");
    EXPECT_EQ(created->undo->branch_sha, start);
    // Two steps are undone here: the checkout goes back to main, then the new branch is deleted,
    // which git would refuse while it is checked out.
    auto undone = undo_git_op(path, *created->undo);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(branch(), "main");
    EXPECT_FALSE(git::branch_exists(path, "feature").value());

    repo.git({"branch", "old"});
    // The two commits are the reviewed tip of the branch and the reviewed HEAD. They are equal
    // here because old was created at HEAD.
    auto deleted = git_write::delete_branch(path, "old", false, start, start);
    ASSERT_TRUE(deleted) << deleted.error().message;
    ASSERT_TRUE(deleted->undo);
    EXPECT_EQ(deleted->undo->prev_sha, start);
    EXPECT_EQ(deleted->undo->branch_sha, start);
    // Deleting a branch that is not checked out leaves HEAD alone, so there is no branch to go
    // back to.
    EXPECT_FALSE(deleted->undo->prev_branch);
    // Restoring a deleted branch writes a ref and touches no files, so the uncommitted-file
    // refusal of the other undos does not apply.
    repo.write("dirty.txt", "does not block restoring a branch\n");
    auto restored = undo_git_op(path, *deleted->undo);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->message, "Restored branch \"old\".");
    EXPECT_EQ(repo.git({"rev-parse", "old"}), start);
}

// A commit lands on the branch (from another clone's push into it, say)
// after the deletion checked its tip, up to git's own run: the forced
// deletion takes only the reviewed commit, so the branch comes back where
// git found it.
TEST_F(Undo, ABranchThatMovedRightBeforeItsDeletionIsPutBack) {
    repo.git({"branch", "old"});
    std::string const reviewed = repo.git({"rev-parse", "old"});
    // commit-tree creates the commit object without moving any ref, so the new tip exists
    // beforehand and the staged move is a single update-ref.
    std::string const moved = repo.git({"commit-tree", "-p", "old", "-m", "pushed", "old^{tree}"});
    struct Case {
        char const* name;
        char const* moved_before;  // the run the user's move comes right before
    } const cases[] = {
        {"right before git deletes it", "branch -D"},
        {"right after its tip was checked", "rev-parse --verify --quiet HEAD"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before leaves old at the moved commit, so it is set back to the reviewed one.
        // Otherwise the deletion would be refused at its first check and the race would not be
        // tested.
        repo.git({"update-ref", "refs/heads/old", reviewed});
        GitInterposer user(dir / "interposer" / c.name,
                           {{c.moved_before, user_git(path, "update-ref refs/heads/old " + moved), ""}});
        auto e = error_of(git_write::delete_branch(path, "old", true, reviewed, head()));
        EXPECT_EQ(e.kind, GitErrorKind::StalePreview) << e.raw;
        EXPECT_EQ(e.message, "Branch \"old\" received new commits after the preview. Refresh and confirm again.");
        // The tip must be the pushed commit, not the reviewed one: putting the branch back at the
        // reviewed commit would lose the push.
        EXPECT_EQ(repo.git({"rev-parse", "--verify", "--quiet", "refs/heads/old"}), moved);
    }
}

TEST_F(Undo, CreatedBranchThatMovedIsKept) {
    auto created = create_branch(path, CreateBranchRequest{"feature", std::nullopt, true, std::nullopt, std::nullopt});
    ASSERT_TRUE(created);
    repo.write("f.txt", "f\n");
    repo.commit_all("on feature");
    auto t = *created->undo;
    // The commit on feature moved HEAD past what the token recorded, which would be refused as new
    // commits. With this field updated, that check passes and the undo reaches the branch itself,
    // whose recorded branch_sha is still the commit it was created at.
    t.expected_sha = head();  // the checkout itself is where the token says
    auto e = error_of(undo_git_op(path, t));
    EXPECT_EQ(e.message, "Branch \"feature\" has changed since it was created, so it was not deleted.");
    // The switch comes before the branch's tip is compared, and the refusal to delete does not
    // reverse it.
    EXPECT_EQ(branch(), "main");  // the switch back stays
    EXPECT_TRUE(git::branch_exists(path, "feature").value());
}

TEST_F(Undo, BranchCreationRefusals) {
    auto start = head();
    // The expected commit is compared as text, so the same id in capitals counts as a changed
    // branch.
    std::string upper = start;  // the right commit, in capital letters
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    repo.git({"branch", "taken"});
    struct Case {
        CreateBranchRequest request;
        GitErrorKind kind;
        std::string message;
    };
    // No row asks for a switch, so a refusal comes from the name or the start point and not from
    // the state of the checkout. With no start point named, the message speaks of the current
    // branch.
    std::vector<Case> cases = {
        {{"   ", std::nullopt, false, std::nullopt, std::nullopt}, GitErrorKind::InvalidName, "Give the new branch a name."},
        {{"-x", std::nullopt, false, std::nullopt, std::nullopt}, GitErrorKind::InvalidName,
         "Branch names cannot start with a dash."},
        {{"taken", std::nullopt, false, std::nullopt, std::nullopt}, GitErrorKind::BranchExists,
         "A branch named \"taken\" already exists."},
        {{"x", std::string("taken"), false, false, std::nullopt}, GitErrorKind::StalePreview,
         "Branch \"taken\" changed after you selected it. Refresh branches and review it again."},
        {{"x", std::nullopt, false, std::nullopt, upper},
         GitErrorKind::StalePreview,
         "Branch \"the current branch\" changed after you selected it. Refresh branches and review it again."},
        {{"x", std::string("nowhere"), false, std::nullopt, std::nullopt}, GitErrorKind::BranchNotFound,
         "Start point \"nowhere\" no longer exists."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request.name);
        auto e = error_of(create_branch(path, c.request));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
        EXPECT_FALSE(git::branch_exists(path, "x").value());
    }
}

TEST_F(Undo, FailedSwitchRemovesTheNewBranch) {
    feature("other", "a.txt", "other\n");
    // other changes the same file, so git refuses to switch over this edit. By then the branch x
    // has been created and has to be removed again.
    repo.write("a.txt", "local edit\n");
    auto created = create_branch(path, CreateBranchRequest{"x", std::string("other"), true, std::nullopt, std::nullopt});
    auto e = error_of(created);
    EXPECT_EQ(e.kind, GitErrorKind::DirtyTree);
    EXPECT_EQ(e.message, "Couldn't create and switch to the branch. No branch was kept.");
    // Raw ends with what the rollback reported. Nothing after the label means that the removal of
    // the branch gave no error text.
    EXPECT_TRUE(e.raw.ends_with("\nrollback: ")) << e.raw;
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(git::branch_exists(path, "x").value());
}

TEST(UndoTokenJson, ReadAndWriteForms) {
    // prevSha is an empty string and branchName is absent: the first must be written as "" and the
    // second as null, so that reading back gives an equal token.
    UndoToken first{"commit", "main", "", std::nullopt, false, "main", "abc", std::nullopt};
    auto written = json::Writer<UndoToken>::write(first);
    EXPECT_EQ(dump_json(written),
              R"({"op":"commit","prevBranch":"main","prevSha":"","branchName":null,"undoable":false,)"
              R"("expectedBranch":"main","expectedSha":"abc","branchSha":null})");
    EXPECT_EQ(git::parse_undo_token(dump_json(written)), first);
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // An object may leave out optional fields and carry unknown ones. An array is read by
    // position, in the order the object form is written. A required field that is missing, or a
    // field given twice, is an error that names the field.
    std::vector<Case> cases = {
        {R"({"op":"merge","prevSha":"a","undoable":true,"extra":1})", ""},
        {R"(["merge",null,"a",null,true,null,null,null])", ""},
        {R"({"op":"merge","prevSha":"a"})", "missing field `undoable`"},
        {R"({"op":"merge","prevSha":"a","undoable":true,"op":"pull"})", "duplicate field `op`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = git::parse_undo_token(c.text);
        std::string error = t ? std::string() : t.error();
        if (c.error.empty()) {
            EXPECT_TRUE(t) << error;
        } else {
            // The reader's error needs to contain the expected text, not equal it.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // Absent parts of a result are written as null rather than left out, and an error keeps its
    // empty raw and files, so a consumer finds the same keys in both cases.
    git::GitOpResult bare{"done", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(git::git_op_result_json(bare), R"({"message":"done","undo":null,"newSha":null,"branch":null})");
    auto error = json::Writer<git::GitOpError>::write(git::GitOpError::make(GitErrorKind::StalePreview, "m"));
    EXPECT_EQ(dump_json(error), R"({"kind":"stalePreview","message":"m","raw":"","files":[]})");
}

}  // namespace
}  // namespace ravel::test
