#include <gtest/gtest.h>

#include "git_write/commit.h"
#include "git_write/commit_message.h"
#include "git_write/git_write_fixture.h"
#include "git_write/undo.h"
#include "support/fs_personality.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"
#include "support/scoped_env.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;
using git_write::git_commit_blocking;

struct CommitAll : GitWriteFixture {};

// No private index of a write may outlive it, whichever path it took. The
// write's temporary directory is a private one, so other processes on the
// machine cannot disturb the count.
std::size_t private_index_files(std::filesystem::path const& tmp) {
    std::size_t n = 0;
    for (auto const& e : std::filesystem::directory_iterator(tmp))
        if (e.path().filename().string().starts_with("ravelthorn-")) ++n;
    return n;
}

TEST_F(CommitAll, RefusalsChangeNothing) {
    auto plain = dir / "plain";
    std::filesystem::create_directories(plain);
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::filesystem::path where;
        std::string message;
        GitErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {"not a repository", [] {}, plain, "m", GitErrorKind::NotARepo, "This folder is not a Git repository."},
        {"blank message before the change check", [] {}, path, "   ", GitErrorKind::InvalidName,
         "Add a short note about what you changed."},
        {"clean checkout", [] {}, path, "m", GitErrorKind::NothingToCommit, "There's nothing new to commit."},
        {"detached head", [&] { repo.git({"switch", "-q", "--detach"}); repo.write("b.txt", "b\n"); }, path, "m",
         GitErrorKind::DetachedHead, "Switch to a branch before committing. Nothing was committed or merged."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto before = head();
        auto e = error_of(git_commit_blocking(c.where, c.message));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.text);
        EXPECT_EQ(head(), before);
    }
}

TEST_F(CommitAll, CommitsTrackedAndUntrackedChangesWithAnUndoToken) {
    auto parent = head();
    repo.write("a.txt", "changed\n");
    repo.write("new dir/with space.txt", "new\n");
    auto tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    char const* old_tmp = std::getenv("TMPDIR");
    std::string const saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto r = git_commit_blocking(path, "  save work  ");
    if (old_tmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(r->message, "Committed on \"main\". Nothing was merged.");
    EXPECT_EQ(r->new_sha, head());
    EXPECT_EQ(r->branch, "main");
    ASSERT_TRUE(r->undo);
    EXPECT_EQ(*r->undo, (git::UndoToken{"commit", "main", parent, std::nullopt, true, "main", head(), std::nullopt}));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "save work");
    EXPECT_EQ(status(), "");  // index and files equal the commit
    EXPECT_EQ(private_index_files(tmp), 0u);
    EXPECT_FALSE(std::filesystem::exists(path / ".git" / "HEAD.lock"));

    auto undone = git_write::undo_git_op(path, *r->undo);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(head(), parent);
    EXPECT_EQ(repo.git({"show", ":a.txt"}), "changed");  // soft reset keeps the work staged
}

// Beside a tag of the same name git shortens the branch to "heads/main"; the
// writes read the branch from HEAD's ref, so they act on "main" and name it.
TEST_F(CommitAll, ABranchBesideATagOfItsNameIsWrittenOnAndNamedAsItIs) {
    repo.git({"tag", "main"});
    ASSERT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "heads/main");
    auto parent = head();
    repo.write("a.txt", "changed\n");
    auto committed = git_commit_blocking(path, "save work");
    ASSERT_TRUE(committed) << committed.error().message << " " << committed.error().raw;
    EXPECT_EQ(committed->message, "Committed on \"main\". Nothing was merged.");
    EXPECT_EQ(committed->branch, "main");

    ASSERT_TRUE(committed->undo);
    auto undone = git_write::undo_git_op(path, *committed->undo);
    ASSERT_TRUE(undone) << undone.error().message << " " << undone.error().raw;
    EXPECT_EQ(repo.git({"rev-parse", "refs/heads/main"}), parent);
    repo.git({"reset", "-q", "--hard"});  // the undo keeps the work staged

    auto amended = git_write::amend_commit_message_blocking(path, head(), "better words");
    ASSERT_TRUE(amended) << amended.error().message << " " << amended.error().raw;
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "refs/heads/main"}), "better words");
    EXPECT_EQ(repo.git({"rev-parse", "refs/tags/main"}), parent);
}

// On a checkout whose file system lets nothing be executed (a noexec
// mount, a FAT or SMB folder without execute bits) the first commit and the
// rewrite of a message are still proven made on the reviewed branch and
// commit, and answered as made.
TEST_F(CommitAll, WritesOnACheckoutWhereNothingMayBeExecutedAreAnsweredAsMade) {
    FsPersonality const noexec{dir.path(), "noexec"};
    ScopedEnv env;
    for (auto const& [name, value] : noexec.env()) env.set(name, value);

    GitRepo first(dir / "first");
    first.write("a.txt", "one\n");
    auto committed = git_commit_blocking(first.path(), "first words");
    ASSERT_TRUE(committed) << committed.error().message << " " << committed.error().raw;
    EXPECT_EQ(committed->message, "Committed on \"main\". Nothing was merged.");
    EXPECT_EQ(committed->new_sha, first.git({"rev-parse", "HEAD"}));

    auto amended = git_write::amend_commit_message_blocking(path, head(), "better words");
    ASSERT_TRUE(amended) << amended.error().message << " " << amended.error().raw;
    EXPECT_EQ(amended->message, "Commit message updated.");
    EXPECT_EQ(amended->new_sha, head());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "better words");
}

// The user acts in a terminal right after the commit moved the branch,
// before it brought the index along. The commit holds git's index lock from
// its proof until the index follows it, so git refuses every command of the
// user's that writes the index, as it refuses one beside any git at work,
// and the same command goes through once the commit is whole; a command
// that only rewrites HEAD at the commit (a switch to a new branch from it)
// leaves the checkout on the commit, and the index follows it there, as
// after git commit and that command.
TEST_F(CommitAll, TheUsersGitRightAfterTheBranchMoveNeverMeetsAHalfMadeCommit) {
    struct Case {
        char const* name;
        std::vector<std::string> user;  // the user's git command (words without quoting)
        bool refused;                   // git refuses it for the index lock
        std::string head;               // what HEAD names once it went through ("" detached)
    };
    std::vector<Case> const cases = {
        {"a commit of their own on top", {"commit", "-q", "--allow-empty", "-m", "mine"}, true, "refs/heads/main"},
        {"a switch to another branch", {"switch", "-q", "other"}, true, "refs/heads/other"},
        {"a reset of the index", {"reset", "-q"}, true, "refs/heads/main"},
        {"a file staged", {"add", "a.txt"}, true, "refs/heads/main"},
        {"a switch to a new branch", {"switch", "-q", "-c", "side"}, false, "refs/heads/side"},
        {"a switch to a detached HEAD", {"switch", "-q", "--detach"}, false, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        r.commit_all("first");
        r.git({"branch", "other"});
        r.write("b.txt", "work\n");
        auto const code = dir / (std::string(c.name) + " code");
        auto const err = dir / (std::string(c.name) + " err");
        std::string words;
        for (auto const& w : c.user) words += (words.empty() ? "" : " ") + w;
        run_once_after_ref_move(r, dir / (std::string(c.name) + " ran"),
                                user_git(r.path(), words) + " 2> '" + err.string() + "'; echo $? > '" +
                                    code.string() + "'");
        auto done = git_commit_blocking(r.path(), "save work");
        if (!done) {
            ADD_FAILURE() << done.error().message << " " << done.error().raw;
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(code)) << "the user's command did not run";
        if (c.refused) {
            EXPECT_NE(read_text(code), "0\n");
            EXPECT_NE(read_text(err).find("index.lock"), std::string::npos) << read_text(err);
        } else {
            EXPECT_EQ(read_text(code), "0\n") << read_text(err);
        }
        // The commit is whole: the branch at it, the index its tree.
        EXPECT_EQ(r.git({"log", "--format=%s", "main"}), "save work\nfirst");
        EXPECT_EQ(r.git({"rev-parse", "HEAD"}), *done->new_sha);
        EXPECT_EQ(r.git({"write-tree"}), r.git({"rev-parse", "HEAD^{tree}"}));
        EXPECT_EQ(r.git({"status", "--porcelain"}), "");
        EXPECT_EQ(read_text(r.path() / "b.txt"), "work\n");
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "HEAD.lock"));
        EXPECT_FALSE(std::filesystem::exists(r.path() / ".git" / "index.lock"));
        // A refused command goes through once the commit is whole.
        if (c.refused) {
            auto again = run_git_in(r.path(), c.user);
            EXPECT_EQ(again.code, 0) << again.err;
        }
        EXPECT_EQ(r.try_git({"symbolic-ref", "-q", "HEAD"}).out, c.head.empty() ? "" : c.head + "\n");
    }
}

// The user acts in a terminal right before git makes the first commit: git
// makes none, on no branch, and the index is the one the user's act left.
TEST_F(CommitAll, AFirstCommitOnAnotherStateThanTheProvenOneIsNeverMade) {
    struct Case {
        char const* name;
        std::string user;
        std::string branch;  // checked out at the end
        std::string log;     // every commit there is, as git log lists them
        std::string status;
    };
    std::vector<Case> const cases = {
        {"a first commit of their own", "\"$real\" commit -q -m mine", "main", "mine\n", ""},
        {"a switch to another unborn branch", "\"$real\" switch -q -c other", "other", "", "?? a.txt"},
        {"a file staged after the proof", "echo more > b.txt && \"$real\" add b.txt", "main", "", "A  a.txt\nA  b.txt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo r(dir / "cases" / c.name);
        r.write("a.txt", "one\n");
        GitInterposer user(dir / "interposer" / c.name, {{"commit -m first words", in_checkout(r.path(), c.user), ""}});
        auto e = error_of(git_commit_blocking(r.path(), "first words"));
        EXPECT_EQ(e.message, "Couldn't create the commit. Nothing was merged.") << e.raw;
        EXPECT_EQ(r.git({"symbolic-ref", "--short", "HEAD"}), c.branch);
        EXPECT_EQ(r.try_git({"log", "--format=%s", "--all"}).out, c.log);
        EXPECT_EQ(r.git({"status", "--porcelain"}), c.status);
    }
}

TEST_F(CommitAll, ConflictMarkersAddedByTheCommitRefuseIt) {
    repo.write("a.txt", "one\n<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n");
    auto e = error_of(git_commit_blocking(path, "m"));
    EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(e.raw, "isolated working-tree diff found leftover conflict markers");
}

TEST_F(CommitAll, MarkersAlreadyInTheParentDoNotCount) {
    repo.write("doc.txt", "<<<<<<< example\n");
    repo.commit_all("document the markers");
    repo.write("a.txt", "plain change\n");
    EXPECT_TRUE(git_commit_blocking(path, "m"));
}

TEST_F(CommitAll, PausedMergeRefuses) {
    feature("other", "a.txt", "theirs\n");
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    EXPECT_NE(repo.try_git({"merge", "other"}).code, 0);
    auto e = error_of(git_commit_blocking(path, "m"));
    EXPECT_EQ(e.kind, GitErrorKind::MergeConflict);
    EXPECT_EQ(e.message, "A merge is still being resolved. Finish or abort it before saving another checkpoint.");
    EXPECT_EQ(e.files, std::vector<std::string>{"a.txt"});
}

TEST(CommitFirst, RootCommitHasATokenThatCannotBeUndone) {
    TempDir dir;
    GitRepo repo(dir / "fresh");
    repo.write("x.txt", "x\n");
    auto r = git_commit_blocking(repo.path(), "first");
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(r->message, "Committed on \"main\". Nothing was merged.");
    ASSERT_TRUE(r->undo);
    EXPECT_FALSE(r->undo->undoable);
    EXPECT_EQ(r->undo->prev_sha, "");
    EXPECT_EQ(r->new_sha, repo.git({"rev-parse", "HEAD"}));
    EXPECT_EQ(git_write::undo_git_op(repo.path(), *r->undo).error().message, "This action can't be undone.");
}

TEST(CommitFirst, FailingHookRestoresTheIndex) {
    TempDir dir;
    GitRepo repo(dir / "fresh");
    repo.write("x.txt", "x\n");
    auto hook = repo.path() / ".git" / "hooks" / "pre-commit";
    write_text(hook, "#!/bin/sh\necho refused >&2\nexit 1\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    auto e = error_of(git_commit_blocking(repo.path(), "first"));
    EXPECT_EQ(e.message, "Couldn't create the commit. Nothing was merged.");
    EXPECT_NE(e.raw.find("refused"), std::string::npos);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? x.txt");  // staged nothing
}

}  // namespace
}  // namespace ravel::test
