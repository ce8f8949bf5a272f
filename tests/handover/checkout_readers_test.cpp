/*
 * Tests the readers that ask git about a checkout before a handover is merged or saved: its branch
 * and commit, its dirty and unmerged files, leftover conflict markers, and whether a worktree
 * still holds the reviewed note. The parsers are fed canned text; the other tests run against a
 * fresh repository whose single commit adds the note, and that commit's id is the baseline they
 * compare with. The last test runs its readers twice, once answered by git and once with a planned
 * git failure, to show that a failed run is not taken for an answer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "git/git_runner.h"
#include "handover/checkout_readers.h"
#include "handover/merge_guards.h"
#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace handover;
using git::GitErrorKind;

// toupper is undefined for a negative char other than EOF, so each byte goes through unsigned char
// first.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(CheckoutReaders, MarkerFilesFromACheckRun) {
    git::GitRun run;
    // The path ends at the colon before the line number, not at the first one, so "a:b.txt:12:"
    // yields "a:b.txt". "7a" is no number and drops its line, while an empty number is accepted;
    // the whitespace complaint is ignored. Quotes come off a quoted name, and the last line counts
    // without a newline.
    run.stdout_text =
        "a:b.txt:12: leftover conflict marker\n"
        "src/x.cpp:7a: leftover conflict marker\n"
        "\"quoted name.txt\":3: leftover conflict marker\n"
        "empty-number.txt:: leftover conflict marker\n"
        "plain.txt:4: trailing whitespace.\n"
        "a:b.txt:30: leftover conflict marker";
    run.stderr_text = "err.txt:1: leftover conflict marker";
    EXPECT_EQ(marker_files_from_check(run.stdout_text, run.stderr_text),
              (std::vector<std::string>{"a:b.txt", "empty-number.txt", "err.txt", "quoted name.txt"}));
    EXPECT_TRUE(marker_files_from_check({}, {}).empty());
    // The first id is the commit itself and is dropped; the rest are its parents, the last without
    // its newline.
    EXPECT_EQ(parse_parent_list("ABC def 0123\n"), (std::vector<std::string>{"def", "0123"}));
}

struct CheckoutReadersRepo : ::testing::Test {
    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration.
    GitRepo repo{dir / "project"};
    std::string const note = ".ravelthorn/handovers/next.md";
    std::string artifact;

    void SetUp() override {
        // Lets a later test write a .log file that git ignores.
        repo.write(".gitignore", "*.log\n");
        repo.write(note, "# Next\n");
        repo.commit_all("handover");
        artifact = repo.git({"rev-parse", "HEAD"});
    }
    // Read afresh on each call, so it follows later commits and checkouts, while artifact stays at
    // the first commit.
    std::string head() { return repo.git({"rev-parse", "HEAD"}); }
};

TEST_F(CheckoutReadersRepo, BranchReadersTellADetachedHeadApart) {
    EXPECT_EQ(strict_handover_branch(repo.path()).value_or("<error>"), "main");
    EXPECT_TRUE(ensure_handover_branch(repo.path(), "main"));
    // Differs in case alone: branch names are compared exactly.
    auto mismatch = ensure_handover_branch(repo.path(), "Main");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, GitErrorKind::BranchMismatch);
    EXPECT_EQ(mismatch.error().raw, "expected branch \"Main\", found \"main\"");

    repo.git({"checkout", "-q", "--detach"});
    auto detached = strict_handover_branch(repo.path());
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().kind, GitErrorKind::DetachedHead);
    auto optional = optional_handover_branch(repo.path());
    ASSERT_TRUE(optional);
    EXPECT_FALSE(*optional);
    auto ensured = ensure_handover_branch(repo.path(), "main");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message,
              "This workspace is detached from its session branch. Reattach it before saving the handover.");
    // The tip is read from the branch's own ref, so it is found though HEAD is still detached.
    EXPECT_EQ(strict_local_branch_tip(repo.path(), "main").value_or("<error>"), artifact);
    EXPECT_EQ(strict_local_branch_tip(repo.path(), "gone").error().message, "The source branch \"gone\" no longer exists.");

    // Before the first commit HEAD already names main, so the branch can be read while the commit
    // cannot.
    GitRepo unborn{dir / "unborn"};
    EXPECT_EQ(strict_handover_head(unborn.path()).error().message, "Couldn't verify the merge destination commit.");
    EXPECT_EQ(strict_handover_branch(unborn.path()).value_or("<error>"), "main");
}

TEST_F(CheckoutReadersRepo, DirtyFilesListEachPathOnce) {
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"});
    EXPECT_TRUE(dirty_files_against_tree(repo.path(), tree)->empty());
    // Staged, then edited again, the note differs from the tree both in the index and on disk, yet
    // is expected once. The untracked new.txt is listed beside it and the ignored debug.log is
    // not.
    repo.write(note, "# Changed\n");
    repo.git({"add", note});
    repo.write(note, "# Changed again\n");
    repo.write("new.txt", "n\n");
    repo.write("debug.log", "ignored\n");
    EXPECT_EQ(*dirty_files_against_tree(repo.path(), tree), (std::vector<std::string>{note, "new.txt"}));
    EXPECT_TRUE(unmerged_paths(repo.path())->empty());
}

// Names git quotes in a plain listing (or that a trim would change) are listed
// as they stand, among the dirty files and the unmerged ones alike.
TEST_F(CheckoutReadersRepo, DirtyAndUnmergedFilesKeepNamesGitWouldQuote) {
    // Git's plain output escapes the accented letter by default, and a tab or a double quote
    // whatever the setting; the names below that start or end with a space would lose it to a
    // trim.
    repo.write("caf\u00e9.txt", "base\n");
    repo.write("tab\tx.txt", "base\n");
    repo.commit_all("odd names");
    auto tree = repo.git({"rev-parse", "HEAD^{tree}"});
    repo.write("caf\u00e9.txt", "changed\n");
    repo.write(" lead.txt", "l\n");
    repo.write("quo\"te.txt ", "q\n");
    EXPECT_EQ(*dirty_files_against_tree(repo.path(), tree),
              (std::vector<std::string>{" lead.txt", "caf\u00e9.txt", "quo\"te.txt "}));

    // Both branches rewrite the one line of the tab-named file from the same base, so the merge
    // has to stop on it. The index then holds several stages of that path, which the reader gives
    // as one name.
    repo.git({"checkout", "-q", "-f", "-b", "other"});
    repo.write("tab\tx.txt", "other\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", "-"});
    repo.write("tab\tx.txt", "mine\n");
    repo.commit_all("mine");
    EXPECT_NE(repo.try_git({"merge", "other"}).code, 0);
    EXPECT_EQ(*unmerged_paths(repo.path()), std::vector<std::string>{"tab\tx.txt"});
}

TEST_F(CheckoutReadersRepo, TargetVerification) {
    // Upper-case ids are accepted and come back in git's lower case. The three ids are, in order,
    // the expected HEAD, the commit it must contain and the commit whose note was reviewed.
    auto verified = verify_handover_target(repo.path(), upper(artifact), upper(artifact), upper(artifact), note);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->head_sha, artifact);
    EXPECT_EQ(verified->required_ancestor, artifact);
    EXPECT_EQ(verified->artifact_blob_sha, repo.git({"rev-parse", artifact + ":" + note}));

    // One digit short, so it is refused for its form, with an error that says which of the ids was
    // wrong.
    auto short_id = verify_handover_target(repo.path(), artifact.substr(1), artifact, artifact, note);
    ASSERT_FALSE(short_id);
    EXPECT_EQ(short_id.error().kind, GitErrorKind::InvalidName);
    EXPECT_EQ(short_id.error().message, "The expected replacement HEAD is not a complete Git commit ID.");

    // The path exists but is a folder, so the raw text names the type found instead of saying the
    // path is absent.
    auto as_dir = strict_blob_id_at_commit(repo.path(), artifact, ".ravelthorn", GitErrorKind::InvalidName, "no blob");
    ASSERT_FALSE(as_dir);
    EXPECT_EQ(as_dir.error().raw, "expected blob, found object type \"tree\"");

    repo.write(note, "# Edited after review\n");
    repo.commit_all("edit");
    // The new HEAD descends from the reviewed commit, so the ancestor check passes and only the
    // note's changed blob can fail.
    auto edited = verify_handover_target(repo.path(), head(), artifact, artifact, note);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message, "The replacement worktree does not preserve the exact reviewed handover artifact.");
    EXPECT_EQ(edited.error().files, std::vector<std::string>{note});

    // Must be taken before the checkout, which moves HEAD back. HEAD then matches the expected id,
    // but the later commit is not among its ancestors.
    auto descendant = head();
    repo.git({"checkout", "-q", artifact});
    auto missing = verify_handover_target(repo.path(), artifact, descendant, artifact, note);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "The replacement worktree does not contain the reviewed handover commit.");
    EXPECT_EQ(verify_handover_target(dir / "none", artifact, artifact, artifact, note).error().message,
              "This folder is not a Git repository.");
}

// A reader's outcome as text: its value, or its error's message and raw.
template <class T>
std::string outcome(Strict<T> const& read, std::function<std::string(T const&)> const& shown) {
    // Message and raw are joined so that one expected prefix can pin both.
    if (!read) return "error: " + read.error().message + " | " + read.error().raw;
    return "answer: " + shown(*read);
}

// Callers of outcome name T themselves, since it cannot be deduced from a plain function passed as
// std::function.
std::string text_of(std::string const& value) { return value; }
std::string branch_of(std::optional<std::string> const& value) { return value.value_or("(detached)"); }
std::string truth_of(bool value) { return value ? "true" : "false"; }
std::string list_of(std::vector<std::string> const& items) { return debug_list_form(items); }

// Each reader that takes an exit other than 0 for git's answer (no commit
// yet, no such branch, a detached HEAD, no merge, no such path, markers
// found): the answer where git gave it, and where a run of the same command
// fails otherwise (the same status with other words, a kill, a git that
// cannot load), the refusal naming that run, never the answer.
TEST_F(CheckoutReadersRepo, ExitsTakenForAnswersAreGitsOwnWordsOnly) {
    isolate_git_config();
    GitRepo unborn{dir / "unborn"};
    repo.write("m.txt", "<<<<<<< ours\na\n=======\nb\n>>>>>>> theirs\n");
    auto const marked = repo.commit_all("markers");
    FailingGit failing(dir / "fake");
    struct Case {
        char const* name;
        // Called twice for each case, so it must bring about its own state each time and give the
        // same answer when repeated.
        std::function<std::string()> read;  // the reader where git answers
        char const* answered;               // what it answers then
        char const* match;
        GitFailure how;
        char const* names;
    };
    std::vector<Case> const cases = {
        {"HEAD with no commit yet",
         [&] { return outcome<std::string>(strict_handover_head(unborn.path()), text_of); },
         "error: Couldn't verify the merge destination commit. | fatal: Needed a single revision",
         "rev-parse --verify HEAD^{commit}", GitFailure::OutOfMemory, "git rev-parse --verify HEAD^{commit}"},
        {"a branch that is not there",
         [&] { return outcome<std::string>(strict_local_branch_tip(repo.path(), "gone"), text_of); },
         "error: The source branch \"gone\" no longer exists. | fatal: Needed a single revision",
         "refs/heads/gone^{commit}", GitFailure::OutOfMemory, "git rev-parse --verify refs/heads/gone^{commit}"},
        {"a detached HEAD",
         [&] {
             // Done inside the reader so that both calls start detached; this checkout does not
             // contain the text that picks the failing run.
             repo.git({"checkout", "-q", "--detach"});
             auto read = optional_handover_branch(repo.path());
             return outcome<std::optional<std::string>>(read, branch_of);
         },
         "answer: (detached)", "symbolic-ref -", GitFailure::Killed, "git symbolic-ref -q HEAD"},
        {"no merge in progress",
         [&] { return outcome<bool>(merge_head_present(repo.path()), truth_of); }, "answer: false",
         "--verify MERGE_HEAD", GitFailure::CannotLoad, "git rev-parse --quiet --verify MERGE_HEAD"},
        {"a path the commit does not hold",
         [&] {
             return outcome<std::string>(
                 strict_blob_id_at_commit(repo.path(), marked, "none.md", GitErrorKind::InvalidName, "no blob"),
                 text_of);
         },
         "error: no blob | fatal: path 'none.md' does not exist in", "cat-file -t", GitFailure::OutOfMemory,
         "git cat-file -t"},
        {"an id that names no commit",
         [&] {
             // Forty digits make a complete id, so the refusal comes from git's lookup and not
             // from a check of its form.
             return outcome<std::string>(
                 require_existing_git_object(repo.path(), "expected source HEAD", std::string(40, 'a'), "commit"),
                 text_of);
         },
         "error: Git could not verify the exact expected source HEAD. | fatal: Needed a single revision",
         "rev-parse --verify aaaa", GitFailure::OutOfMemory, "git rev-parse --verify aaaa"},
        {"conflict markers found",
         [&] {
             return outcome<std::vector<std::string>>(conflict_marker_files_between(repo.path(), artifact, marked),
                                                      list_of);
         },
         "answer: [\"m.txt\"]", "--check", GitFailure::Cut, "git diff --check --no-ext-diff"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the start is compared, because git's words may go on, as with the commit id after
        // "does not exist in".
        EXPECT_EQ(c.read().substr(0, std::string_view(c.answered).size()), c.answered);
        // Counted before the failure is planned: a rise of exactly one proves that the reader ran
        // the matching command and met the failure once.
        int const failed = failing.failures();
        failing.fail(c.match, c.how);
        auto const unanswered = c.read();
        // Cleared before any further git call, so the checkout that ends the round cannot meet the
        // planned failure.
        failing.clear();
        EXPECT_EQ(failing.failures(), failed + 1) << "the planned run never came";
        EXPECT_NE(unanswered.find(std::string(c.names)), std::string::npos) << unanswered;
        EXPECT_NE(unanswered.find("gave no answer"), std::string::npos) << unanswered;
        EXPECT_NE(unanswered.find("Nothing was changed."), std::string::npos) << unanswered;
        // Undoes the detached case, so the next one starts on main.
        repo.git({"checkout", "-q", "main"});
    }
}

}  // namespace
}  // namespace ravel::test
